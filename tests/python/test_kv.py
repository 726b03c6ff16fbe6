# The key-value methods, on the memory and the PostgreSQL store.
import asyncio
import sys
import time

import pytest

import keltolib
from conftest import patience, still_within, timely_round

# (method, args, kwargs, exception, text or None, parameter named in the note)
ARGUMENT_ERRORS = [
    ("kv_get", (5,), {}, TypeError, "'int' object is not an instance of 'str'", "key"),
    ("kv_get", (None,), {}, TypeError, "'None' is not an instance of 'str'", "key"),
    ("kv_set", ("k", b"v"), {}, TypeError, "'bytes' object is not an instance of 'str'", "value"),
    ("kv_set", ("k", "v"), {"ttl_seconds": "1"}, TypeError, None, "ttl_seconds"),
    ("kv_set", ("k", "v"), {"if_not_exists": 1}, TypeError, "'int' object is not an instance of 'bool'",
     "if_not_exists"),
    ("kv_set", ("k", "v", None, None, "yes"), {}, TypeError, "'str' object is not an instance of 'bool'",
     "if_exists"),
    ("kv_set_bytes", ("k", "text"), {}, TypeError, None, "value"),
    ("kv_set_bytes", ("k", 5), {}, TypeError, None, "value"),
    ("kv_set_bytes", ("k", [104, "i"]), {}, TypeError, None, "value"),
    ("kv_set_bytes", ("k", [256]), {}, OverflowError, "out of range integral type conversion attempted", "value"),
    ("kv_set_bytes", ("k", [-1]), {}, OverflowError, "out of range integral type conversion attempted", "value"),
    ("kv_mget", ("abc",), {}, TypeError, None, "keys"),
    ("kv_mget", ({"a"},), {}, TypeError, None, "keys"),
    ("kv_mget", ({"a": 1},), {}, TypeError, None, "keys"),
    ("kv_mget", (iter(["a"]),), {}, TypeError, None, "keys"),
    ("kv_mget", (["a", 1],), {}, TypeError, "'int' object is not an instance of 'str'", "keys"),
    ("kv_incr", ("k", 2**63), {}, OverflowError, None, "by"),
    ("kv_incr", ("k", 1.5), {}, TypeError, None, "by"),
    ("kv_scan", ("p", -1), {}, OverflowError, "out of range integral type conversion attempted", "limit"),
    ("kv_scan", ("p", 2**32), {}, OverflowError, "out of range integral type conversion attempted", "limit"),
    ("kv_scan", ("p", None), {}, TypeError, None, "limit"),
    ("kv_scan", ("p", 1.0), {}, TypeError, None, "limit"),
    ("kv_scan_page", ("p",), {"limit": None}, TypeError, None, "limit"),
    ("kv_scan_page", ("p", 5), {}, TypeError, "'int' object is not an instance of 'str'", "cursor"),
    ("kv_expire", ("k", None), {}, TypeError, None, "ttl_seconds"),
    ("kv_compare_and_swap", ("k", 5, "n"), {}, TypeError, "'int' object is not an instance of 'str'", "old"),
    ("kv_compare_and_swap", ("k", None, None), {}, TypeError, "'None' is not an instance of 'str'", "new_value"),
]

BINDING_ERRORS = [
    ("kv_scan", ("p",), {}, "KeltoClient.kv_scan() missing 1 required positional argument: 'limit'"),
    ("kv_compare_and_swap", ("k",), {},
     "KeltoClient.kv_compare_and_swap() missing 2 required positional arguments: 'old' and 'new_value'"),
    ("kv_get", ("a", "b"), {}, "KeltoClient.kv_get() takes 1 positional arguments but 2 were given"),
    ("kv_scan_page", ("a", None, 1, 2), {},
     "KeltoClient.kv_scan_page() takes from 1 to 3 positional arguments but 4 were given"),
    ("kv_set", ("k", "v"), {"ttl": 1}, "KeltoClient.kv_set() got an unexpected keyword argument 'ttl'"),
    ("kv_set", ("k", "v"), {"key": "k"}, "KeltoClient.kv_set() got multiple values for argument 'key'"),
]


async def test_argument_errors_raise_at_the_call(memory_client):
    before = keltolib._testing.in_flight()
    for method, args, kwargs, exc, text, param in ARGUMENT_ERRORS:
        with pytest.raises(exc) as info:
            getattr(memory_client, method)(*args, **kwargs)
        if text is not None:
            assert str(info.value) == text, (method, args)
        assert info.value.__notes__ == [f"while processing '{param}'"], (method, args)
    for method, args, kwargs, text in BINDING_ERRORS:
        with pytest.raises(TypeError) as info:
            getattr(memory_client, method)(*args, **kwargs)
        assert str(info.value) == text
    assert keltolib._testing.in_flight() == before  # nothing was started


async def test_set_get_and_absence(client):
    assert await client.kv_get("missing") is None
    assert await client.kv_get_bytes("missing") is None
    assert await client.kv_set("k", "h\u00e9llo") is True
    assert await client.kv_get("k") == "h\u00e9llo"
    assert await client.kv_get_bytes("k") == "h\u00e9llo".encode()
    assert await client.kv_set("empty", "") is True
    assert await client.kv_get("empty") == ""
    assert await client.kv_get_bytes("empty") == b""
    assert await client.kv_exists("k") is True
    assert await client.kv_delete(key="k") is True
    assert await client.kv_delete("k") is False
    assert await client.kv_exists("k") is False


async def test_write_modes(client):
    assert await client.kv_set("m", "1", if_exists=True) is False
    assert await client.kv_set("m", "1", if_not_exists=True, if_exists=True) is False  # if_exists wins
    assert await client.kv_get("m") is None
    assert await client.kv_set("m", "1", if_not_exists=True) is True
    assert await client.kv_set("m", "2", if_not_exists=True) is False
    assert await client.kv_set("m", "3", if_not_exists=True, if_exists=True) is True
    assert await client.kv_set("m", "4", if_exists=False) is True  # plain upsert
    assert await client.kv_set("m", "5", None, False, None) is True
    assert await client.kv_get("m") == "5"
    assert await client.kv_set_bytes("m", b"6", if_not_exists=True) is False
    assert await client.kv_set_bytes("m", b"7") is True
    assert await client.kv_get("m") == "7"


async def test_ttl_arguments(client):
    await client.kv_set("t", "before")
    for bad in (-1, float("nan"), float("inf"), 1e20):
        awaitable = client.kv_set("t", "after", ttl_seconds=bad)
        with pytest.raises(keltolib.InvalidError) as info:
            await awaitable
        assert str(info.value) == "invalid input: ttl_seconds must be a non-negative number of seconds"
    assert await client.kv_get("t") == "before"  # the store was not called
    for zero in (0, 1e-10, -0.0):
        with pytest.raises(keltolib.InvalidError) as info:
            await client.kv_set("t", "after", ttl_seconds=zero)
        assert str(info.value) == "invalid input: ttl must be positive"
    with pytest.raises(keltolib.InvalidError) as info:
        await client.kv_expire("t", -5)
    assert "ttl_seconds must be a non-negative number of seconds" in str(info.value)
    assert await client.kv_expire("absent", 10) is False
    assert await client.kv_expire("t", 10) is True


async def test_ttl_rounds_up_and_a_plain_set_clears_it(client):
    # A 0.2 s TTL rounds up to one second: a read 0.3 s later still finds
    # the value, when it reached the store within that second; a round in
    # which the machine fell behind proves nothing and runs again.
    async def rounding(n):
        key = f"short-{n}"
        stored = time.monotonic()
        assert await client.kv_set(key, "v", ttl_seconds=0.2) is True
        await asyncio.sleep(0.3)
        got = await client.kv_get(key)
        still_within(1.0, stored)
        assert got == "v"  # rounded up to one second
        return key

    short = await timely_round(rounding)
    assert await client.kv_set("cleared", "v", ttl_seconds=1) is True
    assert await client.kv_set("cleared", "w") is True  # no TTL any more
    await asyncio.sleep(1.2)
    assert await client.kv_get(short) is None
    assert await client.kv_get("cleared") == "w"


async def test_bytes_values_and_lossy_text_reads(client):
    assert await client.kv_set_bytes("b1", bytearray(b"hi")) is True
    assert await client.kv_set_bytes("b2", [104, 105]) is True
    assert await client.kv_set_bytes("b3", (104, 105)) is True
    for key in ("b1", "b2", "b3"):
        assert await client.kv_get_bytes(key) == b"hi"
    raw = bytes([0xFF, 0xFE, 0x61, 0x62])
    await client.kv_set_bytes("raw", raw)
    assert await client.kv_get("raw") == "\ufffd\ufffdab"
    assert await client.kv_get_bytes("raw") == raw
    assert await client.kv_mget(["raw"]) == ["\ufffd\ufffdab"]
    nul = b"a\x00b"
    await client.kv_set_bytes("nul", nul)
    assert await client.kv_get_bytes("nul") == nul
    # A str value is never valid UTF-8-equal to invalid bytes: the swap fails.
    assert await client.kv_compare_and_swap("raw", "\ufffd\ufffdab", "x") is False


async def test_size_limits(client):
    with pytest.raises(keltolib.LimitError) as info:
        await client.kv_set("big", "x" * 1_048_577)
    assert str(info.value) == "limit exceeded: value is 1048577 bytes; max is 1048576"
    with pytest.raises(keltolib.LimitError) as info:
        await client.kv_get("k" * 600)
    assert str(info.value).startswith("limit exceeded: key is ")
    with pytest.raises(keltolib.LimitError):
        await client.kv_mget(["ok", "k" * 600])


async def test_mget(client):
    await client.kv_set("a", "1")
    assert await client.kv_mget([]) == []
    assert await client.kv_mget(["a", "a", "missing"]) == ["1", "1", None]
    assert await client.kv_mget(("a",)) == ["1"]


async def test_incr(client):
    assert await client.kv_incr("n", 5) == 5
    assert await client.kv_get("n") == "5"
    assert await client.kv_incr("n", -7) == -2
    assert await client.kv_incr("big", -(2**63)) == -(2**63)
    with pytest.raises(keltolib.LimitError):
        await client.kv_incr("big", -1)
    await client.kv_set("word", "abc")
    with pytest.raises(keltolib.InvalidError) as info:
        await client.kv_incr("word", 1)
    assert str(info.value) == "invalid input: value is not an integer"


async def test_compare_and_swap(client):
    assert await client.kv_compare_and_swap("c", None, "one") is True
    assert await client.kv_compare_and_swap("c", None, "two") is False
    assert await client.kv_compare_and_swap("c", "wrong", "two") is False
    assert await client.kv_compare_and_swap(key="c", old="one", new_value="two") is True
    assert await client.kv_get("c") == "two"


async def test_scans(client):
    await asyncio.gather(*[client.kv_set(f"p:{i:03d}", "v") for i in range(150)])
    await client.kv_set("q:1", "v")
    first = await client.kv_scan("p:", 10)
    assert first == [f"p:{i:03d}" for i in range(10)]
    assert len(await client.kv_scan("p:", 0)) <= 1
    assert len(await client.kv_scan("p:", 20000)) == 150
    page = await client.kv_scan_page("p:")
    assert isinstance(page, keltolib.ScanPage)
    assert len(page.keys) == 100 and page.cursor is not None
    rest = await client.kv_scan_page("p:", page.cursor)
    assert rest.keys == [f"p:{i:03d}" for i in range(100, 150)]
    assert rest.cursor is None
    # Exactly `limit` keys left: the page still carries a cursor, the next is empty.
    exact = await client.kv_scan_page("p:", cursor=None, limit=150)
    assert len(exact.keys) == 150 and exact.cursor is not None
    tail = await client.kv_scan_page("p:", exact.cursor, 150)
    assert tail.keys == [] and tail.cursor is None


async def test_scan_prefix_matches_literally(client):
    for key in ("a%b", "axb", "a_c", "abc", "a\\d", "a\\\\d"):
        await client.kv_set(key, "v")
    assert await client.kv_scan("a%", 100) == ["a%b"]
    assert await client.kv_scan("a_", 100) == ["a_c"]
    assert await client.kv_scan("a\\", 100) == ["a\\\\d", "a\\d"]  # byte order: '\\' < 'd'


async def test_many_concurrent_gets_on_one_client(client):
    # Every get answers for its own key, however many share a statement.
    for i in range(0, 100, 2):
        await client.kv_set(f"k{i}", f"v{i}")
    keys = [f"k{i % 100}" for i in range(10_000)]
    values = await asyncio.gather(*[client.kv_get(k) for k in keys])
    assert values == [f"v{i % 100}" if i % 2 == 0 else None for i in range(10_000)]
    assert keltolib._testing.in_flight() == 0


async def test_cancelling_a_kv_call_leaves_the_client_usable(client):
    futs = [client.kv_set(f"c{i}", "v") for i in range(200)]
    for f in futs[::2]:
        f.cancel()
    done = await asyncio.gather(*futs, return_exceptions=True)
    assert all(r is True or isinstance(r, asyncio.CancelledError) for r in done)
    assert await client.kv_set("after", "v") is True
    gets = [client.kv_get(f"c{i % 200}") for i in range(1_000)]
    for f in gets[::3]:
        f.cancel()
    done = await asyncio.gather(*gets, return_exceptions=True)
    assert all(r == "v" or r is None or isinstance(r, asyncio.CancelledError) for r in done)
    assert [r for i, r in enumerate(done) if i % 3 and i % 2 == 1] == ["v"] * sum(
        1 for i in range(1_000) if i % 3 and i % 2 == 1)
    assert await client.kv_get("after") == "v"


def test_postgres_gets_cancelled_closed_over_or_from_a_loop_without_readers(pg_url, tmp_path, capfd, excepthook_reports):
    # A PostgreSQL get that waits for a read under way has no coroutine of
    # its own; its outcome still reaches only a live future on a live loop.
    from conftest import write_config

    path = write_config(tmp_path, pg_url, backends="postgres")

    async def setup():
        client = await keltolib.KeltoClient.init_from(str(path))
        await client.kv_set("k", "v")
        return client

    client = asyncio.run(setup())

    async def cancelled_among_others():
        gets = [client.kv_get("k") for _ in range(300)]
        for f in gets[::2]:
            f.cancel()
        done = await asyncio.gather(*gets, return_exceptions=True)
        assert done[1::2] == ["v"] * 150
        assert all(isinstance(r, asyncio.CancelledError) for r in done[::2])

    asyncio.run(cancelled_among_others())

    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    loop = NoReaders()
    try:
        async def gets():
            return await asyncio.gather(*[client.kv_get_bytes("k") for _ in range(200)])

        assert loop.run_until_complete(gets()) == [b"v"] * 200
    finally:
        loop.close()

    # Each outcome refused by the closed loop is printed through
    # sys.excepthook; counting them there tells when the last has been.
    reported = excepthook_reports
    loop = asyncio.new_event_loop()
    async def start():
        return [client.kv_get("k") for _ in range(50)]

    futs = loop.run_until_complete(start())
    loop.close()
    # Outcomes that came while the loop still ran its last turn were set;
    # every later one is reported instead.
    answered = [f.result() for f in futs if f.done()]
    assert answered == ["v"] * len(answered)
    # Read once, after the reports: reading the capture while another thread
    # writes to it can drop a line.
    deadline = time.monotonic() + patience(30)
    while (keltolib._testing.in_flight() or len(reported) < 50 - len(answered)) and time.monotonic() < deadline:
        time.sleep(0.02)
    err = capfd.readouterr().err
    assert keltolib._testing.in_flight() == 0
    assert sum(f.done() for f in futs) == len(answered)
    assert "InvalidStateError" not in err
    assert err.count("RuntimeError: Event loop is closed") == 50 - len(answered)


async def test_repeated_kv_calls_do_not_leak(memory_client):
    def rss_kb():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    async def burst():
        await asyncio.gather(*[memory_client.kv_set(f"k{i % 50}", "v" * 100) for i in range(2000)])
        await asyncio.gather(*[memory_client.kv_get(f"k{i % 50}") for i in range(2000)])
        await asyncio.gather(*[memory_client.kv_mget(["k1", "k2", "zz"]) for _ in range(500)])
        await memory_client.kv_scan_page("k")
        for _ in range(100):
            with pytest.raises(keltolib.InvalidError):
                await memory_client.kv_set("k", "v", ttl_seconds=-1)

    for _ in range(3):
        await burst()
    import gc

    gc.collect()
    objects, rss = len(gc.get_objects()), rss_kb()
    for _ in range(10):
        await burst()
    gc.collect()
    assert len(gc.get_objects()) - objects < 200
    assert rss_kb() - rss < 20_000


async def test_memory_calls_complete_on_a_later_turn_and_cancelled_ones_never_run(memory_client):
    # Memory-store calls run on the loop's own thread; the caller must not
    # see a difference: the future is pending when returned and after a turn
    # that runs nothing else, and a call cancelled before it runs never
    # writes.
    fut = memory_client.kv_set("late", "v")
    assert not fut.done()
    cancelled = [memory_client.kv_set(f"never{i}", "v") for i in range(50)]
    kept = [memory_client.kv_incr("count", 1) for _ in range(50)]
    for f in cancelled:
        f.cancel()
    assert not any(f.done() for f in kept)
    assert await fut is True
    assert sorted(await asyncio.gather(*kept)) == list(range(1, 51))
    assert await memory_client.kv_mget([f"never{i}" for i in range(50)]) == [None] * 50
    assert keltolib._testing.in_flight() == 0


def test_memory_calls_from_two_loops_in_two_threads(pg_url, tmp_path):
    import threading

    from conftest import write_config

    path = write_config(tmp_path, pg_url, backends="memory")
    results = {}

    def run(name):
        async def main():
            client = await keltolib.KeltoClient.init_from(str(path))
            await asyncio.gather(*[client.kv_set(f"{name}:{i}", str(i)) for i in range(500)])
            return await asyncio.gather(*[client.kv_get(f"{name}:{i}") for i in range(500)])
        results[name] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(results[n] == [str(i) for i in range(500)] for n in range(3))
