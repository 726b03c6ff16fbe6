#!/usr/bin/python3
"""Lease churn: workers lease jobs with short leases and never settle them,
while maintain() runs beside them, round after round. Every reclaim of an
expired lease then races the others (each dequeue's for its queue, each
maintain's for all), and the server must report no deadlock, no call may
fail, and every job must be delivered exactly max_attempts times in its queue
and again in its dead-letter queue before it is dead.

    PYTHONPATH=build/python /usr/bin/python3 scripts/lease_churn.py --seconds 300

Uses KELTO_TEST_PG_URL, or starts a throw-away server with
scripts/pg-test-server.sh. Exit status 1 on any deadlock, error or miscount.
"""
import argparse
import asyncio
import collections
import gc
import pathlib
import sys
import tempfile
import time
import uuid

from pg_server import test_server_url


def write_config(directory, url, namespace):
    path = pathlib.Path(directory) / f"kelto-{uuid.uuid4().hex[:6]}.toml"
    path.write_text(
        f'[postgres]\nurl = "{url}"\n[kelto]\nnamespace = "{namespace}"\n'
        '[backends]\ndefault = "postgres"\n[blob]\nbackend = "postgres"\n'
    )
    return str(path)


async def deadlocks(url):
    import asyncpg

    conn = await asyncpg.connect(url)
    try:
        return await conn.fetchval("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()")
    finally:
        await conn.close()


async def churn(args, url, directory):
    import keltolib

    namespace = "churn" + uuid.uuid4().hex[:8]
    clients = [await keltolib.KeltoClient.init_from(write_config(directory, url, namespace))
               for _ in range(args.clients)]
    queues = ("churn", "churn.dlq")
    seen = collections.defaultdict(list)  # (queue, id) -> attempts delivered
    errors = collections.Counter()
    stop = asyncio.Event()

    async def worker(i):
        client = clients[i % len(clients)]
        queue = queues[i % 2]
        while not stop.is_set():
            try:
                job = await client.queue_dequeue(queue, args.lease, 0)
            except keltolib.KeltoError as e:
                errors[f"dequeue: {e}"] += 1
                continue
            if job is None:
                await asyncio.sleep(0.005)
            else:
                seen[(queue, job.id)].append(job.attempt)

    async def maintainer(i):
        client = clients[i % len(clients)]
        while not stop.is_set():
            try:
                await client.maintain()
            except keltolib.KeltoError as e:
                errors[f"maintain: {e}"] += 1
            await asyncio.sleep(0)

    before = await deadlocks(url)
    tasks = [asyncio.create_task(worker(i)) for i in range(args.workers)]
    tasks += [asyncio.create_task(maintainer(i)) for i in range(args.maintainers)]
    rounds = 0
    miscounted = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        ids = [await clients[0].queue_enqueue("churn", "p", max_attempts=args.max_attempts) for _ in range(args.jobs)]
        while True:
            depths = [await clients[0].queue_depth(q) for q in queues]
            if all(d.visible == 0 and d.in_flight == 0 and d.delayed == 0 for d in depths):
                break
            await asyncio.sleep(0.02)
        expected = list(range(1, args.max_attempts + 1))
        for job_id in ids:
            for q in queues:
                if sorted(seen.pop((q, job_id), [])) != expected:
                    miscounted += 1
        rounds += 1
    stop.set()
    await asyncio.gather(*tasks)
    # A session reports its counts when it ends at the latest: let the
    # clients go, and their connections with them.
    clients.clear()
    gc.collect()
    await asyncio.sleep(2)
    found = await deadlocks(url) - before
    print(f"{rounds} rounds of {args.jobs} jobs in {args.seconds:g} s: {found} deadlocks, "
          f"{sum(errors.values())} errors, {miscounted} jobs miscounted")
    for what, n in errors.most_common():
        print(f"  {n} x {what}")
    return 1 if found or errors or miscounted else 0


def run():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--workers", type=int, default=16)
    parser.add_argument("--maintainers", type=int, default=3)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=120)
    parser.add_argument("--max-attempts", type=int, default=2)
    parser.add_argument("--lease", type=float, default=0.03, help="lease length in seconds")
    args = parser.parse_args()
    with test_server_url("kelto-pg-churn.") as url, tempfile.TemporaryDirectory() as directory:
        return asyncio.run(churn(args, url, directory))


if __name__ == "__main__":
    sys.exit(run())
