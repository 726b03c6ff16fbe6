#!/usr/bin/python3
"""Long-run leak check: many calls at 64 in flight on the memory and the
PostgreSQL backends, then many clients created and released, sampling the
process's resident memory and thread count as it goes. Both must level off:
after the warm-up share of each phase, growth beyond the bounds below fails
the run (exit status 1). Prints the curve either way.

    PYTHONPATH=build/python /usr/bin/python3 scripts/soak.py

Uses KELTO_TEST_PG_URL, or starts a throw-away server with
scripts/pg-test-server.sh. The amounts can be scaled down for a quick look:
--memory-calls, --pg-calls, --clients, --in-flight.
"""
import argparse
import asyncio
import os
import pathlib
import sys
import tempfile
import time
import uuid

from pg_server import test_server_url

# Growth allowed between the end of warm-up and the end of a phase. A leak of
# 8 bytes a call shows up as 6 MB over the memory phase; allocator and
# interpreter caches settling account for well under 1 MB.
RSS_BOUND_KB = 4 * 1024
THREAD_BOUND = 0
WARM_UP_SHARE = 0.25
SAMPLES = 20


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads():
    return len(os.listdir("/proc/self/task"))


def write_config(directory, url, backend):
    path = pathlib.Path(directory) / f"kelto-{backend}-{uuid.uuid4().hex[:6]}.toml"
    namespace = "soak" + uuid.uuid4().hex[:10]
    path.write_text(
        f'[postgres]\nurl = "{url}"\n[kelto]\nnamespace = "{namespace}"\n'
        f'[backends]\ndefault = "{backend}"\n[blob]\nbackend = "{"memory" if backend == "memory" else "postgres"}"\n'
        # Settled jobs are kept this long (7 days by default), then swept by
        # maintain(): a second keeps what the queue holds from growing.
        '[queue]\nretention_secs = 1\n'
    )
    return str(path)


class Curve:
    """Samples of (done, RSS, threads) for one phase, judged after warm-up."""

    def __init__(self, name, total):
        self.name, self.total = name, total
        self.points = []
        self.next_at = 0

    def maybe_sample(self, done, last=False):
        if done >= self.next_at or last:
            self.points.append((done, rss_kb(), threads()))
            self.next_at = done + max(self.total // SAMPLES, 1)

    def verdict(self):
        warm = [p for p in self.points if p[0] >= self.total * WARM_UP_SHARE]
        base = warm[0]
        rss_growth = max(p[1] for p in warm) - base[1]
        thread_growth = max(p[2] for p in warm) - base[2]
        ok = rss_growth <= RSS_BOUND_KB and thread_growth <= THREAD_BOUND
        print(f"\n{self.name}: {'level' if ok else 'GROWING'}; after warm-up (from {base[0]:,}) "
              f"RSS +{rss_growth:,} kB (bound {RSS_BOUND_KB:,}), threads +{thread_growth} (bound {THREAD_BOUND})")
        print(f"{'done':>12} {'RSS kB':>10} {'threads':>8}")
        for done, rss, n in self.points:
            print(f"{done:>12,} {rss:>10,} {n:>8}")
        return ok


async def one_call(client, i):
    """A mix over kv, rate limits, config, blobs, queues and pub/sub with a
    bounded key space, so stored data stays the same size and only a leak can
    grow the process; a share of the calls fail on purpose, since error paths
    leak too."""
    k = f"k{i % 1024}"
    m = i % 16
    if m < 5:
        return await client.kv_set(k, "v" * (i % 64))
    if m < 9:
        return await client.kv_get(k)
    if m == 9:
        return await client.kv_get_bytes(k)
    if m == 10:
        return await client.kv_mget([k, "absent"])
    if m == 11:
        return await client.kv_incr(f"n{i % 64}", 1)
    if m == 12:
        try:
            return await client.kv_incr(k, 1)  # not an integer (or empty): an error
        except Exception:
            return None
    if m == 13:
        if i % 32 < 16:
            return await client.rate_limit_check("soak", f"u{i % 256}", 1000, 1.0)
        return await client.config_get(f"c{i % 32}")
    if m == 14:
        if i % 32 < 16:
            return await client.blob_put(f"b{i % 128}", b"\x00" * (i % 512))
        return await client.blob_get(f"b{i % 128}")
    if i % 64 < 16:
        await client.queue_enqueue("soak", "job")
        job = await client.queue_dequeue("soak", 30, 0)
        return await client.queue_ack(job.receipt) if job else None
    if i % 64 < 32:
        sub = await client.pubsub_subscribe(f"t{i % 8}")
        await client.pubsub_publish(f"t{i % 8}", "x")
        return await sub.aclose()
    try:
        await client.kv_expire(k, float("nan"))  # refused when awaited
    except Exception:
        return None


async def calls_phase(name, client, total, in_flight):
    curve = Curve(name, total)
    counter = iter(range(total))
    done = 0

    async def worker():
        nonlocal done
        for i in counter:
            # Housekeeping on an interval, as applications are told to run
            # it: settled queue jobs and expired keys are kept until then.
            await (client.maintain() if i % 10_000 == 0 else one_call(client, i))
            done += 1
            curve.maybe_sample(done)

    start = time.monotonic()
    await asyncio.gather(*[worker() for _ in range(in_flight)])
    curve.maybe_sample(total, last=True)
    elapsed = time.monotonic() - start
    print(f"{name}: {total:,} calls at {in_flight} in flight in {elapsed:.1f} s ({total / elapsed:,.0f}/s)",
          flush=True)
    return curve


async def clients_phase(keltolib, paths, total):
    curve = Curve("clients", total)
    start = time.monotonic()
    for i in range(total):
        # Every tenth on PostgreSQL: its pool must close with the client.
        client = await keltolib.KeltoClient.init_from(paths[1] if i % 10 == 0 else paths[0])
        await asyncio.gather(*[client.kv_set(f"k{j}", "v") for j in range(8)])
        sub = await client.pubsub_subscribe("t")
        await client.pubsub_publish("t", "x")
        await asyncio.wait_for(sub.__anext__(), 10)
        del client, sub
        curve.maybe_sample(i + 1)
    curve.maybe_sample(total, last=True)
    print(f"clients: {total:,} created and released in {time.monotonic() - start:.1f} s", flush=True)
    return curve


async def main(args, url, directory):
    import keltolib

    paths = [write_config(directory, url, "memory"), write_config(directory, url, "postgres")]
    curves = []
    memory = await keltolib.KeltoClient.init_from(paths[0])
    curves.append(await calls_phase("memory", memory, args.memory_calls, args.in_flight))
    del memory
    pg = await keltolib.KeltoClient.init_from(paths[1])
    curves.append(await calls_phase("postgres", pg, args.pg_calls, args.in_flight))
    del pg
    curves.append(await clients_phase(keltolib, paths, args.clients))
    return curves


def run():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--memory-calls", type=int, default=1_000_000)
    parser.add_argument("--pg-calls", type=int, default=200_000)
    parser.add_argument("--clients", type=int, default=1_000)
    parser.add_argument("--in-flight", type=int, default=64)
    args = parser.parse_args()

    with test_server_url("kelto-soak-pg.") as url, tempfile.TemporaryDirectory(prefix="kelto-soak.") as directory:
        print(f"load average at start: {os.getloadavg()}", flush=True)
        curves = asyncio.run(main(args, url, directory))
        print(f"load average at end: {os.getloadavg()}")
    verdicts = [c.verdict() for c in curves]
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(run())
