#!/usr/bin/python3
"""Key-value benchmark: keltolib beside the libraries a user would pick instead.

Every figure is measured in the same run as its peers and printed as a ratio,
because the machines this runs on are shared and noisy: absolute numbers from
different runs do not compare, ratios from one run mostly do.

bench/run.sh starts the servers and calls this; to run it by hand, pass the
PostgreSQL URL and the Redis port of servers you started yourself.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import types

SELECT_LIVE = ("SELECT value FROM kelto_kv WHERE key = $1 "
               "AND (expires_at IS NULL OR expires_at > now())")
UPSERT = ("INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, $2, NULL) "
          "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, expires_at = EXCLUDED.expires_at")
# keltolib's own increment, run by the asyncpg peers on the hot key.
INCR = ("INSERT INTO kelto_kv (key, value, expires_at) VALUES ($1, convert_to(($2::int8)::text, 'UTF8'), NULL) "
        "ON CONFLICT (key) DO UPDATE SET "
        "value = convert_to((CASE WHEN kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() "
        "THEN $2::int8 ELSE convert_from(kelto_kv.value, 'UTF8')::bigint + $2::int8 END)::text, 'UTF8'), "
        "expires_at = CASE WHEN kelto_kv.expires_at IS NOT NULL AND kelto_kv.expires_at <= now() THEN NULL "
        "ELSE kelto_kv.expires_at END "
        "RETURNING convert_from(value, 'UTF8')::bigint AS value")
# Only used when keltolib is absent: with it, its own migrations create the table.
CREATE_KV = ('CREATE TABLE IF NOT EXISTS kelto_kv (key TEXT COLLATE "C" PRIMARY KEY, '
             'value BYTEA NOT NULL, expires_at TIMESTAMPTZ)')

KEY_PREFIX = "bench:kv:"
ABSENT_KEY = "bench:absent:key"
# The one counter every incr call of the hot-key case adds to.
HOT_KEY = "bench:hot:counter"
VALUE = "v" * 100
VALUE_BYTES = VALUE.encode()

KELTO = "keltolib"


# --------------------------------------------------------------------------
# Subjects: one object per library, each exposing the same three awaitable
# calls. Each call is written the way a user of that library would write it.


class KeltoSubject:
    """keltolib client on one backend; the calls are the bound methods themselves."""

    name = KELTO

    def __init__(self, module, toml_path):
        self._module = module
        self._toml_path = toml_path
        self.client = None

    async def open(self):
        self.client = await self._module.KeltoClient.init_from(self._toml_path)
        self.get = self.client.kv_get
        client = self.client
        self.set = lambda key: client.kv_set(key, VALUE)
        self.exists = self.client.kv_exists
        self.incr = lambda key: client.kv_incr(HOT_KEY, 1)

    async def preload(self, keys):
        for key in keys:
            await self.client.kv_set(key, VALUE)

    async def close(self):
        # KeltoClient has no close: its pools go with the object.
        self.client = None


class AsyncpgSubject:
    """asyncpg pool running the same statements as keltolib's PostgreSQL store."""

    name = "asyncpg"

    def __init__(self, url, pool_size):
        self._url = url
        self._pool_size = pool_size
        self.pool = None

    async def open(self):
        import asyncpg
        self.pool = await asyncpg.create_pool(self._url, min_size=self._pool_size,
                                              max_size=self._pool_size)
        pool = self.pool

        async def get(key):
            value = await pool.fetchval(SELECT_LIVE, key)
            return None if value is None else value.decode()

        async def set_(key):
            await pool.execute(UPSERT, key, VALUE_BYTES)
            return True

        async def incr(key):
            return await pool.fetchval(INCR, HOT_KEY, 1)

        self.get = get
        self.set = set_
        self.incr = incr

    async def preload(self, keys):
        await self.pool.executemany(UPSERT, [(k, VALUE_BYTES) for k in keys])

    async def close(self):
        if self.pool is not None:
            await self.pool.close()


class AsyncpgQueueSubject:
    """asyncpg connections handed out through a plain asyncio.Queue.

    No reset on release and no pool bookkeeping: the cheapest way to share a
    few connections between tasks, and so the harder peer of the two.
    """

    name = "asyncpg queue"

    def __init__(self, url, pool_size):
        self._url = url
        self._pool_size = pool_size
        self.conns = []

    async def open(self):
        import asyncpg
        self.conns = [await asyncpg.connect(self._url) for _ in range(self._pool_size)]
        idle = asyncio.Queue()
        for c in self.conns:
            idle.put_nowait(c)

        async def get(key):
            conn = await idle.get()
            try:
                value = await conn.fetchval(SELECT_LIVE, key)
            finally:
                idle.put_nowait(conn)
            return None if value is None else value.decode()

        async def set_(key):
            conn = await idle.get()
            try:
                await conn.execute(UPSERT, key, VALUE_BYTES)
            finally:
                idle.put_nowait(conn)
            return True

        async def incr(key):
            conn = await idle.get()
            try:
                return await conn.fetchval(INCR, HOT_KEY, 1)
            finally:
                idle.put_nowait(conn)

        self.get = get
        self.set = set_
        self.incr = incr

    async def preload(self, keys):
        await self.conns[0].executemany(UPSERT, [(k, VALUE_BYTES) for k in keys])

    async def close(self):
        for c in self.conns:
            await c.close()
        self.conns = []


class RedisSubject:
    """redis-py's asyncio client against the throw-away local redis-server."""

    name = "redis-py"

    def __init__(self, port):
        self._port = port
        self.redis = None

    async def open(self):
        import redis.asyncio as aioredis
        self.redis = aioredis.Redis(host="127.0.0.1", port=self._port, decode_responses=True)
        r = self.redis
        self.get = r.get
        self.set = lambda key: r.set(key, VALUE)
        self.exists = r.exists
        self.incr = lambda key: r.incr(HOT_KEY)

    async def preload(self, keys):
        await self.redis.mset({k: VALUE for k in keys})

    async def close(self):
        if self.redis is not None:
            await self.redis.close()
            await self.redis.connection_pool.disconnect()


class DictSubject:
    """A plain dict behind `async def`: the floor of an awaitable call in Python."""

    name = "async-def dict"

    def __init__(self):
        self.store = {}

    async def open(self):
        store = self.store

        async def get(key):
            return store.get(key)

        async def set_(key):
            store[key] = VALUE
            return True

        async def exists(key):
            return key in store

        self.get = get
        self.set = set_
        self.exists = exists

    async def preload(self, keys):
        for key in keys:
            self.store[key] = VALUE

    async def close(self):
        pass


class LoopHopSubject:
    """A dict lookup whose answer comes back through one turn of the event loop.

    The cheapest call that really suspends: a future set by a callback the
    loop runs next. Any awaitable completed from another thread pays at least
    this, so it is the ceiling the call road can approach, where the plain
    async-def dict is the floor no suspending call can reach.
    """

    name = "loop-hop future"

    def __init__(self):
        self.store = {}

    async def open(self):
        loop = asyncio.get_running_loop()
        store = self.store

        def exists(key):
            fut = loop.create_future()
            loop.call_soon(fut.set_result, key in store)
            return fut

        def get(key):
            fut = loop.create_future()
            loop.call_soon(fut.set_result, store.get(key))
            return fut

        def set_(key):
            store[key] = VALUE
            fut = loop.create_future()
            loop.call_soon(fut.set_result, True)
            return fut

        self.get = get
        self.set = set_
        self.exists = exists

    async def preload(self, keys):
        for key in keys:
            self.store[key] = VALUE

    async def close(self):
        pass


# --------------------------------------------------------------------------
# Measurement.


CHUNK = 16  # calls between two looks at the clock in a rate pass


def percentile(sorted_ns, q):
    if not sorted_ns:
        return None
    return sorted_ns[min(len(sorted_ns) - 1, int(q * (len(sorted_ns) - 1) + 0.5))]


def key_chunks(keys):
    """The key list cut into runs of CHUNK keys (cycled to fill the last one)."""
    padded = list(keys)
    while len(padded) % CHUNK:
        padded.append(keys[len(padded) % len(keys)])
    return [padded[i:i + CHUNK] for i in range(0, len(padded), CHUNK)]


async def drive_rate(op, chunks, in_flight, seconds):
    """Runs `in_flight` workers calling op for about `seconds`; returns (ops, elapsed_ns).

    Each worker starts its next call as soon as its last one finishes, so the
    number of outstanding calls stays at `in_flight` (for calls that suspend).
    No per-call timing here: two clock reads per call would halve the rate of
    the plain async-def baseline and so flatter every ratio against it.
    """
    clock = time.perf_counter_ns
    n = len(chunks)
    counts = [0] * in_flight
    start = clock()
    deadline = start + int(seconds * 1e9)

    async def worker(w):
        c = (w * 7919) % n
        done = 0
        while clock() < deadline:
            for key in chunks[c]:
                await op(key)
            done += CHUNK
            c += 1
            if c == n:
                c = 0
        counts[w] = done

    await asyncio.gather(*(worker(w) for w in range(in_flight)))
    return sum(counts), clock() - start


async def drive_latency(op, chunks, in_flight, seconds):
    """Like drive_rate, but times every call; returns the latencies in ns."""
    clock = time.perf_counter_ns
    keys = [k for chunk in chunks for k in chunk]
    n = len(keys)
    lat = [[] for _ in range(in_flight)]
    deadline = clock() + int(seconds * 1e9)

    async def worker(w):
        append = lat[w].append
        i = (w * 7919) % n
        while True:
            t0 = clock()
            if t0 >= deadline:
                return
            await op(keys[i])
            append(clock() - t0)
            i += 1
            if i == n:
                i = 0

    await asyncio.gather(*(worker(w) for w in range(in_flight)))
    return [x for part in lat for x in part]


async def measure_round(op, chunks, in_flight, opts):
    """Warm-up, a rate pass and a latency pass; returns (ops, elapsed_ns, latencies_ns)."""
    guard = opts.warmup + opts.seconds + opts.latency_seconds + 60
    await asyncio.wait_for(drive_rate(op, chunks, in_flight, opts.warmup), guard)
    ops, elapsed = await asyncio.wait_for(drive_rate(op, chunks, in_flight, opts.seconds), guard)
    lat = await asyncio.wait_for(drive_latency(op, chunks, in_flight, opts.latency_seconds), guard)
    return ops, elapsed, lat


def summarise(rates, lat_ns):
    """Median rate over the rounds (robust to a noisy neighbour), percentiles over all samples."""
    lat_ns.sort()
    ordered = sorted(rates)
    return {
        "ops_per_s": ordered[len(ordered) // 2],
        "ops_per_s_rounds": rates,
        "p50_us": percentile(lat_ns, 0.50) / 1e3 if lat_ns else None,
        "p99_us": percentile(lat_ns, 0.99) / 1e3 if lat_ns else None,
        "latency_samples": len(lat_ns),
    }


# --------------------------------------------------------------------------
# Cases. A case names the backend, the call, and the subjects compared with
# keltolib; each runs at every in-flight level asked for.

CASES = [
    # name, keltolib backend, call, peers, description
    ("pg.kv_get", "postgres", "get", ["asyncpg", "asyncpg queue", "redis-py"],
     "kv_get of an existing key on PostgreSQL"),
    ("pg.kv_set", "postgres", "set", ["asyncpg", "redis-py"],
     "kv_set (upsert) of an existing key on PostgreSQL"),
    ("pg.kv_incr.hot", "postgres", "incr", ["asyncpg", "redis-py"],
     "kv_incr by 1 of one counter every call shares, on PostgreSQL"),
    ("mem.kv_get", "memory", "get", ["redis-py", "async-def dict"],
     "kv_get of an existing key, memory backend"),
    ("mem.kv_set", "memory", "set", ["redis-py", "async-def dict"],
     "kv_set of an existing key, memory backend"),
    ("call_road", "memory", "exists", ["async-def dict", "loop-hop future"],
     "kv_exists of an absent key, memory backend: the cost of the call road itself"),
]
PROC_CASE = ("pg.kv_get.4proc", "postgres", "get", ["asyncpg", "redis-py"],
             "kv_get on PostgreSQL from several processes, aggregate ops/s")

# The figures the library is held to: (case, in-flight, peer, measure, bound).
# "ops": keltolib's ops/s over the peer's, at least `bound`. "p50": keltolib's
# median latency over the peer's, at most `bound`. A call that suspends cannot
# approach the plain async-def dict; the loop-hop future is its floor.
TARGETS = [
    ("call_road", 64, "loop-hop future", "ops", 0.5),
    ("call_road", 1, "loop-hop future", "p50", 4.0),
    ("mem.kv_get", 64, "redis-py", "ops", 10.0),
    ("pg.kv_get", 64, "asyncpg", "ops", 5.0),
    ("pg.kv_get", 64, "asyncpg queue", "ops", 5.0),
    ("pg.kv_get", 64, "redis-py", "ops", 3.0),
    ("pg.kv_get", 1, "redis-py", "p50", 1.0),
    ("pg.kv_get.4proc", 64, "redis-py", "ops", 1.0),
    ("pg.kv_incr.hot", 64, "redis-py", "ops", 0.5),
]


def make_toml(directory, url, backend, pool_size):
    path = os.path.join(directory, f"kelto-{backend}.toml")
    with open(path, "w", encoding="utf-8") as f:
        f.write("[postgres]\n")
        f.write(f"url = {json.dumps(url)}\n")
        f.write(f"max_connections = {pool_size}\n\n")
        f.write("[backends]\n")
        f.write(f"default = {json.dumps(backend)}\n")
    return path


def load_keltolib(module_dir):
    """Returns (module, None) or (None, reason)."""
    if not module_dir or not os.path.isfile(os.path.join(module_dir, "keltolib.abi3.so")):
        return None, f"keltolib.abi3.so not found in {module_dir}"
    sys.path.insert(0, module_dir)
    try:
        import keltolib
    except Exception as e:  # an unfinished module may fail in many ways
        return None, f"import failed: {e!r}"
    if not hasattr(keltolib, "KeltoClient"):
        return None, "module has no KeltoClient"
    return keltolib, None


async def check_subject(subject, call, keys):
    """One call with a known answer before timing, so a broken subject is not benchmarked."""
    if call == "get":
        got = await subject.get(keys[0])
        if got != VALUE:
            raise RuntimeError(f"get returned {got!r:.60}, expected the stored value")
    elif call == "set":
        got = await subject.set(keys[0])
        if not got:
            raise RuntimeError(f"set returned {got!r}")
    elif call == "exists":
        got = await subject.exists(ABSENT_KEY)
        if got:
            raise RuntimeError(f"exists of an absent key returned {got!r}")
    elif call == "incr":
        first = await subject.incr(HOT_KEY)
        second = await subject.incr(HOT_KEY)
        if not isinstance(first, int) or second != first + 1:
            raise RuntimeError(f"two increments returned {first!r} then {second!r}")


def op_of(subject, call):
    return {"get": subject.get, "set": subject.set, "exists": getattr(subject, "exists", None),
            "incr": getattr(subject, "incr", None)}[call]


# --------------------------------------------------------------------------
# Several processes: each builds its own subject and runs the same passes; a
# barrier before every pass lines up the windows, so per-process rates add up.


def proc_child(opts, subject_name, backend, call, barrier, results):
    try:
        res = asyncio.run(_proc_child(opts, subject_name, backend, call, barrier))
        results.put(("ok", res))
    except BaseException as e:  # report anything to the parent rather than hang it
        try:
            barrier.abort()
        except Exception:
            pass
        results.put(("error", f"{type(e).__name__}: {e}"))


async def _proc_child(opts, subject_name, backend, call, barrier):
    subject = build_subject(subject_name, opts, backend)
    await subject.open()
    try:
        keys = [f"{KEY_PREFIX}{i}" for i in range(opts.keys)]
        chunks = key_chunks(keys)
        await check_subject(subject, call, keys)
        op = op_of(subject, call)
        rounds, lat = [], []
        for _ in range(opts.rounds):
            barrier.wait(timeout=120)
            await drive_rate(op, chunks, opts.in_flight, opts.warmup)
            barrier.wait(timeout=120)
            rounds.append(await drive_rate(op, chunks, opts.in_flight, opts.seconds))
            barrier.wait(timeout=120)
            lat += await drive_latency(op, chunks, opts.in_flight, opts.latency_seconds)
        # Latencies travel back in full: a few hundred thousand ints at most.
        return rounds, lat
    finally:
        await subject.close()


def build_subject(name, opts, backend):
    if name == KELTO:
        module, reason = load_keltolib(opts.module_dir)
        if module is None:
            raise RuntimeError(reason)
        return KeltoSubject(module, opts.toml[backend])
    if name == "asyncpg":
        return AsyncpgSubject(opts.pg_url, opts.pool_size)
    if name == "asyncpg queue":
        return AsyncpgQueueSubject(opts.pg_url, opts.pool_size)
    if name == "redis-py":
        return RedisSubject(opts.redis_port)
    if name == "loop-hop future":
        return LoopHopSubject()
    return DictSubject()


def run_processes(opts, subject_name, backend, call, processes):
    ctx = multiprocessing.get_context("spawn")  # no fork after runtime threads exist
    barrier = ctx.Barrier(processes)
    results = ctx.Queue()
    procs = [ctx.Process(target=proc_child, args=(opts, subject_name, backend, call, barrier, results),
                         daemon=True)
             for _ in range(processes)]
    for p in procs:
        p.start()
    outcomes = []
    try:
        limit = time.monotonic() + 300 + opts.rounds * (opts.warmup + opts.seconds + opts.latency_seconds)
        while len(outcomes) < processes:
            remaining = limit - time.monotonic()
            if remaining <= 0:
                raise RuntimeError("processes did not report in time")
            outcomes.append(results.get(timeout=remaining))
    finally:
        for p in procs:
            p.join(timeout=30)
            if p.is_alive():
                p.terminate()
                p.join()
    errors = [o[1] for o in outcomes if o[0] == "error"]
    if errors:
        raise RuntimeError(errors[0])
    rates = [sum(o[1][0][r][0] / (o[1][0][r][1] / 1e9) for o in outcomes) for r in range(opts.rounds)]
    return summarise(rates, [x for o in outcomes for x in o[1][1]])


# --------------------------------------------------------------------------
# Driver.


class Bench:
    def __init__(self, args, workdir):
        self.args = args
        self.workdir = workdir
        self.keys = [f"{KEY_PREFIX}{i}" for i in range(args.keys)]
        self.chunks = key_chunks(self.keys)
        self.opts = None            # what a subject needs, also in another process
        self.kelto_module = None
        self.kelto_reason = None
        self.subjects = {}          # (name, backend) -> opened subject
        self.subject_errors = {}    # (name, backend) -> why it could not open
        self.failures = []

    async def open_subject(self, name, backend):
        key = (name, backend if name == KELTO else None)
        if key in self.subjects or key in self.subject_errors:
            return self.subjects.get(key)
        if name == KELTO and self.kelto_module is None:
            self.subject_errors[key] = self.kelto_reason
            return None
        subject = build_subject(name, self.opts, backend)
        try:
            await subject.open()
            await subject.preload(self.keys)
        except BaseException as e:
            reraise_control(e)
            reason = f"{type(e).__name__}: {e}"
            self.subject_errors[key] = reason
            self.failures.append(f"{name} ({backend}): {reason}")
            return None
        self.subjects[key] = subject
        return subject

    async def run_case(self, case, in_flight):
        name, backend, call, peers, desc = case
        subjects = [KELTO] + peers
        opened = {}
        errors = {}
        for s in subjects:
            subject = await self.open_subject(s, backend)
            if subject is None:
                errors[s] = self.subject_errors.get((s, backend if s == KELTO else None), "unavailable")
                continue
            if op_of(subject, call) is None:
                errors[s] = f"{s} has no {call} call"
                continue
            try:
                await check_subject(subject, call, self.keys)
            except BaseException as e:
                reraise_control(e)
                errors[s] = f"{type(e).__name__}: {e}"
                self.failures.append(f"{name} {s}: {errors[s]}")
                continue
            opened[s] = subject
        rates = {s: [] for s in opened}
        lat = {s: [] for s in opened}
        # Rounds interleave the subjects so that a burst of load from elsewhere
        # on the machine hits all of them rather than one.
        for _ in range(self.args.rounds):
            for s, subject in opened.items():
                if s in errors:
                    continue
                try:
                    ops, elapsed, samples = await measure_round(op_of(subject, call), self.chunks,
                                                                in_flight, self.args)
                except BaseException as e:
                    reraise_control(e)
                    errors[s] = f"{type(e).__name__}: {e}" if str(e) else type(e).__name__
                    self.failures.append(f"{name} at {in_flight} in flight, {s}: {errors[s]}")
                    continue
                rates[s].append(ops / (elapsed / 1e9))
                lat[s] += samples
        results = {s: (summarise(rates[s], lat[s]) if s in opened and s not in errors else None)
                   for s in subjects}
        return self.record(name, desc, in_flight, 1, results, errors, peers)

    async def run_proc_case(self, case, in_flight, processes):
        name, backend, call, peers, desc = case
        subjects = [KELTO] + peers
        results, errors = {}, {}
        opts = types.SimpleNamespace(**vars(self.opts))
        opts.in_flight = in_flight
        for s in subjects:
            if s == KELTO and self.kelto_module is None:
                results[s], errors[s] = None, self.kelto_reason
                continue
            try:
                # Blocks this loop on purpose: nothing else may run while the children measure.
                results[s] = run_processes(opts, s, backend, call, processes)
            except BaseException as e:
                reraise_control(e)
                results[s], errors[s] = None, f"{type(e).__name__}: {e}"
                self.failures.append(f"{name} {s}: {errors[s]}")
        return self.record(name, desc, in_flight, processes, results, errors, peers)

    def record(self, name, desc, in_flight, processes, results, errors, peers):
        mine = results.get(KELTO)
        ratios = {}
        for p in peers:
            theirs = results.get(p)
            ratios[p] = (mine["ops_per_s"] / theirs["ops_per_s"]
                         if mine and theirs and theirs["ops_per_s"] else None)
        # "n/a": keltolib is not built yet; "error": the subject failed.
        status = {s: ("ok" if results.get(s) else
                      "n/a" if s == KELTO and self.kelto_module is None else "error")
                  for s in results}
        row = {"case": name, "description": desc, "in_flight": in_flight, "processes": processes,
               "results": results, "status": status, "errors": errors, "ratios": ratios}
        print_case(row, sys.stdout)
        return row

    async def prepare_database(self):
        import asyncpg
        conn = await asyncpg.connect(self.args.pg_url)
        try:
            await conn.execute(CREATE_KV)
        finally:
            await conn.close()

    async def main(self):
        args = self.args
        workdir = self.workdir
        self.toml = {b: make_toml(workdir, args.pg_url, b, args.pool_size) for b in ("postgres", "memory")}
        self.opts = types.SimpleNamespace(
            pg_url=args.pg_url, redis_port=args.redis_port, pool_size=args.pool_size, keys=args.keys,
            toml=self.toml, module_dir=args.module_dir, rounds=args.rounds, warmup=args.warmup,
            seconds=args.seconds, latency_seconds=args.latency_seconds)
        self.kelto_module, self.kelto_reason = load_keltolib(args.module_dir)
        if self.kelto_module is None:
            print(f"keltolib: n/a ({self.kelto_reason}); measuring the peers only\n")
        else:
            # The client migrates the schema on start-up; open it before
            # anything touches the table.
            await self.open_subject(KELTO, "postgres")
        await self.prepare_database()

        wanted = set(args.cases.split(",")) if args.cases else None
        rows = []
        load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
        print(f"{os.cpu_count()} cpus, load average {load}; {args.rounds} rounds of "
              f"{args.warmup:g} s warm-up + {args.seconds:g} s rate + {args.latency_seconds:g} s latency\n")
        print_header(sys.stdout)
        for case in CASES:
            if wanted and case[0] not in wanted:
                continue
            for in_flight in args.in_flight:
                rows.append(await self.run_case(case, in_flight))
        if args.processes > 1 and (not wanted or PROC_CASE[0] in wanted):
            rows.append(await self.run_proc_case(PROC_CASE, args.proc_in_flight, args.processes))

        for subject in self.subjects.values():
            try:
                await subject.close()
            except BaseException as e:
                reraise_control(e)

        targets = evaluate_targets(rows)
        print_targets(targets, sys.stdout)
        report = {
            "meta": {
                "when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                "python": sys.version.split()[0],
                "machine": platform.machine(),
                "cpus": os.cpu_count(),
                "load_average_at_end": os.getloadavg(),
                "commit": git_commit(),
                "keltolib": "loaded" if self.kelto_module else f"n/a: {self.kelto_reason}",
                "rate_seconds_per_round": args.seconds, "latency_seconds_per_round": args.latency_seconds,
                "warmup_seconds": args.warmup,
                "rounds": args.rounds, "keys": args.keys, "value_bytes": len(VALUE_BYTES),
                "pool_size": args.pool_size, "processes": args.processes,
                "peer_versions": peer_versions(),
            },
            "cases": rows,
            "targets": targets,
            "failures": self.failures,
        }
        if args.json:
            os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(report, f, indent=2)
                f.write("\n")
            print(f"\nJSON written to {args.json}")
        if self.failures:
            print("\nfailures:")
            for f in self.failures:
                print(f"  {f}")
            return 1
        return 0


def reraise_control(e):
    """Lets ^C, exits and cancellation through; any other failure is the subject's.

    keltolib raises its internal faults as a BaseException (so that a plain
    `except Exception` in an application does not swallow them); here they are
    one more way for a subject to fail.
    """
    if isinstance(e, (KeyboardInterrupt, SystemExit, asyncio.CancelledError)):
        raise e


def git_commit():
    try:
        out = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                             cwd=os.path.dirname(os.path.abspath(__file__)), timeout=10)
        return out.stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        return None


def peer_versions():
    out = {}
    for mod in ("asyncpg", "redis"):
        try:
            out[mod] = __import__(mod).__version__
        except Exception:
            out[mod] = None
    return out


def evaluate_targets(rows):
    out = []
    for case, in_flight, peer, measure, bound in TARGETS:
        ratio = None
        for row in rows:
            if row["case"] != case or row["in_flight"] != in_flight:
                continue
            if measure == "ops":
                ratio = row["ratios"].get(peer)
            else:
                mine, theirs = row["results"].get(KELTO), row["results"].get(peer)
                if mine and theirs and mine["p50_us"] is not None and theirs["p50_us"]:
                    ratio = mine["p50_us"] / theirs["p50_us"]
        if ratio is None:
            verdict = "n/a"
        else:
            verdict = "met" if (ratio >= bound if measure == "ops" else ratio <= bound) else "missed"
        out.append({"case": case, "in_flight": in_flight, "peer": peer, "measure": measure, "bound": bound,
                    "ratio": ratio, "verdict": verdict})
    return out


# --------------------------------------------------------------------------
# Printing.

COLS = "{:<17} {:>9} {:<15} {:>12} {:>10} {:>10} {:>14}"


def fmt_num(x, spec):
    return "n/a" if x is None else format(x, spec)


def fmt_ratio(r):
    # Two decimals, or two significant digits for the small ratios against
    # the plain async-def floor, which would otherwise all read 0.00x.
    if r is None:
        return "n/a"
    return f"{r:.2f}x" if r >= 0.1 else f"{r:.2g}x"


def print_header(out):
    out.write(COLS.format("case", "in flight", "subject", "ops/s", "p50 us", "p99 us", "keltolib/peer") + "\n")
    out.write("-" * 93 + "\n")


def print_case(row, out):
    in_flight = str(row["in_flight"]) + (f" x{row['processes']}p" if row["processes"] > 1 else "")
    first = True
    for subject, res in row["results"].items():
        ratio = row["ratios"].get(subject)
        if subject == KELTO:
            ratio_txt = ""
        else:
            ratio_txt = fmt_ratio(ratio)
        if res is None:
            ops = p50 = p99 = row["status"][subject]
        else:
            ops = fmt_num(res["ops_per_s"], ",.0f")
            p50 = fmt_num(res["p50_us"], ".1f")
            p99 = fmt_num(res["p99_us"], ".1f")
        out.write(COLS.format(row["case"] if first else "", in_flight if first else "", subject,
                              ops, p50, p99, ratio_txt) + "\n")
        first = False
    out.write("\n")
    out.flush()


def print_targets(targets, out):
    out.write("targets (ops: keltolib ops/s over the peer's; p50: keltolib p50 over the peer's):\n")
    for t in targets:
        ratio = fmt_ratio(t["ratio"])
        bound = (">= " if t["measure"] == "ops" else "<= ") + f"{t['bound']:.2f}x"
        out.write(f"  {t['case']:<15} at {t['in_flight']:>2} in flight vs {t['peer']:<15} "
                  f"{t['measure']:<3} {bound}: {ratio:>7}  {t['verdict']}\n")


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pg-url", required=True, help="PostgreSQL 17 URL (both keltolib and asyncpg use it)")
    p.add_argument("--redis-port", type=int, required=True, help="port of a redis-server on 127.0.0.1")
    p.add_argument("--module-dir", default=None, help="directory holding keltolib.abi3.so")
    p.add_argument("--json", default=None, help="write the results here as JSON")
    p.add_argument("--seconds", type=float, default=1.0, help="timed window per round (default 1.0)")
    p.add_argument("--warmup", type=float, default=0.3, help="warm-up before each round (default 0.3)")
    p.add_argument("--latency-seconds", type=float, default=0.5,
                   help="latency pass per round, every call timed (default 0.5)")
    p.add_argument("--rounds", type=int, default=3,
                   help="rounds per subject; the median rate is kept (default 3)")
    p.add_argument("--in-flight", type=lambda s: [int(x) for x in s.split(",")], default=[1, 64],
                   help="comma-separated in-flight levels (default 1,64)")
    p.add_argument("--processes", type=int, default=4, help="processes for the multi-process case (default 4)")
    p.add_argument("--proc-in-flight", type=int, default=64, help="in flight per process (default 64)")
    p.add_argument("--pool-size", type=int, default=10, help="connection pool size for keltolib and asyncpg")
    p.add_argument("--keys", type=int, default=1000, help="distinct keys cycled through (default 1000)")
    p.add_argument("--cases", default=None,
                   help="comma-separated subset: " + ",".join([c[0] for c in CASES] + [PROC_CASE[0]]))
    args = p.parse_args(argv)
    if args.seconds <= 0 or args.latency_seconds <= 0 or args.warmup < 0 or args.rounds < 1 or args.keys < 1 or args.pool_size < 1:
        p.error("--seconds and --latency-seconds must be > 0, --warmup >= 0, --rounds, --keys and --pool-size >= 1")
    if any(n < 1 for n in args.in_flight) or args.processes < 1 or args.proc_in_flight < 1:
        p.error("in-flight levels and --processes must be >= 1")
    if args.cases:
        known = {c[0] for c in CASES} | {PROC_CASE[0]}
        unknown = set(args.cases.split(",")) - known
        if unknown:
            p.error(f"unknown case(s): {', '.join(sorted(unknown))}; known: {', '.join(sorted(known))}")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    # A TERM (run.sh's clean-up sends one) unwinds like ^C, so the finally
    # clauses below and in the process case still run.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    workdir = tempfile.mkdtemp(prefix="kelto-bench-")
    try:
        return asyncio.run(Bench(args, workdir).main())
    except KeyboardInterrupt:
        return 130
    except Exception:
        traceback.print_exc()
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
