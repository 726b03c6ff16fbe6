# The configuration and flag methods, on the memory and the PostgreSQL store.
import hashlib
import inspect
import os
import uuid

import pytest

import keltolib
from conftest import write_config

# (method, args, exception, text or None, parameter named in the note)
ARGUMENT_ERRORS = [
    ("config_set", (5, "v"), TypeError, "'int' object is not an instance of 'str'", "key"),
    ("config_set", ("k", None), TypeError, "'None' is not an instance of 'str'", "value"),
    ("config_set", ("k", b"v"), TypeError, "'bytes' object is not an instance of 'str'", "value"),
    ("config_get", ("\ud800",), UnicodeEncodeError, None, "key"),
    ("config_delete", (None,), TypeError, "'None' is not an instance of 'str'", "key"),
    ("set_flag_percent", ("k", 256), OverflowError, "out of range integral type conversion attempted", "percent"),
    ("set_flag_percent", ("k", -1), OverflowError, "out of range integral type conversion attempted", "percent"),
    ("set_flag_percent", ("k", 2**70), OverflowError, "out of range integral type conversion attempted", "percent"),
    ("set_flag_percent", ("k", 50.0), TypeError, None, "percent"),
    ("set_flag_percent", ("k", "50"), TypeError, None, "percent"),
    ("set_flag_percent", ("k", None), TypeError, None, "percent"),
    ("flag", ("k", 1), TypeError, "'int' object is not an instance of 'bool'", "default_value"),
    ("flag", ("k", 0), TypeError, "'int' object is not an instance of 'bool'", "default_value"),
    ("flag", ("k", None), TypeError, "'None' is not an instance of 'bool'", "default_value"),
    ("flag", ("k", True, 5), TypeError, "'int' object is not an instance of 'str'", "targeting_key"),
    ("flag", ("k", True, "\udfff"), UnicodeEncodeError, None, "targeting_key"),
    ("flag", (5, True), TypeError, "'int' object is not an instance of 'str'", "key"),
    ("set_flag_on", (b"k",), TypeError, "'bytes' object is not an instance of 'str'", "key"),
    ("set_flag_off", (None,), TypeError, "'None' is not an instance of 'str'", "key"),
    ("set_flag_allow_list", ("k", "abc"), TypeError, "Can't extract `str` to `Vec`", "entries"),
    ("set_flag_allow_list", ("k", 5), TypeError, None, "entries"),
    ("set_flag_allow_list", ("k", {"a"}), TypeError, None, "entries"),
    ("set_flag_allow_list", ("k", ["a", 1]), TypeError, "'int' object is not an instance of 'str'", "entries"),
    ("set_flag_allow_list", ("k", ["\ud800"]), UnicodeEncodeError, None, "entries"),
    ("delete_flag", (1.5,), TypeError, "'float' object is not an instance of 'str'", "key"),
]

BINDING_ERRORS = [
    ("flag", ("k",), {}, "KeltoClient.flag() missing 1 required positional argument: 'default_value'"),
    ("flag", ("k", True, None, 1), {}, "KeltoClient.flag() takes from 2 to 3 positional arguments but 4 were given"),
    ("config_set", ("k",), {}, "KeltoClient.config_set() missing 1 required positional argument: 'value'"),
    ("set_flag_percent", ("k", 5), {"pct": 1}, "KeltoClient.set_flag_percent() got an unexpected keyword argument 'pct'"),
]

SIGNATURES = {
    "config_set": "(self, /, key, value)",
    "config_get": "(self, /, key)",
    "config_delete": "(self, /, key)",
    "set_flag_percent": "(self, /, key, percent)",
    "flag": "(self, /, key, default_value, targeting_key=None)",
    "set_flag_on": "(self, /, key)",
    "set_flag_off": "(self, /, key)",
    "set_flag_allow_list": "(self, /, key, entries)",
    "delete_flag": "(self, /, key)",
}


def bucket(key, targeting_key):
    digest = hashlib.sha256(f"{key}:{targeting_key}".encode()).hexdigest()
    return int(digest[:8], 16) % 100


def unique(prefix="k"):
    return prefix + uuid.uuid4().hex[:10]


async def test_argument_errors_raise_at_the_call(memory_client):
    before = keltolib._testing.in_flight()
    for method, args, exc, text, param in ARGUMENT_ERRORS:
        with pytest.raises(exc) as info:
            getattr(memory_client, method)(*args)
        if text is not None:
            assert str(info.value) == text, (method, args)
        assert info.value.__notes__ == [f"while processing '{param}'"], (method, args)
    for method, args, kwargs, text in BINDING_ERRORS:
        with pytest.raises(TypeError) as info:
            getattr(memory_client, method)(*args, **kwargs)
        assert str(info.value) == text
    assert keltolib._testing.in_flight() == before  # nothing was started


def test_signatures_and_docstrings():
    for name, signature in SIGNATURES.items():
        method = getattr(keltolib.KeltoClient, name)
        assert str(inspect.signature(method)) == signature, name
        expected_doc = "Set a flag to an allow-list of targeting keys." if name == "set_flag_allow_list" else None
        assert method.__doc__ == expected_doc, name


async def test_values_are_set_read_replaced_and_deleted(client):
    assert await client.config_get("never") is None
    assert await client.config_delete("never") is False
    assert await client.config_set("k", "gr\u00fc\u00df \U0001F680") == ()
    assert await client.config_get(key="k") == "gr\u00fc\u00df \U0001F680"
    assert await client.config_set(key="k", value="") == ()
    assert await client.config_get("k") == ""
    assert await client.config_delete("k") is True
    assert await client.config_delete("k") is False
    assert await client.config_get("k") is None


async def test_value_and_key_limits(client):
    largest = "v" * 65536
    await client.config_set("big", largest)
    assert await client.config_get("big") == largest
    with pytest.raises(keltolib.LimitError) as info:
        await client.config_set("big", largest + "v")
    assert str(info.value) == "limit exceeded: config value is 65537 bytes; max is 65536"
    assert info.value.retryable is False
    # Two-byte letters: the limit counts bytes.
    await client.config_set("\u00e9" * 128, "x")
    cases = [("", "invalid input: config key must not be empty"),
             ("k" * 257, "invalid input: config key is 257 bytes; max is 256"),
             ("\u00e9" * 129, "invalid input: config key is 258 bytes; max is 256")]
    for key, text in cases:
        for call in (lambda: client.config_get(key), lambda: client.config_set(key, "v"),
                     lambda: client.config_delete(key), lambda: client.set_flag_on(key),
                     lambda: client.set_flag_off(key), lambda: client.set_flag_percent(key, 5),
                     lambda: client.set_flag_allow_list(key, []), lambda: client.delete_flag(key)):
            awaitable = call()  # the store checks keys: nothing is raised before awaiting
            with pytest.raises(keltolib.InvalidError) as info:
                await awaitable
            assert str(info.value) == text
            assert info.value.retryable is False
        # flag checks no key: it answers the default.
        assert await client.flag(key, True) is True
        assert await client.flag(key, False, "t") is False


async def test_environment_overrides_values(client, monkeypatch):
    key = unique("feature.flag-")
    await client.config_set(key, "stored")
    monkeypatch.setenv("KELTO_CFG_" + key.upper(), "upper")
    assert await client.config_get(key) == "upper"
    monkeypatch.setenv("KELTO_CFG_" + key, "exact")
    assert await client.config_get(key) == "exact"
    assert await client.config_delete(key) is True  # removes the stored value only
    assert await client.config_get(key) == "exact"
    monkeypatch.setenv("KELTO_CFG_" + key, "")
    assert await client.config_get(key) == ""
    monkeypatch.delenv("KELTO_CFG_" + key)
    monkeypatch.delenv("KELTO_CFG_" + key.upper())
    assert await client.config_get(key) is None

    never_stored = unique("ENV")
    monkeypatch.setenv("KELTO_CFG_" + never_stored, "from env")
    assert await client.config_get(never_stored) == "from env"
    # Flags never read the environment.
    monkeypatch.setenv("KELTO_CFG_" + never_stored.lower(), "On")
    assert await client.flag(never_stored.lower(), False) is False


async def test_a_key_with_equals_sign_reads_no_variable(client, monkeypatch):
    # The environment entry "KELTO_CFG_<p>=x=tail" is the variable KELTO_CFG_<p>; a
    # lookup of the name "KELTO_CFG_<p>=x" must not answer "tail" for the key "<p>=x".
    prefix = unique("p")
    monkeypatch.setenv("KELTO_CFG_" + prefix, "x=tail")
    monkeypatch.setenv("KELTO_CFG_" + prefix.upper(), "X=tail")
    assert await client.config_get(prefix + "=x") is None
    await client.config_set(prefix + "=x", "stored")
    assert await client.config_get(prefix + "=x") == "stored"


async def test_flag_rules(client):
    key = "beta"  # beta:abc falls in bucket 89
    assert bucket(key, "abc") == 89
    assert await client.flag(key, True) is True  # no rule
    assert await client.flag(key, default_value=False, targeting_key="abc") is False

    assert await client.set_flag_on(key) == ()
    assert await client.flag(key, False) is True
    assert await client.set_flag_off(key) == ()
    assert await client.flag(key, True, "abc") is False

    assert await client.set_flag_percent(key, 89) == ()
    assert await client.flag(key, True, "abc") is False
    await client.set_flag_percent(key, percent=90)
    assert await client.flag(key, False, "abc") is True
    assert await client.flag(key, True) is True  # Percent without a targeting key: the default
    assert await client.flag(key, False) is False
    await client.set_flag_percent(key, 0)
    assert [await client.flag(key, True, f"u{i}") for i in range(20)] == [False] * 20
    await client.set_flag_percent(key, 100)
    assert [await client.flag(key, False, f"u{i}") for i in range(20)] == [True] * 20
    # True is the percentage 1: only bucket 0 is in.
    await client.set_flag_percent(key, True)
    in_bucket_0 = next(f"u{i}" for i in range(1000) if bucket(key, f"u{i}") == 0)
    assert await client.flag(key, False, in_bucket_0) is True
    assert await client.flag(key, True, "abc") is False
    # An empty targeting key is present: "beta:" is hashed.
    await client.set_flag_percent(key, 50)
    assert await client.flag(key, not (bucket(key, "") < 50), "") is (bucket(key, "") < 50)

    await client.set_flag_allow_list(key, ("alice", "bob"))
    assert await client.flag(key, False, "bob") is True
    assert await client.flag(key, False, "Bob") is False
    assert await client.flag(key, True) is False  # AllowList without a targeting key: False
    await client.set_flag_allow_list(key, entries=["", "dup", "dup"])
    assert await client.flag(key, False, "") is True
    await client.set_flag_allow_list(key, [])
    assert await client.flag(key, True, "alice") is False

    assert await client.delete_flag(key) is True
    assert await client.delete_flag(key) is False
    assert await client.flag(key, True, "alice") is True


async def test_rule_checks_raise_when_awaited(client):
    await client.set_flag_on("f")
    pending = client.set_flag_percent("f", 101)
    with pytest.raises(keltolib.InvalidError) as info:
        await pending
    assert str(info.value) == "invalid input: Percent(p) must have p in 0..=100"
    with pytest.raises(keltolib.InvalidError):
        await client.set_flag_percent("f", 255)

    full = ["e" * 255 + str(i % 10) for i in range(10000)]
    with pytest.raises(keltolib.LimitError) as info:
        await client.set_flag_allow_list("f", full + ["one more"])
    assert str(info.value) == "limit exceeded: AllowList has 10001 entries; max is 10000"
    with pytest.raises(keltolib.LimitError) as info:
        await client.set_flag_allow_list("f", ["ok", "x" * 257])
    assert str(info.value) == "limit exceeded: an AllowList entry exceeds 256 bytes"
    assert await client.flag("f", False) is True  # the failures stored nothing

    await client.set_flag_allow_list("f", full)
    assert await client.flag("f", False, full[-1]) is True
    assert await client.flag("f", False, "e" * 255) is False


async def test_values_and_flags_are_separate(client):
    await client.config_set("shared", "value")
    await client.set_flag_on("shared")
    assert await client.config_delete("shared") is True
    assert await client.flag("shared", False) is True
    await client.config_set("shared", "value")
    assert await client.delete_flag("shared") is True
    assert await client.config_get("shared") == "value"
    assert await client.flag("shared", True) is True  # only a value: no rule


async def test_numpy_bool_is_a_bool(memory_client):
    numpy = pytest.importorskip("numpy")
    assert await memory_client.flag("k", numpy.bool_(True)) is True


async def test_backend_report_row(client, request):
    row = next(r for r in client.backend_report() if r.primitive == "config")
    expected = {"memory": ("memory", False, "in-process"), "postgres": ("postgres", True, "none")}
    assert (row.provider, row.durable, row.caveats) == expected[request.node.callspec.params["client"]]


async def test_clients_on_one_database_share_values_behind_their_caches(pg_url, tmp_path):
    namespace = "t" + uuid.uuid4().hex[:12]
    first_dir, second_dir = tmp_path / "a", tmp_path / "b"
    first_dir.mkdir()
    second_dir.mkdir()
    first = await keltolib.KeltoClient.init_from(str(write_config(first_dir, pg_url, "postgres", namespace)))
    second = await keltolib.KeltoClient.init_from(str(write_config(second_dir, pg_url, "postgres", namespace)))

    await first.config_set("k", "one")
    await first.set_flag_on("f")
    assert await second.config_get("k") == "one"  # never cached there: read from the database
    assert await second.flag("f", False) is True

    # Now cached in `second` for 30 s: `first`'s change does not show yet...
    await first.config_set("k", "two")
    await first.set_flag_off("f")
    assert await second.config_get("k") == "one"
    assert await second.flag("f", False) is True
    # ...while `first` sees its own writes at once.
    assert await first.config_get("k") == "two"
    assert await first.flag("f", True) is False
