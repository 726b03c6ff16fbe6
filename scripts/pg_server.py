"""The PostgreSQL server a long run of scripts/ works on: KELTO_TEST_PG_URL,
or a throw-away one from scripts/pg-test-server.sh, stopped afterwards."""
import contextlib
import os
import pathlib
import subprocess
import tempfile

SERVER_SCRIPT = pathlib.Path(__file__).resolve().parent / "pg-test-server.sh"


@contextlib.contextmanager
def test_server_url(prefix):
    url = os.environ.get("KELTO_TEST_PG_URL")
    if url:
        yield url
        return
    directory = tempfile.mkdtemp(prefix=prefix)
    url = subprocess.run(["bash", str(SERVER_SCRIPT), "start", directory],
                         check=True, capture_output=True, text=True).stdout.strip()
    try:
        yield url
    finally:
        subprocess.run(["bash", str(SERVER_SCRIPT), "stop", directory], check=False)
