#!/usr/bin/python3
"""Password-hashing benchmark: keltolib's hash_password and verify_password
beside argon2-cffi.

Both hash at keltolib's parameters (Argon2id v19, m=19456 KiB, t=2, p=1,
16-byte salt, 32-byte output) and verify hashes made at them. argon2-cffi is
called the way an asyncio application calls it, through asyncio.to_thread
(the loop's default thread pool); keltolib's call is awaited directly (it
runs Argon2 on its own blocking pool). Before timing, each side verifies a
hash made by the other, so both really compute the same function. Each
round runs every operation, in-flight level and subject once, the subjects
alternating; with several rounds the medians are kept. The ratio, the CPU
time per hash and the scaling from 1 to 8 in flight are what to read (see
bench/README.md).

bench/run.sh starts a server and calls this; by hand:
    /usr/bin/python3 bench/auth_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import json
import os
import resource
import statistics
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


async def stored_hashes(subject, count):
    """Hashes of the first `count` passwords made by `subject`, for it to verify."""
    return [await subject.hash(PASSWORDS[i]) for i in range(count)]


async def verified(subject, password, stored):
    """A verification that must succeed: a refusal would otherwise pass for a skipped call."""
    if not await subject.verify(password, stored):
        raise AssertionError(f"{subject.name} refused its own hash")


async def measure(subject, operation, in_flight, seconds, warmup, stored):
    """Calls/s and per-call latencies of `operation` ("hash" or "verify") with
    `in_flight` workers on one event loop."""
    if operation == "hash":
        def call(worker, i):
            return subject.hash(PASSWORDS[(worker + i * in_flight) % len(PASSWORDS)])
    else:
        def call(worker, i):
            k = (worker + i * in_flight) % len(stored)
            return verified(subject, PASSWORDS[k], stored[k])
    usage = _Usage()
    done, elapsed, latencies = await run_window(call, in_flight, seconds, warmup, around=lambda: usage)
    p = lambda q: quantile(latencies, q) * 1e3
    return {"subject": subject.name, "operation": operation, "in_flight": in_flight, "per_s": done / elapsed,
            "calls": done, "p50_ms": p(0.50), "p99_ms": p(0.99), "cpu_ms_per_call": usage.cpu * 1e3 / max(done, 1),
            "faults_per_call": usage.faults / max(done, 1)}


def median_rows(runs):
    """One row per (operation, in flight, subject): the median of each figure over the rounds."""
    keyed = {}
    for r in runs:
        keyed.setdefault((r["operation"], r["in_flight"], r["subject"]), []).append(r)
    rows = []
    for key, group in keyed.items():
        row = dict(group[0], rounds=len(group), calls=sum(g["calls"] for g in group))
        for field in ("per_s", "p50_ms", "p99_ms", "cpu_ms_per_call", "faults_per_call"):
            row[field] = statistics.median(g[field] for g in group)
        rows.append(row)
    return rows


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
    ap.add_argument("--seconds", type=float, default=5.0, help="timed window per subject, operation and level")
    ap.add_argument("--warmup", type=float, default=1.0)
    ap.add_argument("--operations", default="hash,verify", help="comma-separated: hash, verify")
    ap.add_argument("--rounds", type=int, default=1, help="rounds of every case; medians are reported")
    ap.add_argument("--json", help="write the results here too")
    args = ap.parse_args()
    levels = [int(x) for x in args.in_flight.split(",")]
    operations = [x for x in args.operations.split(",") if x]
    if not set(operations) <= {"hash", "verify"}:
        ap.error("--operations takes hash and verify")

    sys.path.insert(0, os.path.abspath(args.module_dir))
    import keltolib

    cores = os.cpu_count() or 1
    header = (f"password hashing: Argon2id m={MEMORY_COST} t={TIME_COST} p={PARALLELISM}, {HASH_LEN}-byte output; "
              f"{args.seconds:g} s after {args.warmup:g} s warm-up, {args.rounds} round(s) "
              f"({cores} cpus, load average {load_average()})")
    print(header, flush=True)
    with tempfile.TemporaryDirectory() as directory:
        kelto = KeltoSubject(keltolib, args.pg_url, directory)
        peer = Argon2CffiSubject()
        await kelto.open()
        await peer.open()
        await cross_check(kelto, peer)
        stored = {s.name: await stored_hashes(s, 8) for s in (peer, kelto)}
        runs = []
        for round_no in range(args.rounds):
            # The subjects swap places every round, so neither always runs second.
            order = (peer, kelto) if round_no % 2 == 0 else (kelto, peer)
            for operation in operations:
                for level in levels:
                    for subject in order:
                        runs.append(await measure(subject, operation, level, args.seconds, args.warmup,
                                                  stored[subject.name]))
    rows = median_rows(runs)
    print(f"{'subject':<14}{'operation':>10}{'in flight':>10}{'calls/s':>10}{'p50 ms':>9}{'p99 ms':>9}"
          f"{'cpu ms/call':>13}{'faults/call':>13}")
    for r in rows:
        print(f"{r['subject']:<14}{r['operation']:>10}{r['in_flight']:>10}{r['per_s']:>10.1f}{r['p50_ms']:>9.1f}"
              f"{r['p99_ms']:>9.1f}{r['cpu_ms_per_call']:>13.1f}{r['faults_per_call']:>13.0f}")
    by = {(r["subject"], r["operation"], r["in_flight"]): r for r in rows}
    summary = []
    for operation in operations:
        for level in levels:
            k, a = by[("keltolib", operation, level)], by[("argon2-cffi", operation, level)]
            ratio = k["per_s"] / a["per_s"]
            cpu = k["cpu_ms_per_call"] / a["cpu_ms_per_call"]
            summary.append(f"{operation} at {level} in flight: keltolib/argon2-cffi {ratio:.2f}x "
                           f"(target >= 1x: {'met' if ratio >= 1 else 'missed'}), CPU per call {cpu:.2f}x the peer's "
                           f"(target <= 1.05x: {'met' if cpu <= 1.05 else 'missed'})")
        if 1 in levels:
            for level in (lv for lv in levels if lv > 1):
                scale = {s: by[(s, operation, level)]["per_s"] / by[(s, operation, 1)]["per_s"]
                         for s in ("keltolib", "argon2-cffi")}
                summary.append(f"{operation}, {level} in flight over 1: keltolib {scale['keltolib']:.2f}x, "
                               f"argon2-cffi {scale['argon2-cffi']:.2f}x (at most {min(level, cores)}x on {cores} cpus)")
    for line in summary:
        print(line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"header": header, "rows": rows, "runs": runs, "summary": summary}, f, indent=2)


if __name__ == "__main__":
    asyncio.run(main())
