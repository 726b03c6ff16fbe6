"""keltolib blob example: objects in a directory, presigned upload and download links.

Run it from this directory (it keeps its data in ./.kelto):

    python3 blobs.py

keltolib mints and checks links; serving them is the application's job. The
two functions `upload_endpoint` and `download_endpoint` below are what a web
handler at `base_url` would do with a request's query and body.
"""
import asyncio
import urllib.parse

import keltolib


def query_of(link: str) -> dict[str, str]:
    return {k: v[0] for k, v in urllib.parse.parse_qs(link.split("?", 1)[1]).items()}


async def upload_endpoint(client: keltolib.KeltoClient, link: str, body: bytes) -> tuple[int, str]:
    q = query_of(link)
    genuine = await client.blob_verify_presign("PUT", q["key"], int(q["expires"]), int(q["max_bytes"]), q["sig"])
    if not genuine:
        return 403, "link is invalid or expired"
    if len(body) > int(q["max_bytes"]):
        return 413, f"body is {len(body)} bytes; this link accepts at most {q['max_bytes']}"
    await client.blob_put(q["key"], body)
    return 201, "stored"


async def download_endpoint(client: keltolib.KeltoClient, link: str) -> tuple[int, bytes | str]:
    q = query_of(link)
    genuine = await client.blob_verify_presign("GET", q["key"], int(q["expires"]), int(q["max_bytes"]), q["sig"])
    if not genuine:
        return 403, "link is invalid or expired"
    body = await client.blob_get(q["key"])
    if body is None:
        return 404, "no such object"
    return 200, body


async def main() -> None:
    client = await keltolib.KeltoClient.init_from("blobs.toml")
    row = next(r for r in client.backend_report() if r.primitive == "blob")
    print(f"blob backend: {row.provider} ({row.caveats})")

    await client.blob_put_object("reports/2024.csv", b"month,total\njan,10\n", "text/csv", {"owner": "ann"})
    info = await client.blob_head("reports/2024.csv")
    assert info is not None  # just stored
    print(f"head: {info.key} {info.size} bytes {info.content_type} etag {info.etag[:12]}... {info.metadata}")

    page = await client.blob_list("reports/", limit=10)
    print("list reports/ ->", [item.key for item in page.items], "next cursor:", page.cursor)

    # A link that lets anyone upload at most 1 KiB to one key for five minutes.
    up = await client.blob_presign_upload("avatars/ann.png", 300, 1024)
    print("upload link:", up)
    print("upload 2 KiB ->", await upload_endpoint(client, up, b"\x89PNG" + bytes(2044)))
    print("upload 1 KiB ->", await upload_endpoint(client, up, b"\x89PNG" + bytes(1020)))
    tampered = up.replace("max_bytes=1024", "max_bytes=4096")
    print("tampered link ->", await upload_endpoint(client, tampered, b"\x89PNG"))

    down = await client.blob_presign_download("avatars/ann.png", 60)
    status, body = await download_endpoint(client, down)
    print("download ->", status, f"{len(body)} bytes")
    short = await client.blob_presign_download("avatars/ann.png", 1)
    await asyncio.sleep(2)
    print("download after expiry ->", await download_endpoint(client, short))

    print("delete ->", await client.blob_delete("avatars/ann.png"), await client.blob_delete("reports/2024.csv"))
    # Housekeeping: removes files no row names any more once they are an hour old.
    await client.maintain()


if __name__ == "__main__":
    asyncio.run(main())
