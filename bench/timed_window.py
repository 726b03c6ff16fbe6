"""The timed window the flat-out benchmarks share: N workers on one event loop
call as fast as they can; only calls that finish inside the window count."""

import asyncio
import contextlib
import json
import os
import sys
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


CHUNK = 16  # calls between two looks at the clock in a rate drive


async def drive_rate(op, items, in_flight, seconds):
    """`in_flight` workers, each starting its next `await op(item)` when its
    last returns, for about `seconds`; returns calls per second. Worker w
    starts at its own place in `items` and cycles through them. The clock is
    read once every CHUNK calls, never per call, so a cheap op's rate is not
    bounded by the clock."""
    clock = time.perf_counter
    n = len(items)
    counts = [0] * in_flight
    start = clock()
    deadline = start + seconds

    async def worker(w):
        i = (w * 7919) % n
        done = 0
        while clock() < deadline:
            for _ in range(CHUNK):
                await op(items[i])
                i = i + 1 if i + 1 < n else 0
            done += CHUNK
        counts[w] = done

    await asyncio.gather(*(worker(w) for w in range(in_flight)))
    return sum(counts) / (clock() - start)


async def median_rates(ops, items, in_flight, rounds, warmup, seconds):
    """`rounds` rounds of drive_rate for each op of `ops` (name -> op), each a
    warm-up then the timed drive. The subjects take turns within a round, so a
    burst of load from elsewhere on the machine hits all of them rather than
    one. Returns (median rate by name, every round's rate by name)."""
    rates = {name: [] for name in ops}
    for _ in range(rounds):
        for name, op in ops.items():
            await drive_rate(op, items, in_flight, warmup)
            rates[name].append(await drive_rate(op, items, in_flight, seconds))
    median = {name: sorted(r)[len(r) // 2] for name, r in rates.items()}
    return median, rates


def window_arguments(parser):
    """The options of the flat-out benchmarks that drive median_rates: the
    window, the warm-up, the rounds and the in-flight levels."""
    parser.add_argument("--seconds", type=float, default=1.0, help="timed window per round")
    parser.add_argument("--warmup", type=float, default=0.3, help="untimed warm-up before each window")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per subject; the median rate is kept")
    parser.add_argument("--in-flight", type=lambda s: [int(x) for x in s.split(",")], default=[1, 64])


def load_keltolib(module_dir):
    """The keltolib module built in module_dir; RuntimeError when it is not there."""
    if not os.path.isfile(os.path.join(module_dir, "keltolib.abi3.so")):
        raise RuntimeError(f"keltolib.abi3.so not found in {module_dir}")
    sys.path.insert(0, module_dir)
    import keltolib
    return keltolib


def memory_client_toml(directory, url, name):
    """A kelto.toml for a client whose every primitive runs in memory, in a
    namespace of this process's own; returns its path."""
    path = os.path.join(directory, f"kelto-{name}.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"[postgres]\nurl = {json.dumps(url)}\n\n")
        f.write(f"[kelto]\nnamespace = \"{name}{os.getpid()}\"\n\n")
        f.write("[backends]\ndefault = \"memory\"\n")
    return path
