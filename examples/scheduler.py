"""keltolib scheduler: a cron schedule and a one-shot feeding a queue.

Nothing ticks on its own: the application calls run_scheduler_once on an
interval (here every second), next to a worker that drains the queue. Every
process on the database may tick; each occurrence becomes one job.

Run it from this directory (it uses ./kelto.toml and keeps its data in ./.kelto):

    python3 scheduler.py
"""
import asyncio
import time

import keltolib

QUEUE = "reports"


async def ticker(client: keltolib.KeltoClient, stop: asyncio.Event) -> None:
    while not stop.is_set():
        fired = await client.run_scheduler_once()
        if fired:
            print(f"tick: {fired} schedule(s) fired")
        await client.maintain()
        try:
            await asyncio.wait_for(stop.wait(), timeout=1.0)
        except asyncio.TimeoutError:
            pass


async def worker(client: keltolib.KeltoClient, stop: asyncio.Event, expected: int) -> None:
    done = 0
    while done < expected:
        job = await client.queue_dequeue(QUEUE, visibility_seconds=30, wait_seconds=5)
        if job is None:
            continue
        print(f"worker: job {job.id} payload={job.payload!r} attempt {job.attempt}")
        await client.queue_ack(job.receipt)
        done += 1
    stop.set()


async def main() -> None:
    client = await keltolib.KeltoClient.init()  # reads ./kelto.toml

    # Every minute, on the minute (UTC). Registering it again replaces it.
    await client.schedule_cron("minutely-report", "* * * * *", QUEUE, "build the report")
    # Once, three seconds from now; the returned id is the id its job will carry.
    when_ms = time.time() * 1000 + 3000
    job_id = await client.schedule_at(when_ms, QUEUE, "one-off cleanup", max_attempts=3)
    print("one-shot scheduled, its job will be", job_id)

    page = await client.schedule_list()
    for s in page.items:
        print(f"schedule {s.name}: {s.kind} {s.cron_expr or ''} -> {s.queue}, next at {s.next_run_ms:.0f} ms")

    # Wait for the one-shot and the next minutely firing, then clean up.
    stop = asyncio.Event()
    await asyncio.gather(ticker(client, stop), worker(client, stop, expected=2))
    print("cancelled:", await client.schedule_cancel("minutely-report"))


if __name__ == "__main__":
    asyncio.run(main())
