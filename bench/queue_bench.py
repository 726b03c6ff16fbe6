#!/usr/bin/python3
"""Job-queue benchmark: keltolib's PostgreSQL queue beside a hand-written asyncpg worker.

Both sides run the same worker count on one asyncio loop and a pool of the
same size; each worker loops enqueue -> dequeue -> ack. The asyncpg worker is
the one a user would write instead: an INSERT, a claim with
FOR UPDATE SKIP LOCKED, an UPDATE to settle, on a table of the same shape as
kelto_jobs (created LIKE it, indexes included). One timed run each, in the
same process minutes apart; the ratio is what to read (see bench/README.md).

bench/run.sh starts a server and calls this; by hand:
    /usr/bin/python3 bench/queue_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import tempfile
import time
import uuid

from timed_window import quantile, run_window

QUEUE = "bench"
PAYLOAD = json.dumps({"to": "user@example.org", "template": "welcome", "pad": "x" * 60})
VISIBILITY = 30.0

PEER_TABLE = "bench_peer_jobs"
PEER_INSERT = f"INSERT INTO {PEER_TABLE} (queue, payload, status, attempts, max_attempts) VALUES ($1, $2, 'available', 0, 5)"
PEER_CLAIM = (
    f"WITH claimed AS (SELECT id FROM {PEER_TABLE} WHERE queue = $1 AND status = 'available' "
    "AND available_at <= now() ORDER BY available_at FOR UPDATE SKIP LOCKED LIMIT 1) "
    f"UPDATE {PEER_TABLE} j SET status = 'leased', leased_until = now() + make_interval(secs => $2), "
    "lease_token = gen_random_uuid(), lease_secs = $2 FROM claimed WHERE j.id = claimed.id "
    "RETURNING j.id, j.payload, j.attempts, j.max_attempts, j.lease_token")
PEER_ACK = (f"UPDATE {PEER_TABLE} SET status = 'done', completed_at = now(), lease_token = NULL, "
            "leased_until = NULL, lease_secs = NULL WHERE id = $1 AND lease_token = $2 AND status = 'leased'")


class KeltoSubject:
    name = "keltolib"
    # enqueue: INSERT; dequeue: reclaim UPDATE + claim; ack: UPDATE
    round_trips = 4

    def __init__(self, module, url, pool_size, directory):
        self.module = module
        self.path = os.path.join(directory, "kelto.toml")
        namespace = "qb" + uuid.uuid4().hex[:10]
        with open(self.path, "w") as f:
            f.write(f'[postgres]\nurl = "{url}"\nmax_connections = {pool_size}\n'
                    f'[kelto]\nnamespace = "{namespace}"\n[backends]\ndefault = "postgres"\n'
                    '[blob]\nbackend = "postgres"\n')
        self.client = None

    async def open(self):
        self.client = await self.module.KeltoClient.init_from(self.path)

    async def cycle(self):
        c = self.client
        await c.queue_enqueue(QUEUE, PAYLOAD)
        job = await c.queue_dequeue(QUEUE, VISIBILITY, 0)
        if job is None:
            return False
        await c.queue_ack(job.receipt)
        return True

    async def close(self):
        self.client = None


class AsyncpgSubject:
    name = "asyncpg (SKIP LOCKED)"
    round_trips = 3

    def __init__(self, url, pool_size):
        self.url = url
        self.pool_size = pool_size
        self.pool = None

    async def open(self):
        import asyncpg

        conn = await asyncpg.connect(self.url)
        try:
            # The same columns, defaults, constraints and indexes as keltolib's job table.
            await conn.execute(f"DROP TABLE IF EXISTS {PEER_TABLE}")
            await conn.execute(f"CREATE TABLE {PEER_TABLE} (LIKE kelto_jobs INCLUDING ALL)")
        finally:
            await conn.close()
        self.pool = await asyncpg.create_pool(self.url, min_size=self.pool_size, max_size=self.pool_size)

    async def cycle(self):
        pool = self.pool
        await pool.execute(PEER_INSERT, QUEUE, PAYLOAD.encode())
        row = await pool.fetchrow(PEER_CLAIM, QUEUE, VISIBILITY)
        if row is None:
            return False
        row["payload"].decode()  # a worker reads its payload as text, as keltolib hands it out
        await pool.execute(PEER_ACK, row["id"], row["lease_token"])
        return True

    async def close(self):
        await self.pool.close()
        import asyncpg

        conn = await asyncpg.connect(self.url)
        try:
            await conn.execute(f"DROP TABLE IF EXISTS {PEER_TABLE}")
        finally:
            await conn.close()


async def measure(subject, workers, seconds, warmup):
    """Jobs/s through enqueue -> dequeue -> ack with `workers` loops on one event loop."""
    done, elapsed, latencies = await run_window(lambda worker, i: subject.cycle(), workers, seconds, warmup)
    p = lambda q: quantile(latencies, q) * 1e6
    return {"jobs_per_s": done / elapsed, "p50_us": p(0.5), "p99_us": p(0.99), "jobs": done}


async def run(args):
    sys.path.insert(0, args.module_dir)
    import keltolib

    with tempfile.TemporaryDirectory() as directory:
        kelto = KeltoSubject(keltolib, args.pg_url, args.pool_size, directory)
        await kelto.open()  # migrates: the peer's table is created LIKE kelto_jobs
        peer = AsyncpgSubject(args.pg_url, args.pool_size)
        await peer.open()
        results = {}
        try:
            for subject in (peer, kelto):
                results[subject.name] = measure_result = await measure(subject, args.workers, args.seconds,
                                                                       args.warmup)
                measure_result["round_trips_per_job"] = subject.round_trips
        finally:
            await peer.close()
            await kelto.close()

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"queue: enqueue -> dequeue -> ack on PostgreSQL, {args.workers} workers, pool {args.pool_size}, "
          f"{args.seconds:.0f} s each (load average {load})")
    print(f"{'subject':<24}{'jobs/s':>10}{'p50 us':>10}{'p99 us':>10}{'round trips/job':>17}")
    for name, r in results.items():
        print(f"{name:<24}{r['jobs_per_s']:>10,.0f}{r['p50_us']:>10.0f}{r['p99_us']:>10.0f}"
              f"{r['round_trips_per_job']:>17}")
    ratio = results["keltolib"]["jobs_per_s"] / results[AsyncpgSubject.name]["jobs_per_s"]
    print(f"keltolib/asyncpg: {ratio:.2f}x (target >= 2x: {'met' if ratio >= 2 else 'missed'})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"workers": args.workers, "pool_size": args.pool_size, "seconds": args.seconds,
                       "load_average_at_end": os.getloadavg(), "results": results, "ratio": ratio}, f, indent=2)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pg-url", required=True)
    p.add_argument("--module-dir", default=os.path.join(os.path.dirname(__file__), "..", "build", "python"))
    p.add_argument("--workers", type=int, default=16, help="worker loops on the one event loop, both sides")
    p.add_argument("--pool-size", type=int, default=10, help="PostgreSQL pool size, both sides")
    p.add_argument("--seconds", type=float, default=5.0, help="timed window per subject")
    p.add_argument("--warmup", type=float, default=1.0, help="untimed warm-up per subject")
    p.add_argument("--json", help="also write the figures to this file")
    asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    main()
