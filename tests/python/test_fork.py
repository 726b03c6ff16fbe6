# os.fork() after a client exists: the child exits cleanly, a call on the
# parent's client fails at once saying what to do, a new client works (its
# password hashing too, though the parent hashed before the fork), and the
# parent's client is untouched by whatever the child did.
import subprocess
import sys

from conftest import patience, subprocess_env, write_config

SCRIPT = r"""
import asyncio, os, sys, time
import keltolib

path, mode, patience = sys.argv[1], sys.argv[2], float(sys.argv[3])


async def make():
    c = await keltolib.KeltoClient.init_from(path)
    await c.kv_set("k", "v")
    await c.hash_password("before the fork")  # the process's hasher exists in the parent
    return c

client = asyncio.run(make())


def in_child():
    if mode == "exit":
        sys.exit(0)

    async def child():
        start = time.monotonic()
        try:
            await asyncio.wait_for(client.kv_get("k"), 10 * patience)
            print("old client answered")
        except keltolib.ConfigError as e:
            print("old client:", e)
        # Refused at once, not after a wait on the store; 5 s is room for a
        # stalled machine.
        print("old client took", "under 5 s" if time.monotonic() - start < 5 else "too long")
        fresh = await keltolib.KeltoClient.init_from(path)
        print("new client:", await fresh.kv_get("k"))
        phc = await asyncio.wait_for(fresh.hash_password("pw"), 10)
        print("new client hashes:", await asyncio.wait_for(fresh.verify_password("pw", phc), 10))
    asyncio.run(child())
    sys.exit(0)


for _ in range(4 if mode == "exit" else 1):
    pid = os.fork()
    if pid == 0:
        in_child()
    _, status = os.waitpid(pid, 0)
    print("child exit", os.waitstatus_to_exitcode(status))


async def after():
    print("parent client:", await asyncio.wait_for(client.kv_get("k"), 10 * patience))

asyncio.run(after())
"""


def run_forking(tmp_path, pg_url, mode):
    path = write_config(tmp_path, pg_url, backends="postgres")
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(path), mode, str(patience(1))], env=subprocess_env(),
                          capture_output=True, text=True, timeout=patience(60))
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_a_child_exits_at_once(tmp_path, pg_url):
    lines = run_forking(tmp_path, pg_url, "exit")
    assert lines == ["child exit 0"] * 4 + ["parent client: v"]


def test_a_child_is_told_to_make_its_own_client(tmp_path, pg_url):
    lines = run_forking(tmp_path, pg_url, "use")
    assert lines == [
        "old client: configuration error: this client was created before the process forked and cannot be "
        "used in the child; create a new client after the fork",
        "old client took under 5 s",
        "new client: v",
        "new client hashes: True",
        "child exit 0",
        "parent client: v",
    ]
