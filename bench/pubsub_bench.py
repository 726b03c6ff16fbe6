#!/usr/bin/python3
"""Pub/sub benchmark: keltolib's PostgreSQL pub/sub beside raw pg_notify with an asyncpg listener.

Both sides run on one asyncio loop: P publisher tasks each publish in a loop
for a fixed time, and one subscriber in the same process receives. keltolib
publishes with pubsub_publish and reads a Subscription; the peer is what a
user would write instead: `SELECT pg_notify($1, $2)` on an asyncpg pool and
`add_listener` on a connection of its own. Each payload carries its send
time, so every delivery gives a publish -> receive latency. One timed run
per subject and publisher count, in the same process minutes apart; the
ratio is what to read (see bench/README.md).

bench/run.sh starts a server and calls this; by hand:
    /usr/bin/python3 bench/pubsub_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import json
import os
import sys
import tempfile
import time
import uuid

from timed_window import quantile

PAD = "x" * 64  # a small JSON-like message, as an app would send


def make_payload(seq):
    return f"{time.perf_counter_ns()} {seq} {PAD}"


def sent_at(payload):
    return int(payload.split(" ", 1)[0])


class KeltoSubject:
    name = "keltolib"

    def __init__(self, module, url, pool_size, directory):
        self.module = module
        self.path = os.path.join(directory, "kelto.toml")
        namespace = "pb" + uuid.uuid4().hex[:10]
        with open(self.path, "w") as f:
            f.write(f'[postgres]\nurl = "{url}"\nmax_connections = {pool_size}\n'
                    f'[kelto]\nnamespace = "{namespace}"\n[backends]\ndefault = "postgres"\n'
                    '[blob]\nbackend = "postgres"\n')
        self.topic = "bench-" + uuid.uuid4().hex[:8]
        self.client = None
        self.sub = None
        self.reader = None

    async def open(self, on_payload):
        self.client = await self.module.KeltoClient.init_from(self.path)
        self.sub = await self.client.pubsub_subscribe(self.topic)

        async def read():
            async for payload in self.sub:
                on_payload(payload.decode())

        self.reader = asyncio.ensure_future(read())

    async def publish(self, payload):
        await self.client.pubsub_publish(self.topic, payload)

    async def close(self):
        await self.sub.aclose()
        await self.reader
        self.client = None


class AsyncpgSubject:
    name = "asyncpg pg_notify"

    def __init__(self, url, pool_size):
        self.url = url
        self.pool_size = pool_size
        self.channel = "bench_" + uuid.uuid4().hex[:12]
        self.pool = None
        self.listener = None
        self.callback = None

    async def open(self, on_payload):
        import asyncpg

        self.pool = await asyncpg.create_pool(self.url, min_size=self.pool_size, max_size=self.pool_size)
        self.listener = await asyncpg.connect(self.url)
        self.callback = lambda conn, pid, channel, payload: on_payload(payload)
        await self.listener.add_listener(self.channel, self.callback)

    async def publish(self, payload):
        await self.pool.execute("SELECT pg_notify($1, $2)", self.channel, payload)

    async def close(self):
        await self.listener.remove_listener(self.channel, self.callback)
        await self.listener.close()
        await self.pool.close()


async def measure(subject, publishers, seconds, drain_seconds, rate=None):
    """Messages/s from the first publish to the last delivery, and publish -> receive latencies.

    With `rate`, the one publisher is paced to that many messages per second,
    so both subjects carry the same load and their latencies compare."""
    latencies = []
    received = 0
    last_receive = 0.0
    all_in = asyncio.Event()
    sent = 0
    publishing = True

    def on_payload(payload):
        nonlocal received, last_receive
        now = time.perf_counter_ns()
        received += 1
        last_receive = now
        latencies.append(now - sent_at(payload))
        if not publishing and received >= sent:
            all_in.set()

    await subject.open(on_payload)
    stop_at = 0.0

    async def publisher(index):
        nonlocal sent
        seq = 0
        next_at = time.perf_counter()
        while time.perf_counter() < stop_at:
            if rate:
                next_at += 1.0 / rate
                delay = next_at - time.perf_counter()
                if delay > 0:
                    await asyncio.sleep(delay)
            await subject.publish(make_payload(f"{index}.{seq}"))
            sent += 1
            seq += 1

    try:
        start = time.perf_counter_ns()
        stop_at = time.perf_counter() + seconds
        await asyncio.gather(*(publisher(i) for i in range(publishers)))
        publishing = False
        if received < sent:
            try:
                await asyncio.wait_for(all_in.wait(), drain_seconds)
            except asyncio.TimeoutError:
                pass
    finally:
        await subject.close()
    elapsed = max(last_receive - start, 1) / 1e9
    latencies.sort()
    p = lambda q: quantile(latencies, q) / 1e3
    return {"msgs_per_s": received / elapsed, "sent": sent, "received": received, "lost": sent - received,
            "p50_us": p(0.5), "p99_us": p(0.99)}


async def run(args):
    sys.path.insert(0, args.module_dir)
    import keltolib

    # (label, publishers, paced rate or None)
    cases = [(str(n), n, None) for n in args.publishers]
    if args.paced:
        cases.append((f"1 at {args.paced}/s", 1, args.paced))
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        for label, publishers, rate in cases:
            for subject in (AsyncpgSubject(args.pg_url, args.pool_size),
                            KeltoSubject(keltolib, args.pg_url, args.pool_size, directory)):
                key = f"{subject.name} / {label}"
                results[key] = await measure(subject, publishers, args.seconds, args.drain, rate)
                results[key].update(subject=subject.name, publishers=label)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"pubsub: publish -> receive on PostgreSQL LISTEN/NOTIFY, one subscriber, pool {args.pool_size}, "
          f"{args.seconds:.0f} s each (load average {load})")
    print(f"{'subject':<20}{'publishers':>13}{'msgs/s':>10}{'p50 us':>10}{'p99 us':>10}{'lost':>7}")
    for r in results.values():
        print(f"{r['subject']:<20}{r['publishers']:>13}{r['msgs_per_s']:>10,.0f}{r['p50_us']:>10.0f}"
              f"{r['p99_us']:>10.0f}{r['lost']:>7}")
    ratios = {}
    for label, _, rate in cases:
        k = results[f"keltolib / {label}"]
        a = results[f"{AsyncpgSubject.name} / {label}"]
        ratios[label] = k["msgs_per_s"] / a["msgs_per_s"]
        verdict = "" if rate else f" (target >= 0.9x: {'met' if ratios[label] >= 0.9 else 'missed'})"
        print(f"keltolib/asyncpg, {label} publishers: {ratios[label]:.2f}x msgs/s{verdict}, "
              f"p50 latency {k['p50_us'] / a['p50_us']:.2f}x, p99 {k['p99_us'] / a['p99_us']:.2f}x")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seconds": args.seconds, "pool_size": args.pool_size, "load_average_at_end": os.getloadavg(),
                       "results": results, "ratios": ratios}, f, indent=2)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pg-url", required=True)
    p.add_argument("--module-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    p.add_argument("--publishers", default="1,16",
                   type=lambda s: [int(x) for x in s.split(",")], help="publisher tasks, both sides")
    p.add_argument("--paced", type=int, default=1000,
                   help="also one publisher paced to this many messages/s, to compare latency (0: skip)")
    p.add_argument("--pool-size", type=int, default=10, help="PostgreSQL pool size for publishing, both sides")
    p.add_argument("--seconds", type=float, default=3.0, help="publishing window per subject")
    p.add_argument("--drain", type=float, default=5.0, help="how long to wait for deliveries afterwards")
    p.add_argument("--json", help="also write the figures to this file")
    asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    main()
