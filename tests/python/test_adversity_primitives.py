# The queue, pub/sub and kv counters on PostgreSQL while connections are cut
# at random (tcp_proxy.py): nothing lost, nothing done twice, successes exact.
import asyncio
import random
import time
from collections import defaultdict

import keltolib
from conftest import patience
from tcp_proxy import DOWN, UP


class Chaos:
    """Cuts the proxy's connections at random moments, in random ways, until stopped."""

    def __init__(self, proxy, seed=None, pause=(0.02, 0.08)):
        self.proxy = proxy
        self.rng = random.Random(seed)
        self.pause = pause
        self.armed = 0
        self._stop = asyncio.Event()
        self._task = None

    async def _run(self):
        rng = self.rng
        while not self._stop.is_set():
            await asyncio.sleep(rng.uniform(*self.pause))
            what = rng.random()
            if what < 0.4:
                self.armed += self.proxy.cut_after(rng.randrange(0, 4000), rng.choice([UP, DOWN]))
            elif what < 0.7:
                self.proxy.cut_next_after(rng.randrange(0, 3000), rng.choice([UP, DOWN]))
                self.armed += 1
            else:
                self.armed += self.proxy.open_connections
                self.proxy.cut()

    def __enter__(self):
        self._task = asyncio.ensure_future(self._run())
        return self

    async def stop(self):
        self._stop.set()
        await self._task
        self.proxy.disarm()

    def __exit__(self, *exc):
        self._stop.set()
        self.proxy.disarm()


def report(name, **figures):
    print(f"\n[adversity] {name}: " + ", ".join(f"{k}={v}" for k, v in figures.items()))


async def retry(call, counter, within=30.0):
    """`call()` until it succeeds, counting UnavailableErrors in counter["failed"]."""
    deadline = time.monotonic() + patience(within)
    while True:
        counter["calls"] += 1
        try:
            return await call()
        except keltolib.UnavailableError:
            counter["failed"] += 1
            assert time.monotonic() < deadline, "no success in time"
            await asyncio.sleep(0.005)


async def test_queue_jobs_complete_exactly_once_through_random_cuts(proxied_client, pg_proxy):
    c = await proxied_client(max_connections=4)
    payloads = [f"job-{i}" for i in range(300)]
    visibility = 1.0  # leases lost with a cut answer come back after this
    counter = {"calls": 0, "failed": 0}
    ids = {}
    deliveries = defaultdict(list)  # payload -> job ids delivered, in order
    done = {}  # payload -> when an ack of it returned within its lease (epoch ms)
    redelivered_after_done = []
    attempts = []
    drained = asyncio.Event()  # every job settled: the workers stop

    async def produce(chunk):
        for p in chunk:
            # The dedup id makes a retry after a failure that did enqueue
            # return the job stored then instead of adding a second one.
            ids[p] = await retry(lambda: c.queue_enqueue("work", p, 1000, p), counter)
            await asyncio.sleep(0.03)  # jobs keep coming while the faults go on

    async def work():
        while not drained.is_set():
            counter["calls"] += 1
            try:
                job = await c.queue_dequeue("work", visibility, 0.1)
            except keltolib.UnavailableError:
                counter["failed"] += 1
                continue
            if job is None:
                continue
            assert job.payload in ids or job.payload in payloads, job.payload
            if job.payload in done:
                redelivered_after_done.append((job.payload, job.attempt))
            deliveries[job.payload].append(job.id)
            attempts.append(job.attempt)
            await asyncio.sleep(0.005)  # the work
            while True:
                counter["calls"] += 1
                try:
                    await c.queue_ack(job.receipt)
                except keltolib.UnavailableError:
                    counter["failed"] += 1
                    if time.time() * 1000 > job.leased_until_ms:
                        break  # the lease is over: the job comes back, or was done by a cut ack
                    await asyncio.sleep(0.005)
                    continue
                # An ack that returned before the lease ended ran within it:
                # the job is done and must never be handed out again. A later
                # one may have come too late, and then the job comes back.
                if time.time() * 1000 < job.leased_until_ms - 50:
                    done.setdefault(job.payload, time.time() * 1000)
                break

    start = time.monotonic()
    with Chaos(pg_proxy) as chaos:
        producers = [asyncio.ensure_future(produce(payloads[i::5])) for i in range(5)]
        workers = [asyncio.ensure_future(work()) for _ in range(8)]
        await asyncio.wait_for(asyncio.gather(*producers), patience(300))
        await asyncio.sleep(0.5)
        await chaos.stop()
    # Without faults, the workers finish what is left (leases still hanging
    # are reclaimed once their visibility has passed): every job enqueued
    # is settled once the queue holds none, however long each took.
    deadline = time.monotonic() + patience(300)
    while True:
        depth = await retry(lambda: c.queue_depth("work"), counter)
        if (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0):
            break
        assert time.monotonic() < deadline, f"jobs left after the faults ended: {depth}"
        await asyncio.sleep(0.1)
    drained.set()
    await asyncio.wait_for(asyncio.gather(*workers), patience(60))
    took = time.monotonic() - start

    assert len(set(ids.values())) == len(payloads)  # one job per payload, retries included
    for p in payloads:
        assert deliveries[p], f"{p} was never delivered"
        assert set(deliveries[p]) == {ids[p]}  # only its own job, never a second copy
    assert redelivered_after_done == []
    depth = await c.queue_depth("work")
    assert (depth.visible, depth.in_flight, depth.delayed) == (0, 0, 0)
    assert await c.queue_dequeue("work", visibility, 0) is None
    seen_twice = sum(len(d) - 1 for d in deliveries.values())
    # A job whose lease was lost (its dequeue answer or its ack cut) comes
    # back with a higher attempt once the lease is reclaimed.
    reclaimed = sum(1 for a in attempts if a > min(attempts))
    report("queue through random cuts", jobs=len(payloads), calls=counter["calls"], failed=counter["failed"],
           faults_armed=chaos.armed, connections_cut=pg_proxy.cuts, delivered_after_reclaim=reclaimed,
           seen_twice=seen_twice, seconds=round(took, 2))


async def test_kv_incr_successes_are_exact_through_random_cuts(proxied_client, pg_proxy):
    """Each call adds its own power of two, so the final value says which
    increments were applied. A failed call may or may not have been applied
    (the cut can come after the server committed); a successful one must be
    applied exactly once and return the counter right after its own
    addition: a value holding its bit, made only of applied bits, and the
    successes' values must nest (one counter, one order)."""
    c = await proxied_client(max_connections=4)
    counter = {"calls": 0, "failed": 0, "successes": 0}
    rounds, width = 30, 40
    applied_failures = 0
    with Chaos(pg_proxy, pause=(0.005, 0.03)) as chaos:
        results = []
        for r in range(rounds):
            key = f"counter-{r}"

            async def one(bit, key=key):
                counter["calls"] += 1
                try:
                    return bit, await c.kv_incr(key, 1 << bit)
                except keltolib.UnavailableError:
                    counter["failed"] += 1
                    return bit, None

            # One fault aimed at each round, on top of the random ones.
            chaos.armed += pg_proxy.cut_after(chaos.rng.randrange(0, 400), chaos.rng.choice([UP, DOWN]))
            results.append((key, await asyncio.wait_for(asyncio.gather(*(one(b) for b in range(width))),
                                                        patience(60))))
        await chaos.stop()

    for key, outcomes in results:
        final = int(await retry(lambda: c.kv_get(key), {"calls": 0, "failed": 0}) or 0)
        successes = [(bit, value) for bit, value in outcomes if value is not None]
        counter["successes"] += len(successes)
        for bit, value in successes:
            assert value & (1 << bit), (key, bit, value)  # its own increment is in
            assert value & ~final == 0, (key, bit, value, final)  # nothing that was not applied
        values = sorted(v for _, v in successes)
        for smaller, larger in zip(values, values[1:]):
            assert smaller & ~larger == 0, (key, smaller, larger)  # one counter, one order
        applied_failures += sum(1 for bit, value in outcomes if value is None and final & (1 << bit))
    assert counter["failed"] > 0, "no fault reached an increment"
    report("kv incr through random cuts", calls=counter["calls"], succeeded=counter["successes"],
           failed=counter["failed"], failed_but_applied=applied_failures, faults_armed=chaos.armed,
           connections_cut=pg_proxy.cuts)


async def test_pubsub_listener_reconnects_after_a_cut_and_later_publishes_arrive(proxied_client, pg_proxy):
    c = await proxied_client(max_connections=2)
    sub = await c.pubsub_subscribe("news")
    await c.pubsub_publish("news", "before")
    assert await asyncio.wait_for(sub.__anext__(), patience(10)) == b"before"

    # Every connection goes, the listener's with them: publishes made while
    # it is away are lost (notifications are not stored), later ones arrive
    # on the same subscription.
    cut_at = time.monotonic()
    pg_proxy.cut()
    published, n = 0, 0
    received = None
    while received is None:
        assert time.monotonic() - cut_at < patience(20), "the listener did not come back"
        n += 1
        try:
            await c.pubsub_publish("news", f"after-{n}")
            published += 1
        except keltolib.UnavailableError:
            pass  # the publishing connection was cut too
        try:
            received = await asyncio.wait_for(sub.__anext__(), 0.2)
        except asyncio.TimeoutError:
            pass
    recovered_in = time.monotonic() - cut_at
    # From now on nothing is missed, in order, on the same subscription.
    # What else was published during the reconnection may still arrive
    # first, however late, but in order and before any of these.
    for i in range(n + 1, n + 21):
        await c.pubsub_publish("news", f"after-{i}")
    got = [received]
    while got[-1] != f"after-{n + 20}".encode():
        got.append(await asyncio.wait_for(sub.__anext__(), patience(10)))
    numbers = [int(g[len(b"after-"):]) for g in got]
    late = [k for k in numbers if k <= n]
    assert late == sorted(late) and numbers[:len(late)] == late
    assert numbers[len(late):] == list(range(n + 1, n + 21))
    await sub.aclose()
    report("pubsub listener cut", publishes_tried=n, publishes_made=published, recover_s=round(recovered_in, 3))


async def test_subscribing_while_the_listener_is_away_fails_in_bounded_time_and_works_after(proxied_client, pg_proxy):
    c = await proxied_client(max_connections=2)
    old = await c.pubsub_subscribe("old")
    # The listener loses its connection and cannot make a new one: the
    # network takes connections and never answers.
    pg_proxy.freeze()
    pg_proxy.cut()
    start = time.monotonic()
    try:
        await asyncio.wait_for(c.pubsub_subscribe("new"), patience(60))
        raise AssertionError("subscribed with no listening connection")
    except keltolib.UnavailableError as error:
        assert error.retryable is True
    failed_in = time.monotonic() - start
    # One connect attempt (2 s) and one pause between attempts (1 s), not a
    # wait without end; the rest is room for a loaded machine.
    assert failed_in < 15
    # A topic the listener already knows needs no server to join.
    again = await asyncio.wait_for(c.pubsub_subscribe("old"), patience(10))

    pg_proxy.thaw()
    start = time.monotonic()
    new, took = None, 0
    while new is None:
        assert time.monotonic() - start < patience(20), "the listener did not come back"
        try:
            new = await asyncio.wait_for(c.pubsub_subscribe("new"), patience(10))
        except keltolib.UnavailableError:
            await asyncio.sleep(0.05)
    recovered_in = time.monotonic() - start
    await c.pubsub_publish("old", "to both")
    await c.pubsub_publish("new", "fresh")
    assert await asyncio.wait_for(old.__anext__(), patience(10)) == b"to both"
    assert await asyncio.wait_for(again.__anext__(), patience(10)) == b"to both"
    assert await asyncio.wait_for(new.__anext__(), patience(10)) == b"fresh"
    for sub in (old, again, new):
        await sub.aclose()
    report("subscribe while the listener is away", fail_s=round(failed_in, 3), recover_s=round(recovered_in, 3))
