# The publish/subscribe methods and Subscription, on the memory and the
# PostgreSQL implementation.
import asyncio
import hashlib
import inspect
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import keltolib
from conftest import patience, subprocess_env, write_config

SIGNATURES = {
    "pubsub_publish": "(self, /, topic, payload)",
    "pubsub_subscribe": "(self, /, topic)",
    "pubsub_channel": "(self, /, topic)",
}


async def next_within(sub, seconds=10):
    return await asyncio.wait_for(sub.__anext__(), seconds)


async def nothing_more(sub, seconds=0.3):
    pending = asyncio.ensure_future(sub.__anext__())
    done, _ = await asyncio.wait({pending}, timeout=seconds)
    pending.cancel()
    return not done


async def test_payloads_arrive_as_their_exact_utf8_bytes(client):
    sub = await client.pubsub_subscribe("news")
    payloads = ["plain", "", "caf\u00e9 \u20ac \U0001f600", "x" * 7000, "\u20ac" * 2333]
    for p in payloads:
        assert await client.pubsub_publish("news", p) == ()
    for p in payloads:
        got = await next_within(sub)
        assert type(got) is bytes
        assert got == p.encode("utf-8")
    assert await nothing_more(sub)
    await sub.aclose()


async def test_async_for_reads_until_closed_by_another_task(client):
    sub = await client.pubsub_subscribe("feed")
    received = []

    async def consume():
        async for payload in sub:  # ends quietly when closed
            received.append(payload)

    consumer = asyncio.ensure_future(consume())
    for p in ("a", "b"):
        await client.pubsub_publish("feed", p)
    deadline = time.monotonic() + patience(10)
    while len(received) < 2 and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert await asyncio.wait_for(sub.aclose(), 5) == ()
    await asyncio.wait_for(consumer, 5)
    assert received == [b"a", b"b"]


async def test_aclose_ends_a_pending_anext_at_once(client):
    sub = await client.pubsub_subscribe("quiet")
    pending = asyncio.ensure_future(sub.__anext__())
    await asyncio.sleep(0.05)
    assert not pending.done()
    assert await asyncio.wait_for(sub.aclose(), 5) == ()
    with pytest.raises(StopAsyncIteration) as info:
        await asyncio.wait_for(pending, 5)
    assert str(info.value) == "subscription closed"
    # Closed for good: later reads end, aclose stays harmless.
    await client.pubsub_publish("quiet", "after close")
    for _ in range(2):
        with pytest.raises(StopAsyncIteration) as info:
            await next_within(sub)
        assert str(info.value) == "subscription ended"
        assert await sub.aclose() == ()


async def test_aclose_before_any_read(client):
    sub = await client.pubsub_subscribe("t")
    assert await sub.aclose() == ()
    with pytest.raises(StopAsyncIteration, match="^subscription ended$"):
        await next_within(sub)


async def test_concurrent_reads_share_the_payloads_in_turn(client):
    sub = await client.pubsub_subscribe("turns")
    first = asyncio.ensure_future(sub.__anext__())
    await asyncio.sleep(0.02)
    second = asyncio.ensure_future(sub.__anext__())
    await asyncio.sleep(0.02)
    await client.pubsub_publish("turns", "one")
    await client.pubsub_publish("turns", "two")
    assert await asyncio.wait_for(first, 10) == b"one"
    assert await asyncio.wait_for(second, 10) == b"two"
    await sub.aclose()


async def test_a_cancelled_read_takes_nothing(client):
    sub = await client.pubsub_subscribe("c")
    pending = asyncio.ensure_future(sub.__anext__())
    await asyncio.sleep(0.05)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await client.pubsub_publish("c", "kept")
    assert await next_within(sub) == b"kept"
    await sub.aclose()


async def test_a_buffered_payload_whose_bytes_cannot_be_made_is_kept_for_the_next_read(memory_client):
    # The read that finds payloads waiting hands one over at once; when its
    # bytes cannot be made the caller hears why, and the payload stays first
    # in line.
    T = keltolib._testing
    sub = await memory_client.pubsub_subscribe("kept")
    await memory_client.pubsub_publish("kept", "first")
    await memory_client.pubsub_publish("kept", "second")
    with pytest.raises(MemoryError):
        T.anext_unconvertible(sub)
    assert await next_within(sub) == b"first"
    assert await next_within(sub) == b"second"
    await sub.aclose()


async def test_each_subscription_gets_every_later_payload(client):
    await client.pubsub_publish("fan", "too early")
    subs = [await client.pubsub_subscribe("fan") for _ in range(3)]
    await client.pubsub_publish("fan", "x")
    await client.pubsub_publish("fan", "y")
    for sub in subs:
        assert [await next_within(sub), await next_within(sub)] == [b"x", b"y"]
        await sub.aclose()


async def test_errors_carry_the_implementations_texts(client):
    cases = [
        (client.pubsub_publish("", "x"), keltolib.InvalidError, "invalid input: pubsub topic must not be empty"),
        (client.pubsub_publish("t" * 257, "x"), keltolib.InvalidError,
         "invalid input: pubsub topic exceeds 256 bytes"),
        (client.pubsub_publish("\u20ac" * 100, "x"), keltolib.InvalidError,
         "invalid input: pubsub topic exceeds 256 bytes"),
        (client.pubsub_publish("t", "x" * 7001), keltolib.LimitError,
         "limit exceeded: pubsub payload is 7001 bytes; max is 7000"),
        (client.pubsub_publish("t", "\u20ac" * 2334), keltolib.LimitError,
         "limit exceeded: pubsub payload is 7002 bytes; max is 7000"),
        (client.pubsub_publish("", "x" * 8000), keltolib.InvalidError,
         "invalid input: pubsub topic must not be empty"),
        (client.pubsub_subscribe(""), keltolib.InvalidError, "invalid input: pubsub topic must not be empty"),
        (client.pubsub_subscribe("t" * 300), keltolib.InvalidError, "invalid input: pubsub topic exceeds 256 bytes"),
    ]
    for awaitable, exc, text in cases:
        with pytest.raises(exc) as info:
            await awaitable
        assert str(info.value) == text
        assert info.value.retryable is False
    assert await client.pubsub_publish("t" * 256, "") == ()


async def test_channel_is_synchronous_and_the_same_on_both_backends(pg_url, tmp_path):
    names = []
    for backends in ("memory", "postgres"):
        path = write_config(tmp_path / backends if (tmp_path / backends).mkdir() is None else None, pg_url,
                            backends=backends, namespace="shop")
        c = await keltolib.KeltoClient.init_from(str(path))
        names.append(c.pubsub_channel("orders"))
        with pytest.raises(keltolib.InvalidError, match="^invalid input: pubsub topic must not be empty$"):
            c.pubsub_channel("")
    expected = "kelto_" + hashlib.sha256(b"shop:orders").hexdigest()[:32]
    assert names == [expected, expected]


def test_arguments_are_checked_at_the_call(memory_client):
    cases = [
        (lambda: memory_client.pubsub_publish(5, "x"), TypeError, "topic"),
        (lambda: memory_client.pubsub_publish("t", b"x"), TypeError, "payload"),
        (lambda: memory_client.pubsub_publish("t", "\ud800"), UnicodeEncodeError, "payload"),
        (lambda: memory_client.pubsub_subscribe(None), TypeError, "topic"),
        (lambda: memory_client.pubsub_channel(["t"]), TypeError, "topic"),
    ]
    # No loop runs here: the argument errors still come first.
    for call, exc, param in cases:
        with pytest.raises(exc) as info:
            call()
        assert f"while processing '{param}'" in getattr(info.value, "__notes__", [])
    with pytest.raises(RuntimeError):
        memory_client.pubsub_publish("t", "x")


def test_signatures_and_docstrings(memory_client):
    cls = keltolib.KeltoClient
    for name, signature in SIGNATURES.items():
        assert str(inspect.signature(getattr(cls, name))) == signature
    assert cls.pubsub_publish.__doc__.startswith("Publish a payload to a realtime topic (")
    assert cls.pubsub_subscribe.__doc__ == ("Subscribe to a realtime topic. `await`s registration, then yields a\n"
                                            "[`Subscription`] usable as `async for payload in subscription:`.")
    assert cls.pubsub_channel.__doc__.startswith("The Postgres `LISTEN`/`NOTIFY` channel a topic maps to.")
    assert cls.pubsub_channel.__doc__.endswith("Prefer `pubsub_subscribe`.")
    sub_cls = keltolib.Subscription
    assert sub_cls.__doc__ == ("A live subscription, usable as a Python async iterator\n"
                               "(`async for payload in subscription:`). Each item is `bytes`.")
    assert str(inspect.signature(sub_cls.aclose)) == "(self, /)"
    assert sub_cls.aclose.__doc__.startswith("Unsubscribe now, releasing the broadcast receiver")
    with pytest.raises(TypeError):
        sub_cls()


async def test_subscription_is_its_own_iterator(memory_client):
    sub = await memory_client.pubsub_subscribe("t")
    assert sub.__aiter__() is sub
    assert type(sub) is keltolib.Subscription
    await sub.aclose()


async def test_backend_report_row(client):
    rows = {r.primitive: r for r in client.backend_report()}
    row = rows["pubsub"]
    assert row.durable is False
    if row.provider == "memory":
        assert row.caveats == "in-process, no cross-process delivery"
    else:
        assert (row.provider, row.caveats) == ("postgres", "at-most-once, non-durable")


async def test_memory_clients_never_share_a_topic(pg_url, tmp_path):
    path = write_config(tmp_path, pg_url, backends="memory", namespace="same")
    one = await keltolib.KeltoClient.init_from(str(path))
    two = await keltolib.KeltoClient.init_from(str(path))
    sub = await one.pubsub_subscribe("t")
    await two.pubsub_publish("t", "elsewhere")
    await one.pubsub_publish("t", "here")
    assert await next_within(sub) == b"here"
    await sub.aclose()


async def test_namespaces_keep_postgres_topics_apart(pg_url, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    a = await keltolib.KeltoClient.init_from(str(write_config(tmp_path / "a", pg_url, backends="postgres")))
    b = await keltolib.KeltoClient.init_from(str(write_config(tmp_path / "b", pg_url, backends="postgres")))
    assert a.pubsub_channel("orders") != b.pubsub_channel("orders")
    sub = await a.pubsub_subscribe("orders")
    await b.pubsub_publish("orders", "for b's namespace")
    await a.pubsub_publish("orders", "for a's namespace")
    assert await next_within(sub) == b"for a's namespace"
    assert await nothing_more(sub)
    await sub.aclose()


CHILD = """
import asyncio, sys
import keltolib

async def main():
    client = await keltolib.KeltoClient.init_from(sys.argv[1])
    inbox = await client.pubsub_subscribe("to-child")
    print("READY", flush=True)
    for _ in range(3):
        payload = await asyncio.wait_for(inbox.__anext__(), 20)
        await client.pubsub_publish("to-parent", "echo " + payload.decode())
    await inbox.aclose()

asyncio.run(main())
"""


async def test_delivery_crosses_processes(pg_url, tmp_path):
    path = write_config(tmp_path, pg_url, backends="postgres")
    client = await keltolib.KeltoClient.init_from(str(path))
    replies = await client.pubsub_subscribe("to-parent")
    child = await asyncio.create_subprocess_exec(
        sys.executable, "-c", textwrap.dedent(CHILD), str(path), env=subprocess_env(),
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    try:
        line = await asyncio.wait_for(child.stdout.readline(), 30)
        assert line.strip() == b"READY", (await child.stderr.read()).decode()
        sent = ["one", "tw\u00f6", "three"]
        for p in sent:
            await client.pubsub_publish("to-child", p)
        got = [await next_within(replies, 20) for _ in sent]
        assert got == [("echo " + p).encode() for p in sent]
        assert await asyncio.wait_for(child.wait(), 20) == 0
    finally:
        if child.returncode is None:
            child.kill()
            await child.wait()
    await replies.aclose()


async def test_memory_stream_ends_when_the_client_goes(pg_url, tmp_path):
    import gc

    path = write_config(tmp_path, pg_url, backends="memory")
    client = await keltolib.KeltoClient.init_from(str(path))
    sub = await client.pubsub_subscribe("t")
    await client.pubsub_publish("t", "last")
    del client
    gc.collect()
    assert await next_within(sub) == b"last"
    with pytest.raises(StopAsyncIteration, match="^subscription ended$"):
        await next_within(sub)


async def test_postgres_stream_ends_when_the_client_goes(pg_url, tmp_path):
    # The client's close ends its listener, whatever subscriptions are left.
    import gc

    path = write_config(tmp_path, pg_url, backends="postgres")
    client = await keltolib.KeltoClient.init_from(str(path))
    sub = await client.pubsub_subscribe("t")
    await client.pubsub_publish("t", "one")
    assert await next_within(sub) == b"one"
    del client
    gc.collect()
    with pytest.raises(StopAsyncIteration, match="^subscription ended$"):
        await next_within(sub)
