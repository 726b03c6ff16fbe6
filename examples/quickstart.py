"""keltolib quick start: a client on the embedded PostgreSQL server, a few keys.

Run it from this directory (it keeps its data in ./.kelto):

    python3 quickstart.py
"""
import asyncio

import keltolib


async def housekeeping(client: keltolib.KeltoClient, every_seconds: float = 60.0) -> None:
    """Sweeps expired keys, reclaims abandoned jobs, purges idle rows: an app
    runs this for as long as it holds a client (memory stores only shrink here)."""
    while True:
        await client.maintain()
        await asyncio.sleep(every_seconds)


async def main() -> None:
    client = await keltolib.KeltoClient.init()  # reads ./kelto.toml
    maintenance = asyncio.create_task(housekeeping(client))
    print("database:", client.postgres_url().split("@")[-1])
    for row in client.backend_report():
        print(f"backend {row.primitive}: {row.provider} (durable={row.durable})")

    await client.kv_set("greeting", "hello from keltolib")
    print("kv_get greeting ->", await client.kv_get("greeting"))

    visits = await client.kv_incr("visits", 1)
    print("kv_incr visits ->", visits, "(grows by one each run: the data is durable)")

    await client.kv_set("session:temp", "short-lived", ttl_seconds=60)
    page = await client.kv_scan_page("session:", limit=10)
    print("kv_scan_page session: ->", page.keys)

    print("kv_delete greeting ->", await client.kv_delete("greeting"))
    print("kv_exists greeting ->", await client.kv_exists("greeting"))

    maintenance.cancel()


if __name__ == "__main__":
    asyncio.run(main())
