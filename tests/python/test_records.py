# The read-only result classes, through instances the test namespace builds.
import pytest

import keltolib

T = keltolib._testing


def records():
    (scan, job, depth, cron, once, sched_page, decision, session, api_key, api_key_info, blob,
     blob_page, backend) = T.records()
    return locals()


def test_fields_types_and_values():
    r = records()
    assert r["scan"].keys == ["a", "b"] and r["scan"].cursor == "b"
    job = r["job"]
    assert (job.id, job.receipt, job.payload, job.attempt, job.max_attempts, job.leased_until_ms, job.queue) == (
        "j1", "r1", "payload", 2, 5, 1.25e12, "emails")
    assert type(job.leased_until_ms) is float and type(job.attempt) is int
    assert r["depth"].delayed == 2**64 - 1  # unsigned 64-bit, never negative
    assert (r["cron"].cron_expr, r["cron"].last_run_ms) == ("0 3 * * *", 1.4e12)
    assert r["once"].cron_expr is None and r["once"].last_run_ms is None
    d = r["decision"]
    assert d.allowed is True and d.limit == 2**32 - 1 and d.retry_after_seconds is None
    assert (r["session"].user_id, r["session"].expires_at_ms) == ("u1", 2.0)
    assert (r["api_key"].secret, r["api_key_info"].owner_id) == ("secret", "owner")
    assert r["blob"].metadata == {"k": "v", "x": "y"} and r["blob"].size == 5
    assert r["sched_page"].cursor is None
    b = r["backend"]
    assert (b.primitive, b.provider, b.durable, b.caveats) == ("kv", "memory", False, "none")


def test_attributes_are_read_only_and_no_new_ones():
    r = records()
    with pytest.raises(AttributeError):
        r["job"].attempt = 3
    with pytest.raises(AttributeError):
        del r["scan"].keys
    for obj in r.values():
        with pytest.raises(AttributeError):
            obj.extra = 1
        with pytest.raises(TypeError):
            __import__("weakref").ref(obj)


def test_items_are_fresh_copies_on_every_read():
    page = records()["blob_page"]
    first, second = page.items, page.items
    assert first is not second and first != second  # elements compare by identity
    assert [i.key for i in first] == [i.key for i in second] == ["a/b.txt", "a/b.txt"]
    first.clear()
    assert len(page.items) == 2
    keys = records()["scan"].keys
    keys.append("z")
    sched = records()["sched_page"]
    assert [s.kind for s in sched.items] == ["cron", "at"]
    assert sched.items[0].name == "nightly"


def test_default_repr_and_identity_equality():
    depth = records()["depth"]
    assert repr(depth).startswith("<builtins.QueueDepth object at 0x")
    again = records()["depth"]
    assert depth != again and depth == depth


def test_docstrings():
    assert keltolib.Decision.__doc__ == "A rate-limit decision (maps onto the IETF RateLimit header fields)."
    assert keltolib.Decision.reset_after_seconds.__doc__ == (
        "Seconds until the limit fully resets (the IETF `RateLimit-Reset` value).")
    assert keltolib.ScanPage.__doc__ == (
        "One page of a kv scan: the keys plus an opaque next-page `cursor` (absent when iteration is\n"
        "complete).")
    assert keltolib.Job.receipt.__doc__
    assert keltolib.Job.attempt.__doc__ is None
