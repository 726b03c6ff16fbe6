# The embedded server: a client on `embedded = true` with no URL starts its own
# PostgreSQL 17, and no server of ours outlives the program.
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from conftest import subprocess_env


def _server_build_installed():
    candidates = [os.environ.get("KELTO_PG_DIR", ""), "/var/cache/keltolib/pg17",
                  os.path.expanduser("~/.cache/keltolib/pg17")]
    return any(pathlib.Path(c).exists() for c in candidates if c)


pytestmark = pytest.mark.skipif(not _server_build_installed(), reason="no PostgreSQL 17 build installed")


@pytest.fixture
def embedded_dir():
    # Under root the server runs as 'nobody', who must reach the directory.
    root = tempfile.mkdtemp(prefix="kelto-py-embedded-")
    os.chmod(root, 0o755)
    yield pathlib.Path(root)
    shutil.rmtree(root, ignore_errors=True)


def _running_servers(data_dir):
    out = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if str(data_dir) in line and "postgres" in line]


def _run(script, cwd):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=cwd, env=subprocess_env(),
                          capture_output=True, text=True, timeout=120)


def test_embedded_client_keeps_data_and_stops_its_server(embedded_dir):
    (embedded_dir / "kelto.toml").write_text('[postgres]\nembedded = true\n')
    script = """
        import asyncio, keltolib
        async def main():
            client = await keltolib.KeltoClient.init()
            print(client.postgres_url().rsplit("/", 1)[-1])
            print(await client.kv_incr("runs", 1))
        asyncio.run(main())
    """
    first = _run(script, embedded_dir)
    assert first.returncode == 0, first.stderr
    assert first.stdout.split() == ["kelto", "1"]
    pwfile = embedded_dir / ".kelto" / "pg" / "pwfile"
    assert oct(pwfile.stat().st_mode & 0o777) == "0o600"
    assert len(pwfile.read_text()) == 48

    second = _run(script, embedded_dir)
    assert second.returncode == 0, second.stderr
    assert second.stdout.split() == ["kelto", "2"]  # same password, same data
    assert _running_servers(embedded_dir / ".kelto") == []


def test_exit_with_a_live_client_and_calls_in_flight_stops_the_server(embedded_dir):
    (embedded_dir / "kelto.toml").write_text('[postgres]\nembedded = true\n')
    script = """
        import asyncio, keltolib
        client = None
        async def main():
            global client
            client = await keltolib.KeltoClient.init()
            await client.kv_set("a", "b")
            for _ in range(50):
                asyncio.ensure_future(client.kv_get("a"))
        asyncio.run(main())
    """
    done = _run(script, embedded_dir)
    assert done.returncode == 0, done.stderr
    deadline = time.monotonic() + 10
    while _running_servers(embedded_dir / ".kelto") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _running_servers(embedded_dir / ".kelto") == []
