"""Every method keeps its text signature and docstring: what users see in help()
and what IDEs read."""
import inspect

import keltolib

EXPECTED = {
    'init': ('()', 'Read `kelto.toml` from the current directory and build the client from it.\nThe file is the single source of configuration; its string values may reference the\nenvironment as `${VAR}` / `${VAR:-default}`. The system database is migrated at\nstart-up. `await` it.'),
    'init_from': ('(path)', 'Like `init`, but reads the `kelto.toml` at `path` instead of the one in the current\ndirectory. `await` it.'),
    'kv_set': ('(self, /, key, value, ttl_seconds=None, if_not_exists=None, if_exists=None)', None),
    'kv_get': ('(self, /, key)', None),
    'kv_set_bytes': ('(self, /, key, value, ttl_seconds=None, if_not_exists=None)', '`SET key` with raw value bytes (lossless, unlike `kv_set`). Returns whether\nthe write happened.'),
    'kv_get_bytes': ('(self, /, key)', '`GET key` → the raw value bytes, or `None`. Lossless, unlike `kv_get`.'),
    'kv_mget': ('(self, /, keys)', '`MGET keys` → a list with one slot per input key (the value as a string, or\n`None` if missing/expired), in input order. One round-trip.'),
    'kv_incr': ('(self, /, key, by)', None),
    'kv_delete': ('(self, /, key)', None),
    'kv_exists': ('(self, /, key)', None),
    'kv_scan': ('(self, /, prefix, limit)', '`SCAN prefix*` (first page) → up to `limit` matching keys.'),
    'maintain': ('(self, /)', 'Run periodic housekeeping once: sweep expired kv keys, settled or dead queue jobs,\nstale ratelimit buckets and expired sessions. Call it on an interval alongside\n`run_scheduler_once`.'),
    'postgres_url': ('(self, /)', "The resolved connection string of Kelto's system database — the configured\n`[postgres] url`, or the DSN an embedded server minted at init. Contains\ncredentials; use it to point the app's own tables/pool at the same database\n(the only way to reach an embedded server from outside Kelto)."),
    'backend_report': ('(self, /)', 'A backend report: which provider powers each primitive (for health pages/logs).'),
    'kv_expire': ('(self, /, key, ttl_seconds)', '`EXPIRE key ttl_seconds`. Sets/replaces the TTL on a live key; `False` if absent.'),
    'kv_compare_and_swap': ('(self, /, key, old, new_value)', 'Atomic compare-and-swap (string values). Writes `new_value` iff the current value\nequals `old` (`old=None` means "expected absent/expired"). Returns success.'),
    'kv_scan_page': ('(self, /, prefix, cursor=None, limit=100)', '`SCAN prefix*` with cursor pagination. Returns a `ScanPage` (`keys` plus a\nnext-page `cursor`); pass `cursor` back for the next page (`None` when done).'),
}


def test_signatures_and_docstrings():
    cls = keltolib.KeltoClient
    for name, (signature, doc) in EXPECTED.items():
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature, name
        assert method.__doc__ == doc, name


def test_methods_follow_the_class_order():
    names = [n for n in keltolib.KeltoClient.__dict__ if not n.startswith("__")]
    expected = [n for n in EXPECTED]
    assert [n for n in names if n in EXPECTED] == expected
