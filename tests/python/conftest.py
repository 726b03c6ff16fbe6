# Puts the test build of the module on sys.path (the one with the `_testing`
# helpers; see CMakeLists.txt), provides the test database URL and clients
# built on it, and the helpers that keep timing checks sound on a busy
# machine.
import asyncio
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# KELTO_PY_MODULE_DIR points at another build's test module (a sanitizer
# build, say).
MODULE_DIR = pathlib.Path(os.environ.get("KELTO_PY_MODULE_DIR") or ROOT / "build" / "python-test")
# The module that ships, built beside its test twin.
USER_MODULE_DIR = MODULE_DIR.parent / "python"
if not (MODULE_DIR / "keltolib.abi3.so").is_file():
    pytest.exit(f"{MODULE_DIR}/keltolib.abi3.so is missing: build it with `bash scripts/build.sh keltolib`",
                returncode=4)
sys.path.insert(0, str(MODULE_DIR))

# How much slower than a plain build this run may be (the sanitizer stage
# sets KELTO_TEST_TIME_SCALE): limits that only catch a hang are multiplied
# by it.
TIME_SCALE = float(os.environ.get("KELTO_TEST_TIME_SCALE") or 1)


def patience(seconds):
    """A limit of `seconds` that only catches a hang, scaled for slow builds."""
    return seconds * TIME_SCALE


class Stalled(Exception):
    """A timing round that the machine did not get through in time: its
    checks would prove nothing either way."""


def still_within(window, since):
    """Raises Stalled unless less than `window` seconds have passed since
    `since` (a time.monotonic() taken before the call that started the
    window). A check made after this returned ran inside the window."""
    if time.monotonic() - since >= window:
        raise Stalled


async def timely_round(round_, attempts=5):
    """Runs `await round_(n)` for n = 0, 1, ... until a round ends without
    Stalled; returns its result. A check that something is still alive
    inside a window of real time holds only if the machine kept pace, so
    such a round is run again instead of failing."""
    for n in range(attempts):
        try:
            return await round_(n)
        except Stalled:
            continue
    pytest.fail(f"the machine fell behind in each of {attempts} rounds")


async def once_back(call, limit=30):
    """`await call()`, called again every 10 ms while it raises
    UnavailableError: after failed connects a client tries the next one
    after a back-off (up to a second), as an app's retries would find.
    `limit` (seconds, scaled) only catches a client that never comes back."""
    import keltolib

    deadline = time.monotonic() + patience(limit)
    while True:
        try:
            return await call()
        except keltolib.UnavailableError:
            if time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.01)


def subprocess_env():
    """Environment for child interpreters that import the module."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(MODULE_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    return env


def plain_env(**changes):
    """Environment of a program run as a user's shell runs it: without the
    test run's module path or sanitizer runtime."""
    env = dict(os.environ)
    for name in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                 "KELTO_PY_MODULE_DIR", "KELTO_TEST_TIME_SCALE"):
        env.pop(name, None)
    env.update(changes)
    return env


@pytest.fixture
def excepthook_reports(monkeypatch):
    """Counts what the module prints through sys.excepthook, each entry added
    once its print is written out. Wait on the count, then read the capture
    once: reading it while another thread writes can drop what was written
    in between, and a count taken before the print can run ahead of it."""
    reported = []
    printed = sys.excepthook

    def hook(*exc):
        printed(*exc)
        sys.stderr.flush()
        reported.append(exc[0])

    monkeypatch.setattr(sys, "excepthook", hook)
    return reported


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


def write_pg_config(directory, url, **postgres):
    """A kelto.toml with every primitive on PostgreSQL and extra [postgres] settings."""
    extra = "".join(f"{key} = {value}\n" for key, value in postgres.items())
    text = (
        f'[postgres]\nurl = "{url}"\n{extra}'
        f'[kelto]\nnamespace = "t{uuid.uuid4().hex[:12]}"\n'
        '[backends]\ndefault = "postgres"\n'
        '[blob]\nbackend = "postgres"\n'
    )
    path = pathlib.Path(directory) / "kelto.toml"
    path.write_text(text)
    return str(path)


def with_connect_timeout(url, seconds):
    return url + ("&" if "?" in url else "?") + f"connect_timeout={seconds}"


@pytest.fixture
def pg_proxy(pg_url):
    """A TcpProxy (tcp_proxy.py) in front of the test server."""
    from tcp_proxy import TcpProxy

    target = urllib.parse.urlsplit(pg_url)
    with TcpProxy(target.hostname, target.port) as proxy:
        yield proxy


# Short waits, so a fault ends a call in a few seconds rather than the defaults' half minute.
PROXIED_DEFAULTS = {"statement_timeout_ms": 2000, "acquire_timeout_secs": 3, "max_connections": 4}


@pytest.fixture
def proxied_client(pg_proxy, pg_url, tmp_path):
    """Makes clients with every primitive on PostgreSQL, reached through
    pg_proxy: `c = await proxied_client(max_connections=1)`; keyword
    arguments override the [postgres] settings of PROXIED_DEFAULTS."""
    import keltolib

    async def make(**postgres):
        settings = {**PROXIED_DEFAULTS, **postgres}
        directory = tempfile.mkdtemp(dir=tmp_path)
        url = with_connect_timeout(pg_proxy.rewrite_url(pg_url), 2)
        return await keltolib.KeltoClient.init_from(write_pg_config(directory, url, **settings))

    return make


def ephemeral_ports():
    """The range the kernel picks local ports from."""
    low, high = pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
    return range(int(low), int(high) + 1)


class ThrowawayServer:
    """A PostgreSQL server of one test's own (scripts/pg-test-server.sh), to
    stop and start again; it keeps its port across restarts, which lies
    outside the ephemeral range (calls that keep connecting while it is down
    can never meet a socket connected to itself)."""

    SCRIPT = ROOT / "scripts" / "pg-test-server.sh"

    def __init__(self):
        # Under the system temp directory: the server's user must reach it.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="kelto-pg-", dir="/tmp"))
        self.url = subprocess.run(["bash", str(self.SCRIPT), "start", str(self.dir)], check=True,
                                  stdout=subprocess.PIPE, text=True).stdout.strip()
        marker = (self.dir / ".kelto-pg-test").read_text()
        self.pg_ctl = next(line.split("=", 1)[1] for line in marker.splitlines() if line.startswith("PG_CTL="))
        self.port = urllib.parse.urlsplit(self.url).port

    def _pg_ctl(self, *args):
        run_as = ["runuser", "-u", "nobody", "--"] if os.getuid() == 0 else []
        done = subprocess.run(run_as + [self.pg_ctl, "-D", str(self.dir / "data"), "-l", str(self.dir / "server.log"),
                                        "-w", "-t", "60", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if done.returncode != 0:
            log = (self.dir / "server.log").read_text().splitlines()[-10:]
            raise RuntimeError(f"pg_ctl {' '.join(args)} failed: {done.stdout}\n" + "\n".join(log))

    def stop(self, mode):
        """pg_ctl stop -m `mode` (smart, fast, immediate); returns when it is down."""
        self._pg_ctl("-m", mode, "stop")

    def start(self):
        self._pg_ctl("start")

    def remove(self):
        subprocess.run(["bash", str(self.SCRIPT), "stop", str(self.dir)], check=False)


@pytest.fixture
def throwaway_server():
    if not os.environ.get("KELTO_TEST_PG_URL"):
        pytest.skip("KELTO_TEST_PG_URL is not set")  # no server wanted in this run
    server = ThrowawayServer()
    try:
        yield server
    finally:
        server.remove()
