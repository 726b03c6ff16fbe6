#!/usr/bin/python3
"""Big memory store benchmark: a key scan and a sweep beside gets on the same loop.

A memory kv_get runs on the loop's own thread and takes the store's lock
there. Whatever else holds that lock for long (a scan page, a sweep of
expired entries) is waited for on the loop, by every task of the loop. This
fills one memory key-value store with --keys keys and measures:

- scan: the whole store scanned in pages of --page keys (kv_scan_page on the
  runtime), time per page, while one task on the loop keeps calling kv_get;
- sweep: maintain() removing --keys expired keys (the live ones stay), while
  the same task keeps calling kv_get;
- alone: the same kv_get loop with nothing else running, the peer of both.

The get task pauses --get-interval-ms between two gets, as a service's
requests would come: back to back, nearly all gets would land between two
pages and the p99 would not show the pages at all.

For each it prints the get's p50, p99 and worst latency, and the p99 over the
lone get's p99. By hand (the memory client still opens its system pool on
PostgreSQL):
    /usr/bin/python3 bench/memory_big_store_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import json
import os
import tempfile
import time

from timed_window import load_keltolib, memory_client_toml, quantile

VALUE = "v" * 100


async def fill(client, prefix, count, ttl=None):
    batch = 5_000
    for start in range(0, count, batch):
        await asyncio.gather(*[client.kv_set(f"{prefix}{i:07d}", VALUE, ttl_seconds=ttl)
                               for i in range(start, min(count, start + batch))])


class Getter:
    """One task on the loop calling kv_get about every `interval` seconds (as
    requests of a service would come) until stopped."""

    def __init__(self, client, keys, interval):
        self.client, self.keys, self.interval = client, keys, interval
        self.latencies, self.stop = [], False

    async def run(self):
        i = 0
        while not self.stop:
            started = time.perf_counter()
            got = await self.client.kv_get(self.keys[i % len(self.keys)])
            self.latencies.append(time.perf_counter() - started)
            if got != VALUE:
                raise RuntimeError(f"kv_get answered {got!r}")
            i += 1
            await asyncio.sleep(self.interval)

    def summary(self):
        s = sorted(self.latencies)
        return {"gets": len(s), "p50_us": quantile(s, 0.5) * 1e6, "p99_us": quantile(s, 0.99) * 1e6,
                "max_us": s[-1] * 1e6 if s else float("nan")}


async def beside_gets(client, keys, interval, work):
    """Runs `work()` while a Getter runs; returns (work's result, getter summary)."""
    getter = Getter(client, keys, interval)
    task = asyncio.create_task(getter.run())
    await asyncio.sleep(0)
    try:
        result = await work()
    finally:
        getter.stop = True
        await task
    return result, getter.summary()


async def scan_all(client, prefix, page):
    pages, keys, cursor = [], 0, None
    started = time.perf_counter()
    while True:
        t = time.perf_counter()
        got = await client.kv_scan_page(prefix, cursor, page)
        pages.append(time.perf_counter() - t)
        keys += len(got.keys)
        cursor = got.cursor
        if cursor is None:
            break
    return {"keys": keys, "pages": len(pages), "total_s": time.perf_counter() - started,
            "page_median_ms": sorted(pages)[len(pages) // 2] * 1e3, "page_max_ms": max(pages) * 1e3}


async def alone(seconds):
    await asyncio.sleep(seconds)
    return {"seconds": seconds}


async def sweep(client):
    started = time.perf_counter()
    await client.maintain()
    return {"total_s": time.perf_counter() - started}


async def measure(client, args):
    await fill(client, "big:", args.keys)
    hot = [f"big:{i:07d}" for i in range(0, args.keys, max(1, args.keys // 1000))]
    rows = []
    for r in range(args.rounds):
        _, lone = await beside_gets(client, hot, args.get_interval_ms / 1e3, lambda: alone(args.alone_seconds))
        rows.append({"round": r, "case": "alone", "get": lone})
        scan, during = await beside_gets(client, hot, args.get_interval_ms / 1e3, lambda: scan_all(client, "big:", args.page))
        if scan["keys"] != args.keys:
            raise RuntimeError(f"scan saw {scan['keys']} keys of {args.keys}")
        rows.append({"round": r, "case": "scan", "work": scan, "get": during})
        await fill(client, "old:", args.keys, ttl=1)
        await asyncio.sleep(1.2)  # all of them expired: a ttl of 1 s ends within the next second
        swept, during = await beside_gets(client, hot, args.get_interval_ms / 1e3, lambda: sweep(client))
        rows.append({"round": r, "case": "sweep", "work": swept, "get": during})
    return rows


async def main(args):
    module = load_keltolib(args.module_dir)
    with tempfile.TemporaryDirectory(prefix="kelto-big-store-bench-") as workdir:
        client = await module.KeltoClient.init_from(memory_client_toml(workdir, args.pg_url, "bigstore"))
        rows = await measure(client, args)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"{os.cpu_count()} cpus, load average {load}; {args.keys:,} keys, pages of {args.page:,}, "
          f"{args.rounds} rounds; module {os.path.abspath(args.module_dir)}")
    print(f"{'round':>5} {'case':<6}{'work':>34}{'get p50 us':>12}{'p99 us':>10}{'max us':>10}{'p99 vs alone':>14}")
    lone_p99 = {}
    for row in rows:
        g = row["get"]
        if row["case"] == "alone":
            lone_p99[row["round"]] = g["p99_us"]
            work = ""
        elif row["case"] == "scan":
            w = row["work"]
            work = f"{w['total_s']:.3f} s, {w['page_median_ms']:.2f} ms/page"
        else:
            work = f"{row['work']['total_s']:.3f} s"
        ratio = g["p99_us"] / lone_p99[row["round"]]
        print(f"{row['round']:>5} {row['case']:<6}{work:>34}{g['p50_us']:>12.1f}{g['p99_us']:>10.1f}"
              f"{g['max_us']:>10.1f}{ratio:>13.1f}x")
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"load": load, "keys": args.keys, "page": args.page, "rows": rows}, f, indent=1)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pg-url", required=True, help="PostgreSQL 17 server for the client's system pool")
    p.add_argument("--module-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    p.add_argument("--keys", type=int, default=100_000)
    p.add_argument("--page", type=int, default=1_000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--alone-seconds", type=float, default=2.0)
    p.add_argument("--get-interval-ms", type=float, default=0.2, help="pause between two gets")
    p.add_argument("--json", help="also write the figures here")
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
