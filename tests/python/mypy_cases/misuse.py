"""Mistakes the stubs must let mypy catch: every line marked `# E` has to be
reported, and no other line."""
import keltolib


async def misuse(client: keltolib.KeltoClient, job: keltolib.Job, sub: keltolib.Subscription) -> None:
    count: int = await client.kv_get("visits")  # E
    await client.kv_set("key", b"bytes")  # E
    await client.kv_set_bytes("key", "text")  # E
    await client.kv_get(key="k", ttl_seconds=1)  # E
    await client.kv_scan_page("prefix", limit="10")  # E
    client.kv_get("key").upper()  # E
    await client.needs_rehash("$argon2id$...")  # E
    await client.rate_limit_check("login", "ann", 5, 60, algo="leaky_bucket")  # E
    await client.blob_put_object("key", b"", metadata={"size": 1})  # E
    job.receipt = "forged"  # E
    page = await client.kv_scan_page("prefix")
    page.cursor.startswith("a")  # E
    decision = await client.rate_limit_check("login", "ann", 5, 60)
    decision.retry_after_seconds + 1.0  # E
    async for payload in sub:
        text: str = payload  # E
    await client.queue_ack(job)  # E
    depth: int = (await client.queue_depth("jobs")).visible
    unit: None = await client.maintain()  # E
    del count, text, depth, unit


class MyJob(keltolib.Job):  # E
    pass
