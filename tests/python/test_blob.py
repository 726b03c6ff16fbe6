# The blob methods, end to end on the memory, PostgreSQL and filesystem stores.
import asyncio
import hashlib
import hmac
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import urllib.parse
import uuid

import pytest

import keltolib
from conftest import patience, subprocess_env

SECRET = "blob-test-secret"
MAX_OBJECT = 52_428_800
HEX_NAME = re.compile(r"^[0-9a-f]{2}/([0-9a-f]{32})$")


def write_blob_config(directory, pg_url, backend, secret=SECRET, namespace=None):
    """A kelto.toml with the blob store on `backend` (memory, postgres or filesystem)."""
    namespace = namespace or "b" + uuid.uuid4().hex[:12]
    lines = [f'[postgres]\nurl = "{pg_url}"', f'[kelto]\nnamespace = "{namespace}"', "[blob]",
             f'backend = "{backend}"']
    if backend == "filesystem":
        lines.append(f'fs_root = "{pathlib.Path(directory) / "blobs"}"')
    if secret is not None:
        lines.append(f'signing_secret = "{secret}"')
    path = pathlib.Path(directory) / "kelto.toml"
    path.write_text("\n".join(lines) + "\n")
    return path


async def memory_kept_by(run, limit):
    """How much more memory Python holds once `run()`, and every call of the
    process it left in flight, have ended than before it started. Measured
    again until it is below `limit`: a body a pool thread lets go of just
    after its call ended, or one in garbage that awaits the collector, is not
    kept. The deadline only catches what is never let go."""
    import gc
    import tracemalloc

    async def drained():
        while keltolib._testing.in_flight() != 0:
            await asyncio.sleep(0.005)

    await drained()
    gc.collect()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        await run()
        await asyncio.wait_for(drained(), 30)
        deadline = time.monotonic() + patience(30)
        while True:
            gc.collect()
            after, _ = tracemalloc.get_traced_memory()
            if after - before < limit or time.monotonic() > deadline:
                return after - before
            await asyncio.sleep(0.01)
    finally:
        tracemalloc.stop()


FS = pytest.param("filesystem", marks=pytest.mark.fs_store)


@pytest.fixture(params=["memory", "postgres", FS])
async def blob_client(request, pg_url, tmp_path):
    path = write_blob_config(tmp_path, pg_url, request.param)
    client = await keltolib.KeltoClient.init_from(str(path))
    return client, request.param


# (method, args, exception, text or None, parameter named in the note)
ARGUMENT_ERRORS = [
    ("blob_put", ("k", bytearray(b"x")), TypeError, "'bytearray' object is not an instance of 'bytes'", "data"),
    ("blob_put", ("k", memoryview(b"x")), TypeError, "'memoryview' object is not an instance of 'bytes'", "data"),
    ("blob_put", ("k", "text"), TypeError, "'str' object is not an instance of 'bytes'", "data"),
    ("blob_put", ("k", None), TypeError, "'None' is not an instance of 'bytes'", "data"),
    ("blob_put", (b"k", b"x"), TypeError, "'bytes' object is not an instance of 'str'", "key"),
    ("blob_put", ("k", b"x", 5), TypeError, "'int' object is not an instance of 'str'", "content_type"),
    ("blob_put_object", ("k", b"x", None, {"a": 1}), TypeError, "'int' object is not an instance of 'str'",
     "metadata"),
    ("blob_put_object", ("k", b"x", None, {1: "a"}), TypeError, "'int' object is not an instance of 'str'",
     "metadata"),
    ("blob_put_object", ("k", b"x", None, [("a", "b")]), TypeError, "'list' object is not an instance of 'dict'",
     "metadata"),
    ("blob_list", ("p", None, None), TypeError, None, "limit"),
    ("blob_list", ("p", None, -1), OverflowError, "out of range integral type conversion attempted", "limit"),
    ("blob_list", ("p", None, 2**32), OverflowError, "out of range integral type conversion attempted", "limit"),
    ("blob_list", ("p", 5), TypeError, "'int' object is not an instance of 'str'", "cursor"),
    ("blob_presign_upload", ("k", 60, -1), OverflowError, "out of range integral type conversion attempted",
     "max_bytes"),
    ("blob_presign_upload", ("k", 60, 2**64), OverflowError, "out of range integral type conversion attempted",
     "max_bytes"),
    ("blob_presign_upload", ("k", "60", 1), TypeError, None, "expires_seconds"),
    ("blob_presign_download", ("k", None), TypeError, None, "expires_seconds"),
    ("blob_verify_presign", ("GET", "k", 1.5, 0, "s"), TypeError, None, "expires_epoch"),
    ("blob_verify_presign", ("GET", "k", 2**63, 0, "s"), OverflowError, None, "expires_epoch"),
    ("blob_verify_presign", ("GET", "k", 1, 0, b"s"), TypeError, "'bytes' object is not an instance of 'str'",
     "sig"),
]


async def test_argument_errors_raise_at_the_call_and_store_nothing(pg_url, tmp_path):
    client = await keltolib.KeltoClient.init_from(str(write_blob_config(tmp_path, pg_url, "memory")))

    class Subclass(bytes):
        pass

    for method, args, exc, text, param in ARGUMENT_ERRORS:
        with pytest.raises(exc) as info:
            getattr(client, method)(*args)
        if text is not None:
            assert str(info.value) == text, (method, args)
        assert info.value.__notes__ == [f"while processing '{param}'"], (method, args)
    assert await client.blob_get("k") is None
    # A bytes subclass and a dict subclass are accepted.
    assert await client.blob_put_object("k", Subclass(b"sub"), None, type("D", (dict,), {})(a="b")) == ()
    assert await client.blob_get("k") == b"sub"
    assert (await client.blob_head("k")).metadata == {"a": "b"}


def test_signatures_and_docstrings():
    kc = keltolib.KeltoClient
    assert kc.blob_put.__text_signature__ == "($self, key, data, content_type=None)"
    assert kc.blob_put_object.__text_signature__ == "($self, key, data, content_type=None, metadata=None)"
    assert kc.blob_list.__text_signature__ == "($self, prefix, cursor=None, limit=100)"
    assert kc.blob_verify_presign.__text_signature__ == "($self, method, key, expires_epoch, max_bytes, sig)"
    assert kc.blob_get.__doc__ == "Fetch an object as raw `bytes`, or `None`."
    assert kc.blob_put.__doc__ == "Store an object from raw `bytes` (binary-safe; no base64 needed)."
    assert kc.blob_delete.__doc__ in (None, "")


async def test_objects_round_trip(blob_client):
    c, backend = blob_client
    assert await c.blob_put("empty", b"") == ()
    assert await c.blob_get("empty") == b""
    assert await c.blob_content_type("empty") == "application/octet-stream"
    assert await c.blob_content_type("missing") is None
    assert await c.blob_get("missing") is None
    assert await c.blob_head("missing") is None

    body = bytes(range(256)) * 3
    before_ms = time.time() * 1000
    assert await c.blob_put_object("dir/a b.bin", body, "application/x-test", {"owner": "ann", "é": "ü"}) == ()
    info = await c.blob_head("dir/a b.bin")
    assert (info.key, info.size, info.content_type) == ("dir/a b.bin", 768, "application/x-test")
    assert info.etag == hashlib.sha256(body).hexdigest()
    assert info.metadata == {"owner": "ann", "é": "ü"}
    assert before_ms - 2000 <= info.last_modified_ms <= time.time() * 1000 + 1000
    assert await c.blob_get("dir/a b.bin") == body

    # A replacement without metadata keeps none; empty dict and None are the same.
    assert await c.blob_put_object("dir/a b.bin", b"x", None, {}) == ()
    assert (await c.blob_head("dir/a b.bin")).metadata == {}
    assert await c.blob_put("dir/a b.bin", b"y", "") == ()
    assert await c.blob_content_type("dir/a b.bin") == ""

    assert await c.blob_delete("dir/a b.bin") is True
    assert await c.blob_delete("dir/a b.bin") is False
    assert await c.blob_get("dir/a b.bin") is None


async def test_store_errors_raise_from_the_awaitable(blob_client):
    c, backend = blob_client
    cases = [
        (c.blob_put("", b"x"), keltolib.InvalidError, "invalid input: blob key must not be empty"),
        (c.blob_get("k" * 1025), keltolib.LimitError, "limit exceeded: key is 1025 bytes; max is 1024"),
        (c.blob_put("k", b"x", "t" * 257), keltolib.LimitError,
         "limit exceeded: content_type is 257 bytes; max is 256"),
        (c.blob_put_object("k", b"x", None, {"k": "v" * 2048}), keltolib.LimitError,
         "limit exceeded: metadata is 2049 bytes; max is 2048"),
        (c.blob_presign_download("k", -1), keltolib.InvalidError,
         "invalid input: expires_seconds must be a non-negative number of seconds"),
        (c.blob_presign_download("k", float("nan")), keltolib.InvalidError,
         "invalid input: expires_seconds must be a non-negative number of seconds"),
        (c.blob_presign_download("k", 0), keltolib.InvalidError, "invalid input: presign expires must be positive"),
        (c.blob_presign_upload("k", 60, 0), keltolib.InvalidError,
         "invalid input: presign_upload max_bytes must be positive (0 admits only empty bodies)"),
        (c.blob_presign_upload("k", 60, MAX_OBJECT + 1), keltolib.LimitError,
         "limit exceeded: presign max_bytes exceeds the 50 MiB object cap"),
        (c.blob_presign_upload("k", 604800.5, 1), keltolib.LimitError,
         "limit exceeded: presign expires exceeds the 7-day maximum"),
        (c.blob_verify_presign("post", "k", 1, 0, ""), keltolib.InvalidError,
         "invalid input: presign method must be GET or PUT, got POST"),
    ]
    for awaitable, exc, text in cases:
        with pytest.raises(exc) as info:
            await awaitable
        assert str(info.value) == text
        assert info.value.retryable is False


async def test_without_a_secret_presigning_is_a_config_error(pg_url, tmp_path):
    path = write_blob_config(tmp_path, pg_url, "memory", secret=None)
    c = await keltolib.KeltoClient.init_from(str(path))
    text = ("configuration error: blob signing secret is not configured or is empty "
            "(set a non-empty blob.signing_secret in kelto.toml)")
    for awaitable in (c.blob_presign_upload("k", 60, 1), c.blob_presign_download("k", 60),
                      c.blob_verify_presign("GET", "k", 1, 0, "")):
        with pytest.raises(keltolib.ConfigError) as info:
            await awaitable
        assert str(info.value) == text
    # The key check still comes first.
    with pytest.raises(keltolib.InvalidError):
        await c.blob_presign_upload("", 60, 0)


async def test_listing_pages_through_every_object(blob_client):
    c, backend = blob_client
    keys = [f"p/{i:03d}" for i in range(101)]
    await asyncio.gather(*(c.blob_put(k, k.encode()) for k in keys))
    await c.blob_put("q/other", b"")
    page = await c.blob_list("p/")
    assert [i.key for i in page.items] == keys[:100]  # the default limit is 100
    assert page.cursor is not None
    rest = await c.blob_list("p/", page.cursor)
    assert [i.key for i in rest.items] == keys[100:]
    assert rest.cursor is None
    assert rest.items[0].size == 5 and rest.items[0].etag == hashlib.sha256(b"p/100").hexdigest()
    one = await c.blob_list("", None, 0)
    assert [i.key for i in one.items] == ["p/000"]
    collected, cursor = [], None
    while True:
        page = await c.blob_list("p/", cursor, 7)
        collected += [i.key for i in page.items]
        if page.cursor is None:
            break
        cursor = page.cursor
    assert collected == keys


def query_of(link):
    """The query of a presigned link, decoded the way a web framework would."""
    query = urllib.parse.parse_qs(link.split("?", 1)[1], keep_blank_values=True)
    return {k: v[0] for k, v in query.items()}


def signature(method, key, expires, max_bytes):
    text = f"{method}\n{key}\n{expires}\n{max_bytes}".encode()
    return hmac.new(SECRET.encode(), text, hashlib.sha256).hexdigest()


class Endpoint:
    """What an application's upload and download endpoints do with a link."""

    def __init__(self, client):
        self.client = client

    async def upload(self, link, body):
        q = query_of(link)
        ok = await self.client.blob_verify_presign("PUT", q["key"], int(q["expires"]), int(q["max_bytes"]),
                                                   q["sig"])
        if not ok:
            return 403, "link is invalid or expired"
        if len(body) > int(q["max_bytes"]):
            return 413, f"body is {len(body)} bytes; this link accepts at most {q['max_bytes']}"
        await self.client.blob_put(q["key"], body)
        return 201, "stored"

    async def download(self, link):
        q = query_of(link)
        ok = await self.client.blob_verify_presign("GET", q["key"], int(q["expires"]), int(q["max_bytes"]),
                                                   q["sig"])
        if not ok:
            return 403, "link is invalid or expired"
        body = await self.client.blob_get(q["key"])
        return (404, "no such object") if body is None else (200, body)


async def test_presigned_links_end_to_end(blob_client):
    c, backend = blob_client
    endpoint = Endpoint(c)
    key = "uploads/ünïcode name.txt"
    up = await c.blob_presign_upload(key, 300, 10)
    assert up.startswith("/api/files?key=uploads%2F%C3%BCn%C3%AFcode%20name%2Etxt&expires=")
    q = query_of(up)
    assert q["key"] == key and q["max_bytes"] == "10"
    assert q["sig"] == signature("PUT", key, q["expires"], 10)  # signed over the raw key, not its encoding

    assert await endpoint.upload(up, b"x" * 11) == (413, "body is 11 bytes; this link accepts at most 10")
    assert await c.blob_get(key) is None
    assert await endpoint.upload(up, b"0123456789") == (201, "stored")

    down = await c.blob_presign_download(key, 300)
    assert query_of(down)["max_bytes"] == "0"
    assert await endpoint.download(down) == (200, b"0123456789")
    assert await c.blob_verify_presign("get", key, int(query_of(down)["expires"]), 0, query_of(down)["sig"].upper())

    # Tampered: the cap, the key, the method or the signature changed.
    refused = (403, "link is invalid or expired")
    assert await endpoint.upload(up.replace("max_bytes=10", "max_bytes=99"), b"y" * 50) == refused
    assert await endpoint.upload(up.replace("name", "NAME"), b"y") == refused
    assert await endpoint.upload(down, b"y") == refused
    assert await endpoint.upload(up[:-1] + ("0" if up[-1] != "0" else "1"), b"y") == refused
    # Expired: a genuine signature over a past expiry, and a link whose time ran out.
    past = int(time.time()) - 1
    assert await c.blob_verify_presign("PUT", key, past, 10, signature("PUT", key, past, 10)) is False
    short = await c.blob_presign_download(key, 0.3)
    expires = int(query_of(short)["expires"])
    while time.time() < expires:
        await asyncio.sleep(0.05)
    assert await endpoint.download(short) == refused
    assert await c.blob_get(key) == b"0123456789"


async def test_largest_object_without_the_interpreter_lock(blob_client):
    c, backend = blob_client
    body = os.urandom(1 << 20) * 50
    assert len(body) == MAX_OBJECT

    ticks = 0
    stop = asyncio.Event()

    async def ticker():
        nonlocal ticks
        while not stop.is_set():
            await asyncio.sleep(0.001)
            ticks += 1

    task = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    start = ticks
    assert await c.blob_put("big", body) == ()
    during_put = ticks - start
    start = ticks
    got = await c.blob_get("big")
    during_get = ticks - start
    stop.set()
    await task
    assert got == body
    assert (await c.blob_head("big")).etag == hashlib.sha256(body).hexdigest()
    if backend != "memory":
        # The loop kept running while the runtime did the database and file work.
        assert during_put >= 3 and during_get >= 3, (during_put, during_get)

    over = body + b"x" * (1 << 20)
    with pytest.raises(keltolib.LimitError) as info:
        await c.blob_put("big", over)
    assert str(info.value) == "limit exceeded: object is 53477376 bytes; max is 52428800"
    assert await c.blob_get("big") == body


PEAK_SCRIPT = r"""
import asyncio, json, resource, sys
import keltolib

def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024

async def main():
    client = await keltolib.KeltoClient.init_from(sys.argv[1])
    await client.blob_put("warm", b"w")
    body = b"\x5a" * 52428800
    before = rss_mib()
    await client.blob_put("big", body)
    print(json.dumps({"before": before, "after": rss_mib()}))

asyncio.run(main())
"""


@pytest.mark.parametrize("backend", ["memory", "postgres", FS])
def test_peak_memory_of_one_largest_put(backend, pg_url, tmp_path):
    path = write_blob_config(tmp_path, pg_url, backend)
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, str(path)], env=subprocess_env(), capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    extra = r["after"] - r["before"]
    print(f"\npeak memory of one 50 MiB put on {backend}: +{extra:.0f} MiB over the caller's body")
    # One copy into the call's buffer, plus at most the driver's send buffer.
    assert extra <= 2.5 * 50, extra


async def test_backend_report_and_maintain(blob_client):
    c, backend = blob_client
    row = [r for r in c.backend_report() if r.primitive == "blob"][0]
    expected = {
        "memory": ("memory", False, "in-process, not durable"),
        "postgres": ("postgres", True, "none"),
        "filesystem": ("filesystem", True, "local-dir, shared-mount-for-multi-replica, put-not-atomic-with-app-sql"),
    }[backend]
    assert (row.provider, row.durable, row.caveats) == expected
    await c.blob_put("k", b"v")
    assert await c.maintain() == ()
    assert await c.blob_get("k") == b"v"


@pytest.mark.fs_store
async def test_filesystem_layout(pg_url, tmp_path):
    c = await keltolib.KeltoClient.init_from(str(write_blob_config(tmp_path, pg_url, "filesystem")))
    root = tmp_path / "blobs"
    assert root.is_dir()  # made at start-up
    for i in range(5):
        await c.blob_put(f"k{i}", b"v" * (i + 1))
    await c.blob_put("k0", b"replaced")
    files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
    # The replaced file stays until the sweep finds it old enough; puts in
    # quick succession also have empty files made ahead for the next ones.
    assert len([f for f in files if (root / f).stat().st_size > 0]) == 6
    for f in files:
        m = HEX_NAME.match(f)
        assert m and m.group(1).startswith(f[:2]), f
    # A root file and a foreign directory are never touched by the sweep.
    (root / "keep.txt").write_text("mine")
    (root / "photos").mkdir()
    (root / "photos" / "cat.jpg").write_bytes(b"jpg")
    old = time.time() - 7200
    for p in [root / "keep.txt", root / "photos" / "cat.jpg"]:
        os.utime(p, (old, old))
    await c.maintain()
    assert (root / "keep.txt").read_text() == "mine"
    assert (root / "photos" / "cat.jpg").read_bytes() == b"jpg"
    del c  # a dropped client closes in the background, removing the empty files it made ahead
    deadline = time.monotonic() + 120  # only catches a hang
    while empty_files_under(root):
        assert time.monotonic() < deadline, "the client's spare files were not removed"
        await asyncio.sleep(0.01)


def empty_files_under(root):
    found = []
    for p in root.rglob("*"):
        try:
            if p.is_file() and p.stat().st_size == 0:
                found.append(p)
        except FileNotFoundError:
            pass  # removed while listed: the close is under way
    return found


@pytest.mark.fs_store
async def test_filesystem_links_beneath_the_root_are_refused(pg_url, tmp_path):
    c = await keltolib.KeltoClient.init_from(str(write_blob_config(tmp_path, pg_url, "filesystem")))
    root = tmp_path / "blobs"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "hostname").write_text("not a blob")
    await c.blob_put("k", b"mine")
    [data] = [p for p in root.rglob("*") if p.is_file()]
    data.unlink()
    data.symlink_to(outside / "hostname")
    for call in (c.blob_get("k"), c.blob_head("k")):
        with pytest.raises(keltolib.BackendError) as info:
            await call
        assert str(info.value) == "backend error: blob filesystem error"
    # Every shard a new object could land in points outside: the put fails, nothing is written there.
    for entry in root.iterdir():
        shutil.rmtree(entry)
    for i in range(256):
        (root / f"{i:02x}").symlink_to(outside, target_is_directory=True)
    with pytest.raises(keltolib.BackendError):
        await c.blob_put("other", b"elsewhere")
    assert sorted(p.name for p in outside.iterdir()) == ["hostname"]
    assert (outside / "hostname").read_text() == "not a blob"


@pytest.mark.fs_store
async def test_filesystem_root_that_cannot_be_made_stops_start_up(pg_url, tmp_path):
    (tmp_path / "file").write_text("x")
    path = tmp_path / "kelto.toml"
    path.write_text(f'[postgres]\nurl = "{pg_url}"\n[blob]\nbackend = "filesystem"\nfs_root = "{tmp_path}/file/b"\n')
    with pytest.raises(keltolib.ConfigError) as info:
        await keltolib.KeltoClient.init_from(str(path))
    assert str(info.value) == "configuration error: could not create blob root directory: Not a directory"


async def test_cancelled_calls_leave_the_store_usable(blob_client):
    c, backend = blob_client
    body = b"c" * 65536
    for round_ in range(3):
        tasks = [c.blob_put(f"cancel/{i}", body) for i in range(40)]
        tasks += [c.blob_get(f"cancel/{i}") for i in range(20)]
        await asyncio.sleep(0.001 * round_)
        for t in tasks[::2]:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
    # Every connection and file task came back: a full burst still completes.
    await asyncio.wait_for(asyncio.gather(*(c.blob_put(f"after/{i}", body) for i in range(30))), 30)
    for i in range(30):
        assert await c.blob_get(f"after/{i}") == body
    stored = [b for b in await asyncio.gather(*(c.blob_get(f"cancel/{i}") for i in range(40))) if b is not None]
    assert all(b == body for b in stored)  # a cancelled put stored all of its object or nothing


@pytest.mark.fs_store
async def test_large_bodies_come_back_whole_and_cancelled_ones_are_freed(pg_url, tmp_path):
    """Large bodies are built into bytes off the loop's thread: they must come
    back whole, side by side, and a cancelled get must leave nothing behind."""
    client = await keltolib.KeltoClient.init_from(str(write_blob_config(tmp_path, pg_url, "filesystem")))
    sizes = [(256 << 10) - 1, 256 << 10, (1 << 20) + 3, 3 << 20]  # either side of the pool's threshold
    bodies = {f"large/{n}": os.urandom(n) for n in sizes}
    for key, body in bodies.items():
        await client.blob_put(key, body)
    keys = list(bodies) * 8
    got = await asyncio.gather(*(client.blob_get(k) for k in keys))
    assert [len(g) for g in got] == [len(bodies[k]) for k in keys]
    assert all(g == bodies[k] for g, k in zip(got, keys))
    del got

    async def cancelled_gets():
        for round_ in range(10):
            tasks = [asyncio.ensure_future(client.blob_get(k)) for k in keys]
            await asyncio.sleep(0.0005 * round_)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            del tasks, task  # the gets that finished before their cancel hold their bodies

    # 320 cancelled gets of up to 3 MiB: a body kept by any of them would show.
    kept = await memory_kept_by(cancelled_gets, 2 << 20)
    assert kept < (2 << 20), kept
    assert await client.blob_get(keys[-1]) == bodies[keys[-1]]


@pytest.mark.fs_store
async def test_a_large_body_read_ahead_on_the_loop_is_the_one_the_row_names(pg_url, tmp_path):
    """A lone get of a large object this client saw before reads its file on
    the loop's thread while the row is read; another process's writes since
    (a replacement, a delete) must win, and cancelled gets must keep nothing."""
    namespace = "b" + uuid.uuid4().hex[:12]
    ours = await keltolib.KeltoClient.init_from(
        str(write_blob_config(tmp_path, pg_url, "filesystem", namespace=namespace)))
    other_dir = tmp_path / "other"
    other_dir.mkdir()
    path = write_blob_config(other_dir, pg_url, "filesystem", namespace=namespace)
    path.write_text(path.read_text().replace(str(other_dir / "blobs"), str(tmp_path / "blobs")))
    theirs = await keltolib.KeltoClient.init_from(str(path))

    first, second, third = (os.urandom(1 << 20) for _ in range(3))
    await ours.blob_put("k", first)
    for _ in range(3):
        assert await ours.blob_get("k") == first
    await theirs.blob_put("k", second)  # the first file stays on disk, touched
    for _ in range(3):
        assert await ours.blob_get("k") == second
    await theirs.blob_delete("k")
    assert await ours.blob_get("k") is None
    await theirs.blob_put("k", third)
    assert await ours.blob_get("k") == third
    assert await ours.blob_get("k") == third

    async def cancelled_gets():
        for _ in range(20):
            task = asyncio.ensure_future(ours.blob_get("k"))
            await asyncio.sleep(0)  # the call starts (and reads) before its cancel
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            del task

    kept = await memory_kept_by(cancelled_gets, 2 << 20)
    assert kept < (2 << 20), kept
    assert await ours.blob_get("k") == third


@pytest.mark.fs_store
def test_a_body_read_on_the_loop_waits_for_its_read_where_outcomes_come_from_the_pool(pg_url, tmp_path):
    """A loop that cannot watch the completion channel gets outcomes built on
    a pool thread, which may come before the loop's own read of a guessed
    body has ended: the body must still come whole."""
    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, *args):
            raise NotImplementedError

    body = os.urandom(2 << 20)  # the largest read on the loop: the row's answer often comes first
    loop = NoReaders()
    try:
        async def gets():
            client = await keltolib.KeltoClient.init_from(
                str(write_blob_config(tmp_path, pg_url, "filesystem")))
            await client.blob_put("k", body)
            return [await client.blob_get("k") == body for _ in range(60)]

        assert loop.run_until_complete(gets()) == [True] * 60
    finally:
        loop.close()


# (how the file changes behind the store, its new length from the old)
FILE_CHANGES = [
    pytest.param(lambda n: n // 2, id="truncated"),
    pytest.param(lambda n: 0, id="emptied"),
    pytest.param(lambda n: n + n // 2, id="grown"),
]


@pytest.mark.fs_store
@pytest.mark.parametrize("length", FILE_CHANGES)
async def test_a_file_that_no_longer_matches_its_record_is_an_error(pg_url, tmp_path, length):
    """A body file cut short, emptied or grown behind the store: every get of
    it raises BackendError, whichever way the body is read (small, large
    enough to go to a pool thread, or read on the loop while the row is)."""
    c = await keltolib.KeltoClient.init_from(str(write_blob_config(tmp_path, pg_url, "filesystem")))
    for size in (1000, 300 << 10, 1 << 20):
        await c.blob_put("k", os.urandom(size))
        assert len(await c.blob_get("k")) == size  # this client now knows the file
        file = next(f for f in (tmp_path / "blobs").rglob("*") if f.is_file() and f.stat().st_size == size)
        os.truncate(file, length(size))
        for _ in range(2):
            with pytest.raises(keltolib.BackendError, match="blob filesystem error") as raised:
                await c.blob_get("k")
            assert raised.value.retryable is False
        got = await asyncio.gather(*(c.blob_get("k") for _ in range(8)), return_exceptions=True)
        assert all(isinstance(g, keltolib.BackendError) for g in got), got
        assert (await c.blob_head("k")).size == size
        assert await c.blob_delete("k") is True


async def wait_for_spares(root):
    """Until the store has empty files made ahead under `root`: puts in quick
    succession have them made."""
    deadline = time.monotonic() + patience(60)  # only catches a hang
    while not empty_files_under(root):
        assert time.monotonic() < deadline, "no spare files were made"
        await asyncio.sleep(0.01)


def move_aside(live, tmp_path):
    live.rename(tmp_path / "moved-aside")
    live.mkdir()


def repoint_link(live, tmp_path):
    """`live` is a link; it is re-pointed, at once, at a copy of its target."""
    copy = tmp_path / "copy"
    shutil.copytree(live.resolve(), copy, symlinks=True)
    (tmp_path / "new-link").symlink_to(copy, target_is_directory=True)
    (tmp_path / "new-link").rename(live)


def delete_root(live, tmp_path):
    # The store may still be making its batch of spares there: a file made
    # while the tree is removed leaves a directory not empty. The batch never
    # makes the root again, so a removal that ends is final.
    deadline = time.monotonic() + patience(60)  # only catches a hang
    while True:
        try:
            shutil.rmtree(live)
            return
        except OSError:
            assert time.monotonic() < deadline, "the root could not be removed"
            time.sleep(0.01)


# (how the root changes, whether the root is a link, whether the object put
# before the change is still in the live root)
ROOT_CHANGES = [
    pytest.param(move_aside, False, False, id="moved-aside"),
    pytest.param(repoint_link, True, True, id="re-pointed-symlink"),
    pytest.param(delete_root, False, False, id="deleted"),
]


@pytest.mark.fs_store
@pytest.mark.parametrize("change, linked, old_stays", ROOT_CHANGES)
async def test_a_changed_root_gives_the_live_roots_bodies(pg_url, tmp_path, change, linked, old_stays):
    """A root moved aside, re-pointed or deleted while the client runs: every
    call sees the root its path names now, never the old directory's files."""
    path = write_blob_config(tmp_path, pg_url, "filesystem")
    live = tmp_path / "blobs"
    if linked:
        (tmp_path / "first").mkdir()
        live.symlink_to(tmp_path / "first", target_is_directory=True)
    c = await keltolib.KeltoClient.init_from(str(path))
    old = os.urandom(300 << 10)
    await c.blob_put("old", old)
    for i in range(3):
        await c.blob_put(f"warm/{i}", b"w")
    await wait_for_spares(live)
    change(live, tmp_path)
    expected_old = old if old_stays else None
    assert await c.blob_get("old") == expected_old
    assert (await c.blob_head("old") is not None) == old_stays
    bodies = {f"new/{i}": os.urandom(n) for i, n in enumerate([110, 4096, 70000, 300 << 10, 1 << 20])}
    for key, body in bodies.items():
        await c.blob_put(key, body)
        assert await c.blob_get(key) == body
        assert (await c.blob_head(key)).size == len(body)
    got = await asyncio.gather(*(c.blob_get(k) for k in bodies))
    assert got == list(bodies.values())
    assert await c.maintain() == ()
    for key, body in bodies.items():
        assert await c.blob_get(key) == body
    assert await c.blob_delete("new/0") is True
    assert await c.blob_get("new/0") is None


MOUNTED_OVER = """
import asyncio, os, subprocess, sys, time
import keltolib

async def main(config, root):
    c = await keltolib.KeltoClient.init_from(config)
    await c.blob_put("old", os.urandom(300 << 10))
    for i in range(3):
        await c.blob_put(f"warm/{i}", b"w")
    deadline = time.monotonic() + 60
    while not any(f.stat().st_size == 0 for f in __import__("pathlib").Path(root).rglob("*") if f.is_file()):
        assert time.monotonic() < deadline, "no spare files were made"
        await asyncio.sleep(0.01)
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime for mount
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root], check=True, env=plain)
    assert await c.blob_get("old") is None
    assert await c.blob_head("old") is None
    for i, n in enumerate([110, 4096, 300 << 10, 1 << 20]):
        body = os.urandom(n)
        await c.blob_put(f"new/{i}", body)
        got = await c.blob_get(f"new/{i}")
        assert got == body, (n, len(got or b""))
    assert await c.maintain() == ()
    print("mounted over: ok")

print("started", flush=True)
asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


def run_in_own_mount_namespace(tmp_path, script_text, *args):
    """Runs a script with the module in a private mount namespace of its own
    (as root, or through a user namespace); skips where none can be had."""
    script = tmp_path / "in_namespace.py"
    script.write_text(script_text)
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
    env = subprocess_env()
    # unshare itself runs without a sanitizer runtime the tests may preload;
    # the interpreter it starts gets it back.
    preload = env.pop("LD_PRELOAD", None)
    if preload:
        unshare += ["env", f"LD_PRELOAD={preload}"]
    try:
        run = subprocess.run(unshare + [sys.executable, str(script), *map(str, args)],
                             env=env, capture_output=True, text=True, timeout=patience(120))
    except FileNotFoundError:
        pytest.skip("no unshare program here")
    if not run.stdout.startswith("started"):
        pytest.skip(f"no private mount namespace here: {run.stderr.strip()}")
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


@pytest.mark.fs_store
def test_a_root_mounted_over_gives_the_mounts_bodies(pg_url, tmp_path):
    """A file system mounted over the root while the client runs: the
    mount's files are the store's, the covered ones are gone."""
    path = write_blob_config(tmp_path, pg_url, "filesystem")
    out = run_in_own_mount_namespace(tmp_path, MOUNTED_OVER, path, tmp_path / "blobs")
    assert "mounted over: ok" in out


UNMOUNTED = """
import asyncio, os, pathlib, subprocess, sys, time
import keltolib

async def main(config, root):
    c = await keltolib.KeltoClient.init_from(config)
    for i in range(3):
        await c.blob_put(f"warm/{i}", b"w")
    deadline = time.monotonic() + 60
    while not any(f.stat().st_size == 0 for f in pathlib.Path(root).rglob("*") if f.is_file()):
        assert time.monotonic() < deadline, "no spare files were made"
        await asyncio.sleep(0.01)
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime for mount
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", root], check=True, env=plain)
    body = os.urandom(100)
    await c.blob_put("k", body)
    assert await c.blob_get("k") == body
    subprocess.run(["umount", root], check=True, env=plain)
    # The row names a file the mount held; what the root shows under that
    # name now (an empty file made ahead, or nothing) is not the object.
    try:
        got = await c.blob_get("k")
    except keltolib.BackendError as e:
        assert "blob filesystem error" in str(e) and e.retryable is False, e
    else:
        assert got is None, f"a body of {len(got)} bytes for an object of 100"
    print("unmounted: ok")

print("started", flush=True)
asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


@pytest.mark.fs_store
def test_a_root_unmounted_after_a_put_gives_no_body_of_another_length(pg_url, tmp_path):
    """A put made while a file system covered the root, which is then
    unmounted: the object's row names a file that the root no longer holds
    as written, and its get must not return whatever stands there."""
    path = write_blob_config(tmp_path, pg_url, "filesystem")
    out = run_in_own_mount_namespace(tmp_path, UNMOUNTED, path, tmp_path / "blobs")
    assert "unmounted: ok" in out


FULL_DISK = """
import asyncio, os, pathlib, subprocess, sys
import keltolib

def bytes_in(root):
    return sum(f.stat().st_size for f in pathlib.Path(root).rglob("*") if f.is_file())

async def main(config, root):
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}  # no sanitizer runtime for mount
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", root], check=True, env=plain)
    c = await keltolib.KeltoClient.init_from(config)
    kept = os.urandom(1 << 20)
    await c.blob_put("kept", kept)
    filled, stored = 0, len(kept)
    for size in (600 << 10, 4096):  # to the last page
        while True:
            try:
                await c.blob_put(f"fill/{filled}", os.urandom(size))
            except keltolib.BackendError as e:
                assert "blob filesystem error" in str(e) and e.retryable is False, e
                break
            filled, stored = filled + 1, stored + size
            assert filled < 1000, "a 4 MiB file system never filled"
        # The failed put's body, written in part, is not left behind.
        assert bytes_in(root) == stored
    # Full: each put fails, leaves no part of its body behind, and the
    # object it would have replaced reads back whole.
    used = bytes_in(root)
    for body in (os.urandom(1 << 20), os.urandom(300 << 10), os.urandom(4096)):
        try:
            await c.blob_put("kept", body)
        except keltolib.BackendError:
            pass
        else:
            raise AssertionError(f"a put of {len(body)} bytes into a full file system succeeded")
        assert bytes_in(root) <= used
        assert await c.blob_get("kept") == kept
    assert (await c.blob_head("kept")).size == len(kept)
    # The room a delete gives back is enough for a put again.
    assert await c.blob_delete("fill/0") is True
    fresh = os.urandom(500 << 10)
    await c.blob_put("fresh", fresh)
    assert await c.blob_get("fresh") == fresh
    assert await c.blob_get("kept") == kept
    print("full disk: ok")

print("started", flush=True)
asyncio.run(main(sys.argv[1], sys.argv[2]))
"""


@pytest.mark.fs_store
def test_a_full_file_system_fails_puts_and_keeps_every_object(pg_url, tmp_path):
    """On a full file system a put fails with BackendError, the object it
    would replace stays whole, and no part of the failed body holds room:
    deleting one object makes room for the next put."""
    path = write_blob_config(tmp_path, pg_url, "filesystem")
    (tmp_path / "blobs").mkdir()
    out = run_in_own_mount_namespace(tmp_path, FULL_DISK, path, tmp_path / "blobs")
    assert "full disk: ok" in out
