#!/usr/bin/python3
"""Rate-limit benchmark: keltolib's rate_limit_check beside a redis-py fixed-window limiter.

One hot key (every check on the same pair) and 10,000 keys (checks spread
over them), at 1 and 64 calls in flight, measured in the same run and printed
as ratios: the machines this runs on are shared and noisy, so absolute
figures from different runs do not compare, ratios from one run mostly do.
Then the flood case: keltolib's kv_get p50 on the same PostgreSQL client
while 64 tasks check one key flat out, over its p50 without them.

With --soak, only the soak case instead: keltolib's PostgreSQL limiter alone
on 10,000 keys at 64 in flight for 10 minutes (--soak-seconds), printing
after each minute the checks per second, the share of the table's updates
the server made in place (heap-only) and the table's size, from
pg_stat_user_tables: whether the table holds its size and the limiter its
pace when checks go on for a long time. Run it on a database of its own.

The peer is the limiter people write on Redis: INCR of a per-window key and
EXPIRE in one pipeline (redis-py's default, MULTI/EXEC), against a throw-away
redis-server this script starts on a free loopback port and stops again.
bench/run.sh starts the PostgreSQL server and calls this; by hand:

    /usr/bin/python3 bench/ratelimit_bench.py --pg-url URL --module-dir build/python
"""

import argparse
import asyncio
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import traceback
import uuid

from timed_window import median_rates, quantile

MAX = 100       # units per period, for every subject and case
PER = 60        # seconds
HOT_KEY = "hot"
# (case, in flight, minimum ratio of keltolib postgres's checks/s to redis-py's)
TARGETS = [("keys", 64, 2.0), ("keys", 1, 1.0), ("hot", 64, 1.0), ("hot", 1, 0.8)]
FLOOD_TASKS = 64
FLOOD_TARGET = 2.0  # kv_get p50 during the flood over kv_get p50 alone, at most
PROBE_KEY = "bench-flood-probe"


# --------------------------------------------------------------------------
# Subjects: each exposes `check(key)`, awaitable, true when allowed.


class KeltoSubject:
    def __init__(self, module, toml_path, backend):
        self.name = f"keltolib {backend}"
        self._module = module
        self._toml_path = toml_path

    async def open(self):
        client = await self._module.KeltoClient.init_from(self._toml_path)
        self._client = client
        self.check = lambda key: client.rate_limit_check("bench", key, MAX, PER)

    async def sanity(self, key):
        first = await self._client.rate_limit_check("bench", key, MAX, PER)
        if not (first.allowed and first.limit == MAX and first.remaining == MAX - 1):
            raise RuntimeError(f"first check of a fresh key: allowed={first.allowed} remaining={first.remaining}")

    @property
    def client(self):
        return self._client

    async def close(self):
        self._client = None  # the client's pools go with it


class RedisFixedWindow:
    name = "redis-py"

    def __init__(self, port):
        self._port = port

    async def open(self):
        import redis.asyncio as aioredis
        r = aioredis.Redis(host="127.0.0.1", port=self._port)
        self._redis = r

        async def check(key):
            window = f"rl:bench:{key}:{int(time.time()) // PER}"
            pipe = r.pipeline()
            pipe.incr(window)
            pipe.expire(window, PER)
            count, _ = await pipe.execute()
            return count <= MAX

        self.check = check

    async def sanity(self, key):
        if not await self.check(key):
            raise RuntimeError("first check of a fresh key was denied")

    async def close(self):
        await self._redis.close()
        await self._redis.connection_pool.disconnect()


# --------------------------------------------------------------------------
# Measurement.


class RedisServer:
    """A redis-server of our own on a free loopback port, nothing written to disk."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelto-rl-redis-")
        self.proc = None
        self.port = None

    def start(self):
        binary = shutil.which("redis-server") or "/usr/bin/redis-server"
        for _ in range(5):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            self.proc = subprocess.Popen(
                [binary, "--bind", "127.0.0.1", "--port", str(port), "--save", "", "--appendonly", "no",
                 "--dir", self.dir, "--logfile", os.path.join(self.dir, "redis.log"), "--daemonize", "no"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if self.proc.poll() is not None:
                    break
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=0.2) as c:
                        c.sendall(b"PING\r\n")
                        if c.recv(16).startswith(b"+PONG"):
                            self.port = port
                            return port
                except OSError:
                    pass
                time.sleep(0.05)
            self.stop()  # most likely the port was taken meanwhile: try another
        raise RuntimeError("could not start redis-server")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


async def kv_get_p50(client, seconds):
    """p50 of kv_get calls made one after another for `seconds`."""
    samples = []
    deadline = time.perf_counter() + seconds
    while time.perf_counter() < deadline:
        started = time.perf_counter()
        await client.kv_get(PROBE_KEY)
        samples.append(time.perf_counter() - started)
    samples.sort()
    return quantile(samples, 0.5)


async def loop_hop():
    """The cheapest call that suspends: a future set on the loop's next turn."""
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, None)
    await future


async def flood_case(client, rounds, seconds, warmup):
    """kv_get p50 alone, then while FLOOD_TASKS tasks on the same loop call as
    fast as they are answered: keltolib's check of one key (an abusive
    address: denied after its first 5), then, for scale, bare loop hops (any
    flood that keeps the loop busy delays the get's wake-up at least that
    much). Round after round; returns the medians over the rounds:
    {"alone": p50, "keltolib": (p50, calls/s), "loop hop": (p50, calls/s)}."""
    await client.kv_set(PROBE_KEY, "v")
    floods = {"keltolib": lambda: client.rate_limit_check("bench-flood", "203.0.113.7", 5, PER),
              "loop hop": loop_hop}
    alone, during = [], {name: [] for name in floods}
    rates = {name: [] for name in floods}
    for _ in range(rounds):
        await kv_get_p50(client, warmup)
        alone.append(await kv_get_p50(client, seconds))
        for name, call in floods.items():
            stop = False
            calls = 0

            async def flood():
                nonlocal calls
                while not stop:
                    await call()
                    calls += 1

            tasks = [asyncio.create_task(flood()) for _ in range(FLOOD_TASKS)]
            try:
                await asyncio.sleep(warmup)
                before, started = calls, time.perf_counter()
                during[name].append(await kv_get_p50(client, seconds))
                rates[name].append((calls - before) / (time.perf_counter() - started))
            finally:
                stop = True
                await asyncio.gather(*tasks)
    out = {"alone": statistics.median(alone)}
    for name in floods:
        out[name] = (statistics.median(during[name]), statistics.median(rates[name]))
    return out


SOAK_STATS = """
SELECT n_tup_upd, n_tup_hot_upd, n_live_tup, n_dead_tup, autovacuum_count,
       pg_relation_size(relid) AS heap, pg_indexes_size(relid) AS indexes
FROM pg_stat_user_tables WHERE relname = 'kelto_ratelimit'
"""


async def soak_case(client, pg_url, keys, in_flight, seconds, every):
    """`in_flight` tasks check `keys` round and round for `seconds`, after one
    check of every key (so that the soak updates rows that exist); prints the
    table's figures after every `every` seconds and returns them."""
    import asyncpg
    stats = await asyncpg.connect(pg_url)
    try:
        for start in range(0, len(keys), 1000):
            await asyncio.gather(*(client.rate_limit_check("bench", k, MAX, PER) for k in keys[start:start + 1000]))
        await asyncio.sleep(2)  # the backends hand in their counts when idle

        async def snapshot(calls):
            row = dict(await stats.fetchrow(SOAK_STATS))
            row.update(at=time.perf_counter(), calls=calls)
            return row

        calls = 0
        stop = False

        async def worker(w):
            nonlocal calls
            i = (w * 7919) % len(keys)
            while not stop:
                await client.rate_limit_check("bench", keys[i], MAX, PER)
                calls += 1
                i = i + 1 if i + 1 < len(keys) else 0

        print(f"soak: {len(keys):,} keys, {in_flight} in flight, {seconds:g} s; kelto_ratelimit after each "
              f"{every:g} s")
        print(f"{'after s':>8} {'checks/s':>9} {'updates':>10} {'heap-only':>9} {'table MB':>9} {'index MB':>9} "
              f"{'live':>7} {'dead':>7} {'autovac':>7}")
        marks = [await snapshot(0)]
        tasks = [asyncio.create_task(worker(w)) for w in range(in_flight)]
        began = marks[0]["at"]
        try:
            while marks[-1]["at"] - began < seconds - 1e-3:
                await asyncio.sleep(min(every, seconds - (marks[-1]["at"] - began)))
                marks.append(await snapshot(calls))
                a, b = marks[-2], marks[-1]
                upd = b["n_tup_upd"] - a["n_tup_upd"]
                hot = b["n_tup_hot_upd"] - a["n_tup_hot_upd"]
                b["rate"] = (b["calls"] - a["calls"]) / (b["at"] - a["at"])
                b["hot_share"] = hot / upd if upd else float("nan")
                print(f"{b['at'] - began:>8.0f} {b['rate']:>9,.0f} {upd:>10,} {b['hot_share']:>9.1%} "
                      f"{b['heap'] / 2**20:>9.1f} {b['indexes'] / 2**20:>9.1f} {b['n_live_tup']:>7,} "
                      f"{b['n_dead_tup']:>7,} {b['autovacuum_count']:>7}")
        finally:
            stop = True
            await asyncio.gather(*tasks)
        first, last = marks[1], marks[-1]
        print(f"start -> end: {first['rate']:,.0f} -> {last['rate']:,.0f} checks/s; heap-only "
              f"{first['hot_share']:.1%} -> {last['hot_share']:.1%}; table {first['heap'] / 2**20:.1f} -> "
              f"{last['heap'] / 2**20:.1f} MB, indexes {first['indexes'] / 2**20:.1f} -> "
              f"{last['indexes'] / 2**20:.1f} MB")
        return marks
    finally:
        await stats.close()


async def soak(args, workdir):
    keltolib = load_keltolib(args.module_dir)
    subject = KeltoSubject(keltolib, write_toml(workdir, args.pg_url, "postgres", args.pool_size), "postgres")
    await subject.open()
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"{os.cpu_count()} cpus, load average {load}; limit {MAX} per {PER} s, token bucket; "
          f"PostgreSQL pool {args.pool_size}")
    marks = await soak_case(subject.client, args.pg_url, [f"user-{i}" for i in range(args.keys)], 64,
                            args.soak_seconds, args.soak_every)
    print(f"load average at the end: {', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    await subject.close()
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"soak": [{k: v for k, v in m.items() if k != "at"} for m in marks]}, f, indent=2,
                      default=float)
            f.write("\n")
    return 0


def write_toml(directory, url, backend, pool_size):
    path = os.path.join(directory, f"kelto-{backend}.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"[postgres]\nurl = {json.dumps(url)}\nmax_connections = {pool_size}\n\n")
        f.write(f"[kelto]\nnamespace = \"bench{uuid.uuid4().hex[:8]}\"\n\n")
        f.write(f"[backends]\ndefault = {json.dumps(backend)}\n")
    return path


def load_keltolib(module_dir):
    if module_dir:
        sys.path.insert(0, module_dir)
    import keltolib
    return keltolib


async def run(args, workdir, redis_port):
    keltolib = load_keltolib(args.module_dir)
    subjects = [KeltoSubject(keltolib, write_toml(workdir, args.pg_url, "postgres", args.pool_size), "postgres"),
                RedisFixedWindow(redis_port)]
    if args.memory:
        subjects.append(KeltoSubject(keltolib, write_toml(workdir, args.pg_url, "memory", args.pool_size), "memory"))
    for s in subjects:
        await s.open()
        await s.sanity(f"sanity-{uuid.uuid4().hex}")

    cases = [("hot key", "hot", [HOT_KEY]), ("10,000 keys", "keys", [f"user-{i}" for i in range(args.keys)])]
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    print(f"{os.cpu_count()} cpus, load average {load}; limit {MAX} per {PER} s (token bucket for keltolib, "
          f"fixed window for redis-py);\nPostgreSQL pool {args.pool_size}; {args.rounds} rounds of "
          f"{args.warmup:g} s warm-up + {args.seconds:g} s, median kept\n")
    print(f"{'case':<12} {'in flight':>9}  {'subject':<20} {'checks/s':>10}  {'vs redis-py':>11}")
    print("-" * 68)
    rows = []
    for title, case, keys in cases:
        for in_flight in args.in_flight:
            median, rates = await median_rates({s.name: s.check for s in subjects}, keys, in_flight, args.rounds,
                                               args.warmup, args.seconds)
            peer = median["redis-py"]
            for i, s in enumerate(subjects):
                ratio = "" if s.name == "redis-py" else f"{median[s.name] / peer:.2f}x"
                print(f"{title if i == 0 else '':<12} {in_flight if i == 0 else '':>9}  {s.name:<20} "
                      f"{median[s.name]:>10,.0f}  {ratio:>11}")
            print()
            rows.append({"case": case, "in_flight": in_flight, "checks_per_s": median, "rounds": rates})
    flood = await flood_case(subjects[0].client, args.rounds, args.seconds, args.warmup)
    alone = flood["alone"]
    flood_ratio = flood["keltolib"][0] / alone
    print(f"kv_get p50 on the PostgreSQL client: {alone * 1e6:.0f} us alone; while {FLOOD_TASKS} tasks on the same loop")
    for name, title in (("keltolib", "check one key"), ("loop hop", "await bare loop hops")):
        p50, rate = flood[name]
        print(f"  {title:<21} ({rate:>9,.0f} calls/s): {p50 * 1e6:5.0f} us, {p50 / alone:.2f}x")
    print()
    for s in subjects:
        await s.close()

    print("targets (keltolib postgres):")
    for case, in_flight, minimum in TARGETS:
        row = next((r for r in rows if r["case"] == case and r["in_flight"] == in_flight), None)
        if row:
            ratio = row["checks_per_s"]["keltolib postgres"] / row["checks_per_s"]["redis-py"]
            title = "10,000 keys" if case == "keys" else "hot key"
            print(f"  {title:<11} at {in_flight:>2} in flight vs redis-py >= {minimum:.1f}x: {ratio:5.2f}x "
                  f"{'met' if ratio >= minimum else 'missed'}")
    print(f"  kv_get p50 during a one-key flood / alone <= {FLOOD_TARGET:.1f}x: {flood_ratio:5.2f}x "
          f"{'met' if flood_ratio <= FLOOD_TARGET else 'missed'}")
    print(f"load average at the end: {', '.join(f'{x:.1f}' for x in os.getloadavg())}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"pool_size": args.pool_size, "max": MAX, "per": PER, "rows": rows,
                       "flood": {"kv_get_p50_alone_s": alone,
                                 "kv_get_p50_s": {name: flood[name][0] for name in ("keltolib", "loop hop")},
                                 "flood_calls_per_s": {name: flood[name][1] for name in ("keltolib", "loop hop")},
                                 "ratio": flood_ratio}}, f, indent=2)
            f.write("\n")
    return 0


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pg-url", required=True, help="URL of a PostgreSQL 17 server")
    p.add_argument("--module-dir", default=None, help="directory holding keltolib.abi3.so")
    p.add_argument("--seconds", type=float, default=2.0, help="timed window per round (default 2)")
    p.add_argument("--warmup", type=float, default=0.5, help="warm-up before each round (default 0.5)")
    p.add_argument("--rounds", type=int, default=3, help="rounds per subject, median kept (default 3)")
    p.add_argument("--in-flight", type=lambda s: [int(x) for x in s.split(",")], default=[1, 64],
                   help="comma-separated in-flight levels (default 1,64)")
    p.add_argument("--pool-size", type=int, default=16, help="keltolib's PostgreSQL pool (default 16)")
    p.add_argument("--keys", type=int, default=10_000, help="keys of the many-keys case (default 10000)")
    p.add_argument("--memory", action="store_true", help="also measure keltolib's memory limiter")
    p.add_argument("--json", default=None, help="write the figures here as JSON")
    p.add_argument("--soak", action="store_true", help="run the soak case only (keltolib postgres, 64 in flight)")
    p.add_argument("--soak-seconds", type=float, default=600.0, help="length of the soak (default 600)")
    p.add_argument("--soak-every", type=float, default=60.0, help="seconds between two soak reports (default 60)")
    args = p.parse_args(argv)
    if args.soak_seconds <= 0 or args.soak_every <= 0:
        p.error("--soak-seconds and --soak-every must be > 0")
    if args.seconds <= 0 or args.warmup < 0 or args.rounds < 1 or args.pool_size < 1 or args.keys < 1:
        p.error("--seconds must be > 0, --warmup >= 0, --rounds, --pool-size and --keys >= 1")
    if any(n < 1 for n in args.in_flight):
        p.error("in-flight levels must be >= 1")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # A TERM (run.sh's clean-up sends one) unwinds like ^C, so the servers stop.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    workdir = tempfile.mkdtemp(prefix="kelto-rl-bench-")
    if args.soak:
        try:
            return asyncio.run(soak(args, workdir))
        except KeyboardInterrupt:
            return 130
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    redis = RedisServer()
    try:
        port = redis.start()
        return asyncio.run(run(args, workdir, port))
    except KeyboardInterrupt:
        return 130
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        redis.remove()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
