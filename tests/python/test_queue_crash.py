# Workers in separate processes lease jobs from one PostgreSQL queue, ack or
# nack them at random, and are killed with SIGKILL while they hold leases;
# maintain reclaims what the dead left behind. Every job must end exactly
# once, done or in the dead-letter queue, and no delivery may pass its
# max_attempts.
import asyncio
import os
import random
import signal
import subprocess
import sys
import time
import uuid

import pytest

import keltolib
from conftest import patience, subprocess_env, write_config

asyncpg = pytest.importorskip("asyncpg")

JOBS = 80
MAX_ATTEMPTS = 3
WORKERS = 4
VISIBILITY = 1.0

WORKER = r"""
import asyncio, os, random, sys
import keltolib

async def main(config, log_path):
    client = await keltolib.KeltoClient.init_from(config)
    rng = random.Random(os.getpid())
    with open(log_path, "a", buffering=1) as log:
        while True:
            job = await client.queue_dequeue("crash", %(visibility)r, 0.5)
            if job is None:
                continue
            # Logged before any work, so a kill right after still leaves the delivery on record.
            log.write(f"{job.id} {job.attempt} {job.max_attempts}\n")
            await asyncio.sleep(rng.uniform(0.005, 0.05))
            roll = rng.random()
            if roll < 0.6:
                await client.queue_ack(job.receipt)
            elif roll < 0.9:
                await client.queue_nack(job.receipt, retry_seconds=0)
            # else: walk away and let the lease run out

asyncio.run(main(sys.argv[1], sys.argv[2]))
""" % {"visibility": VISIBILITY}


def start_worker(config, log_path):
    return subprocess.Popen([sys.executable, "-c", WORKER, str(config), str(log_path)], env=subprocess_env(),
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


async def test_killed_workers_lose_no_job_and_deliver_none_too_often(pg_url, tmp_path):
    namespace = "crash" + uuid.uuid4().hex[:10]
    config = write_config(tmp_path, pg_url, backends="postgres", namespace=namespace)
    client = await keltolib.KeltoClient.init_from(str(config))
    ids = {await client.queue_enqueue("crash", str(i), max_attempts=MAX_ATTEMPTS) for i in range(JOBS)}
    assert len(ids) == JOBS

    log_path = tmp_path / "deliveries.log"
    rng = random.Random(1234)
    workers = [start_worker(config, log_path) for _ in range(WORKERS)]
    kills, logged_at_kill = 0, 0
    deadline = time.monotonic() + patience(180)
    try:
        while time.monotonic() < deadline:
            await asyncio.sleep(0.4)
            # A kill only once the workers got further since the last one: a
            # worker may need longer than the pause to start on a busy machine.
            logged = log_path.read_text().count("\n") if log_path.exists() else 0
            if logged > logged_at_kill:
                logged_at_kill = logged
                victim = rng.randrange(len(workers))
                os.kill(workers[victim].pid, signal.SIGKILL)
                workers[victim].wait()
                kills += 1
                workers[victim] = start_worker(config, log_path)
            await client.maintain()
            depth = await client.queue_depth("crash")
            if (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0):
                break
        for w in workers:
            assert w.poll() is None, w.stderr.read().decode()
    finally:
        for w in workers:
            w.kill()
            w.wait()
    # The last leases of the killed end within the visibility; maintain settles them.
    await asyncio.sleep(VISIBILITY + 0.2)
    await client.maintain()
    assert kills >= 3

    conn = await asyncpg.connect(pg_url)
    try:
        rows = await conn.fetch(
            "SELECT id, queue, status, attempts, max_attempts FROM kelto_jobs WHERE queue LIKE $1",
            namespace + ":%")
    finally:
        await conn.close()
    assert {str(r["id"]) for r in rows} == ids  # none lost, none doubled (the id is the key)
    for r in rows:
        fate = (r["queue"], r["status"])
        assert fate in {(f"{namespace}:crash", "done"), (f"{namespace}:crash.dlq", "available")}, dict(r)
        assert r["attempts"] <= r["max_attempts"] == MAX_ATTEMPTS, dict(r)

    deliveries = [line.split() for line in log_path.read_text().splitlines() if line.strip()]
    assert len(deliveries) >= JOBS
    seen = set()
    for job_id, attempt, max_attempts in deliveries:
        assert job_id in ids
        assert 1 <= int(attempt) <= int(max_attempts) == MAX_ATTEMPTS, (job_id, attempt)
        assert (job_id, attempt) not in seen, f"delivery {attempt} of {job_id} was handed out twice"
        seen.add((job_id, attempt))
