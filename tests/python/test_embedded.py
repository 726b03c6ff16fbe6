# The embedded server: a client on `embedded = true` with no URL starts its own
# PostgreSQL 17, and no server of ours outlives the program.
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from conftest import patience, subprocess_env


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


def _server_pid(embedded_dir):
    """The pid of the server running on the embedded data directory, or None."""
    try:
        pid = int((embedded_dir / ".kelto" / "pg" / "data" / "postmaster.pid").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return None
    return pid if os.path.exists(f"/proc/{pid}") else None


def _wait_server_gone(embedded_dir, seconds=30):
    deadline = time.monotonic() + patience(seconds)
    while _server_pid(embedded_dir) is not None and time.monotonic() < deadline:
        time.sleep(0.1)
    return _server_pid(embedded_dir) is None


def _run(script, cwd):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=cwd, env=subprocess_env(),
                          capture_output=True, text=True, timeout=patience(120))


# A start of the app that counts itself in the stored data.
COUNT_A_RUN = """
    import asyncio, keltolib
    async def main():
        client = await keltolib.KeltoClient.init()
        print(await client.kv_incr("runs", 1))
    asyncio.run(main())
"""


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
    deadline = time.monotonic() + patience(10)
    while _running_servers(embedded_dir / ".kelto") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert _running_servers(embedded_dir / ".kelto") == []


@pytest.mark.parametrize("signal_name", ["SIGTERM", "SIGKILL"])
def test_a_killed_app_takes_its_server_down_and_the_next_start_keeps_the_data(embedded_dir, signal_name):
    import signal

    (embedded_dir / "kelto.toml").write_text('[postgres]\nembedded = true\n')
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import asyncio, keltolib
            async def main():
                client = await keltolib.KeltoClient.init()
                print(await client.kv_incr("runs", 1), flush=True)
                await asyncio.sleep(600)
            asyncio.run(main())
        """)],
        cwd=embedded_dir, env=subprocess_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "1", holder.stderr.read() if holder.poll() is not None else ""
        assert _server_pid(embedded_dir) is not None
        holder.send_signal(getattr(signal, signal_name))
        holder.wait(timeout=30)
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()
    assert _wait_server_gone(embedded_dir)

    again = _run(COUNT_A_RUN, embedded_dir)
    assert again.returncode == 0, again.stderr
    assert again.stdout.split() == ["2"]


def test_a_server_whose_owner_is_gone_is_stopped_by_the_next_start(embedded_dir):
    # The owner record names a process that no longer runs, while its server
    # does (as after a crash of the owner before its watcher could act).
    (embedded_dir / "kelto.toml").write_text('[postgres]\nembedded = true\n')
    first = _run(COUNT_A_RUN, embedded_dir)
    assert first.returncode == 0, first.stderr
    pg_dir = embedded_dir / ".kelto" / "pg"
    bin_dir = subprocess.run(["bash", str(pathlib.Path(__file__).resolve().parents[2] / "scripts" / "install-pg17.sh")],
                             capture_output=True, text=True).stdout.strip()
    run_as = ["runuser", "-u", "nobody", "--"] if os.getuid() == 0 else []
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    started = subprocess.run(run_as + [f"{bin_dir}/pg_ctl", "start", "-D", str(pg_dir / "data"), "-w", "-s",
                                       "-l", str(pg_dir / "start.log"),
                                       "-o", f"-c port={port} -c listen_addresses=127.0.0.1 -c unix_socket_directories=''"],
                             capture_output=True, text=True, timeout=60)
    assert started.returncode == 0, started.stdout + started.stderr
    (pg_dir / "owner").write_text("999999999 1\n")
    second = _run(COUNT_A_RUN, embedded_dir)
    assert second.returncode == 0, second.stderr
    assert second.stdout.split() == ["2"]
    assert _wait_server_gone(embedded_dir)


def test_the_server_sees_none_of_the_apps_environment(embedded_dir):
    # Other processes of the server's account can read /proc/<pid>/environ:
    # a secret of the app must not be among the server's variables.
    (embedded_dir / "kelto.toml").write_text('[postgres]\nembedded = true\n')
    marker = "kelto-env-marker-" + os.urandom(8).hex()
    env = subprocess_env()
    env["KELTO_TEST_APP_SECRET"] = marker
    script = """
        import asyncio, os, pathlib, keltolib
        async def main():
            client = await keltolib.KeltoClient.init()
            await client.kv_set("a", "b")
            root = int(pathlib.Path(".kelto/pg/data/postmaster.pid").read_text().split()[0])
            pids = [root]
            for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
                try:
                    fields = stat.read_text().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == root:
                    pids.append(int(stat.parent.name))
            leaked = 0
            for pid in pids:
                environ = pathlib.Path(f"/proc/{pid}/environ").read_bytes()
                leaked += os.environ["KELTO_TEST_APP_SECRET"].encode() in environ
                leaked += b"PYTHONPATH=" in environ  # subprocess_env() sets it for the app
            # The server's children write their titles over that memory; the
            # postmaster keeps what it was started with.
            root_env = pathlib.Path(f"/proc/{root}/environ").read_bytes().split(b"\\0")
            print(len(pids) > 1, leaked, b"LC_ALL=C" in root_env)
        asyncio.run(main())
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], cwd=embedded_dir, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "0", "True"]


# A start killed at any instant: no server of its own outlives it, no
# password is left beside the data, and the next start works without anyone
# deleting anything.
STAYS_UP = """
    import asyncio, keltolib
    async def main():
        client = await keltolib.KeltoClient.init()
        print(await client.kv_incr("runs", 1), flush=True)
        await asyncio.sleep(600)
    asyncio.run(main())
"""


def _processes_in(root):
    """The command lines of the processes working under `root`: the app and
    what it started (its watcher, initdb, pg_ctl, the server in its data
    directory). Their arguments may name the directory by a relative path."""
    found = []
    for proc in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            cwd = os.readlink(proc / "cwd")
            args = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if cwd == str(root) or cwd.startswith(str(root) + "/"):
            found.append(args)
    return found


def _wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def _initdb_running(root):
    return any("initdb" in args for args in _processes_in(root))


def _pg_ctl_starting_the_server(root):
    return any("pg_ctl" in args and " start " in args for args in _processes_in(root))


def _server_ready(root):
    try:
        return (root / ".kelto" / "pg" / "data" / "postmaster.pid").read_text().split()[-1] == "ready"
    except (OSError, IndexError):
        return False


def _killed_first_start(root, kill_when, whole_group):
    (root / "kelto.toml").write_text('[postgres]\nembedded = true\n')
    # A session of its own: a kill of its group reaches the app and what it
    # runs (initdb, pg_ctl), as Ctrl-C or a service manager would.
    app = subprocess.Popen([sys.executable, "-c", textwrap.dedent(STAYS_UP)], cwd=root, env=subprocess_env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert _wait_for(lambda: kill_when(root) or app.poll() is not None, 120)
        assert app.poll() is None, app.stderr.read()
        if whole_group:
            os.killpg(app.pid, signal.SIGKILL)
        else:
            app.kill()
        app.wait(timeout=30)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def _after_a_killed_start_the_next_one_works(root):
    pg_dir = root / ".kelto" / "pg"
    assert _wait_for(lambda: not _processes_in(root), 120), _processes_in(root)
    assert not (pg_dir / ".initdb-pwfile").exists()
    again = _run(COUNT_A_RUN, root)
    assert again.returncode == 0, again.stderr
    assert int(again.stdout.split()[-1]) >= 1
    assert _wait_for(lambda: not _processes_in(root), 120), _processes_in(root)
    assert sorted(p.name for p in pg_dir.iterdir()) == ["data", "owner", "pwfile", "start.log"]


@pytest.mark.parametrize("kill_when", [_initdb_running, _pg_ctl_starting_the_server, _server_ready])
@pytest.mark.parametrize("whole_group", [False, True], ids=["app", "group"])
def test_a_first_start_killed_half_way_leaves_nothing_behind(embedded_dir, kill_when, whole_group):
    _killed_first_start(embedded_dir, kill_when, whole_group)
    _after_a_killed_start_the_next_one_works(embedded_dir)


def test_a_first_start_killed_at_random_instants_leaves_nothing_behind(embedded_dir):
    import random

    rounds = [(random.uniform(0.0, 3.0), i % 2 == 1) for i in range(4)]
    for i, (delay, whole_group) in enumerate(rounds):
        root = embedded_dir / f"round-{i}-{delay:.3f}"  # two draws can round alike
        root.mkdir()
        os.chmod(root, 0o755)
        started = time.monotonic()
        _killed_first_start(root, lambda _: time.monotonic() - started >= delay, whole_group)
        _after_a_killed_start_the_next_one_works(root)


CANCELLED_INIT = """
import asyncio, os, signal, sys, keltolib
T = keltolib._testing
pg_data = os.path.join(".kelto", "pg", "data")

class Loop(asyncio.SelectorEventLoop):
    # Sees the init's outcome arrive before the client is handed over: the
    # client is built by then. Freezes its server, so that nothing can stop
    # it until SIGCONT, and cancels the init, so that the client is dropped
    # right here, on the loop's thread.
    init = None
    server = None

    def add_reader(self, fd, callback, *args):
        def reader(*a):
            if Loop.init is not None and not Loop.init.done():
                with open(os.path.join(pg_data, "postmaster.pid")) as f:
                    Loop.server = int(f.readline())
                os.kill(Loop.server, signal.SIGSTOP)
                Loop.init.cancel()
            return callback(*a)
        return super().add_reader(fd, reader, *args)

async def main():
    Loop.init = keltolib.KeltoClient.init()
    try:
        await Loop.init
    except asyncio.CancelledError:
        print("cancelled")
    # The loop turns on while the dropped client's close waits for the server.
    for _ in range(5):
        await asyncio.sleep(0.01)
    print("ticked while closing", T.closes_under_way())
    os.kill(Loop.server, signal.SIGCONT)
    while T.closes_under_way():
        await asyncio.sleep(0.05)
    print("server stopped", not os.path.exists(os.path.join(pg_data, "postmaster.pid")))

loop = Loop()
try:
    loop.run_until_complete(main())
finally:
    loop.close()
"""


def test_an_init_cancelled_once_the_client_is_built_never_blocks_the_loop(embedded_dir):
    # The dropped client stops its server on the blocking pool: stopping a
    # frozen one on the loop's thread would hold the loop for 40 s.
    (embedded_dir / "kelto.toml").write_text('[postgres]\nembedded = true\n')
    out = _run(CANCELLED_INIT, embedded_dir)
    if out.returncode != 0 and _server_pid(embedded_dir) is not None:
        os.kill(_server_pid(embedded_dir), signal.SIGCONT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["cancelled", "ticked while closing 1", "server stopped True"], out.stderr
    assert _running_servers(embedded_dir / ".kelto") == []
