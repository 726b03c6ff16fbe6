#!/usr/bin/python3
"""Feature-flag benchmark: `flag` checks per second on a cached rule.

A flag check sits on an application's hot path, so the PostgreSQL store
answers it from a process-local cache (a rule stays fresh for 30 s) and the
memory store from its map; neither goes to the database. This measures that
path beside a plain Python dict lookup behind `async def`, the floor of any
awaitable call, and beside a future completed on the loop's next turn, the
cheapest call that really suspends. Figures are ratios from one run: the
machines this runs on are shared and noisy.

bench/run.sh starts a PostgreSQL server and calls this; by hand:
    /usr/bin/python3 bench/flag_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import hashlib
import json
import os
import platform
import sys
import tempfile

from timed_window import median_rates, window_arguments

FLAG = "bench.rollout"
PERCENT = 50
KELTO = "keltolib"
DICT = "async-def dict"
LOOP_HOP = "loop-hop future"

# name, keltolib backend, description
CASES = [
    ("pg.flag", "postgres", "flag on a cached Percent rule, PostgreSQL backend"),
    ("mem.flag", "memory", "flag on a Percent rule, memory backend"),
]


def bucket(key, targeting_key):
    digest = hashlib.sha256(f"{key}:{targeting_key}".encode()).hexdigest()
    return int(digest[:8], 16) % 100


class KeltoSubject:
    """A keltolib client; the timed call is `client.flag(key, default, user)`."""

    name = KELTO

    def __init__(self, module, toml_path):
        self._module = module
        self._toml_path = toml_path

    async def open(self):
        client = await self._module.KeltoClient.init_from(self._toml_path)
        await client.set_flag_percent(FLAG, PERCENT)
        self.client = client
        self.op = lambda user: client.flag(FLAG, False, user)

    async def check(self, users):
        for user in users[:20]:
            got = await self.op(user)
            if got is not (bucket(FLAG, user) < PERCENT):
                raise RuntimeError(f"flag({FLAG!r}, False, {user!r}) returned {got!r}")


class DictSubject:
    """A plain dict lookup behind `async def`: it never suspends."""

    name = DICT

    async def open(self):
        flags = {FLAG: True}

        async def flag(key, default_value, targeting_key=None):
            return flags.get(key, default_value)

        self.op = lambda user: flag(FLAG, False, user)

    async def check(self, users):
        if await self.op(users[0]) is not True:
            raise RuntimeError("dict lookup returned a wrong answer")


class LoopHopSubject:
    """The same lookup answered through a future the loop sets on its next turn."""

    name = LOOP_HOP

    async def open(self):
        loop = asyncio.get_running_loop()
        flags = {FLAG: True}

        def flag(key, default_value, targeting_key=None):
            fut = loop.create_future()
            loop.call_soon(fut.set_result, flags.get(key, default_value))
            return fut

        self.op = lambda user: flag(FLAG, False, user)

    async def check(self, users):
        if await self.op(users[0]) is not True:
            raise RuntimeError("loop-hop lookup returned a wrong answer")


def make_toml(directory, url, backend):
    path = os.path.join(directory, f"kelto-{backend}.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"[postgres]\nurl = {json.dumps(url)}\n\n")
        f.write(f"[kelto]\nnamespace = \"flagbench{os.getpid()}\"\n\n")
        f.write(f"[backends]\ndefault = {json.dumps(backend)}\n")
    return path


def load_keltolib(module_dir):
    if not os.path.isfile(os.path.join(module_dir, "keltolib.abi3.so")):
        raise RuntimeError(f"keltolib.abi3.so not found in {module_dir}")
    sys.path.insert(0, module_dir)
    import keltolib
    return keltolib


async def run_case(case, backend, module, toml, args, users):
    subjects = [KeltoSubject(module, toml[backend]), DictSubject(), LoopHopSubject()]
    for s in subjects:
        await s.open()
        await s.check(users)
    rows = []
    for in_flight in args.in_flight:
        median, rates = await median_rates({s.name: s.op for s in subjects}, users, in_flight, args.rounds,
                                           args.warmup, args.seconds)
        rows.append({"case": case, "in_flight": in_flight, "ops_per_s": median, "rounds": rates})
    return rows


def print_table(rows, header):
    print(header)
    print(f"{'case':<10}{'in flight':>10}  {'subject':<18}{'ops/s':>14}{'keltolib/peer':>16}")
    print("-" * 68)
    for row in rows:
        kelto = row["ops_per_s"][KELTO]
        for i, (name, rate) in enumerate(row["ops_per_s"].items()):
            ratio = "" if name == KELTO else f"{kelto / rate:.3g}x"
            lead = f"{row['case']:<10}{row['in_flight']:>10}" if i == 0 else " " * 20
            print(f"{lead}  {name:<18}{rate:>14,.0f}{ratio:>16}")
        print()


async def main(args):
    module = load_keltolib(args.module_dir)
    users = [f"user-{i}" for i in range(args.users)]
    rows = []
    with tempfile.TemporaryDirectory(prefix="kelto-flag-bench-") as workdir:
        toml = {b: make_toml(workdir, args.pg_url, b) for b in ("postgres", "memory")}
        for case, backend, _ in CASES:
            rows += await run_case(case, backend, module, toml, args, users)
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    header = (f"{os.cpu_count()} cpus, load average {load}; {args.rounds} rounds of "
              f"{args.warmup} s warm-up + {args.seconds} s; Percent({PERCENT}) rule, {args.users} targeting keys")
    print_table(rows, header)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"machine": platform.platform(), "header": header, "rows": rows}, f, indent=1)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pg-url", required=True, help="PostgreSQL 17 server for the postgres backend")
    p.add_argument("--module-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    window_arguments(p)
    p.add_argument("--users", type=int, default=1000, help="distinct targeting keys cycled through")
    p.add_argument("--json", help="also write the figures here")
    return p.parse_args()


if __name__ == "__main__":
    asyncio.run(main(parse_args()))
