"""A job-queue worker on keltolib, to copy and adapt.

Leases jobs from a queue, runs a handler on each, acks it on success and
nacks it on failure (retried later with backoff; after `max_attempts`
deliveries it moves to the dead-letter queue "<queue>.dlq"). A heartbeat
keeps the lease while a handler runs long; if the lease is lost anyway
(another worker took the job over), the handler is stopped. Jobs whose worker
died come back when their lease runs out and `maintain` (or the next dequeue)
reclaims them.

Run it from this directory, with ./kelto.toml:

    python3 queue_worker.py --enqueue 20     # add twenty demo jobs, then work
    python3 queue_worker.py --workers 8      # work until Ctrl-C
"""
import argparse
import asyncio
import json
import random
import signal

import keltolib

QUEUE = "emails"
VISIBILITY = 30.0  # seconds a lease lasts without a heartbeat
WAIT = 2.0         # seconds a dequeue waits for a job before asking again


async def handle(payload: dict[str, str]) -> None:
    """The work itself: replace it with yours. An exception nacks the job."""
    await asyncio.sleep(random.uniform(0.05, 0.3))
    if random.random() < 0.2:
        raise RuntimeError("mail server said try later")
    print(f"  sent mail to {payload['to']}")


async def keep_leased(client: keltolib.KeltoClient, job: keltolib.Job) -> None:
    """Extends the lease every third of its length; raises once it is lost."""
    while True:
        await asyncio.sleep(VISIBILITY / 3)
        await client.queue_heartbeat(job.receipt)


async def run_one(client: keltolib.KeltoClient, job: keltolib.Job) -> None:
    handler = asyncio.create_task(handle(json.loads(job.payload)))
    beat = asyncio.create_task(keep_leased(client, job))
    done, _ = await asyncio.wait({handler, beat}, return_when=asyncio.FIRST_COMPLETED)
    beat.cancel()
    if handler not in done:
        # The heartbeat failed: another worker owns the job now. Stop, settle nothing.
        handler.cancel()
        print(f"  lease on {job.id} lost: {beat.exception()}")
        return
    error = handler.exception()
    if error is None:
        await client.queue_ack(job.receipt)
    else:
        last = job.attempt >= job.max_attempts
        print(f"  job {job.id} attempt {job.attempt}/{job.max_attempts} failed: {error}"
              + (" (moving to the dead-letter queue)" if last else " (will retry)"))
        await client.queue_nack(job.receipt)  # retry_seconds=None: the queue's backoff


async def worker(client: keltolib.KeltoClient, stop: asyncio.Event) -> None:
    while not stop.is_set():
        try:
            job = await client.queue_dequeue(QUEUE, VISIBILITY, WAIT)
            if job is not None:
                await run_one(client, job)
        except keltolib.KeltoError as exc:
            if not exc.retryable:
                raise
            print(f"  database unavailable ({exc}); retrying shortly")
            await asyncio.sleep(1.0)


async def housekeeping(client: keltolib.KeltoClient, stop: asyncio.Event) -> None:
    """Reclaims expired leases, drops old done jobs and dedup slots. One process
    doing this on an interval is enough; more do no harm."""
    while not stop.is_set():
        await client.maintain()
        try:
            await asyncio.wait_for(stop.wait(), timeout=10.0)
        except asyncio.TimeoutError:
            pass


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", default="kelto.toml", help="path of kelto.toml")
    parser.add_argument("--workers", type=int, default=4, help="jobs handled at the same time")
    parser.add_argument("--enqueue", type=int, default=0, help="demo jobs to add before working")
    args = parser.parse_args()

    client = await keltolib.KeltoClient.init_from(args.config)
    for i in range(args.enqueue):
        payload = json.dumps({"to": f"user{i}@example.org"})
        # The dedup id makes a repeated run inside the window add nothing new.
        await client.queue_enqueue(QUEUE, payload, max_attempts=3, dedup_id=f"welcome-{i}")

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    depth = await client.queue_depth(QUEUE)
    print(f"working on {QUEUE!r}: {depth.visible} ready, {depth.delayed} delayed; Ctrl-C stops")
    tasks = [asyncio.create_task(worker(client, stop)) for _ in range(args.workers)]
    tasks.append(asyncio.create_task(housekeeping(client, stop)))
    await asyncio.gather(*tasks)  # each finishes its current job after a stop

    dead = await client.queue_depth(QUEUE + ".dlq")
    print(f"stopped; {dead.visible} job(s) in {QUEUE}.dlq")


if __name__ == "__main__":
    asyncio.run(main())
