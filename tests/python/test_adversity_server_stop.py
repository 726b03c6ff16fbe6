# The server stopped under load (a throw-away server of the test's own):
# with 64 calls in flight, every call ends within the pool's waits while the
# server is down, and once it is back the same client works again; while it
# is down, the client tries a few connections a second, not one per call.
import asyncio
import statistics
import time
import urllib.parse

import pytest

import keltolib
from conftest import ephemeral_ports, patience, with_connect_timeout, write_pg_config
from tcp_proxy import TcpProxy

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


async def test_a_down_server_sees_a_few_connect_attempts_a_second_and_the_client_comes_back(
        throwaway_server, tmp_path):
    """32 callers of one client, each calling again 10 ms after a failure,
    while the server is stopped: the connections reaching its port (counted
    by a relay in front of it) stay at a handful a second, every call fails
    at once as retryable, and the client works again soon after the server
    is back."""
    assert throwaway_server.port not in ephemeral_ports()
    target = urllib.parse.urlsplit(throwaway_server.url)
    with TcpProxy(target.hostname, target.port) as proxy:
        url = with_connect_timeout(proxy.rewrite_url(throwaway_server.url), CONNECT_SECS)
        c = await keltolib.KeltoClient.init_from(write_pg_config(
            tmp_path, url, acquire_timeout_secs=ACQUIRE_SECS, statement_timeout_ms=STATEMENT_MS))
        await c.kv_set("k", "v")
        outcomes = []  # (start, seconds, exception or None)
        stop = asyncio.Event()

        async def caller():
            while not stop.is_set():
                start = time.monotonic()
                try:
                    assert await c.kv_get("k") == "v"
                    outcomes.append((start, time.monotonic() - start, None))
                except keltolib.KeltoError as error:
                    outcomes.append((start, time.monotonic() - start, error))
                await asyncio.sleep(0.01)

        callers = [asyncio.ensure_future(caller()) for _ in range(32)]
        await asyncio.sleep(0.5)
        await asyncio.to_thread(throwaway_server.stop, "fast")
        down_at, accepted_before = time.monotonic(), proxy.accepted
        await asyncio.sleep(3)
        attempts, down_for = proxy.accepted - accepted_before, time.monotonic() - down_at
        await asyncio.to_thread(throwaway_server.start)
        up_at = time.monotonic()
        back_at = None
        while back_at is None and time.monotonic() - up_at < patience(30):  # only catches a hang
            await asyncio.sleep(0.01)
            back_at = next((s + d for s, d, e in outcomes if e is None and s >= up_at), None)
        stop.set()
        await asyncio.wait_for(asyncio.gather(*callers), patience(30))

    in_outage = [(s, d, e) for s, d, e in outcomes if s >= down_at and s + d < up_at]
    failed = [(s, d, e) for s, d, e in in_outage if e is not None]
    print(f"\n[adversity] 32 callers, server down {down_for:.2f} s: {attempts} connect attempts, "
          f"{len(failed)} calls failed, back {back_at - up_at if back_at else None} s after the server")
    # A busy machine only makes fewer attempts in the time.
    assert attempts <= 20 * down_for, (attempts, down_for)
    assert len(failed) > 10 * attempts, "calls should fail without an attempt of their own"
    assert all(isinstance(e, keltolib.UnavailableError) and e.retryable for s, d, e in failed)
    assert statistics.median(d for s, d, e in failed) < patience(0.5)
    assert back_at is not None, "the client did not come back"
