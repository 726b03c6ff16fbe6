# The PostgreSQL path under adversity: storms of cancelled calls, connections
# that go silent without closing.
import asyncio
import random
import time
import urllib.parse

import pytest

import keltolib
from conftest import patience, write_pg_config
from tcp_proxy import TcpProxy


async def test_every_slot_comes_back_after_a_storm_of_cancelled_calls(pg_url, tmp_path):
    asyncpg = pytest.importorskip("asyncpg")
    c = await keltolib.KeltoClient.init_from(write_pg_config(
        tmp_path, pg_url, max_connections=3, acquire_timeout_secs=60, statement_timeout_ms=120_000,
        lock_timeout_ms=120_000))
    await c.kv_set("k", "v")
    rng = random.Random()
    for _ in range(20):
        calls = [asyncio.wait_for(c.kv_get("k"), rng.uniform(0, 0.01)) for _ in range(64)]
        await asyncio.gather(*calls, return_exceptions=True)
    for _ in range(100):
        try:
            await asyncio.wait_for(c.kv_get("k"), 0.0001)
        except asyncio.TimeoutError:
            pass
    # Every slot is free again: with the table locked, as many calls as
    # there are connections reach the server and wait there together, and
    # the calls beyond them go through once the lock goes.
    locker, watcher = await asyncpg.connect(pg_url), await asyncpg.connect(pg_url)
    try:
        locked = locker.transaction()
        await locked.start()
        await locker.execute("LOCK TABLE kelto_kv IN ACCESS EXCLUSIVE MODE")
        calls = [c.kv_set(f"slot-{i}", "v") for i in range(3)] + [c.kv_get("k") for _ in range(6)]
        deadline = time.monotonic() + patience(30)
        # The watcher's statements each see the server's list anew (within
        # one transaction they would all see its first snapshot).
        while await watcher.fetchval("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                     "AND application_name = 'kelto' AND datname = current_database()") < 3:
            assert time.monotonic() < deadline, "fewer calls than connections reached the server: a slot was lost"
            await asyncio.sleep(0.02)
        await locked.rollback()
    finally:
        await locker.close()
        await watcher.close()
    values = await asyncio.wait_for(asyncio.gather(*calls), patience(30))
    assert values == [True] * 3 + ["v"] * 6


async def test_a_silent_connection_fails_the_call_in_bounded_time_and_the_client_recovers(pg_url, tmp_path):
    target = urllib.parse.urlsplit(pg_url)
    with TcpProxy(target.hostname, target.port) as proxy:
        url = proxy.rewrite_url(pg_url)
        url += ("&" if "?" in url else "?") + "connect_timeout=1"
        c = await keltolib.KeltoClient.init_from(
            write_pg_config(tmp_path, url, statement_timeout_ms=300, max_connections=2, acquire_timeout_secs=60))
        await c.kv_set("k", "v")

        # Mid-statement, on both connections: the server's answer never comes.
        proxy.freeze()
        start = time.monotonic()
        outcomes = await asyncio.wait_for(asyncio.gather(c.kv_get("k"), c.kv_get("k"), return_exceptions=True),
                                          patience(60))
        # The 300 ms statement timeout plus its grace, not forever nor the
        # 60 s acquire timeout; the rest is room for a loaded machine.
        assert time.monotonic() - start < 15
        for failure in outcomes:
            assert isinstance(failure, keltolib.UnavailableError)
            assert "database temporarily unavailable" in str(failure)
            assert failure.retryable is True

        # Connecting (the silent connections were closed): the proxy takes
        # the new connection and never answers.
        start = time.monotonic()
        with pytest.raises(keltolib.UnavailableError):
            await asyncio.wait_for(c.kv_get("k"), patience(60))
        assert time.monotonic() - start < 15  # the 1 s connect timeout, not the 60 s acquire timeout

        proxy.thaw()
        assert await asyncio.wait_for(c.kv_get("k"), patience(30)) == "v"
