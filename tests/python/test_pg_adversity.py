# The PostgreSQL path under adversity: storms of cancelled calls, connections
# that go silent without closing.
import asyncio
import random
import time
import urllib.parse

import pytest

import keltolib
from conftest import write_pg_config
from tcp_proxy import TcpProxy


async def test_every_slot_comes_back_after_a_storm_of_cancelled_calls(pg_url, tmp_path):
    c = await keltolib.KeltoClient.init_from(
        write_pg_config(tmp_path, pg_url, max_connections=3, acquire_timeout_secs=3))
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
    # Every slot is free again: as many calls as there are connections, and
    # more, go through at once instead of waiting out the acquire timeout.
    start = time.monotonic()
    values = await asyncio.wait_for(asyncio.gather(*[c.kv_get("k") for _ in range(9)]), 2.5)
    assert values == ["v"] * 9
    assert time.monotonic() - start < 2


async def test_a_silent_connection_fails_the_call_in_bounded_time_and_the_client_recovers(pg_url, tmp_path):
    target = urllib.parse.urlsplit(pg_url)
    with TcpProxy(target.hostname, target.port) as proxy:
        url = proxy.rewrite_url(pg_url)
        url += ("&" if "?" in url else "?") + "connect_timeout=1"
        c = await keltolib.KeltoClient.init_from(
            write_pg_config(tmp_path, url, statement_timeout_ms=300, max_connections=2, acquire_timeout_secs=10))
        await c.kv_set("k", "v")

        # Mid-statement, on both connections: the server's answer never comes.
        proxy.freeze()
        start = time.monotonic()
        outcomes = await asyncio.wait_for(asyncio.gather(c.kv_get("k"), c.kv_get("k"), return_exceptions=True), 30)
        assert time.monotonic() - start < 3.5  # 300 ms statement timeout plus its grace, not forever
        for failure in outcomes:
            assert isinstance(failure, keltolib.UnavailableError)
            assert "database temporarily unavailable" in str(failure)
            assert failure.retryable is True

        # Connecting (the silent connections were closed): the proxy takes
        # the new connection and never answers.
        start = time.monotonic()
        with pytest.raises(keltolib.UnavailableError):
            await asyncio.wait_for(c.kv_get("k"), 30)
        assert time.monotonic() - start < 3  # the 1 s connect timeout

        proxy.thaw()
        assert await asyncio.wait_for(c.kv_get("k"), 10) == "v"
