# The PostgreSQL path under adversity: storms of cancelled calls, connections
# that go silent without closing, hostile keys among combined calls, a server
# out of connection slots, contention, a listener whose server stops answering.
import asyncio
import pathlib
import random
import re
import time
import urllib.parse

import pytest

import keltolib
from conftest import once_back, patience, write_pg_config
from libpq_session import Libpq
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
        assert await once_back(lambda: c.kv_get("k")) == "v"


@pytest.mark.parametrize("acquire_timeout_secs, statement_timeout_ms, within_secs", [
    # The acquire timeout (3 s) ends the call long before the first ping's
    # own limit (the statement timeout plus its grace: 22 s) would.
    (3, 20_000, 12),
    # One ping (4 s) and one connect (2 s): once the first idle connection
    # proved silent, the nine left idle as long are closed, not pinged in
    # turn (4 s each, past the 30 s acquire timeout).
    (30, 2_000, 18),
])
async def test_a_call_after_the_server_went_silent_ends_by_its_deadline(pg_url, pg_proxy, proxied_client,
                                                                       acquire_timeout_secs, statement_timeout_ms,
                                                                       within_secs):
    c = await proxied_client(max_connections=10, acquire_timeout_secs=acquire_timeout_secs,
                             statement_timeout_ms=statement_timeout_ms, lock_timeout_ms=60_000)
    await c.kv_set("k", "v")
    # Ten idle connections: ten writes held at a lock until each has a
    # connection of its own, then let go.
    locker = Libpq(pg_url)
    try:
        locker.query("BEGIN")
        locker.query("LOCK TABLE kelto_kv IN ACCESS EXCLUSIVE MODE")
        writes = [asyncio.ensure_future(c.kv_set(f"w{i}", "v")) for i in range(10)]
        deadline = time.monotonic() + patience(30)
        while pg_proxy.open_connections < 10:
            assert time.monotonic() < deadline, "the writes did not open ten connections"
            await asyncio.sleep(0.01)
        locker.query("ROLLBACK")
    finally:
        locker.close()
    await asyncio.wait_for(asyncio.gather(*writes, return_exceptions=True), patience(60))
    assert pg_proxy.open_connections == 10
    await asyncio.sleep(1.5)  # idle long enough that each is pinged before it is handed out

    pg_proxy.freeze()
    start = time.monotonic()
    with pytest.raises(keltolib.UnavailableError) as failed:
        await asyncio.wait_for(c.kv_set("k", "w"), patience(120))
    took = time.monotonic() - start
    assert failed.value.retryable is True
    # The limit leaves room for a loaded machine, far below a wait for one
    # ping after another.
    assert took < within_secs, took

    pg_proxy.thaw()
    deadline = time.monotonic() + patience(30)
    while True:
        try:
            assert await asyncio.wait_for(c.kv_get("k"), patience(30)) == "v"
            break
        except keltolib.UnavailableError:
            assert time.monotonic() < deadline, "the client did not recover"
            await asyncio.sleep(0.05)


async def test_a_key_holding_a_nul_fails_its_own_call_only(pg_url, tmp_path):
    # Two connections: most of the gets wait and go to the server together.
    c = await keltolib.KeltoClient.init_from(write_pg_config(tmp_path, pg_url, max_connections=2))
    await c.kv_set("k", "v")
    bad = "k\x00x"
    rng = random.Random()
    for get, value in ((c.kv_get, "v"), (c.kv_get_bytes, b"v")):
        for _ in range(5):
            keys = ["k"] * 192
            for i in rng.sample(range(len(keys)), 3):
                keys[i] = bad
            outcomes = await asyncio.wait_for(asyncio.gather(*[get(k) for k in keys], return_exceptions=True), 60)
            for key, outcome in zip(keys, outcomes):
                if key == bad:
                    assert isinstance(outcome, keltolib.InvalidError), outcome
                    assert outcome.retryable is False
                else:
                    assert outcome == value, outcome
    # Increments of a hot key are combined too; a bad key beside them fails alone.
    calls = [c.kv_incr("n", 1) for _ in range(100)] + [c.kv_incr(bad, 1)] + [c.kv_incr("n", 1) for _ in range(100)]
    outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 60)
    assert isinstance(outcomes[100], keltolib.InvalidError)
    good = outcomes[:100] + outcomes[101:]
    assert sorted(good) == list(range(1, 201))


async def test_a_server_out_of_connection_slots_loses_no_writes(throwaway_server, tmp_path):
    # Room for four sessions; the client's pool would open ten.
    conf = throwaway_server.dir / "kelto.conf"
    conf.write_text(conf.read_text().replace("max_connections = 300", "max_connections = 4"))
    throwaway_server.stop("fast")
    throwaway_server.start()
    c = await keltolib.KeltoClient.init_from(
        write_pg_config(tmp_path, throwaway_server.url, max_connections=10, acquire_timeout_secs=60))
    outcomes = await asyncio.wait_for(
        asyncio.gather(*[c.kv_set(f"k{i}", str(i)) for i in range(500)], return_exceptions=True), 120)
    failures = [o for o in outcomes if isinstance(o, BaseException)]
    assert failures == [], failures[:3]
    values = await asyncio.wait_for(c.kv_mget([f"k{i}" for i in range(500)]), 60)
    assert values == [str(i) for i in range(500)]
    # The pool holds every slot now: the listener's own connection is
    # refused, and says so as an outage worth retrying.
    with pytest.raises(keltolib.UnavailableError) as refused:
        await asyncio.wait_for(c.pubsub_subscribe("news"), 60)
    assert refused.value.retryable is True


async def test_a_client_starts_and_ticks_on_the_one_slot_a_full_server_has_left(throwaway_server, tmp_path):
    # Room for four sessions, three of them taken by others: the pool, which
    # may open ten, gets one. Nothing may need two at once: start-up
    # migrations run on one, and the scheduler's tick enqueues on its own
    # transaction's connection.
    conf = throwaway_server.dir / "kelto.conf"
    conf.write_text(conf.read_text().replace("max_connections = 300", "max_connections = 4"))
    throwaway_server.stop("fast")
    throwaway_server.start()
    others = [Libpq(throwaway_server.url) for _ in range(3)]
    try:
        c = await asyncio.wait_for(keltolib.KeltoClient.init_from(write_pg_config(
            tmp_path, throwaway_server.url, max_connections=10, acquire_timeout_secs=5)), patience(60))
        job_id = await c.schedule_at(time.time() * 1000 - 1000, "jobs", "p")
        assert await asyncio.wait_for(c.run_scheduler_once(), patience(60)) == 1
        job = await asyncio.wait_for(c.queue_dequeue("jobs", 30, 0), patience(60))
        assert job.id == job_id
        assert (await c.schedule_list()).items == []
    finally:
        for other in others:
            other.close()


async def test_a_lock_timeout_is_worth_retrying(pg_url, tmp_path):
    asyncpg = pytest.importorskip("asyncpg")
    config = write_pg_config(tmp_path, pg_url, lock_timeout_ms=200)
    namespace = re.search(r'namespace = "([^"]+)"', pathlib.Path(config).read_text()).group(1)
    c = await keltolib.KeltoClient.init_from(config)
    await c.kv_set("locked", "v")
    holder = await asyncpg.connect(pg_url)
    try:
        async with holder.transaction():
            await holder.execute("SELECT 1 FROM kelto_kv WHERE key = $1 FOR UPDATE", f"{namespace}:locked")
            with pytest.raises(keltolib.BackendError) as locked:
                await asyncio.wait_for(c.kv_set("locked", "w"), 60)
    finally:
        await holder.close()
    assert str(locked.value) == "backend error: database error"
    assert locked.value.retryable is True
    await c.kv_set("locked", "w")  # tried again once the lock is free, it goes through
    assert await c.kv_get("locked") == "w"


async def test_subscribes_to_a_server_that_stopped_answering_fail_in_bounded_time(proxied_client, pg_proxy):
    # Statement timeout 2 s: the listener waits 4 s for the answer to a LISTEN.
    c = await proxied_client(max_connections=2)
    live = await c.pubsub_subscribe("live")
    pg_proxy.freeze()
    # The first subscribe's LISTEN is never answered; the others queue behind it.
    calls = [c.pubsub_subscribe(f"new-{i}") for i in range(5)]
    outcomes = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 60)
    for outcome in outcomes:
        assert isinstance(outcome, keltolib.UnavailableError), repr(outcome)
        assert outcome.retryable is True

    pg_proxy.thaw()
    start = time.monotonic()
    new = None
    while new is None:
        assert time.monotonic() - start < 60, "subscribing did not work again"
        try:
            new = await asyncio.wait_for(c.pubsub_subscribe("new-0"), 30)
        except keltolib.UnavailableError:
            await asyncio.sleep(0.05)
    # The listener is back, LISTENing for the subscription made before the freeze too.
    await c.pubsub_publish("new-0", "fresh")
    await c.pubsub_publish("live", "still")
    assert await asyncio.wait_for(new.__anext__(), 10) == b"fresh"
    assert await asyncio.wait_for(live.__anext__(), 10) == b"still"
    for sub in (live, new):
        await sub.aclose()
