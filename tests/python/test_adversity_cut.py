# Connections cut under the PostgreSQL backends (tcp_proxy.py between the
# client and the server): a cut call fails with a retryable UnavailableError
# in bounded time, never hangs and never hands back another call's answer;
# the same client goes on working once the network does.
import asyncio
import random
import statistics
import time

import pytest

import keltolib
from conftest import patience
from tcp_proxy import DOWN, UP

# Every statement's network wait ends after the 2 s statement timeout plus
# its grace; connecting after the 2 s connect_timeout. A failed call may
# spend both; the rest is room for a loaded machine (more under the
# sanitizers).
FAIL_WITHIN = patience(10.0)


def assert_unavailable(error):
    assert isinstance(error, keltolib.UnavailableError), repr(error)
    assert str(error) == "backend unavailable: database temporarily unavailable"
    assert error.retryable is True


async def until_it_works(call, within=10.0):
    """Retries `call` until it succeeds; returns (its result, seconds taken)."""
    within = patience(within)
    start = time.monotonic()
    while True:
        try:
            return await asyncio.wait_for(call(), within), time.monotonic() - start
        except keltolib.UnavailableError:
            assert time.monotonic() - start < within, "the client did not recover"
            await asyncio.sleep(0.02)


def report(name, **figures):
    print(f"\n[adversity] {name}: " + ", ".join(f"{k}={v}" for k, v in figures.items()))


async def test_random_cuts_fail_calls_in_bounded_time_and_never_mix_up_answers(proxied_client, pg_proxy):
    c = await proxied_client(max_connections=4)
    keys = {f"k{i}": f"value-{i}-" + "x" * (i * 37 % 3000) for i in range(64)}
    for k, v in keys.items():
        await c.kv_set(k, v)
    names = sorted(keys)
    rng = random.Random()
    calls, failure_times = 0, []
    stop = asyncio.Event()

    async def reader():
        nonlocal calls
        while not stop.is_set():
            wanted = rng.sample(names, rng.choice([1, 1, 1, 5]))
            start = time.monotonic()
            calls += 1
            try:
                if len(wanted) == 1:
                    got = [await c.kv_get(wanted[0])]
                else:
                    got = await c.kv_mget(wanted)
            except keltolib.KeltoError as error:
                failure_times.append(time.monotonic() - start)
                assert_unavailable(error)
                continue
            assert got == [keys[k] for k in wanted]  # its own answer, whole

    async def chaos():
        faults = 0
        while not stop.is_set():
            await asyncio.sleep(rng.uniform(0.01, 0.06))
            what = rng.random()
            if what < 0.4:
                faults += pg_proxy.cut_after(rng.randrange(0, 4000), rng.choice([UP, DOWN]))
            elif what < 0.7:
                pg_proxy.cut_next_after(rng.randrange(0, 3000), rng.choice([UP, DOWN]))
                faults += 1
            else:
                faults += pg_proxy.open_connections
                pg_proxy.cut()
        return faults

    readers = [asyncio.ensure_future(reader()) for _ in range(64)]
    injector = asyncio.ensure_future(chaos())
    await asyncio.sleep(3)
    stop.set()
    armed = await injector
    await asyncio.wait_for(asyncio.gather(*readers), FAIL_WITHIN * 2)  # no call hangs
    pg_proxy.disarm()
    assert failure_times, "no fault reached a call"
    assert max(failure_times) < FAIL_WITHIN

    # The same client, without a new init: a call goes through, then a
    # burst of them with every answer right.
    got, recovered_in = await until_it_works(lambda: c.kv_get("k1"))
    assert got == keys["k1"]
    wanted = names * 2
    assert await asyncio.wait_for(asyncio.gather(*(c.kv_get(k) for k in wanted)), patience(20)) == [
        keys[k] for k in wanted]
    report("random cuts, kv reads", calls=calls, failed=len(failure_times), faults_armed=armed,
           connections_cut=pg_proxy.cuts, fail_median_s=round(statistics.median(failure_times), 4),
           fail_max_s=round(max(failure_times), 3), recover_s=round(recovered_in, 4))


async def test_connections_cut_while_idle_in_the_pool_are_not_handed_out(proxied_client, pg_proxy):
    c = await proxied_client(max_connections=4)
    await c.kv_set("k", "v")
    # Open every connection the pool may hold, then cut them all while idle.
    assert await asyncio.gather(*(c.kv_get("k") for _ in range(16))) == ["v"] * 16
    assert pg_proxy.open_connections >= 2
    pg_proxy.cut()
    await asyncio.sleep(0.05)
    # Well within the pool's ping interval: the pool sees the closed sockets
    # itself and opens fresh connections; no call pays for the cut.
    assert await c.kv_get("k") == "v"
    assert await asyncio.gather(*(c.kv_get("k") for _ in range(16))) == ["v"] * 16


# One call per primitive on a connection whose answer is cut: the call fails
# with UnavailableError, the next one works. `warm` runs right before the cut
# is armed, so the call gets a fresh idle connection; `cut` is the call that
# must fail; `after` runs once the network is whole and checks the outcome.
async def ratelimit_case(c):
    async def cut():
        return await c.rate_limit_check("api", "user", 10, 60, fail_open=False)

    async def after(_):
        d = await c.rate_limit_check("api", "user", 10, 60)
        assert d.allowed and d.limit == 10 and d.remaining in (8, 9)  # the cut check may have counted

    return (lambda: c.rate_limit_check("warm", "user", 10, 60)), cut, after


async def config_case(c):
    await c.config_set("feature.color", "blue")

    async def after(_):
        await c.config_set("feature.color", "green")
        assert await c.config_get("feature.color") == "green"

    return (lambda: c.config_get("other")), (lambda: c.config_set("feature.color", "red")), after


async def auth_case(c):
    async def after(_):
        token = await c.create_session("alice")
        assert (await c.validate_session(token)) == "alice"

    return (lambda: c.kv_get("warm")), (lambda: c.create_session("alice")), after


async def blob_case(c):
    body = bytes(range(256)) * 4096  # 1 MiB
    await c.blob_put("doc", b"old")

    async def after(_):
        # The cut put never reached the server whole: nothing half-stored.
        assert await c.blob_get("doc") == b"old"
        await c.blob_put("doc", body)
        assert await c.blob_get("doc") == body

    # Cut while the body is on its way to the server.
    return (lambda: c.blob_head("doc")), (lambda: c.blob_put("doc", body)), after, (300_000, UP)


async def schedule_case(c):
    async def after(_):
        await c.schedule_cron("nightly", "0 3 * * *", "jobs", "payload")
        names = [s.name for s in (await c.schedule_list()).items]
        assert names.count("nightly") == 1

    return (lambda: c.schedule_list()), (lambda: c.schedule_cron("nightly", "0 3 * * *", "jobs", "payload")), after


@pytest.mark.parametrize("case", [ratelimit_case, config_case, auth_case, blob_case, schedule_case],
                         ids=["ratelimit", "config", "auth", "blob", "schedule"])
async def test_a_cut_call_of_each_primitive_fails_unavailable_and_the_next_works(proxied_client, pg_proxy, case):
    c = await proxied_client(max_connections=2)
    warm, cut, after, *where = await case(c)
    nbytes, direction = where[0] if where else (0, DOWN)
    await warm()
    pg_proxy.cut_after(nbytes, direction)
    pg_proxy.cut_next_after(nbytes, direction)  # also a connection the pool would open instead
    start = time.monotonic()
    with pytest.raises(keltolib.KeltoError) as info:
        await asyncio.wait_for(cut(), FAIL_WITHIN * 2)
    failed_in = time.monotonic() - start
    assert_unavailable(info.value)
    pg_proxy.disarm()
    await asyncio.wait_for(after(None), patience(20))
    report(f"cut {case.__name__}", fail_s=round(failed_in, 4), connections_cut=pg_proxy.cuts)


async def test_ratelimit_fails_open_by_default_through_a_cut_connection(proxied_client, pg_proxy):
    c = await proxied_client(max_connections=2)
    await c.rate_limit_check("warm", "user", 10, 60)
    pg_proxy.cut_after(0)
    pg_proxy.cut_next_after(0)
    d = await asyncio.wait_for(c.rate_limit_check("api", "user", 10, 60), FAIL_WITHIN * 2)
    assert (d.allowed, d.limit, d.remaining, d.reset_after_seconds, d.retry_after_seconds) == (True, 10, 10, 60.0, None)
    pg_proxy.disarm()
    assert (await c.rate_limit_check("api", "user", 10, 60)).allowed
