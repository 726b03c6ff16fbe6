# The queue methods and the client's lease table, on the memory and the
# PostgreSQL queue.
import asyncio
import inspect
import math
import time
import uuid

import pytest

import keltolib
from conftest import still_within, timely_round, write_config

T = keltolib._testing
LOST = "precondition failed: lease lost: another worker owns this job"
UNKNOWN = "precondition failed: unknown receipt: the lease was lost"

# (method, args, kwargs, exception, text or None, parameter named in the note)
ARGUMENT_ERRORS = [
    ("queue_enqueue", ("q", b"p"), {}, TypeError, "'bytes' object is not an instance of 'str'", "payload"),
    ("queue_enqueue", (5, "p"), {}, TypeError, "'int' object is not an instance of 'str'", "queue"),
    ("queue_enqueue", ("q", "p", -1), {}, OverflowError, "out of range integral type conversion attempted",
     "max_attempts"),
    ("queue_enqueue", ("q", "p", 2**32), {}, OverflowError, "out of range integral type conversion attempted",
     "max_attempts"),
    ("queue_enqueue", ("q", "p", 1.0), {}, TypeError, None, "max_attempts"),
    ("queue_enqueue", ("q", "p"), {"dedup_id": 5}, TypeError, "'int' object is not an instance of 'str'",
     "dedup_id"),
    ("queue_enqueue", ("q", "p"), {"delay_seconds": "1"}, TypeError, None, "delay_seconds"),
    ("queue_dequeue", ("q", "1", 0), {}, TypeError, None, "visibility_seconds"),
    ("queue_dequeue", ("q", 1, None), {}, TypeError, None, "wait_seconds"),
    ("queue_ack", (None,), {}, TypeError, "'None' is not an instance of 'str'", "receipt"),
    ("queue_nack", ("r", "1"), {}, TypeError, None, "retry_seconds"),
    ("queue_heartbeat", (b"r",), {}, TypeError, "'bytes' object is not an instance of 'str'", "receipt"),
    ("queue_depth", (["q"],), {}, TypeError, "'list' object is not an instance of 'str'", "queue"),
]

BINDING_ERRORS = [
    ("queue_dequeue", ("q", 1), {},
     "KeltoClient.queue_dequeue() missing 1 required positional argument: 'wait_seconds'"),
    ("queue_enqueue", ("q", "p", 1, "d", 0, 0), {},
     "KeltoClient.queue_enqueue() takes from 2 to 5 positional arguments but 6 were given"),
    ("queue_nack", ("r",), {"retry": 1}, "KeltoClient.queue_nack() got an unexpected keyword argument 'retry'"),
]

SIGNATURES = {
    "queue_depth": "(self, /, queue)",
    "queue_enqueue": "(self, /, queue, payload, max_attempts=None, dedup_id=None, delay_seconds=None)",
    "queue_dequeue": "(self, /, queue, visibility_seconds, wait_seconds)",
    "queue_ack": "(self, /, receipt)",
    "queue_nack": "(self, /, receipt, retry_seconds=None)",
    "queue_heartbeat": "(self, /, receipt)",
}


async def test_argument_errors_raise_at_the_call(memory_client):
    before = T.in_flight()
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
    assert T.in_flight() == before
    assert await memory_client.queue_depth("q") is not None


def test_signatures_and_docstrings_in_class_order():
    cls = keltolib.KeltoClient
    for name, signature in SIGNATURES.items():
        assert str(inspect.signature(getattr(cls, name))) == signature, name
    assert cls.queue_enqueue.__doc__ is None
    assert cls.queue_dequeue.__doc__ == (
        "Lease one job, long-polling up to `wait_seconds`. Returns a `Job` (settle it with\n"
        "`queue_ack`/`queue_nack`/`queue_heartbeat` by `job.receipt`) or `None`.")
    assert cls.queue_ack.__doc__ == "Ack a leased job by its `receipt` (idempotent: a no-op if already settled)."
    assert "dead-letter" in cls.queue_depth.__doc__
    names = [n for n in cls.__dict__ if n.startswith("queue_")]
    assert names == list(SIGNATURES)


async def test_a_job_from_enqueue_to_ack(client):
    before_ms = time.time() * 1000
    job_id = await client.queue_enqueue("mail", "héllo")
    assert str(uuid.UUID(job_id)) == job_id and uuid.UUID(job_id).version == 4
    depth = await client.queue_depth("mail")
    assert (depth.visible, depth.in_flight, depth.delayed) == (1, 0, 0)

    job = await client.queue_dequeue("mail", 30, 0)
    assert isinstance(job, keltolib.Job)
    assert job.id == job_id
    assert job.receipt == f"{job_id}:0"  # the client's first leased job
    assert job.payload == "héllo"
    assert (job.attempt, job.max_attempts) == (1, 5)
    assert job.queue == "mail"  # without the client's namespace
    assert before_ms + 29_000 < job.leased_until_ms < time.time() * 1000 + 31_000
    depth = await client.queue_depth("mail")
    assert (depth.visible, depth.in_flight, depth.delayed) == (0, 1, 0)

    assert await client.queue_heartbeat(job.receipt) == ()
    assert await client.queue_ack(job.receipt) == ()
    assert await client.queue_ack(job.receipt) == ()  # already settled: a no-op
    depth = await client.queue_depth("mail")
    assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0)

    # Receipts count per client, whatever the queue.
    await client.queue_enqueue("other", "x", max_attempts=2)
    second = await client.queue_dequeue("other", 30, 0)
    assert second.receipt == f"{second.id}:1"
    assert second.max_attempts == 2
    assert await client.queue_dequeue("other", 30, 0) is None


async def test_unknown_receipts(client, pg_url, tmp_path):
    other = await keltolib.KeltoClient.init_from(str(write_config(tmp_path, pg_url, backends="memory")))
    await other.queue_enqueue("q", "p")
    foreign = (await other.queue_dequeue("q", 30, 0)).receipt
    for receipt in ["never-handed-out", foreign, ""]:
        assert await client.queue_ack(receipt) == ()
        for call in (client.queue_nack(receipt), client.queue_heartbeat(receipt)):
            with pytest.raises(keltolib.PreconditionError) as info:
                await call
            assert str(info.value) == UNKNOWN
            assert info.value.retryable is False
    # The foreign receipt is still good with the client that minted it.
    assert await other.queue_nack(foreign) == ()


async def test_enqueue_checks_and_defaults(client):
    cases = [
        (("", "p"), {}, keltolib.InvalidError, "invalid input: queue name must not be empty"),
        (("q.dlq", "p"), {}, keltolib.InvalidError,
         "invalid input: queue name must not end in '.dlq' (reserved for dead-letter queues)"),
        (("q", "x" * 262_145), {}, keltolib.LimitError, "limit exceeded: payload is 262145 bytes; max is 262144"),
        (("q", "p"), {"max_attempts": 0}, keltolib.InvalidError, "invalid input: max_attempts must be in 1..=1000"),
        (("q", "p"), {"max_attempts": 1001}, keltolib.InvalidError,
         "invalid input: max_attempts must be in 1..=1000"),
        (("q", "p"), {"delay_seconds": math.nan}, keltolib.InvalidError,
         "invalid input: delay_seconds must be a non-negative number of seconds"),
        (("q", "p"), {"delay_seconds": -1}, keltolib.InvalidError,
         "invalid input: delay_seconds must be a non-negative number of seconds"),
        (("q", "p"), {"delay_seconds": 900.5}, keltolib.InvalidError,
         "invalid input: delay exceeds the maximum of 900s"),
        (("q", "p"), {"dedup_id": "é" * 65}, keltolib.LimitError,
         "limit exceeded: dedup_id is 130 chars; max is 128"),
    ]
    for args, kwargs, exc, text in cases:
        with pytest.raises(exc) as info:
            await client.queue_enqueue(*args, **kwargs)
        assert str(info.value) == text, (args, kwargs)
        assert info.value.retryable is False
    depth = await client.queue_depth("q")
    assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0)  # nothing was stored

    a = await client.queue_enqueue("q", "one", dedup_id="order-7")
    b = await client.queue_enqueue("q", "two", dedup_id="order-7")
    assert a == b
    await client.queue_enqueue("q", "later", delay_seconds=0.3)
    depth = await client.queue_depth("q")
    assert (depth.visible, depth.in_flight, depth.delayed) == (1, 0, 1)
    assert (await client.queue_dequeue("q", 30, 0)).payload == "one"
    job = await client.queue_dequeue("q", 30, 2)
    assert job.payload == "later"


async def test_dequeue_checks_its_seconds_in_order(client):
    with pytest.raises(keltolib.InvalidError) as info:
        await client.queue_dequeue("q", -1, math.inf)
    assert str(info.value) == "invalid input: visibility_seconds must be a non-negative number of seconds"
    with pytest.raises(keltolib.InvalidError) as info:
        await client.queue_dequeue("q", 1, -0.5)
    assert str(info.value) == "invalid input: wait_seconds must be a non-negative number of seconds"
    with pytest.raises(keltolib.InvalidError) as info:
        await client.queue_dequeue("q", 0, 0)
    assert str(info.value) == "invalid input: visibility_timeout must be in (0, 43200s]"
    with pytest.raises(keltolib.InvalidError) as info:
        await client.queue_depth("a b")
    assert str(info.value) == "invalid input: queue name may only contain [A-Za-z0-9_.-]"
    # A failed dequeue takes no receipt number.
    await client.queue_enqueue("q", "p")
    assert (await client.queue_dequeue("q", 30, 0)).receipt.endswith(":0")


async def test_a_bad_retry_delay_keeps_the_receipt(client):
    await client.queue_enqueue("q", "p")
    job = await client.queue_dequeue("q", 30, 0)
    with pytest.raises(keltolib.InvalidError) as info:
        await client.queue_nack(job.receipt, retry_seconds=-1)
    assert str(info.value) == "invalid input: retry_seconds must be a non-negative number of seconds"
    with pytest.raises(keltolib.InvalidError) as info:
        await client.queue_nack(job.receipt, retry_seconds=43_201)
    assert str(info.value) == "invalid input: retry_in exceeds the maximum of 43200s"
    # Neither spent the receipt: the nack goes through now.
    assert await client.queue_nack(job.receipt, retry_seconds=0) == ()
    again = await client.queue_dequeue("q", 30, 1)
    assert (again.id, again.attempt) == (job.id, 2)
    with pytest.raises(keltolib.PreconditionError) as info:
        await client.queue_nack(job.receipt)
    assert str(info.value) == UNKNOWN


async def test_a_lost_lease(client):
    await client.queue_enqueue("q", "p")
    first = await client.queue_dequeue("q", 0.2, 0)
    await asyncio.sleep(0.35)
    second = await client.queue_dequeue("q", 30, 0)
    assert (second.id, second.attempt) == (first.id, 2)
    assert second.receipt != first.receipt
    # A failed heartbeat leaves the receipt usable; the queue decides each time.
    for _ in range(2):
        with pytest.raises(keltolib.PreconditionError) as info:
            await client.queue_heartbeat(first.receipt)
        assert str(info.value) == LOST
    assert await client.queue_ack(first.receipt) == ()  # no effect on the new holder
    depth = await client.queue_depth("q")
    assert (depth.visible, depth.in_flight, depth.delayed) == (0, 1, 0)
    with pytest.raises(keltolib.PreconditionError):
        await client.queue_nack(first.receipt)  # the ack spent the receipt
    assert await client.queue_ack(second.receipt) == ()


async def test_heartbeat_keeps_the_job_and_the_receipt(client):
    visibility = 1.0

    # Three heartbeats 0.4 s apart keep a job past its first lease. Each
    # must reach the queue inside the lease the call before it set; a round
    # in which the machine fell behind proves nothing and runs again.
    async def beating(n):
        queue = f"beats-{n}"
        await client.queue_enqueue(queue, "p")
        leased = time.monotonic()
        job = await client.queue_dequeue(queue, visibility, 0)
        for _ in range(3):
            await asyncio.sleep(0.4)
            beat = time.monotonic()
            outcome = await asyncio.gather(client.queue_heartbeat(job.receipt), return_exceptions=True)
            still_within(visibility, leased)
            assert outcome == [()]
            leased = beat
        other = await client.queue_dequeue(queue, 30, 0)
        still_within(visibility, leased)
        assert other is None  # never ran out
        assert await client.queue_ack(job.receipt) == ()
        depth = await client.queue_depth(queue)
        assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0)

    await timely_round(beating)


async def test_dead_letters(client):
    job_id = await client.queue_enqueue("mail", "p", max_attempts=1)
    job = await client.queue_dequeue("mail", 30, 0)
    assert await client.queue_nack(job.receipt) == ()
    depth = await client.queue_depth("mail.dlq")
    assert (depth.visible, depth.in_flight, depth.delayed) == (1, 0, 0)
    dead_letter = await client.queue_dequeue("mail.dlq", 30, 0)
    assert (dead_letter.id, dead_letter.queue, dead_letter.attempt) == (job_id, "mail.dlq", 1)
    assert await client.queue_nack(dead_letter.receipt) == ()
    for name in ("mail", "mail.dlq"):
        depth = await client.queue_depth(name)
        assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0)


async def test_cancelling_a_waiting_dequeue_stops_it_and_claims_nothing(client):
    before = T.in_flight()
    task = asyncio.ensure_future(client.queue_dequeue("q", 30, 20))
    await asyncio.sleep(0.3)
    task.cancel()
    # Well before its 20 s wait would have ended.
    started = time.monotonic()
    while T.in_flight() != before and time.monotonic() - started < 10:
        await asyncio.sleep(0.01)
    assert T.in_flight() == before, "the dequeue kept polling after its cancellation"
    with pytest.raises(asyncio.CancelledError):
        await task
    job_id = await client.queue_enqueue("q", "p")
    await asyncio.sleep(0.5)
    depth = await client.queue_depth("q")
    assert (depth.visible, depth.in_flight, depth.delayed) == (1, 0, 0)
    job = await client.queue_dequeue("q", 30, 0)
    assert (job.id, job.receipt) == (job_id, f"{job_id}:0")


async def test_settlements_of_one_receipt_race_for_it(client):
    await client.queue_enqueue("q", "p")
    job = await client.queue_dequeue("q", 30, 0)
    outcomes = await asyncio.gather(*(client.queue_nack(job.receipt, 5) for _ in range(8)),
                                    return_exceptions=True)
    assert outcomes.count(()) == 1
    assert all(isinstance(o, keltolib.PreconditionError) for o in outcomes if o != ())
    depth = await client.queue_depth("q")
    assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 1)


async def test_a_failed_ack_or_nack_keeps_the_receipt_for_a_retry(pg_url, tmp_path, pg_proxy):
    # The queue's database stops answering mid-lease: the ack fails retryably
    # and the same receipt acks once the database is back.
    path = write_config(tmp_path, pg_proxy.rewrite_url(pg_url), backends="postgres")
    text = path.read_text().replace("[postgres]\n", "[postgres]\nacquire_timeout_secs = 1\n", 1)
    path.write_text(text)
    client = await keltolib.KeltoClient.init_from(str(path))
    await client.queue_enqueue("q", "p")
    job = await client.queue_dequeue("q", 30, 0)
    pg_proxy.refuse()
    with pytest.raises(keltolib.UnavailableError) as info:
        await client.queue_ack(job.receipt)
    assert str(info.value) == "backend unavailable: database temporarily unavailable"
    assert info.value.retryable is True
    pg_proxy.admit()
    # A pooled connection cut while idle may fail once more; each failure
    # keeps the receipt, and the ack that succeeds really settles the job.
    assert await _retrying(lambda: client.queue_ack(job.receipt)) == ()
    depth = await _retrying(lambda: client.queue_depth("q"))
    assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0)

    # Likewise a nack that could not reach the database.
    await _retrying(lambda: client.queue_enqueue("q", "again"))
    job = await _retrying(lambda: client.queue_dequeue("q", 30, 0))
    pg_proxy.refuse()
    with pytest.raises(keltolib.UnavailableError):
        await client.queue_nack(job.receipt, retry_seconds=0)
    pg_proxy.admit()
    assert await _retrying(lambda: client.queue_nack(job.receipt, retry_seconds=0)) == ()
    again = await _retrying(lambda: client.queue_dequeue("q", 30, 1))
    assert (again.id, again.attempt) == (job.id, 2)


async def test_invalid_utf8_payloads_read_with_replacement(pg_url, tmp_path):
    asyncpg = pytest.importorskip("asyncpg")
    namespace = "t" + uuid.uuid4().hex[:12]
    client = await keltolib.KeltoClient.init_from(
        str(write_config(tmp_path, pg_url, backends="postgres", namespace=namespace)))
    job_id = await client.queue_enqueue("q", "placeholder")
    conn = await asyncpg.connect(pg_url)
    try:
        await conn.execute("UPDATE kelto_jobs SET payload = $1 WHERE id = $2", b"ok\xff\xfe!", uuid.UUID(job_id))
    finally:
        await conn.close()
    job = await client.queue_dequeue("q", 30, 0)
    assert job.payload == "ok\ufffd\ufffd!"


async def _retrying(call, attempts=5):
    for _ in range(attempts - 1):
        try:
            return await call()
        except keltolib.UnavailableError:
            await asyncio.sleep(0.2)
    return await call()
