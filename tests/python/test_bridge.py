# The call bridge: argument binding, error conversion, the seconds
# conversion, cancellation, delivery to the caller's loop, and exit.
import asyncio
import gc
import math
import sys
import time

import pytest

import keltolib
from conftest import patience, write_config
from test_module import run_python

T = keltolib._testing

# --- argument binding (a signature of (a, b, c=None)) ---

BIND_CASES = [
    ((1, 2), {}, (1, 2, None)),
    ((1,), {"b": 2, "c": 3}, (1, 2, 3)),
    ((), {"c": 3, "a": 1, "b": 2}, (1, 2, 3)),
    ((1, 2, 3, 4), {}, "_testing.bind() takes from 2 to 3 positional arguments but 4 were given"),
    ((), {}, "_testing.bind() missing 2 required positional arguments: 'a' and 'b'"),
    ((1,), {}, "_testing.bind() missing 1 required positional argument: 'b'"),
    ((1, 2), {"d": 4}, "_testing.bind() got an unexpected keyword argument 'd'"),
    ((1, 2), {"a": 4}, "_testing.bind() got multiple values for argument 'a'"),
]


@pytest.mark.parametrize("args,kwargs,expected", BIND_CASES)
def test_binding(args, kwargs, expected):
    if isinstance(expected, tuple):
        assert T.bind(*args, **kwargs) == expected
    else:
        with pytest.raises(TypeError) as info:
            T.bind(*args, **kwargs)
        assert str(info.value) == expected


def test_exact_count_wording_and_three_names():
    with pytest.raises(TypeError) as info:
        T.echo(1, 2)
    assert str(info.value) == "_testing.echo() takes 1 positional arguments but 2 were given"
    with pytest.raises(TypeError) as info:
        T.fail()
    assert str(info.value) == (
        "_testing.fail() missing 3 required positional arguments: 'kind', 'message', and 'retryable'")


def test_conversion_failures_carry_the_parameter_note():
    with pytest.raises(TypeError) as info:
        T.seconds(5, 1.0)
    assert str(info.value) == "'int' object is not an instance of 'str'"
    assert info.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(TypeError) as info:
        T.seconds(None, 1.0)
    assert str(info.value) == "'None' is not an instance of 'str'"
    with pytest.raises(TypeError) as info:
        T.seconds("n", "1.0")
    assert info.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(OverflowError) as info:
        T.echo(2**63)
    assert info.value.__notes__ == ["while processing 'value'"]
    with pytest.raises(TypeError) as info:
        T.fail(1, "m", 1)
    assert str(info.value) == "'int' object is not an instance of 'bool'"
    with pytest.raises(UnicodeEncodeError) as info:
        T.seconds("\ud800", 1.0)
    assert info.value.__notes__ == ["while processing 'name'"]
    assert not hasattr(info.value, "retryable")


def test_no_running_loop_raises_at_once_after_argument_errors():
    before = T.in_flight()
    with pytest.raises(RuntimeError):
        T.echo(1)
    with pytest.raises(TypeError):
        T.echo("x")  # the argument error comes first
    assert T.in_flight() == before


# --- seconds ---

SECONDS_CASES = [
    (-0.0, (0, 0)),
    (0.0, (0, 0)),
    (1e-10, (0, 0)),
    (5e-324, (0, 0)),
    (2.0**-31, (0, 0)),           # 0.4657 ns rounds down
    (6e-10, (0, 1)),
    (1.5e-9, (0, 1)),             # the float lies just below 1.5 ns
    (1.5, (1, 500_000_000)),
    (0.9999999999, (1, 0)),
    (0.1, (0, 100_000_000)),
    (2.5e-9, (0, 3)),             # the float lies just above 2.5 ns
    (1234.000000000500001, (1234, 0)),
    (2.0**52 - 0.5, (2**52 - 1, 500_000_000)),
    (2.0**52, (2**52, 0)),
    (math.nextafter(2.0**64, 0), (2**64 - 2048, 0)),
    (True, (1, 0)),
    (3, (3, 0)),
]


@pytest.mark.parametrize("value,expected", SECONDS_CASES)
async def test_seconds_conversion(value, expected):
    assert await T.seconds("ttl_seconds", value) == expected


async def test_seconds_ties_go_to_even():
    # 1/1024 s is exactly 976562.5 ns -> even 976562; 3/1024 s is 2929687.5 -> 2929688.
    assert await T.seconds("s", 1 / 1024) == (0, 976_562)
    assert await T.seconds("s", 3 / 1024) == (0, 2_929_688)
    assert await T.seconds("s", 7 + 5 / 2048) == (7, 2_441_406)  # 2441406.25


def exact_nanoseconds(value):
    """The reference: exact rational arithmetic, round half to even."""
    from fractions import Fraction

    if value < 2.0**-31:
        return (0, 0)
    total = round(Fraction(value) * 10**9)  # round() on a Fraction ties to even
    return divmod(total, 10**9)


async def test_seconds_match_exact_rounding_over_many_values():
    import random

    rng = random.Random(7)
    values = [rng.uniform(0, 1) for _ in range(300)]
    values += [rng.uniform(0, 2.0**52) for _ in range(300)]
    values += [2.0 ** rng.uniform(-31, 52) for _ in range(300)]
    values += [k / 2.0**rng.randint(1, 40) for k in range(1, 200)]
    results = await asyncio.gather(*[T.seconds("s", v) for v in values])
    for v, got in zip(values, results):
        assert got == exact_nanoseconds(v), v


@pytest.mark.parametrize("value", [-1.0, -1e-300, math.nan, math.inf, -math.inf, 1e20, 2.0**64])
async def test_seconds_refused_when_awaited(value):
    awaitable = T.seconds("ttl_seconds", value)  # no exception at the call
    with pytest.raises(keltolib.InvalidError) as info:
        await awaitable
    assert str(info.value) == "invalid input: ttl_seconds must be a non-negative number of seconds"
    assert info.value.retryable is False


# --- error conversion ---

ERROR_CASES = [
    (0, False, keltolib.ConfigError, "configuration error: m", False),
    (1, False, keltolib.UnavailableError, "backend unavailable: m", True),
    (2, False, keltolib.NotFoundError, "not found", False),
    (3, False, keltolib.PreconditionError, "precondition failed: m", False),
    (4, False, keltolib.LimitError, "limit exceeded: m", False),
    (5, False, keltolib.InvalidError, "invalid input: m", False),
    (6, False, keltolib.BackendError, "backend error: m", False),
    (6, True, keltolib.BackendError, "backend error: m", True),
]


@pytest.mark.parametrize("kind,flag,cls,text,retryable", ERROR_CASES)
async def test_errors_become_their_exception_class(kind, flag, cls, text, retryable):
    with pytest.raises(cls) as info:
        await T.fail(kind, "m", flag)
    e = info.value
    assert isinstance(e, keltolib.KeltoError)
    assert str(e) == text and e.args == (text,)
    assert e.retryable is retryable


async def test_internal_fault_is_outside_the_kelto_family():
    with pytest.raises(Exception) as info:
        await T.fault("it broke")
    assert not isinstance(info.value, keltolib.KeltoError)
    assert str(info.value).endswith("it broke")
    assert not hasattr(info.value, "retryable")
    with pytest.raises(Exception) as info:
        await T.fault("")
    assert str(info.value).endswith("unknown error")


# --- delivery and cancellation ---

async def test_future_is_returned_before_the_work_finishes():
    fut = T.sleep(0.2)
    assert isinstance(fut, asyncio.Future) and not fut.done()
    assert await fut is True


async def wait_until(predicate, timeout=5.0):
    loop = asyncio.get_running_loop()
    end = loop.time() + patience(timeout)
    while not predicate():
        assert loop.time() < end, "condition not reached"
        await asyncio.sleep(0.01)


async def test_cancelling_abandons_the_wait():
    finished, abandoned = T.sleep_counts()
    fut = T.sleep(60)
    await asyncio.sleep(0.05)
    fut.cancel()
    await wait_until(lambda: T.sleep_counts()[1] == abandoned + 1)
    assert T.sleep_counts()[0] == finished
    assert fut.cancelled()
    with pytest.raises(asyncio.CancelledError):
        await fut


async def test_cancelling_before_the_task_runs_and_via_wait_for():
    finished, abandoned = T.sleep_counts()
    in_flight = T.in_flight()
    fut = T.sleep(60)
    fut.cancel()  # at once: it never runs, or is abandoned at its first wait
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(T.sleep(60), 0.05)  # running: abandoned at its wait
    await wait_until(lambda: T.in_flight() == in_flight)
    assert T.sleep_counts()[0] == finished
    assert T.sleep_counts()[1] in (abandoned + 1, abandoned + 2)


async def test_cancel_after_finish_drops_the_outcome_silently(capsys):
    import time

    futs = [T.fail(4, "late", False) for _ in range(50)]
    # Keep the loop busy (no await) until the outcomes sit in its queue,
    # then cancel before it runs them.
    deadline = time.monotonic() + patience(5)
    while T.in_flight() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not any(f.done() for f in futs)
    for f in futs:
        f.cancel()
    await asyncio.sleep(0.05)
    assert all(f.cancelled() for f in futs)
    assert capsys.readouterr().err == ""


async def test_many_concurrent_calls_all_complete():
    values = await asyncio.gather(*[T.echo(i) for i in range(10_000)])
    assert values == list(range(10_000))
    assert T.in_flight() == 0


async def test_mixed_outcomes_in_one_batch_reach_the_right_futures():
    futs = [T.echo(i) if i % 2 else T.fail(4, str(i), False) for i in range(200)]
    results = await asyncio.gather(*futs, return_exceptions=True)
    for i, r in enumerate(results):
        if i % 2:
            assert r == i
        else:
            assert isinstance(r, keltolib.LimitError) and str(r) == f"limit exceeded: {i}"


async def test_a_result_that_cannot_be_built_fails_its_own_call_only(pg_url, tmp_path):
    # A converter that throws, on either road, among calls in the same turn
    # of the loop: its own call fails with the bridge's fault, the others
    # complete, and every call's pass goes back, so the client's close ends.
    client = await keltolib.KeltoClient.init_from(str(write_config(tmp_path, pg_url, backends="memory")))
    await client.kv_set("k", "v")
    calls = [client.kv_get("k"), T.convert_throws(True, client), T.echo(1),
             T.convert_throws(False, client), client.kv_get("k")]
    done = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), patience(30))
    assert done[0] == "v" and done[2] == 1 and done[4] == "v"
    for fault in (done[1], done[3]):
        assert not isinstance(fault, keltolib.KeltoError)
        assert str(fault).endswith("the result could not be built")
    assert T.in_flight() == 0
    del client, calls
    gc.collect()
    await wait_until(lambda: T.closes_under_way() == 0, timeout=30)


def test_a_result_that_cannot_be_built_on_the_fallback_road_fails_its_own_call_only():
    # The same where the loop cannot watch a descriptor: one drain on the
    # blocking pool delivers the batch, and later outcomes still come.
    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    async def calls():
        first = await asyncio.gather(T.echo(1), T.convert_throws(False), T.echo(2), return_exceptions=True)
        return first, await T.echo(3)

    loop = NoReaders()
    try:
        (one, fault, two), three = loop.run_until_complete(asyncio.wait_for(calls(), patience(30)))
    finally:
        loop.close()
    assert (one, two, three) == (1, 2, 3)
    assert str(fault).endswith("the result could not be built")
    assert T.in_flight() == 0


async def test_a_cancelled_handed_call_records_nothing():
    # A handed call's outcome arrives whatever its caller did; one whose
    # future was cancelled first is dropped and, like a cancelled call on
    # the other roads, counted nowhere.
    T.record_ops(True)
    try:
        cancelled = T.handed_hold()
        cancelled.cancel()
        await asyncio.sleep(0)  # the loop's turn that runs the done callbacks
        T.handed_release(1)
        kept = T.handed_hold()
        T.handed_release(2)
        assert await asyncio.wait_for(kept, patience(30)) == 2
        assert cancelled.cancelled()
        assert T.ops_recorded() == 1
    finally:
        T.record_ops(False)
    await wait_until(lambda: T.in_flight() == 0)


def test_two_loops_in_two_threads_each_get_their_own_outcomes():
    import threading

    results = {}

    def run(name):
        async def main():
            return await asyncio.gather(*[T.echo(i) for i in range(500)])
        results[name] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert all(results[n] == list(range(500)) for n in range(4))


def test_closed_loop_prints_and_raises_nothing(capfd, excepthook_reports):
    loop = asyncio.new_event_loop()

    async def start():
        return [T.sleep(0.2) for _ in range(3)]

    futs = loop.run_until_complete(start())
    loop.close()
    deadline = time.monotonic() + patience(30)  # only catches a print that never comes
    while len(excepthook_reports) < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.1)  # room for a fourth print, which must not come
    err = capfd.readouterr().err
    assert len(excepthook_reports) == 3
    assert T.in_flight() == 0
    assert err.count("RuntimeError: Event loop is closed") == 3
    assert not any(f.done() for f in futs)


def test_repeated_calls_do_not_leak():
    async def burst():
        await asyncio.gather(*[T.echo(i) for i in range(2000)])
        for _ in range(200):
            with pytest.raises(keltolib.LimitError):
                await T.fail(4, "x", False)
        futs = [T.sleep(60) for _ in range(200)]
        await asyncio.sleep(0)
        for f in futs:
            f.cancel()
        await asyncio.sleep(0.05)

    def total():
        gc.collect()
        return sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else len(gc.get_objects())

    def rss_kb():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    loop = asyncio.new_event_loop()
    try:
        for _ in range(3):
            loop.run_until_complete(burst())  # warm up caches and pools
        objects, rss = total(), rss_kb()
        for _ in range(10):
            loop.run_until_complete(burst())
        assert total() - objects < 200
        assert rss_kb() - rss < 20_000  # kB; ~24,000 calls must not keep ~1 kB each
    finally:
        loop.close()


def test_exit_with_calls_in_flight_is_clean():
    out = run_python(
        """
        import asyncio, keltolib
        T = keltolib._testing
        keep = []
        async def main():
            keep.extend(T.sleep(0.05) for _ in range(200))
            keep.extend(T.echo(i) for i in range(2000))
            keep.extend(T.sleep(30) for _ in range(5))
            await asyncio.sleep(0.01)
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        print("done")
        """,
        timeout=30,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"
    assert "Fatal" not in out.stderr


def test_exit_without_awaiting_under_asyncio_run_is_clean():
    out = run_python(
        """
        import asyncio, keltolib
        async def main():
            for i in range(500):
                keltolib._testing.echo(i)
            keltolib._testing.sleep(30)
        asyncio.run(main())
        """,
        timeout=30,
    )
    assert out.returncode == 0, out.stderr
    assert "Fatal" not in out.stderr


async def test_numpy_bool_is_accepted_as_a_flag():
    numpy = pytest.importorskip("numpy")
    with pytest.raises(keltolib.BackendError) as info:
        await T.fail(6, "m", numpy.bool_(True))
    assert info.value.retryable is True


# --- the inline road: memory stores' calls run on the loop's thread ---

# A memory store completes its operations without suspending, so its calls
# run inline when the loop's channel takes them, on a later turn: a call
# cancelled before that turn never runs. (On the runtime road a worker may
# have started it already, so this would not hold there.) Each row: set-up,
# the call cancelled at once, and a check that it left no trace.
async def _none(c):
    return None


async def _session(c):
    return await c.create_session("u1")


async def _subscription(c):
    return await c.pubsub_subscribe("inline-topic")


async def _depth_visible(c, _):
    return (await c.queue_depth("inline-q")).visible


async def _rate_remaining(c, _):
    return (await c.rate_limit_check("inline-b", "k", 5, 60)).remaining


async def _schedules(c, _):
    return len((await c.schedule_list()).items)


async def _next_payload(c, sub):
    await c.pubsub_publish("inline-topic", "second")
    return await asyncio.wait_for(sub.__anext__(), 10)


CANCELLED_AT_ONCE = [
    ("kv_set", _none, lambda c, _: c.kv_set("inline-k", "v"), lambda c, _: c.kv_get("inline-k"), None),
    ("kv_incr", _none, lambda c, _: c.kv_incr("inline-n", 5), lambda c, _: c.kv_get("inline-n"), None),
    ("queue_enqueue", _none, lambda c, _: c.queue_enqueue("inline-q", "p"), _depth_visible, 0),
    ("queue_dequeue without a wait", lambda c: c.queue_enqueue("inline-q", "p"),
     lambda c, _: c.queue_dequeue("inline-q", 30, 0), _depth_visible, 1),
    ("config_set", _none, lambda c, _: c.config_set("inline.key", "v"), lambda c, _: c.config_get("inline.key"), None),
    ("set_flag_on", _none, lambda c, _: c.set_flag_on("inline.flag"),
     lambda c, _: c.flag("inline.flag", False), False),
    ("rate_limit_check", _none, lambda c, _: c.rate_limit_check("inline-b", "k", 5, 60), _rate_remaining, 4),
    ("blob_put", _none, lambda c, _: c.blob_put("inline/b", b"body"), lambda c, _: c.blob_get("inline/b"), None),
    ("schedule_cron", _none, lambda c, _: c.schedule_cron("inline-s", "* * * * *", "inline-q", "p"), _schedules, 0),
    ("revoke_session", _session, lambda c, token: c.revoke_session(token),
     lambda c, token: c.validate_session(token), "u1"),
    ("pubsub_publish", _subscription, lambda c, _: c.pubsub_publish("inline-topic", "first"), _next_payload,
     b"second"),
]


@pytest.mark.parametrize("name,setup,call,check,expected", CANCELLED_AT_ONCE, ids=[c[0] for c in CANCELLED_AT_ONCE])
async def test_a_memory_call_cancelled_before_its_turn_never_runs(memory_client, name, setup, call, check, expected):
    state = await setup(memory_client)
    fut = call(memory_client, state)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    assert await check(memory_client, state) == expected


INLINE_REPORT = "said to complete inline suspended"


# Every memory store says it completes inline; a call that suspended in
# spite of that would be reported. None is, over a call of every kind, nor
# do the calls that must wait (hashing, a dequeue's poll, a large body's
# hash, a tick) take the inline road.
async def test_no_memory_call_suspends_on_the_inline_road(memory_client, capfd):
    c = memory_client
    await c.kv_set("k", "1")
    await asyncio.gather(c.kv_get("k"), c.kv_get_bytes("k"), c.kv_mget(["k"]), c.kv_incr("k", 1), c.kv_exists("k"),
                         c.kv_expire("k", 60), c.kv_compare_and_swap("k", "2", "3"), c.kv_scan("", 10),
                         c.kv_scan_page(""), c.kv_set_bytes("b", b"1"))
    await c.queue_enqueue("q", "p")
    job = await c.queue_dequeue("q", 30, 0)
    await c.queue_heartbeat(job.receipt)
    await c.queue_nack(job.receipt, 0)
    job = await c.queue_dequeue("q", 30, 0.05)
    await c.queue_ack(job.receipt)
    assert await c.queue_dequeue("q", 30, 0.05) is None
    await asyncio.gather(c.queue_depth("q"), c.config_set("a.b", "v"), c.config_get("a.b"), c.config_delete("a.b"),
                         c.set_flag_percent("f", 50), c.flag("f", False, "u"), c.set_flag_off("f"),
                         c.set_flag_allow_list("f", ["u"]), c.delete_flag("f"),
                         c.rate_limit_check("b", "k", 10, 1, algo="sliding_window"))
    await c.blob_put("small", b"x" * 1024)
    await c.blob_put_object("large", b"x" * (1 << 20), "application/octet-stream", {"k": "v"})
    await asyncio.gather(c.blob_get("large"), c.blob_head("small"), c.blob_content_type("small"),
                         c.blob_list(""), c.blob_delete("small"))
    hashed = await c.hash_password("correct horse")
    assert await c.verify_password("correct horse", hashed)
    token = await c.create_session("u")
    key = await c.create_api_key("u", "label")
    await asyncio.gather(c.validate_session(token), c.validate_session_info(token), c.verify_api_key(key.secret),
                         c.verify_api_key_info(key.secret), c.revoke_all_sessions("u"), c.revoke_api_key(key.id))
    once = await c.create_token("u", "reset", 60)
    assert await c.consume_token(once, "reset") == "u"
    job_id = await c.schedule_at(0, "due", "p")
    await c.schedule_cron("s", "* * * * *", "due", "p")
    await c.run_scheduler_once()
    await asyncio.gather(c.schedule_list(), c.schedule_cancel("s"), c.schedule_cancel_at(job_id))
    sub = await c.pubsub_subscribe("t")
    await c.pubsub_publish("t", "m")
    assert await asyncio.wait_for(sub.__anext__(), 10) == b"m"
    assert INLINE_REPORT not in capfd.readouterr().err


# An operation said to complete inline that suspends after all (a store with
# a wrong claim) finishes on the runtime: reported, its outcome delivered
# once, a cancelled one dropped, and nothing left counted in flight.
async def test_an_inline_call_that_suspends_finishes_on_the_runtime(capfd):
    in_flight = T.in_flight()
    finished, abandoned = T.sleep_counts()
    suspensions = T.inline_suspensions()

    def reported(count):
        # Each is written when its operation ends, after its outcome went,
        # and counted once written.
        return T.inline_suspensions() - suspensions >= count

    assert await T.inline_sleep(0.01) is True
    assert all(await asyncio.gather(*[T.inline_sleep(0.001 * (i % 5)) for i in range(200)]))
    await wait_until(lambda: reported(201))
    cancelled = T.inline_sleep(1)
    await T.inline_sleep(0)  # run after it: it ran, suspended and went on on the runtime
    cancelled.cancel()
    await wait_until(lambda: T.sleep_counts()[0] == finished + 203)
    await wait_until(lambda: reported(203))
    await wait_until(lambda: T.in_flight() == in_flight)
    assert T.sleep_counts()[1] == abandoned
    assert cancelled.cancelled()
    assert T.inline_suspensions() - suspensions == 203
    assert capfd.readouterr().err.count(INLINE_REPORT) == 203
