# The scheduler methods, on the memory and the PostgreSQL scheduler.
import asyncio
import math
import pathlib
import subprocess
import sys
import time

import pytest

import keltolib
from conftest import subprocess_env, write_config

# (method, args, kwargs, exception, parameter named in the note)
ARGUMENT_ERRORS = [
    ("schedule_at", ("soon", "q", "p"), {}, TypeError, "when_epoch_ms"),
    ("schedule_at", (None, "q", "p"), {}, TypeError, "when_epoch_ms"),
    ("schedule_at", (0, "q", b"p"), {}, TypeError, "payload"),
    ("schedule_at", (0, "q", "p", -1), {}, OverflowError, "max_attempts"),
    ("schedule_at", (0, "q", "p", 2**32), {}, OverflowError, "max_attempts"),
    ("schedule_cron", ("n", "* * * * *", 5, "p"), {}, TypeError, "queue"),
    ("schedule_cron", ("n", "* * * * *", "q", "p", 1.5), {}, TypeError, "max_attempts"),
    ("schedule_cancel", (None,), {}, TypeError, "name"),
    ("schedule_cancel_at", (5,), {}, TypeError, "job_id"),
    ("schedule_list", (5,), {}, TypeError, "cursor"),
    ("schedule_list", (None, None), {}, TypeError, "limit"),
    ("schedule_list", (), {"limit": -1}, OverflowError, "limit"),
    ("schedule_list", (), {"limit": 2**32}, OverflowError, "limit"),
]


async def test_argument_errors_raise_at_the_call(memory_client):
    before = keltolib._testing.in_flight()
    for method, args, kwargs, exc, param in ARGUMENT_ERRORS:
        with pytest.raises(exc) as info:
            getattr(memory_client, method)(*args, **kwargs)
        assert info.value.__notes__ == [f"while processing '{param}'"], (method, args)
    with pytest.raises(TypeError) as info:
        memory_client.run_scheduler_once(1)
    assert str(info.value) == "KeltoClient.run_scheduler_once() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as info:
        memory_client.schedule_at(0, "q")
    assert str(info.value) == "KeltoClient.schedule_at() missing 1 required positional argument: 'payload'"
    assert keltolib._testing.in_flight() == before  # nothing was started


def test_signatures_and_docstrings():
    c = keltolib.KeltoClient
    assert c.schedule_at.__text_signature__ == "($self, when_epoch_ms, queue, payload, max_attempts=None)"
    assert c.schedule_cron.__text_signature__ == "($self, name, expr, queue, payload, max_attempts=None)"
    assert c.run_scheduler_once.__text_signature__ == "($self)"
    assert c.schedule_cancel.__text_signature__ == "($self, name)"
    assert c.schedule_cancel_at.__text_signature__ == "($self, job_id)"
    assert c.schedule_list.__text_signature__ == "($self, cursor=None, limit=100)"
    assert c.schedule_at.__doc__.startswith("Schedule a one-shot enqueue at `when_epoch_ms`")
    assert "omit for the queue default of 5" in c.schedule_cron.__doc__


# (method, args, exception class, message): raised from the awaitable with the scheduler's words.
REFUSALS = [
    ("schedule_cron", ("", "* * * * *", "q", "p"), keltolib.InvalidError,
     "invalid input: schedule name must not be empty"),
    ("schedule_cron", ("n" * 257, "* * * * *", "q", "p"), keltolib.LimitError,
     "limit exceeded: schedule name is 257 bytes; max is 256"),
    ("schedule_cron", ("n", "* * * * *", "", "p"), keltolib.InvalidError,
     "invalid input: target queue must not be empty"),
    ("schedule_cron", ("n", "* * * * *", "a b", "p"), keltolib.InvalidError,
     "invalid input: target queue may only contain [A-Za-z0-9_.-]"),
    ("schedule_cron", ("n", "* * * * *", "jobs.dlq", "p"), keltolib.InvalidError,
     "invalid input: target queue must not end in '.dlq' (reserved)"),
    ("schedule_cron", ("n", "* * * * *", "q" * 300, "p"), keltolib.InvalidError,
     "invalid input: queue name is 300 bytes; max is 256"),
    ("schedule_cron", ("n", "* * * * *", "q", "\u00e9" * 131_073), keltolib.LimitError,
     "limit exceeded: payload is 262146 bytes; max is 262144"),
    ("schedule_cron", ("n", "@DAILY", "q", "p"), keltolib.InvalidError,
     "invalid input: cron expression needs exactly 5 fields, got 1"),
    ("schedule_cron", ("n", "0 0 31 2 *", "q", "p"), keltolib.InvalidError,
     "invalid input: cron expression never fires"),
    ("schedule_cron", ("n", "* * * * *", "q", "p", 0), keltolib.InvalidError,
     "invalid input: max_attempts must be in 1..=1000"),
    ("schedule_cron", ("n", "* * * * *", "q", "p", 5000), keltolib.InvalidError,
     "invalid input: max_attempts must be in 1..=1000"),
    ("schedule_at", (0, "", "p"), keltolib.InvalidError, "invalid input: target queue must not be empty"),
    ("schedule_at", (0, "q", "p", 0), keltolib.InvalidError, "invalid input: max_attempts must be in 1..=1000"),
    ("schedule_at", (math.inf, "q", "p"), keltolib.LimitError,
     "limit exceeded: at `when` exceeds the ~100-year ceiling"),
    ("schedule_at", (time.time() * 1000 + 101 * 365.25 * 86_400_000, "q", "p"), keltolib.LimitError,
     "limit exceeded: at `when` exceeds the ~100-year ceiling"),
    ("schedule_at", (math.nan, "q", "p"), keltolib.InvalidError, "invalid input: when_epoch_ms must not be NaN"),
]


async def test_refusals_carry_the_schedulers_messages(client):
    for method, args, exc, message in REFUSALS:
        awaitable = getattr(client, method)(*args)  # the call itself raises nothing
        with pytest.raises(exc) as info:
            await awaitable
        assert str(info.value) == message, (method, args)
        assert info.value.retryable is False
    assert (await client.schedule_list()).items == []


async def test_one_shot_fires_the_id_it_returned(client):
    when = time.time() * 1000 - 10_000
    job_id = await client.schedule_at(when, "jobs", "h\u00e9llo", max_attempts=3)
    assert len(job_id) == 36 and job_id == job_id.lower()
    page = await client.schedule_list()
    assert page.cursor is None
    [info] = page.items
    assert (info.name, info.kind, info.cron_expr, info.queue, info.last_run_ms) == (
        "at:" + job_id, "at", None, "jobs", None)
    assert info.next_run_ms == math.floor(when)

    assert await client.run_scheduler_once() == 1
    job = await client.queue_dequeue("jobs", 30, 0)
    assert (job.id, job.payload, job.max_attempts, job.queue) == (job_id, "h\u00e9llo", 3, "jobs")
    assert await client.run_scheduler_once() == 0
    assert await client.schedule_cancel_at(job_id) is False  # gone once fired
    assert (await client.schedule_list()).items == []


async def test_when_epoch_ms_becomes_whole_milliseconds(client):
    cases = {1234.9: 1234.0, -5: 0.0, -math.inf: 0.0, 0: 0.0}
    names = {}
    for when, expected in cases.items():
        names[await client.schedule_at(when, "jobs", "p")] = expected
    for item in (await client.schedule_list()).items:
        assert item.next_run_ms == names[item.name[3:]]
    # All of them are far more than an hour late: dropped without a job.
    assert await client.run_scheduler_once() == 0
    assert await client.queue_dequeue("jobs", 30, 0) is None
    assert (await client.schedule_list()).items == []


async def test_cancel_by_name_and_by_job_id(client):
    future = time.time() * 1000 + 3_600_000
    first = await client.schedule_at(future, "jobs", "p")
    second = await client.schedule_at(future, "jobs", "p")
    assert await client.schedule_cancel_at(first.upper()) is False  # only the returned form matches
    assert await client.schedule_cancel_at(first) is True
    assert await client.schedule_cancel_at(first) is False
    assert await client.schedule_cancel("at:" + second) is True
    assert await client.schedule_cancel("nothing") is False
    assert (await client.schedule_list()).items == []


async def test_cron_is_listed_and_replaced(client):
    assert await client.schedule_cron("nightly", "@daily", "emails", "p", max_attempts=2) == ()
    [info] = (await client.schedule_list()).items
    assert (info.name, info.kind, info.cron_expr, info.queue, info.last_run_ms) == (
        "nightly", "cron", "@daily", "emails", None)
    assert info.next_run_ms % 86_400_000 == 0 and info.next_run_ms > time.time() * 1000
    assert await client.schedule_cron("nightly", "0 * * * *", "reports", "q") == ()
    [info] = (await client.schedule_list()).items
    assert (info.cron_expr, info.queue) == ("0 * * * *", "reports")
    assert info.next_run_ms % 3_600_000 == 0
    assert await client.run_scheduler_once() == 0  # nothing due yet


async def test_list_pages_by_name(client):
    for name in ("c", "a", "b"):
        await client.schedule_cron(name, "@daily", "jobs", "p")
    one = await client.schedule_list(limit=0)
    assert [i.name for i in one.items] == ["a"] and one.cursor == "a"
    full = await client.schedule_list(None, 3)
    assert [i.name for i in full.items] == ["a", "b", "c"] and full.cursor == "c"
    last = await client.schedule_list(cursor=full.cursor)
    assert last.items == [] and last.cursor is None
    rest = await client.schedule_list("a")
    assert [i.name for i in rest.items] == ["b", "c"] and rest.cursor is None


async def test_concurrent_ticks_fire_each_one_shot_once(client):
    past = time.time() * 1000 - 60_000
    ids = {await client.schedule_at(past + i, "burst", str(i)) for i in range(40)}
    counts = await asyncio.gather(*(client.run_scheduler_once() for _ in range(8)))
    assert sum(counts) == 40
    depth = await client.queue_depth("burst")
    assert depth.visible == 40
    seen = set()
    while (job := await client.queue_dequeue("burst", 30, 0)) is not None:
        seen.add(job.id)
    assert seen == ids


TICKER = r"""
import asyncio, sys
import keltolib

async def main(path, rounds):
    client = await keltolib.KeltoClient.init_from(path)
    print("ready", flush=True)
    sys.stdin.readline()  # both start together
    counts = await asyncio.gather(*(client.run_scheduler_once() for _ in range(rounds)))
    print(sum(counts), flush=True)

asyncio.run(main(sys.argv[1], int(sys.argv[2])))
"""


async def test_two_processes_ticking_one_database_fire_each_occurrence_once(pg_url, tmp_path):
    path = write_config(tmp_path, pg_url, backends="postgres")
    client = await keltolib.KeltoClient.init_from(str(path))
    past = time.time() * 1000 - 120_000
    ids = {await client.schedule_at(past + i, "shared", str(i)) for i in range(150)}

    script = tmp_path / "ticker.py"
    script.write_text(TICKER)
    procs = [subprocess.Popen([sys.executable, str(script), str(path), "4"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=subprocess_env()) for _ in range(2)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready"
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    totals = []
    for p in procs:
        out, _ = p.communicate(timeout=120)
        assert p.returncode == 0
        totals.append(int(out.strip()))
    assert sum(totals) == 150  # no occurrence handed over twice

    depth = await client.queue_depth("shared")
    assert (depth.visible, depth.in_flight, depth.delayed) == (150, 0, 0)
    seen = set()
    while (job := await client.queue_dequeue("shared", 30, 0)) is not None:
        seen.add(job.id)
    assert seen == ids
    assert (await client.schedule_list()).items == []
