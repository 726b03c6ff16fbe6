"""Every method of keltolib called once, and every attribute of every result
read, each pinned to the type the stubs promise with assert_type.

`mypy --strict` checks this file against the stubs; test_stubs.py also runs
it against the module, on clients whose every call is checked against the
same stubs, so a promise the module does not keep fails there.
"""
import time
import urllib.parse
from collections.abc import Awaitable
from typing import assert_type

import keltolib


async def exercise(kelto: type[keltolib.KeltoClient], config_path: str) -> None:
    """Runs on the memory backends; `init()` reads the kelto.toml of the
    current directory, `init_from` the one at `config_path`."""
    assert_type(await kelto.init(), keltolib.KeltoClient)
    client = assert_type(await kelto.init_from(config_path), keltolib.KeltoClient)
    await lifecycle(client)
    await kv(client)
    await config_and_flags(client)
    await blobs(client)
    await auth(client)
    await scheduler(client)
    await queue(client)
    await pubsub(client)
    await rate_limit(client)
    await errors(client)


async def lifecycle(client: keltolib.KeltoClient) -> None:
    assert_type(await client.maintain(), tuple[()])
    assert_type(client.postgres_url(), str)
    for row in assert_type(client.backend_report(), list[keltolib.BackendInfo]):
        assert_type(row.primitive, str)
        assert_type(row.provider, str)
        assert_type(row.durable, bool)
        assert_type(row.caveats, str)


async def kv(client: keltolib.KeltoClient) -> None:
    assert_type(await client.kv_set("greeting", "hello", ttl_seconds=60), bool)
    assert_type(await client.kv_set("greeting", "hi", if_not_exists=True, if_exists=None), bool)
    pending = client.kv_get("greeting")
    assert_type(pending, Awaitable[str | None])
    assert_type(await pending, str | None)
    assert_type(await client.kv_set_bytes("raw", b"\x00\xff", ttl_seconds=None, if_not_exists=False), bool)
    assert_type(await client.kv_set_bytes("raw-list", [0, 255]), bool)
    assert_type(await client.kv_get_bytes("raw"), bytes | None)
    assert_type(await client.kv_mget(["greeting", "missing"]), list[str | None])
    assert_type(await client.kv_incr("visits", 1), int)
    assert_type(await client.kv_exists("visits"), bool)
    assert_type(await client.kv_expire("visits", 30.5), bool)
    assert_type(await client.kv_compare_and_swap("cas", None, "first"), bool)
    assert_type(await client.kv_scan("", 10), list[str])
    page = assert_type(await client.kv_scan_page("", cursor=None, limit=1), keltolib.ScanPage)
    assert_type(page.keys, list[str])
    assert_type(page.cursor, str | None)
    assert_type(await client.kv_delete("greeting"), bool)


async def config_and_flags(client: keltolib.KeltoClient) -> None:
    assert_type(await client.config_set("checkout.currency", "EUR"), tuple[()])
    assert_type(await client.config_get("checkout.currency"), str | None)
    assert_type(await client.config_delete("checkout.currency"), bool)
    assert_type(await client.set_flag_percent("new-checkout", 25), tuple[()])
    assert_type(await client.flag("new-checkout", False, "user-1"), bool)
    assert_type(await client.set_flag_on("dark-mode"), tuple[()])
    assert_type(await client.set_flag_off("dark-mode"), tuple[()])
    assert_type(await client.set_flag_allow_list("beta", ("ann", "bob")), tuple[()])
    assert_type(await client.delete_flag("beta"), bool)


async def blobs(client: keltolib.KeltoClient) -> None:
    assert_type(await client.blob_put("notes/a.txt", b"hello", "text/plain"), tuple[()])
    assert_type(
        await client.blob_put_object("notes/b.csv", b"x,y\n", content_type="text/csv", metadata={"owner": "ann"}),
        tuple[()],
    )
    assert_type(await client.blob_get("notes/a.txt"), bytes | None)
    assert_type(await client.blob_content_type("notes/a.txt"), str | None)
    info = assert_type(await client.blob_head("notes/b.csv"), keltolib.BlobInfo | None)
    assert info is not None
    read_blob_info(info)
    listing = assert_type(await client.blob_list("notes/", cursor=None, limit=10), keltolib.BlobListPage)
    for item in assert_type(listing.items, list[keltolib.BlobInfo]):
        read_blob_info(item)
    assert_type(listing.cursor, str | None)
    assert_type(await client.blob_presign_download("notes/a.txt", 300), str)
    link = assert_type(await client.blob_presign_upload("uploads/c.bin", 300.0, 1024), str)
    q = {k: v[0] for k, v in urllib.parse.parse_qs(link.split("?", 1)[1]).items()}
    assert_type(
        await client.blob_verify_presign("PUT", q["key"], int(q["expires"]), int(q["max_bytes"]), q["sig"]), bool
    )
    assert_type(await client.blob_delete("notes/a.txt"), bool)


def read_blob_info(info: keltolib.BlobInfo) -> None:
    assert_type(info.key, str)
    assert_type(info.size, int)
    assert_type(info.content_type, str)
    assert_type(info.etag, str)
    assert_type(info.last_modified_ms, float)
    assert_type(info.metadata, dict[str, str])


async def auth(client: keltolib.KeltoClient) -> None:
    phc = assert_type(await client.hash_password("correct horse"), str)
    assert_type(await client.verify_password("correct horse", phc), bool)
    assert_type(client.needs_rehash(phc), bool)
    token = assert_type(await client.create_session("ann", idle_seconds=60, absolute_seconds=3600.0), str)
    assert_type(await client.validate_session(token), str | None)
    session = assert_type(await client.validate_session_info(token), keltolib.SessionInfo | None)
    assert session is not None
    assert_type(session.user_id, str)
    assert_type(session.created_at_ms, float)
    assert_type(session.expires_at_ms, float)
    assert_type(await client.revoke_session(token), tuple[()])
    assert_type(await client.revoke_all_sessions("ann"), int)
    key = assert_type(await client.create_api_key("ann", "ci bot"), keltolib.ApiKey)
    assert_type(key.id, str)
    assert_type(key.secret, str)
    assert_type(key.label, str)
    assert_type(key.created_at_ms, float)
    assert_type(await client.verify_api_key(key.secret), str | None)
    key_info = assert_type(await client.verify_api_key_info(key.secret), keltolib.ApiKeyInfo | None)
    assert key_info is not None
    assert_type(key_info.id, str)
    assert_type(key_info.owner_id, str)
    assert_type(key_info.label, str)
    assert_type(await client.revoke_api_key(key.id), bool)
    reset = assert_type(await client.create_token("ann", "password-reset", 3600), str)
    assert_type(await client.consume_token(reset, "password-reset"), str | None)


async def scheduler(client: keltolib.KeltoClient) -> None:
    job_id = assert_type(await client.schedule_at(time.time() * 1000 + 60_000, "emails", "later", 3), str)
    assert_type(await client.schedule_cron("nightly", "0 2 * * *", "reports", "build", max_attempts=None), tuple[()])
    assert_type(await client.run_scheduler_once(), int)
    page = assert_type(await client.schedule_list(cursor=None, limit=10), keltolib.SchedulePage)
    for item in assert_type(page.items, list[keltolib.ScheduleInfo]):
        assert_type(item.name, str)
        assert_type(item.kind, str)
        assert_type(item.cron_expr, str | None)
        assert_type(item.queue, str)
        assert_type(item.next_run_ms, float)
        assert_type(item.last_run_ms, float | None)
    assert_type(page.cursor, str | None)
    assert_type(await client.schedule_cancel_at(job_id), bool)
    assert_type(await client.schedule_cancel("nightly"), bool)


async def queue(client: keltolib.KeltoClient) -> None:
    assert_type(await client.queue_enqueue("jobs", "one", max_attempts=5, dedup_id="one", delay_seconds=0), str)
    assert_type(await client.queue_enqueue("jobs", "two"), str)
    depth = assert_type(await client.queue_depth("jobs"), keltolib.QueueDepth)
    assert_type(depth.visible, int)
    assert_type(depth.in_flight, int)
    assert_type(depth.delayed, int)
    job = assert_type(await client.queue_dequeue("jobs", 30, 0), keltolib.Job | None)
    assert job is not None
    assert_type(job.id, str)
    assert_type(job.receipt, str)
    assert_type(job.payload, str)
    assert_type(job.attempt, int)
    assert_type(job.max_attempts, int)
    assert_type(job.leased_until_ms, float)
    assert_type(job.queue, str)
    assert_type(await client.queue_heartbeat(job.receipt), tuple[()])
    assert_type(await client.queue_nack(job.receipt, retry_seconds=60), tuple[()])
    second = await client.queue_dequeue("jobs", visibility_seconds=30, wait_seconds=0.5)
    assert second is not None
    assert_type(await client.queue_ack(second.receipt), tuple[()])


async def pubsub(client: keltolib.KeltoClient) -> None:
    assert_type(client.pubsub_channel("chat"), str)
    sub = assert_type(await client.pubsub_subscribe("chat"), keltolib.Subscription)
    assert_type(await client.pubsub_publish("chat", "hello"), tuple[()])
    async for payload in sub:
        assert_type(payload, bytes)
        break
    assert_type(await sub.aclose(), tuple[()])


async def rate_limit(client: keltolib.KeltoClient) -> None:
    d = assert_type(
        await client.rate_limit_check("login", "ann", 5, 60, fail_open=False, algo="sliding_window"), keltolib.Decision
    )
    assert_type(d.allowed, bool)
    assert_type(d.limit, int)
    assert_type(d.remaining, int)
    assert_type(d.reset_after_seconds, float)
    assert_type(d.retry_after_seconds, float | None)


async def errors(client: keltolib.KeltoClient) -> None:
    await client.kv_set("word", "not a number")
    try:
        await client.kv_incr("word", 1)
    except keltolib.InvalidError as e:
        assert isinstance(assert_type(e.retryable, bool), bool)
    else:
        raise AssertionError("kv_incr of a text value did not raise InvalidError")
