#!/usr/bin/python3
"""Blob benchmark: keltolib's filesystem store beside plain Python file I/O.

Puts and gets of 4 KiB and 1 MiB objects per second through keltolib's
filesystem blob store, beside what an application would write by hand, each
call in asyncio.to_thread:

- "python files+fsync", the peer of the same durability as keltolib's put: a
  file written, flushed with os.fsync and renamed into place, its directory
  flushed with os.fsync; read back whole.
- "python files, no fsync": the same put without either flush (what the page
  cache alone gives), as a reference; puts only (it reads back like the peer).

Subjects take turns case by case, over several rounds; each figure is the
median of its rounds, and keltolib's ratio to the same-durability peer is the
one to read.

bench/run.sh starts the PostgreSQL server and calls this; by hand:
    /usr/bin/python3 bench/blob_bench.py --pg-url URL --module-dir build/python
With --root DIR every subject's files (keltolib's blob root and the peers'
directories) live in a fresh directory under DIR, which may be on another
file system: a tmpfs, an overlayfs or a loop-mounted ext4 image, say.
"""

import argparse
import asyncio
import json
import os
import pathlib
import platform
import shutil
import statistics
import sys
import tempfile
import time
import uuid

SIZES = {"4KiB": 4 * 1024, "1MiB": 1024 * 1024}
KEYS = 64  # distinct objects cycled through per case
WARM_OBJECTS = 2048  # puts before timing: every shard directory then exists (1 - e^-8 of them)


class KeltoSubject:
    """KeltoClient with blob.backend = "filesystem"; the timed calls are its methods."""

    name = "keltolib"
    gets = True

    def __init__(self, module, pg_url, root):
        self._module = module
        self._pg_url = pg_url
        self._root = root
        self.client = None

    async def open(self):
        root = self._root / "kelto"
        toml = self._root / "kelto.toml"
        toml.write_text(
            f'[postgres]\nurl = "{self._pg_url}"\nmax_connections = 10\n'
            f'[kelto]\nnamespace = "bench{uuid.uuid4().hex[:8]}"\n'
            f'[blob]\nbackend = "filesystem"\nfs_root = "{root}"\n')
        self.client = await self._module.KeltoClient.init_from(str(toml))
        # A store in service has made its 256 shard directories long ago; a
        # fresh root makes each on its first put (a mkdir and two more
        # flushes). Made here, they stay out of the timed windows, as the
        # peer's one directory does.
        sem = asyncio.Semaphore(64)

        async def warm(i):
            async with sem:
                await self.client.blob_put(f"warm/{i}", b"")

        await asyncio.gather(*(warm(i) for i in range(WARM_OBJECTS)))

    def put(self, key, body):
        return self.client.blob_put(key, body)

    def get(self, key):
        return self.client.blob_get(key)

    async def after_window(self):
        """Gives back the disk room of the files its puts replaced.

        The store keeps a replaced file for an hour (a reader elsewhere may
        still hold its name); at 1 MiB a quiet machine replaces gigabytes a
        second, which a tmpfs or a small image cannot hold for long. Between
        windows, with no call in flight, every non-empty file is made an hour
        and more old and the store's own sweep runs: it removes the files no
        row names and keeps the rest. Empty files stay young, so the spares
        made ahead stay too.
        """
        long_ago = time.time() - 2 * 3600
        await asyncio.to_thread(_age_files, self._root / "kelto", long_ago)
        await self.client.maintain()

    async def close(self):
        self.client = None


def _age_files(directory, when):
    for dirpath, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(dirpath, name)
            try:
                if os.stat(path).st_size > 0:
                    os.utime(path, (when, when))
            except FileNotFoundError:
                pass


def _write_durably(directory, name, body):
    final = os.path.join(directory, name)
    temp = f"{final}.{uuid.uuid4().hex}.tmp"  # concurrent writers of one name never share a temp file
    with open(temp, "wb") as f:
        f.write(body)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, final)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_unflushed(directory, name, body):
    final = os.path.join(directory, name)
    temp = f"{final}.{uuid.uuid4().hex}.tmp"
    with open(temp, "wb") as f:
        f.write(body)
    os.replace(temp, final)


def _read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


class PlainFilesSubject:
    """Files written (flushed or not) and read back, each call in asyncio.to_thread."""

    def __init__(self, root, durable):
        self.name = "python files+fsync" if durable else "python files, no fsync"
        self._dir = str(root / ("plain-fsync" if durable else "plain-nofsync"))
        self._write = _write_durably if durable else _write_unflushed
        self.gets = durable  # the unflushed files read back no differently

    async def open(self):
        os.makedirs(self._dir, exist_ok=True)

    async def after_window(self):
        pass  # a rename replaces the old file at once

    def put(self, key, body):
        return asyncio.to_thread(self._write, self._dir, key.replace("/", "_"), body)

    def get(self, key):
        return asyncio.to_thread(_read, self._dir, key.replace("/", "_"))

    async def close(self):
        pass


async def measure(call, keys, seconds, in_flight):
    """Calls per second with `in_flight` workers cycling through `keys`."""
    done = 0
    deadline = time.perf_counter() + seconds

    async def worker(offset):
        nonlocal done
        i = offset
        while time.perf_counter() < deadline:
            await call(keys[i % len(keys)])
            i += 1
            done += 1

    start = time.perf_counter()
    await asyncio.gather(*(worker(w) for w in range(in_flight)))
    return done / (time.perf_counter() - start)


async def settle(subject):
    """Between put windows: the subject's leftovers go, and every dirty page
    reaches the disk. Without the sync, the pages the unflushed peer leaves
    are written back during the next subject's window, and on ext4 (data
    ordered) its flushes wait for them."""
    await subject.after_window()
    await asyncio.to_thread(os.sync)


async def run_case(subjects, op, size, opts, in_flight):
    """Median calls per second of each subject over opts.rounds rounds, the
    subjects taking turns in each round."""
    body = os.urandom(size)
    keys = [f"bench/{op}/{size}/{i}" for i in range(KEYS)]
    calls = {}
    for s in subjects:
        # Gets read objects that exist; puts overwrite them (keltolib leaves
        # the replaced files to its sweep, as it does in service).
        for k in keys:
            await s.put(k, body)
        expected = await s.get(keys[0])
        if expected != body:
            raise RuntimeError(f"{s.name}: read back {len(expected or b'')} bytes, wrote {len(body)}")
        calls[s.name] = (lambda k, s=s: s.put(k, body)) if op == "put" else s.get
    samples = {s.name: [] for s in subjects}
    for _ in range(opts.rounds):
        for s in subjects:
            await measure(calls[s.name], keys, opts.warmup, in_flight)
            if op == "put":
                await settle(s)
            samples[s.name].append(await measure(calls[s.name], keys, opts.seconds, in_flight))
            if op == "put":
                await settle(s)
    return {name: statistics.median(v) for name, v in samples.items()}


def describe_filesystem(path):
    """The type and options of the file system `path` lies on, as the kernel
    lists its mounts."""
    path = os.path.realpath(path)
    best = ("?", "", "")
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            _, point, kind, options = line.split()[:4]
            point = point.replace("\\040", " ")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best[0]):
                best = (point, kind, options)
    return f"{best[1]} ({best[2]}) mounted at {best[0]}"


def load_keltolib(module_dir):
    sys.path.insert(0, str(module_dir))
    try:
        import keltolib
        return keltolib, None
    except Exception as e:  # the peer still runs without it
        return None, f"{type(e).__name__}: {e}"


async def main(opts):
    module, reason = load_keltolib(opts.module_dir)
    if module is None:
        print(f"keltolib not importable ({reason}); nothing to compare", file=sys.stderr)
        return 1
    root = pathlib.Path(tempfile.mkdtemp(prefix="kelto-blob-bench.", dir=opts.root))
    subjects = [KeltoSubject(module, opts.pg_url, root), PlainFilesSubject(root, durable=True),
                PlainFilesSubject(root, durable=False)]
    rows = []
    start_load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    try:
        for s in subjects:
            await s.open()
        for size_name, size in SIZES.items():
            for op in ("put", "get"):
                for in_flight in opts.in_flight:
                    timed = [s for s in subjects if op == "put" or s.gets]
                    print(f"{op} {size_name} x{in_flight}", file=sys.stderr, flush=True)
                    rates = await run_case(timed, op, size, opts, in_flight)
                    rows.append({"case": f"fs.blob_{op}.{size_name}", "in_flight": in_flight, "size": size,
                                 "rates": rates})
    finally:
        for s in subjects:
            await s.close()
        shutil.rmtree(root, ignore_errors=True)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"files on {describe_filesystem(opts.root or tempfile.gettempdir())}")
    print(f"{platform.system()} {platform.machine()}, {os.cpu_count()} cpus, load average {load} at the end "
          f"({start_load} at the start); {opts.warmup} s warm-up + {opts.seconds} s per subject and round, "
          f"median of {opts.rounds} rounds")
    header = f"{'case':<20}{'in flight':>10} {'subject':<24}{'ops/s':>12}{'MiB/s':>10}  {'keltolib/peer':>13}"
    print(header)
    print("-" * len(header))
    for r in rows:
        kelto = r["rates"]["keltolib"]
        for i, (name, rate) in enumerate(r["rates"].items()):
            ratio = "" if name == "keltolib" else f"{kelto / rate:.2f}x"
            print(f"{r['case'] if i == 0 else '':<20}{r['in_flight'] if i == 0 else '':>10} {name:<24}"
                  f"{rate:>12,.0f}{rate * r['size'] / 2**20:>10.1f}  {ratio:>13}")
        print()
    if opts.json:
        pathlib.Path(opts.json).parent.mkdir(parents=True, exist_ok=True)
        figures = {"load_start": start_load, "load": os.getloadavg(), "rows": rows,
                   "filesystem": describe_filesystem(opts.root or tempfile.gettempdir())}
        pathlib.Path(opts.json).write_text(json.dumps(figures, indent=1))
    return 0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--pg-url", required=True, help="PostgreSQL 17 server for keltolib's metadata rows")
    p.add_argument("--module-dir", default=str(pathlib.Path(__file__).resolve().parents[1] / "build" / "python"))
    p.add_argument("--seconds", type=float, default=1.0, help="timed window per subject, case and round")
    p.add_argument("--rounds", type=int, default=3, help="turns each subject takes per case; the median is kept")
    p.add_argument("--warmup", type=float, default=0.3, help="untimed window before it")
    p.add_argument("--in-flight", default="1,16", type=lambda s: [int(x) for x in s.split(",")],
                   help="calls outstanding at once, a comma-separated list")
    p.add_argument("--root", help="directory (on the file system to measure) for every subject's files; "
                   "default: the system's temporary directory")
    p.add_argument("--json", help="also write the figures here")
    return p.parse_args(argv)


if __name__ == "__main__":
    sys.exit(asyncio.run(main(parse_args(sys.argv[1:]))))
