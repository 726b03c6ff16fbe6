# rate_limit_check, on the memory and the PostgreSQL limiter.
import asyncio
import inspect
import math
import multiprocessing
import os
import pathlib
import time
import uuid

import pytest

import keltolib
from libpq_session import Libpq

LONGEST = 3_153_600_000  # the longest period: no window ends and nothing refills during a test

# (args, kwargs, exception, text or None, parameter named in the note)
ARGUMENT_ERRORS = [
    ((5, "k", 1, 1), {}, TypeError, "'int' object is not an instance of 'str'", "bucket"),
    (("b", None, 1, 1), {}, TypeError, "'None' is not an instance of 'str'", "key"),
    (("b", "\ud800", 1, 1), {}, UnicodeEncodeError, None, "key"),
    (("b", "k", -1, 1), {}, OverflowError, "out of range integral type conversion attempted", "max"),
    (("b", "k", 2**32, 1), {}, OverflowError, "out of range integral type conversion attempted", "max"),
    (("b", "k", 1.0, 1), {}, TypeError, None, "max"),
    (("b", "k", None, 1), {}, TypeError, None, "max"),
    (("b", "k", 1, "60"), {}, TypeError, None, "per_seconds"),
    (("b", "k", 1, None), {}, TypeError, None, "per_seconds"),
    (("b", "k", 1, 1), {"fail_open": 1}, TypeError, "'int' object is not an instance of 'bool'", "fail_open"),
    (("b", "k", 1, 1, "yes"), {}, TypeError, "'str' object is not an instance of 'bool'", "fail_open"),
    (("b", "k", 1, 1), {"algo": 0}, TypeError, "'int' object is not an instance of 'str'", "algo"),
    # Converted in order: the first bad argument is the one named.
    ((None, None, -1, "x", 1, 2), {}, TypeError, None, "bucket"),
    (("b", "k", -1, "x", 1, 2), {}, OverflowError, None, "max"),
]

BINDING_ERRORS = [
    (("b", "k", 1), {}, "KeltoClient.rate_limit_check() missing 1 required positional argument: 'per_seconds'"),
    (("b", "k", 1, 1, None, None, None), {},
     "KeltoClient.rate_limit_check() takes from 4 to 6 positional arguments but 7 were given"),
    (("b", "k", 1, 1), {"algorithm": "token_bucket"},
     "KeltoClient.rate_limit_check() got an unexpected keyword argument 'algorithm'"),
    (("b", "k", 1, 1), {"bucket": "b"}, "KeltoClient.rate_limit_check() got multiple values for argument 'bucket'"),
]


def test_signature_and_docstring():
    method = keltolib.KeltoClient.rate_limit_check
    assert str(inspect.signature(method)) == "(self, /, bucket, key, max, per_seconds, fail_open=None, algo=None)"
    assert method.__doc__ == (
        "Atomic check-and-consume of one unit; returns the full `Decision` (all IETF RateLimit fields).\n"
        "`fail_open` overrides the instance default for what a backend error gives:\n"
        "None uses the default, True allows (fail open), False denies (fail closed).\n"
        '`algo` selects the algorithm: "token_bucket" (the default) or "sliding_window".')


async def test_argument_errors_raise_at_the_call(memory_client):
    before = keltolib._testing.in_flight()
    for args, kwargs, exc, text, param in ARGUMENT_ERRORS:
        with pytest.raises(exc) as info:
            memory_client.rate_limit_check(*args, **kwargs)
        if text is not None:
            assert str(info.value) == text, (args, kwargs)
        assert info.value.__notes__ == [f"while processing '{param}'"], (args, kwargs)
    for args, kwargs, text in BINDING_ERRORS:
        with pytest.raises(TypeError) as info:
            memory_client.rate_limit_check(*args, **kwargs)
        assert str(info.value) == text
    assert keltolib._testing.in_flight() == before  # nothing was started


def unknown_algo(literal):
    return f'invalid input: unknown rate-limit algo {literal}; expected "token_bucket" or "sliding_window"'


# (kwargs beyond bucket/key, exception, display text); all raised when awaited.
AWAITED_ERRORS = [
    ({"max": 5, "per_seconds": 60, "algo": "Token_bucket"}, keltolib.InvalidError,
     unknown_algo('"Token_bucket"')),
    ({"max": 5, "per_seconds": 60, "algo": " token_bucket"}, keltolib.InvalidError,
     unknown_algo('" token_bucket"')),
    ({"max": 5, "per_seconds": 60, "algo": "sliding_window "}, keltolib.InvalidError,
     unknown_algo('"sliding_window "')),
    ({"max": 5, "per_seconds": 60, "algo": ""}, keltolib.InvalidError, unknown_algo('""')),
    ({"max": 5, "per_seconds": 60, "algo": 'a"b\\c\td\re\nf\0g\x07h\x7fi\u00a0j\u200bk\u00e9l'},
     keltolib.InvalidError, unknown_algo('"a\\"b\\\\c\\td\\re\\nf\\0g\\u{7}h\\u{7f}i\\u{a0}j\\u{200b}k\u00e9l"')),
    # The algorithm is looked at before the period.
    ({"max": 5, "per_seconds": -1, "algo": "leaky"}, keltolib.InvalidError, unknown_algo('"leaky"')),
    ({"max": 5, "per_seconds": -1}, keltolib.InvalidError,
     "invalid input: per_seconds must be a non-negative number of seconds"),
    ({"max": 5, "per_seconds": math.nan}, keltolib.InvalidError,
     "invalid input: per_seconds must be a non-negative number of seconds"),
    ({"max": 5, "per_seconds": math.inf}, keltolib.InvalidError,
     "invalid input: per_seconds must be a non-negative number of seconds"),
    ({"max": 5, "per_seconds": 2.0**64}, keltolib.InvalidError,
     "invalid input: per_seconds must be a non-negative number of seconds"),
    ({"max": 0, "per_seconds": 0}, keltolib.InvalidError, "invalid input: Limit.max must be > 0"),
    ({"max": 5, "per_seconds": 0}, keltolib.InvalidError, "invalid input: Limit.per must be > 0"),
    ({"max": 5, "per_seconds": 0.5}, keltolib.InvalidError,
     "invalid input: Limit.per must be at least 1 second (the limiter has seconds precision)"),
    ({"max": 5, "per_seconds": 3_153_600_001}, keltolib.LimitError,
     "limit exceeded: Limit.per exceeds the maximum"),
]


async def test_awaited_errors_name_the_problem_and_spend_nothing(client):
    for kwargs, exc, text in AWAITED_ERRORS:
        pending = client.rate_limit_check("api", "user", fail_open=True, **kwargs)
        with pytest.raises(exc) as info:
            await pending
        assert str(info.value) == text, kwargs
        assert info.value.retryable is False
    for bucket, key, text in [
        ("", "", "invalid input: ratelimit bucket must not be empty"),
        ("b" * 129, "", "limit exceeded: bucket is 129 bytes; max is 128"),
        ("api", "", "invalid input: ratelimit key must not be empty"),
        ("api", "\u00e9" * 257, "limit exceeded: key is 514 bytes; max is 512"),
    ]:
        with pytest.raises((keltolib.InvalidError, keltolib.LimitError)) as info:
            await client.rate_limit_check(bucket, key, 5, 60, fail_open=True)
        assert str(info.value) == text
    # None of the failures above touched "api"/"user".
    first = await client.rate_limit_check("api", "user", 5, 60)
    assert first.remaining == 4


async def test_token_bucket_decisions(client):
    seen = []
    for _ in range(4):
        seen.append(await client.rate_limit_check("login", "alice", 3, 60))
    for d, remaining, reset in zip(seen, [2, 1, 0], [20, 40, 60]):
        assert (d.allowed, d.limit, d.remaining, d.retry_after_seconds) == (True, 3, remaining, None)
        assert type(d.allowed) is bool and type(d.limit) is int and type(d.remaining) is int
        assert type(d.reset_after_seconds) is float
        assert d.reset_after_seconds == pytest.approx(reset, abs=0.5)
    denied = seen[3]
    assert (denied.allowed, denied.limit, denied.remaining) == (False, 3, 0)
    assert denied.reset_after_seconds == pytest.approx(60, abs=0.5)
    assert type(denied.retry_after_seconds) is float
    assert denied.retry_after_seconds == pytest.approx(20, abs=0.5)


async def test_algo_selects_the_algorithm(client):
    # The token bucket refills continuously; the sliding window gives the rest of its window.
    for algo in (None, "token_bucket"):
        d = await client.rate_limit_check("algo", f"tb-{algo}", 4, 60.0, algo=algo)
        assert d.reset_after_seconds == pytest.approx(15, abs=0.5)
    d = await client.rate_limit_check("algo", "sw", 4, LONGEST, algo="sliding_window")
    assert d.remaining == 3
    assert d.reset_after_seconds > 60
    for _ in range(3):
        assert (await client.rate_limit_check("algo", "sw", 4, LONGEST, None, "sliding_window")).allowed
    denied = await client.rate_limit_check(key="sw", bucket="algo", max=4, per_seconds=LONGEST, algo="sliding_window")
    assert not denied.allowed
    assert denied.retry_after_seconds == denied.reset_after_seconds


async def test_fractional_and_integer_periods(client):
    d = await client.rate_limit_check("periods", "k", 3, 1.5)
    assert d.reset_after_seconds == pytest.approx(0.5, abs=0.1)
    d = await client.rate_limit_check("periods", "whole", 3, 60)
    assert d.reset_after_seconds == pytest.approx(20, abs=0.5)


async def test_memory_ignores_fail_open(memory_client):
    answers = []
    for flag in (False, True, None, False):
        answers.append(await memory_client.rate_limit_check("flags", "k", 2, LONGEST, fail_open=flag))
    assert [d.allowed for d in answers] == [True, True, False, False]


async def test_concurrent_checks_in_one_process_hand_out_exactly_the_limit(client):
    for algo in ("token_bucket", "sliding_window"):
        answers = await asyncio.gather(*(client.rate_limit_check("burst", algo, 25, LONGEST, algo=algo)
                                         for _ in range(200)))
        assert sorted(d.remaining for d in answers if d.allowed) == list(range(25)), algo


async def test_a_flood_on_one_key_hands_out_exactly_the_limit(client):
    # 100,000 checks at once on one key, default configuration. On
    # PostgreSQL the checks of one key wait in process for one statement at a
    # time rather than for pooled connections, so none waits out the pool's
    # acquire timeout and comes back "allowed" by failing open.
    answers = await asyncio.gather(*(client.rate_limit_check("flood", "203.0.113.9", 5, 3600)
                                     for _ in range(100_000)))
    assert sorted(d.remaining for d in answers if d.allowed) == [0, 1, 2, 3, 4]
    assert sum(1 for d in answers if not d.allowed) == 100_000 - 5


# ---- PostgreSQL: several processes, outages, maintain -----------------------------


def postgres_toml(directory, pg_url, namespace, extra="", postgres=""):
    """A kelto.toml with every primitive on PostgreSQL; `postgres`: more
    lines of its [postgres] table, `extra`: more tables."""
    path = pathlib.Path(directory) / f"kelto-{uuid.uuid4().hex[:6]}.toml"
    path.write_text(f'[postgres]\nurl = "{pg_url}"\n{postgres}[kelto]\nnamespace = "{namespace}"\n'
                    f'[backends]\ndefault = "postgres"\n[blob]\nbackend = "postgres"\n{extra}')
    return str(path)


def hammer_child(toml, module_dir, check, until, barrier, results):
    """One process's share of a hammer: 8 tasks (16 over several keys) check
    (bucket "shared", each task starting at its own key) as fast as they are
    answered; `check` is (keys, max, per, algo, fail_open). Puts ("ok",
    [(key, allowed, remaining, start, end), ...]) or ("error", why)."""
    import sys
    sys.path.insert(0, module_dir)
    import keltolib as kl
    keys, max_, per, algo, fail_open = check

    async def run():
        c = await kl.KeltoClient.init_from(toml)
        await c.rate_limit_check("warm", "up", 1, 60)  # pools open before the race starts
        barrier.wait(timeout=60)
        out = []
        stop = time.monotonic() + until

        async def worker(w):
            # Past the time, until the process made enough checks for the
            # test to mean something, however slow the machine.
            i = w
            while time.monotonic() < stop or len(out) < 20 * len(keys):
                key = keys[i % len(keys)]
                i += 1
                t0 = time.monotonic()
                d = await c.rate_limit_check("shared", key, max_, per, algo=algo, fail_open=fail_open)
                out.append((key, d.allowed, d.remaining, t0, time.monotonic()))

        await asyncio.gather(*(worker(w) for w in range(8 if len(keys) == 1 else 16)))
        return out

    try:
        results.put(("ok", asyncio.run(run())))
    except BaseException as e:  # the parent must hear of it rather than wait
        results.put(("error", repr(e)))


def hammer_from_processes(toml, check, seconds, processes=4, during=None):
    """Every process's checks; `during()`, when given, runs in this process
    while the others hammer."""
    from conftest import patience

    module_dir = os.path.dirname(keltolib.__file__)
    ctx = multiprocessing.get_context("spawn")
    barrier = ctx.Barrier(processes + (during is not None))
    results = ctx.Queue()
    procs = [ctx.Process(target=hammer_child, args=(toml, module_dir, check, seconds, barrier, results))
             for _ in range(processes)]
    for p in procs:
        p.start()
    try:
        if during is not None:
            barrier.wait(timeout=patience(60))
            during()
        outcomes = [results.get(timeout=patience(120)) for _ in procs]
    finally:
        for p in procs:
            p.join(timeout=30)
    errors = [o[1] for o in outcomes if o[0] != "ok"]
    assert not errors, errors
    return [x for o in outcomes for x in o[1]]


@pytest.mark.parametrize("algo", ["token_bucket", "sliding_window"])
def test_processes_sharing_a_bucket_never_get_more_than_the_limit(pg_url, tmp_path, algo):
    toml = postgres_toml(tmp_path, pg_url, "mp" + uuid.uuid4().hex[:8])
    outcomes = hammer_from_processes(toml, (["hot"], 20, LONGEST, algo, None), 1.5)
    allowed = sorted(r for _, ok, r, _, _ in outcomes if ok)
    assert len(outcomes) > 40
    assert allowed == list(range(20))  # each unit handed out once, to one process


def test_processes_stay_within_the_refill_rate_against_the_clock(pg_url, tmp_path):
    toml = postgres_toml(tmp_path, pg_url, "mpc" + uuid.uuid4().hex[:8])
    max_, per = 20, 2.0
    outcomes = hammer_from_processes(toml, (["hot"], max_, per, "token_bucket", None), 3.0)
    allowed = sorted((t0, t1) for _, ok, _, t0, t1 in outcomes if ok)
    assert len(allowed) < len(outcomes), "the processes never reached the limit"
    # The checks whose call lies wholly inside [a, b] were decided inside it:
    # at most a full bucket plus what flowed in meanwhile.
    for a, _ in allowed:
        for _, b in allowed:
            if b < a:
                continue
            inside = sum(1 for t0, t1 in allowed if t0 >= a and t1 <= b)
            assert inside <= max_ + max_ / per * (b - a), (inside, b - a)


@pytest.mark.parametrize("configured", [None, True, False])
async def test_unreachable_database_fails_open_or_closed(pg_url, tmp_path, pg_proxy, configured):
    extra = f'[databases.ratelimit]\nurl = "{pg_proxy.rewrite_url(pg_url)}"\nacquire_timeout_secs = 3\n'
    if configured is not None:
        extra += f"[ratelimit]\nfail_open = {'true' if configured else 'false'}\n"
    client = await keltolib.KeltoClient.init_from(postgres_toml(tmp_path, pg_url, "out" + uuid.uuid4().hex[:8], extra))
    assert (await client.rate_limit_check("api", "k", 7, 90.5)).remaining == 6
    pg_proxy.refuse()

    default_opens = configured is not False
    for flag, opens in [(True, True), (False, False), (None, default_opens)]:
        for algo in ("token_bucket", "sliding_window"):
            pending = client.rate_limit_check("api", "k", 7, 90.5, fail_open=flag, algo=algo)
            if opens:
                d = await pending
                assert (d.allowed, d.limit, d.remaining, d.reset_after_seconds, d.retry_after_seconds) == (
                    True, 7, 7, 90.5, None)
            else:
                with pytest.raises(keltolib.UnavailableError) as info:
                    await pending
                assert str(info.value) == "backend unavailable: database temporarily unavailable"
                assert info.value.retryable is True
    # A bad argument is never covered by failing open.
    with pytest.raises(keltolib.InvalidError):
        await client.rate_limit_check("api", "k", 0, 60, fail_open=True)
    # The rest of the client has its own database and carries on.
    assert await client.kv_set("still", "here") is True


async def test_a_key_the_server_refuses_fails_only_its_own_check(pg_url, tmp_path):
    # Concurrent checks share statements; text PostgreSQL cannot take must
    # not take the others down with it.
    client = await keltolib.KeltoClient.init_from(postgres_toml(tmp_path, pg_url, "nul" + uuid.uuid4().hex[:8]))
    keys = [f"k{i}" for i in range(40)]
    keys[7] = "bad\0key"
    answers = await asyncio.gather(*(client.rate_limit_check("nul", k, 5, LONGEST, fail_open=False) for k in keys),
                                   return_exceptions=True)
    assert isinstance(answers[7], keltolib.InvalidError)
    assert all(a.allowed and a.remaining == 4 for i, a in enumerate(answers) if i != 7), answers


async def test_maintain_purges_buckets_idle_for_a_day(pg_url, tmp_path):
    ns = "idle" + uuid.uuid4().hex[:8]
    client = await keltolib.KeltoClient.init_from(postgres_toml(tmp_path, pg_url, ns))
    for key in ("old", "recent"):
        assert (await client.rate_limit_check("p", key, 1, LONGEST)).allowed
    db = Libpq(client.postgres_url())
    try:
        db.query(f"UPDATE kelto_ratelimit SET updated_at = now() - interval '86400 seconds' "
                 f"WHERE bucket = '{ns}:p' AND subject = 'old'")
        db.query(f"UPDATE kelto_ratelimit SET updated_at = now() - interval '86399 seconds' "
                 f"WHERE bucket = '{ns}:p' AND subject = 'recent'")
        assert await client.maintain() == ()
        assert db.query(f"SELECT subject FROM kelto_ratelimit WHERE bucket = '{ns}:p'") == ["recent"]
    finally:
        db.close()
    assert (await client.rate_limit_check("p", "old", 1, LONGEST)).allowed  # starts again full
    assert not (await client.rate_limit_check("p", "recent", 1, LONGEST)).allowed


async def test_maintain_keeps_live_memory_buckets(memory_client):
    assert (await memory_client.rate_limit_check("m", "k", 1, 3600)).allowed
    assert await memory_client.maintain() == ()
    assert not (await memory_client.rate_limit_check("m", "k", 1, 3600)).allowed


async def test_backend_report_row(client, pg_url):
    rows = {r.primitive: r for r in client.backend_report()}
    row = rows["ratelimit"]
    if row.provider == "memory":
        assert (row.durable, row.caveats) == (False, "per-process buckets, not shared across processes")
    else:
        assert (row.provider, row.durable, row.caveats) == ("postgres", True, "none")


async def test_cancelled_checks_leave_no_lock_or_connection_behind(pg_url, tmp_path):
    # Two connections: a single leaked one, or a transaction left holding the
    # hot row's lock, would stall the checks after the burst.
    toml = postgres_toml(tmp_path, pg_url, "cx" + uuid.uuid4().hex[:8],
                         f'[databases.ratelimit]\nurl = "{pg_url}"\nmax_connections = 2\n')
    client = await keltolib.KeltoClient.init_from(toml)
    for round_ in range(20):
        pending = [asyncio.ensure_future(client.rate_limit_check("cx", "hot", 1000, 60)) for _ in range(10)]
        await asyncio.sleep(0.0005 * round_)  # cancel at different points of the transactions
        for p in pending:
            p.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
    d = await asyncio.wait_for(client.rate_limit_check("cx", "hot", 1000, 60, fail_open=False), 5)
    assert d.allowed
    results = await asyncio.wait_for(
        asyncio.gather(*(client.rate_limit_check("cx", f"k{i}", 5, 60, fail_open=False) for i in range(20))), 10)
    assert all(r.allowed for r in results)


@pytest.mark.parametrize("fail_open", [False, True])
async def test_a_held_row_holds_up_only_its_own_pair(pg_url, tmp_path, fail_open):
    # Another session holds one pair's row (as another process's check, a
    # purge or an operator's transaction would) while 40 other pairs are
    # checked in the same crowd: they are decided on their rows; the held
    # pair alone runs out of lock_timeout and follows its fail-open rule.
    asyncpg = pytest.importorskip("asyncpg")
    ns = "held" + uuid.uuid4().hex[:8]
    client = await keltolib.KeltoClient.init_from(postgres_toml(tmp_path, pg_url, ns, postgres="lock_timeout_ms = 500\n"))
    keys = [f"k{i}" for i in range(40)]
    keys.insert(17, "held")
    for i, key in enumerate(keys):  # half the rows exist before, held's among them
        if i % 2 == 0 or key == "held":
            await client.rate_limit_check("h", key, 5, LONGEST)
    holder = await asyncpg.connect(pg_url)
    try:
        async with holder.transaction():
            assert await holder.fetchval("SELECT count(*) FROM (SELECT 1 FROM kelto_ratelimit WHERE bucket = $1 "
                                         "AND subject = 'held' FOR UPDATE) AS held", f"{ns}:h") == 1
            answers = await asyncio.wait_for(
                asyncio.gather(*(client.rate_limit_check("h", k, 5, LONGEST, fail_open=fail_open) for k in keys),
                               return_exceptions=True), 60)
        for i, (key, answer) in enumerate(zip(keys, answers)):
            if key == "held":
                if fail_open:
                    assert answer.allowed and answer.remaining == 5, answer
                else:
                    assert isinstance(answer, keltolib.BackendError), answer
            else:
                assert not isinstance(answer, Exception), (key, answer)
                assert answer.allowed and answer.remaining == (3 if i % 2 == 0 else 4), (key, answer)
        tokens = dict(await holder.fetch("SELECT subject, floor(tokens) FROM kelto_ratelimit WHERE bucket = $1",
                                         f"{ns}:h"))
    finally:
        await holder.close()
    assert tokens == {k: (4.0 if k == "held" else 3.0 if i % 2 == 0 else 4.0) for i, k in enumerate(keys)}


async def test_rows_held_outside_hold_up_neither_the_pool_nor_other_calls(pg_url, tmp_path):
    # An outside transaction holds 12 pairs' rows, more than the pool's 10
    # connections. Their checks wait in process, holding no connection: the
    # other calls of the client, other pairs' checks among them, go on while
    # the rows stay held. (The timeouts are long: a check that waited on a
    # connection would keep it for the whole test.)
    from conftest import patience
    ns = "out" + uuid.uuid4().hex[:8]
    client = await keltolib.KeltoClient.init_from(postgres_toml(
        tmp_path, pg_url, ns, postgres="max_connections = 10\nlock_timeout_ms = 600000\nstatement_timeout_ms = 600000\n"))
    held = [f"held{i}" for i in range(12)]
    for key in held:
        assert (await client.rate_limit_check("h", key, 5, LONGEST)).remaining == 4
    token = await client.create_session("u1")
    holder = Libpq(pg_url)
    try:
        holder.query("BEGIN")
        assert holder.query(f"SELECT count(*) FROM (SELECT 1 FROM kelto_ratelimit WHERE bucket = '{ns}:h' "
                            f"FOR UPDATE) AS held") == ["12"]
        waiting = [asyncio.ensure_future(client.rate_limit_check("h", key, 5, LONGEST, fail_open=False))
                   for key in held]
        await asyncio.sleep(0.2)  # the held checks have been tried and wait
        for round_ in range(5):
            others = await asyncio.wait_for(asyncio.gather(
                client.rate_limit_check("h", f"free{round_}", 5, LONGEST, fail_open=False),
                client.kv_set(f"k{round_}", "v"),
                client.queue_enqueue("q", "job"),
                client.validate_session(token)), patience(20))
            assert others[0].remaining == 4 and others[1] is True and others[3] == "u1", others
        assert not any(w.done() for w in waiting)
        assert holder.query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kelto' "
                            "AND wait_event_type = 'Lock'") == ["0"]
    finally:
        holder.query("ROLLBACK")
        holder.close()
    answers = await asyncio.wait_for(asyncio.gather(*waiting), patience(20))
    assert [d.remaining for d in answers] == [3] * 12


async def test_a_purge_of_a_million_idle_rows_holds_up_no_check_or_get(pg_url, tmp_path):
    # A database of its own: a million rows idle for two days. While
    # maintain() purges them, checks of idle pairs and kv_get keep being
    # answered; afterwards no idle row is left.
    from conftest import patience
    name = "kelto_purge_" + uuid.uuid4().hex[:10]
    admin = Libpq(pg_url)
    admin.query(f"CREATE DATABASE {name}")
    try:
        url = pg_url.rsplit("/", 1)[0] + "/" + name
        ns = "purge"
        client = await keltolib.KeltoClient.init_from(postgres_toml(tmp_path, url, ns))
        db = Libpq(url)
        try:
            db.query(f"INSERT INTO kelto_ratelimit (bucket, subject, tokens, updated_at) SELECT '{ns}:idle', "
                     f"g::text, 1, now() - interval '2 days' FROM generate_series(1, 1000000) AS g")
            await client.kv_set("probe", "v")
            began = time.monotonic()
            purge = asyncio.ensure_future(client.maintain())
            slowest, probed = 0.0, set()
            n = 0
            while not purge.done():
                key = str(1 + (n * 7919) % 1000000)  # spread over the whole table
                n += 1
                started = time.monotonic()
                d = await asyncio.wait_for(client.rate_limit_check("idle", key, 5, LONGEST, fail_open=False),
                                           patience(30))
                assert await client.kv_get("probe") == "v"
                slowest = max(slowest, time.monotonic() - started)
                assert d.allowed
                probed.add(key)
            assert await purge == ()
            took = time.monotonic() - began
            # No check waited for the purge to commit, nor for much of it: a
            # row is held for one short statement of it at most.
            assert n >= 20, n
            assert slowest < min(patience(1.0), took / 4), (slowest, took)
            left = db.query("SELECT count(*) FROM kelto_ratelimit WHERE updated_at < now() - interval '1 day'")
            assert left == ["0"]
            assert int(db.query(f"SELECT count(*) FROM kelto_ratelimit WHERE bucket = '{ns}:idle'")[0]) <= len(probed)
        finally:
            db.close()
        del client
    finally:
        admin.query(f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        admin.close()


def test_processes_on_the_same_hot_pairs_take_turns_without_waiting_on_the_server(pg_url, tmp_path):
    # 4 processes check the same 8 hot pairs flat out, failing closed: every
    # check is decided, none fails for a lock timeout, each pair hands out
    # exactly its limit, no session holds more than the limiter's two
    # connections per process, and the sessions pass over the rows others
    # hold rather than queue for them on the server. Not never: a row another
    # check updated at that very instant is followed to its newer version,
    # and the server waits for whoever holds that one (SKIP LOCKED or not),
    # for the length of its statement. Sessions queueing for the rows would
    # show in most looks.
    ns = "mph" + uuid.uuid4().hex[:8]
    toml = postgres_toml(tmp_path, pg_url, ns)
    pairs = [f"hot{i}" for i in range(8)]

    async def make_rows():
        c = await keltolib.KeltoClient.init_from(toml)
        for key in pairs:
            # The rows exist before the race; the window's columns leave the bucket full.
            await c.rate_limit_check("shared", key, 1, 1, algo="sliding_window")
    asyncio.run(make_rows())

    watch = Libpq(pg_url)
    looks = {"all": 0, "someone waiting": 0, "most active": 0}

    def watch_the_server():
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            waiting, active = watch.query(
                "SELECT count(*) FILTER (WHERE wait_event_type = 'Lock') || ' ' || count(*) FILTER "
                "(WHERE state = 'active') FROM pg_stat_activity WHERE application_name = 'kelto'")[0].split()
            looks["all"] += 1
            looks["someone waiting"] += int(waiting) > 0
            looks["most active"] = max(looks["most active"], int(active))
            time.sleep(0.005)

    try:
        outcomes = hammer_from_processes(toml, (pairs, 40, LONGEST, "token_bucket", False), 2.0,
                                         during=watch_the_server)
    finally:
        watch.close()
    allowed = {key: 0 for key in pairs}
    for key, ok, _, _, _ in outcomes:
        allowed[key] += ok
    assert len(outcomes) > 8 * 40
    assert allowed == {key: 40 for key in pairs}
    assert looks["most active"] <= 8, looks
    assert looks["someone waiting"] * 20 <= looks["all"], looks
