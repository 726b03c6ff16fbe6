#!/usr/bin/python3
"""Memory-store benchmark: every memory primitive's hot call beside memory kv_get.

The memory stores complete their operations without suspending, so their
calls take the inline road (run on the loop's thread, no hop to the
runtime), as memory kv_get does. This measures a flag check, a config get, a
rate-limit check and a queue enqueue on the memory backend, each beside
memory kv_get measured in the same run, and the loop-hop future (a dict
lookup answered on the loop's next turn, the cheapest call that suspends)
for scale. Target: each at least 0.8x kv_get at 1 in flight.

bench/run.sh starts a PostgreSQL server (the memory client still opens its
system pool there) and calls this; by hand:
    /usr/bin/python3 bench/memory_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import json
import os
import platform
import tempfile

from timed_window import drive_rate, load_keltolib, memory_client_toml, window_arguments

KV_GET = "mem.kv_get"
LOOP_HOP = "loop-hop future"
TARGET = 0.8  # each memory call's ops/s over kv_get's, at 1 in flight
VALUE = "v" * 100


class Subject:
    """One timed call on a memory client of its own. `fresh` subjects get a
    new client before every drive (the enqueue subject: its queue would
    otherwise grow by a million jobs over a run)."""

    def __init__(self, name, module, toml, prepare, call, check, fresh=False):
        self.name, self._module, self._toml = name, module, toml
        self._prepare, self._call, self._check, self.fresh = prepare, call, check, fresh

    async def reset(self):
        client = await self._module.KeltoClient.init_from(self._toml)
        await self._prepare(client)
        self.op = lambda item: self._call(client, item)
        return client

    async def open(self, items):
        client = await self.reset()
        got = await self.op(items[0])
        if not self._check(got):
            raise RuntimeError(f"{self.name}: unexpected answer {got!r}")


async def prepare_kv(client):
    for i in range(1000):
        await client.kv_set(f"k{i}", VALUE)


async def prepare_flag(client):
    await client.set_flag_percent("bench.rollout", 50)


async def prepare_config(client):
    for i in range(1000):
        await client.config_set(f"bench.k{i}", VALUE)


async def prepare_nothing(client):
    pass


class LoopHop:
    name = LOOP_HOP
    fresh = False

    async def open(self, items):
        loop = asyncio.get_running_loop()
        d = {}

        def get(key):
            fut = loop.create_future()
            loop.call_soon(fut.set_result, d.get(key))
            return fut

        self.op = get

    async def reset(self):
        pass


def subjects(module, toml):
    return [
        Subject(KV_GET, module, toml, prepare_kv, lambda c, i: c.kv_get(f"k{i % 1000}"), lambda v: v == VALUE),
        Subject("mem.flag", module, toml, prepare_flag, lambda c, i: c.flag("bench.rollout", False, f"user-{i}"),
                lambda v: isinstance(v, bool)),
        Subject("mem.config_get", module, toml, prepare_config, lambda c, i: c.config_get(f"bench.k{i % 1000}"),
                lambda v: v == VALUE),
        Subject("mem.rate_limit_check", module, toml, prepare_nothing,
                lambda c, i: c.rate_limit_check("bench", f"key-{i}", 1_000_000, 60), lambda d: d.allowed),
        Subject("mem.queue_enqueue", module, toml, prepare_nothing, lambda c, i: c.queue_enqueue("bench", "payload"),
                lambda v: len(v) == 36, fresh=True),
        LoopHop(),
    ]


async def main(args):
    module = load_keltolib(args.module_dir)
    items = list(range(10_000))
    rows = []
    with tempfile.TemporaryDirectory(prefix="kelto-memory-bench-") as workdir:
        subs = subjects(module, memory_client_toml(workdir, args.pg_url, "membench"))
        for s in subs:
            await s.open(items)
        for in_flight in args.in_flight:
            rates = {s.name: [] for s in subs}
            # Subjects take turns within a round: a burst of load from
            # elsewhere hits them all rather than one.
            for _ in range(args.rounds):
                for s in subs:
                    if s.fresh:
                        await s.reset()
                    await drive_rate(s.op, items, in_flight, args.warmup)
                    rates[s.name].append(await drive_rate(s.op, items, in_flight, args.seconds))
            median = {name: sorted(r)[len(r) // 2] for name, r in rates.items()}
            rows.append({"in_flight": in_flight, "ops_per_s": median, "rounds": rates})
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    header = (f"{os.cpu_count()} cpus, load average {load}; {args.rounds} rounds of "
              f"{args.warmup} s warm-up + {args.seconds} s; memory backend")
    print(header)
    print(f"{'case':<22}{'in flight':>10}{'ops/s':>14}{'vs kv_get':>12}")
    print("-" * 58)
    verdicts = []
    for row in rows:
        base = row["ops_per_s"][KV_GET]
        for name, rate in row["ops_per_s"].items():
            ratio = rate / base
            print(f"{name:<22}{row['in_flight']:>10}{rate:>14,.0f}{ratio:>11.2f}x")
            if row["in_flight"] == 1 and name not in (KV_GET, LOOP_HOP):
                verdicts.append(f"target: {name} at 1 in flight vs {KV_GET} >= {TARGET}x: {ratio:.2f}x "
                                f"{'met' if ratio >= TARGET else 'missed'}")
        print()
    for line in verdicts:
        print(line)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"machine": platform.platform(), "header": header, "rows": rows, "targets": verdicts}, f,
                      indent=1)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pg-url", required=True, help="PostgreSQL 17 server for the client's system pool")
    p.add_argument("--module-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    window_arguments(p)
    p.add_argument("--json", help="also write the figures here")
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
