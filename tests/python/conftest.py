# Puts the freshly built module on sys.path, enables its test namespace and
# provides the test database URL and clients built on it.
import os
import pathlib
import sys
import uuid

import pytest

os.environ.setdefault("KELTO_PY_TEST_SEAM", "1")
ROOT = pathlib.Path(__file__).resolve().parents[2]
# KELTO_PY_MODULE_DIR points at another build (a sanitizer build, say).
MODULE_DIR = pathlib.Path(os.environ.get("KELTO_PY_MODULE_DIR") or ROOT / "build" / "python")
sys.path.insert(0, str(MODULE_DIR))


def subprocess_env():
    """Environment for child interpreters that import the module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(MODULE_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    env["KELTO_PY_TEST_SEAM"] = "1"
    return env


@pytest.fixture
def pg_url():
    url = os.environ.get("KELTO_TEST_PG_URL")
    if not url:
        pytest.skip("KELTO_TEST_PG_URL is not set")
    return url


def write_config(directory, pg_url, backends="memory", namespace=None):
    """A kelto.toml with every primitive on `backends` and its own namespace."""
    namespace = namespace or "t" + uuid.uuid4().hex[:12]
    blob = "memory" if backends == "memory" else "postgres"
    text = (
        f'[postgres]\nurl = "{pg_url}"\n'
        f'[kelto]\nnamespace = "{namespace}"\n'
        f'[backends]\ndefault = "{backends}"\n'
        f'[blob]\nbackend = "{blob}"\n'
    )
    path = pathlib.Path(directory) / "kelto.toml"
    path.write_text(text)
    return path


@pytest.fixture(params=["memory", "postgres"])
async def client(request, pg_url, tmp_path):
    import keltolib

    path = write_config(tmp_path, pg_url, backends=request.param)
    return await keltolib.KeltoClient.init_from(str(path))


@pytest.fixture
async def memory_client(pg_url, tmp_path):
    import keltolib

    path = write_config(tmp_path, pg_url, backends="memory")
    return await keltolib.KeltoClient.init_from(str(path))
