# The process around the client, probed in child interpreters: exit with
# thousands of real calls in flight, Ctrl-C in the middle of a call, fork()
# with calls in flight, and calls whose loop is closed or gone. Each must end
# promptly with a clear outcome: no hang, no crash, no lost work.
import signal
import subprocess

import pytest

from conftest import patience, subprocess_env, write_config
from test_module import run_python


FATAL_SIGNALS = {signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGKILL}


def crashed(out):
    """A death by a fatal signal or an abort, as opposed to an exit with a
    status (or Python's own exit on an uncaught KeyboardInterrupt, by SIGINT)."""
    by_signal = {-out.returncode, out.returncode - 128} & {int(s) for s in FATAL_SIGNALS}
    return bool(by_signal) or "Fatal Python error" in out.stderr


def run_probe(script, path, *args):
    """Runs a probe program in a child interpreter with the config at `path`."""
    import sys

    return subprocess.run([sys.executable, "-c", script, str(path), *args], env=subprocess_env(),
                          capture_output=True, text=True, timeout=patience(90))


@pytest.mark.parametrize("backend", ["memory", "postgres"])
@pytest.mark.parametrize("runner", ["run_until_complete", "asyncio.run"])
def test_exit_with_ten_thousand_calls_in_flight(pg_url, tmp_path, backend, runner):
    path = write_config(tmp_path, pg_url, backends=backend)
    out = run_python(
        f"""
        import asyncio, keltolib
        keep = []
        async def main():
            client = await keltolib.KeltoClient.init_from({str(path)!r})
            keep.append(client)
            for i in range(10_000):
                m = i % 4
                if m == 0: keep.append(client.kv_set(f"k{{i % 500}}", "v"))
                elif m == 1: keep.append(client.kv_get(f"k{{i % 500}}"))
                elif m == 2: keep.append(client.queue_enqueue("q", "p"))
                else: keep.append(client.queue_dequeue("q", 30, 0.5))
            await asyncio.sleep(0)
            print("started", flush=True)
        if {runner == "asyncio.run"}:
            asyncio.run(main())
        else:
            asyncio.new_event_loop().run_until_complete(main())
        print("done", flush=True)
        """,
        timeout=120,
    )
    assert not crashed(out), out.stderr[-3000:]
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split() == ["started", "done"]


INTERRUPTED = """
import asyncio, os, signal, sys, time, keltolib
path, how = sys.argv[1], sys.argv[2]
# A program started in the background by a shell inherits SIGINT ignored, and
# Python then leaves it so; an interactive program has the default handler.
signal.signal(signal.SIGINT, signal.default_int_handler)

async def make():
    return await keltolib.KeltoClient.init_from(path)

client = asyncio.run(make())

async def long_poll():
    # Nothing is queued: the call waits until Ctrl-C arrives.
    asyncio.get_running_loop().call_later(0.3, os.kill, os.getpid(), signal.SIGINT)
    return await client.queue_dequeue("q", 30, 20)

start = time.monotonic()
loop = asyncio.new_event_loop()
try:
    if how == "run_until_complete":
        loop.run_until_complete(long_poll())  # Python's default handler raises in the loop
    else:
        asyncio.run(long_poll())  # its own SIGINT handler cancels the task
except KeyboardInterrupt:
    print("interrupted", "promptly" if time.monotonic() - start < 10 else "late", flush=True)
# What a program that goes on does with the loop it left: cancel what is
# still pending there.
pending = asyncio.all_tasks(loop)
for task in pending:
    task.cancel()
if pending:
    loop.run_until_complete(asyncio.wait(pending))
loop.close()

async def after():
    # The abandoned long poll must not swallow a job enqueued later.
    await client.queue_enqueue("q", "after")
    job = await asyncio.wait_for(client.queue_dequeue("q", 30, 5), 10)
    print("dequeued", job.payload if job else None)
    await client.kv_set("k", "v")
    print("kv", await client.kv_get("k"))

asyncio.run(after())
if how == "raise":
    # An interrupt that ends the program, with a call in flight: a traceback, no crash.
    asyncio.new_event_loop().run_until_complete(long_poll())
"""


@pytest.mark.parametrize("backend", ["memory", "postgres"])
@pytest.mark.parametrize("how", ["asyncio.run", "run_until_complete", "raise"])
def test_keyboard_interrupt_during_a_call(pg_url, tmp_path, backend, how):
    path = write_config(tmp_path, pg_url, backends=backend)
    out = run_probe(INTERRUPTED, path, how)
    assert not crashed(out), out.stderr[-3000:]
    assert out.stdout.splitlines() == ["interrupted promptly", "dequeued after", "kv v"], out.stderr[-3000:]
    if how == "raise":
        # Python ends a program that a KeyboardInterrupt left by SIGINT.
        assert out.returncode == -signal.SIGINT
        assert out.stderr.rstrip().endswith("KeyboardInterrupt"), out.stderr[-3000:]
    else:
        assert out.returncode == 0, out.stderr[-3000:]


FORKED = """
import asyncio, os, sys, time, keltolib
path = sys.argv[1]

async def make():
    c = await keltolib.KeltoClient.init_from(path)
    await c.kv_set("k", "v")
    return c, await c.pubsub_subscribe("t")

client, sub = asyncio.run(make())
loop = asyncio.new_event_loop()

async def start_calls():
    # Calls in flight on the runtime's threads at the moment of the fork.
    futs = [client.kv_set(f"f{i}", "v") for i in range(2000)]
    futs += [client.queue_dequeue("empty", 30, 1.0) for _ in range(50)]
    return futs

in_flight = loop.run_until_complete(start_calls())
pid = os.fork()
if pid == 0:
    async def child():
        for name, args in [("kv_get", ("k",)), ("queue_enqueue", ("q", "p")), ("blob_get", ("b",)),
                           ("pubsub_subscribe", ("t",)), ("hash_password", ("pw",)), ("__anext__", ())]:
            start = time.monotonic()
            try:
                target = sub if name == "__anext__" else client
                await asyncio.wait_for(getattr(target, name)(*args), 10)
                print(name, "answered")
            except keltolib.ConfigError as e:
                print(name, "refused", "created before the process forked" in str(e),
                      time.monotonic() - start < 2)
        # Closing what was inherited does nothing, so clean-up code runs through.
        print("aclose", await asyncio.wait_for(sub.aclose(), 10))
        print("sync", client.pubsub_channel("t") == client.pubsub_channel("t"))
        fresh = await keltolib.KeltoClient.init_from(path)
        print("fresh", await fresh.kv_set("c", "child"))
    asyncio.run(child())
    sys.exit(0)  # a normal exit: the inherited client is released too

_, status = os.waitpid(pid, 0)
results = loop.run_until_complete(asyncio.wait_for(asyncio.gather(*in_flight), 30))
print("child", os.waitstatus_to_exitcode(status))
print("parent", results.count(True), results.count(None))

async def after():
    print("parent kv", await client.kv_get("k"))
    # The child's aclose left the parent's subscription open.
    await client.pubsub_publish("t", "still")
    print("parent sub", await asyncio.wait_for(sub.__anext__(), 10))
loop.run_until_complete(after())
"""


@pytest.mark.parametrize("backend", ["memory", "postgres"])
def test_fork_with_calls_in_flight(pg_url, tmp_path, backend):
    path = write_config(tmp_path, pg_url, backends=backend)
    out = run_probe(FORKED, path)
    assert not crashed(out), out.stderr[-3000:]
    assert out.returncode == 0, out.stderr[-3000:]
    refused = [f"{name} refused True True"
               for name in ("kv_get", "queue_enqueue", "blob_get", "pubsub_subscribe", "hash_password", "__anext__")]
    assert out.stdout.splitlines() == refused + [
        "aclose ()", "sync True", "fresh True", "child 0", "parent 2000 50", "parent kv v", "parent sub b'still'"]


CLOSED_LOOP = """
import asyncio, gc, sys, time, keltolib
path = sys.argv[1]

async def make():
    c = await keltolib.KeltoClient.init_from(path)
    sub = await c.pubsub_subscribe("t")
    return c, sub

client, sub = asyncio.run(make())   # that loop is closed now

# No loop running: every kind of call refuses at once.
for name, call in [("kv_get", lambda: client.kv_get("k")), ("anext", lambda: sub.__anext__()),
                   ("aclose", lambda: sub.aclose()), ("init_from", lambda: keltolib.KeltoClient.init_from(path))]:
    try:
        call()
        print(name, "accepted")
    except RuntimeError as e:
        print(name, "refused:", "no running event loop" in str(e))

# Calls whose loop closes before they finish: nothing raised here, nothing
# left in flight, the process goes on.
loop = asyncio.new_event_loop()
async def start():
    return [client.queue_dequeue("q", 30, 0.3) for _ in range(3)] + [sub.__anext__()]
futs = loop.run_until_complete(start())
loop.close()
time.sleep(1)
del futs
gc.collect()

# The client and the subscription made under a closed loop serve a new one.
# (The read left pending on the closed loop may take the first payload: it
# was asked for, and nobody can tell that it will never be collected.)
async def after():
    await client.pubsub_publish("t", "one")
    await client.pubsub_publish("t", "hello")
    got = await asyncio.wait_for(sub.__anext__(), 10)
    if got == b"one":
        got = await asyncio.wait_for(sub.__anext__(), 10)
    await client.kv_set("k", "v")
    print("after", got, await client.kv_get("k"))
    await sub.aclose()
asyncio.run(after())
print("done")
"""


@pytest.mark.parametrize("backend", ["memory", "postgres"])
def test_calls_after_their_loop_closed(pg_url, tmp_path, backend):
    path = write_config(tmp_path, pg_url, backends=backend)
    out = run_probe(CLOSED_LOOP, path)
    assert not crashed(out), out.stderr[-3000:]
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == [
        "kv_get refused: True", "anext refused: True", "aclose refused: True", "init_from refused: True",
        "after b'hello' v", "done",
    ]


class InterruptingSequence:
    """Ctrl-C arriving while the binding reads an argument's items."""

    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 10

    def __getitem__(self, i):
        if i == 5:
            raise KeyboardInterrupt
        return self.item


async def test_keyboard_interrupt_inside_an_argument_conversion(memory_client):
    import keltolib

    before = keltolib._testing.in_flight()
    with pytest.raises(KeyboardInterrupt):
        memory_client.kv_set_bytes("k", InterruptingSequence(7))
    with pytest.raises(KeyboardInterrupt):
        memory_client.kv_mget(InterruptingSequence("k"))
    # Nothing was started, nothing half-stored, the client goes on.
    assert keltolib._testing.in_flight() == before
    assert await memory_client.kv_get_bytes("k") is None
    assert await memory_client.kv_set_bytes("k", [1, 2]) is True
