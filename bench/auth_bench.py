#!/usr/bin/python3
"""Password-hashing benchmark: keltolib's hash_password beside argon2-cffi.

Both hash at keltolib's parameters (Argon2id v19, m=19456 KiB, t=2, p=1,
16-byte salt, 32-byte output). argon2-cffi is called the way an asyncio
application calls it, through asyncio.to_thread (the loop's default thread
pool); keltolib's call is awaited directly (it runs Argon2 on its own
blocking pool). Before timing, each side verifies a hash made by the other,
so both really compute the same function. One run per subject and in-flight
level; the ratio and the scaling from 1 to 8 in flight are what to read (see
bench/README.md).

bench/run.sh starts a server and calls this; by hand:
    /usr/bin/python3 bench/auth_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import json
import os
import resource
import sys
import tempfile
import time
import uuid

from timed_window import quantile, run_window

TIME_COST, MEMORY_COST, PARALLELISM, HASH_LEN, SALT_LEN = 2, 19456, 1, 32, 16
PREFIX = f"$argon2id$v=19$m={MEMORY_COST},t={TIME_COST},p={PARALLELISM}$"
PASSWORDS = [f"correct horse battery staple {i}" for i in range(64)]


class KeltoSubject:
    name = "keltolib"

    def __init__(self, module, url, directory):
        self.module = module
        self.path = os.path.join(directory, "kelto.toml")
        with open(self.path, "w") as f:
            # Hashing touches no storage; the memory store keeps the run off the database.
            f.write(f'[postgres]\nurl = "{url}"\n[kelto]\nnamespace = "ab{uuid.uuid4().hex[:10]}"\n'
                    '[backends]\ndefault = "memory"\n[blob]\nbackend = "memory"\n')
        self.client = None

    async def open(self):
        self.client = await self.module.KeltoClient.init_from(self.path)

    def hash(self, password):
        return self.client.hash_password(password)

    async def verify(self, password, stored):
        return await self.client.verify_password(password, stored)


class Argon2CffiSubject:
    name = "argon2-cffi"

    def __init__(self):
        from argon2 import PasswordHasher

        self.hasher = PasswordHasher(time_cost=TIME_COST, memory_cost=MEMORY_COST, parallelism=PARALLELISM,
                                     hash_len=HASH_LEN, salt_len=SALT_LEN)

    async def open(self):
        pass

    def hash(self, password):
        return asyncio.to_thread(self.hasher.hash, password)

    async def verify(self, password, stored):
        from argon2.exceptions import VerifyMismatchError

        try:
            return await asyncio.to_thread(self.hasher.verify, stored, password)
        except VerifyMismatchError:
            return False


async def cross_check(a, b):
    """Each side accepts the other's hash of a password and refuses a wrong one."""
    for maker, checker in ((a, b), (b, a)):
        stored = await maker.hash(PASSWORDS[0])
        if not stored.startswith(PREFIX) or len(stored) != 97:
            raise AssertionError(f"{maker.name} made {stored!r}, not an Argon2id hash at the benchmark's parameters")
        if not await checker.verify(PASSWORDS[0], stored) or await checker.verify(PASSWORDS[1], stored):
            raise AssertionError(f"{checker.name} does not verify {maker.name}'s hash")


class _Usage:
    """The whole process's CPU time and page faults over the window: unlike
    the rate, these hardly depend on what else the machine runs."""

    def __enter__(self):
        self.before = resource.getrusage(resource.RUSAGE_SELF)
        return self

    def __exit__(self, *exc):
        after = resource.getrusage(resource.RUSAGE_SELF)
        self.cpu = (after.ru_utime + after.ru_stime) - (self.before.ru_utime + self.before.ru_stime)
        self.faults = after.ru_minflt - self.before.ru_minflt


async def measure(subject, in_flight, seconds, warmup):
    """Hashes/s and per-call latencies with `in_flight` workers on one event loop."""
    usage = _Usage()
    done, elapsed, latencies = await run_window(
        lambda worker, i: subject.hash(PASSWORDS[(worker + i * in_flight) % len(PASSWORDS)]),
        in_flight, seconds, warmup, around=lambda: usage)
    p = lambda q: quantile(latencies, q) * 1e3
    return {"subject": subject.name, "in_flight": in_flight, "hashes_per_s": done / elapsed, "calls": done,
            "p50_ms": p(0.50), "p99_ms": p(0.99), "cpu_ms_per_hash": usage.cpu * 1e3 / max(done, 1),
            "faults_per_hash": usage.faults / max(done, 1)}


def load_average():
    try:
        return ", ".join(f"{x:.1f}" for x in os.getloadavg())
    except OSError:
        return "n/a"


async def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pg-url", required=True, help="PostgreSQL 17 server for the client's start-up")
    ap.add_argument("--module-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    ap.add_argument("--in-flight", default="1,8", help="comma-separated in-flight levels")
    ap.add_argument("--seconds", type=float, default=5.0, help="timed window per subject and level")
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--json", help="write the results here too")
    args = ap.parse_args()
    levels = [int(x) for x in args.in_flight.split(",")]

    sys.path.insert(0, os.path.abspath(args.module_dir))
    import keltolib

    cores = os.cpu_count() or 1
    header = (f"password hashing: Argon2id m={MEMORY_COST} t={TIME_COST} p={PARALLELISM}, {HASH_LEN}-byte output; "
              f"{args.seconds:g} s after {args.warmup:g} s warm-up, one run each "
              f"({cores} cpus, load average {load_average()})")
    print(header, flush=True)
    with tempfile.TemporaryDirectory() as directory:
        kelto = KeltoSubject(keltolib, args.pg_url, directory)
        peer = Argon2CffiSubject()
        await kelto.open()
        await peer.open()
        await cross_check(kelto, peer)
        rows = []
        for level in levels:
            for subject in (peer, kelto):
                rows.append(await measure(subject, level, args.seconds, args.warmup))
    print(f"{'subject':<14}{'in flight':>10}{'hashes/s':>11}{'p50 ms':>9}{'p99 ms':>9}{'cpu ms/hash':>13}"
          f"{'faults/hash':>13}")
    for r in rows:
        print(f"{r['subject']:<14}{r['in_flight']:>10}{r['hashes_per_s']:>11.1f}{r['p50_ms']:>9.1f}{r['p99_ms']:>9.1f}"
              f"{r['cpu_ms_per_hash']:>13.1f}{r['faults_per_hash']:>13.0f}")
    rate = {(r["subject"], r["in_flight"]): r["hashes_per_s"] for r in rows}
    summary = []
    for level in levels:
        ratio = rate[("keltolib", level)] / rate[("argon2-cffi", level)]
        line = f"keltolib/argon2-cffi at {level} in flight: {ratio:.2f}x"
        if level == 1:
            line += f" (target >= 1x: {'met' if ratio >= 1 else 'missed'})"
        summary.append(line)
    if 1 in levels:
        for level in (lv for lv in levels if lv > 1):
            scale = {s: rate[(s, level)] / rate[(s, 1)] for s in ("keltolib", "argon2-cffi")}
            summary.append(f"{level} in flight over 1: keltolib {scale['keltolib']:.2f}x, argon2-cffi "
                           f"{scale['argon2-cffi']:.2f}x (at most {min(level, cores)}x on {cores} cpus)")
    for line in summary:
        print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"header": header, "rows": rows, "summary": summary}, f, indent=2)


if __name__ == "__main__":
    asyncio.run(main())
