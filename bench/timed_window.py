"""The timed window the flat-out benchmarks share: N workers on one event loop
call as fast as they can; only calls that finish inside the window count."""

import asyncio
import contextlib
import time


def quantile(sorted_samples, q):
    """The q-quantile of already sorted samples (nan when there are none)."""
    if not sorted_samples:
        return float("nan")
    return sorted_samples[min(len(sorted_samples) - 1, int(q * len(sorted_samples)))]


async def run_window(call, workers, seconds, warmup, around=contextlib.nullcontext):
    """Runs `workers` loops of `await call(worker, i)` (i counts that worker's
    calls) for `warmup` then `seconds`; a call counts when it ends inside the
    window and returns something other than False. `around` is entered for
    the window alone (e.g. to sample resource usage over it).

    Returns (calls, elapsed seconds, sorted latencies in seconds)."""
    done = 0
    latencies = []
    counting = False
    stop = False

    async def worker(index):
        nonlocal done
        i = 0
        while not stop:
            started = time.perf_counter()
            counted = await call(index, i) is not False
            if counting and counted:
                latencies.append(time.perf_counter() - started)
                done += 1
            i += 1

    tasks = [asyncio.create_task(worker(n)) for n in range(workers)]
    try:
        await asyncio.sleep(warmup)
        with around():
            counting = True
            begin = time.perf_counter()
            await asyncio.sleep(seconds)
            counting = False
            elapsed = time.perf_counter() - begin
    finally:
        stop = True
        await asyncio.gather(*tasks)
    latencies.sort()
    return done, elapsed, latencies
