# The server stopped under load (a throw-away server of the test's own):
# with 64 calls in flight, every call ends within the pool's waits while the
# server is down, and once it is back the same client works again.
import asyncio
import statistics
import time

import pytest

import keltolib
from conftest import patience, with_connect_timeout, write_pg_config

ACQUIRE_SECS = 2
CONNECT_SECS = 1
STATEMENT_MS = 1000
# Waiting for a connection (2 s) bounds a call; a statement's network wait
# (1 s plus its grace) may follow it. The rest is room for a loaded machine
# (more under the sanitizers).
CALL_BOUND = ACQUIRE_SECS + 2 * STATEMENT_MS / 1000 + patience(5)


@pytest.mark.parametrize("mode", ["fast", "immediate"])
async def test_calls_fail_in_bounded_time_while_the_server_is_down_and_work_after_restart(
        throwaway_server, tmp_path, mode):
    c = await keltolib.KeltoClient.init_from(write_pg_config(
        tmp_path, with_connect_timeout(throwaway_server.url, CONNECT_SECS), max_connections=8,
        acquire_timeout_secs=ACQUIRE_SECS, statement_timeout_ms=STATEMENT_MS))
    for i in range(64):
        await c.kv_set(f"k{i}", f"v{i}")

    outcomes = []  # (start, seconds, exception or None)
    stop = asyncio.Event()

    async def worker(i):
        n = 0
        while not stop.is_set():
            key = f"k{(i + n) % 64}"
            n += 1
            start = time.monotonic()
            try:
                got = await c.kv_get(key)
                assert got == "v" + key[1:]
                outcomes.append((start, time.monotonic() - start, None))
            except keltolib.KeltoError as error:
                outcomes.append((start, time.monotonic() - start, error))
                await asyncio.sleep(0.01)

    workers = [asyncio.ensure_future(worker(i)) for i in range(64)]
    await asyncio.sleep(0.5)
    stopped_at = time.monotonic()
    await asyncio.to_thread(throwaway_server.stop, mode)
    down_at = time.monotonic()
    await asyncio.sleep(ACQUIRE_SECS + 0.5)  # long enough for every wait to run out
    failed_by_now = [o for o in outcomes if o[2] is not None]
    in_outage = [o for o in outcomes if down_at <= o[0] and o[0] + o[1] < time.monotonic()]
    restarted_at = time.monotonic()
    await asyncio.to_thread(throwaway_server.start)
    up_at = time.monotonic()

    # Time to recover: from the server taking connections again to the
    # first call of the same client that works.
    first_ok = None
    while first_ok is None and time.monotonic() - up_at < patience(20):
        await asyncio.sleep(0.01)
        first_ok = next((s + d for s, d, e in outcomes if e is None and s >= up_at), None)
    stop.set()
    await asyncio.wait_for(asyncio.gather(*workers), 3 * CALL_BOUND)
    assert first_ok is not None, "the client did not recover"

    failures = [o for o in outcomes if o[2] is not None]
    assert failed_by_now, "no call failed while the server was down"
    for start, seconds, error in failures:
        assert seconds < CALL_BOUND, (seconds, error)
        # Calls caught in flight by a fast shutdown get the server's 57P01
        # (administrator command), a non-retryable database error; every
        # other failure is a retryable outage.
        if not isinstance(error, keltolib.UnavailableError):
            assert mode == "fast" and isinstance(error, keltolib.BackendError), repr(error)
            assert start < down_at and error.retryable is False
    # Once the server is down, every call fails as an outage.
    assert all(isinstance(e, keltolib.UnavailableError) for s, d, e in in_outage if e is not None)
    assert all(e is not None for s, d, e in in_outage if s + d < restarted_at)

    # Everything works again: a burst on the same client, every answer right.
    keys = [f"k{i % 64}" for i in range(256)]
    got = await asyncio.wait_for(asyncio.gather(*(c.kv_get(k) for k in keys)), patience(20))
    assert got == ["v" + k[1:] for k in keys]
    await c.kv_set("after", "restart")
    assert await c.kv_get("after") == "restart"

    times = [d for s, d, e in failures]
    kinds = {}
    for s, d, e in failures:
        kinds[type(e).__name__] = kinds.get(type(e).__name__, 0) + 1
    print(f"\n[adversity] server stop -m {mode} under 64 in flight: calls={len(outcomes)}, failed={len(failures)} "
          f"{kinds}, stop_took_s={round(down_at - stopped_at, 3)}, fail_median_s={round(statistics.median(times), 3)}, "
          f"fail_max_s={round(max(times), 3)}, start_took_s={round(up_at - restarted_at, 3)}, "
          f"recover_after_start_s={round(first_ok - up_at, 3)}")
