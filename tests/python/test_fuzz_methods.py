# Every public callable of the module fed arbitrary arguments: whatever comes
# in, a call ends in one of the exceptions the binding documents (or a
# result), never in a crash, a hang or an internal fault; and what was stored
# reads back byte for byte. The method list comes from the classes
# themselves, so a method added later is covered without touching this file.
#
# KELTO_FUZZ_EXAMPLES raises the number of examples per method (the CI run
# keeps it small; scripts/soak.sh runs it long).
import asyncio
import faulthandler
import inspect
import math
import os
import sys
import uuid

import pytest

from hypothesis import HealthCheck, given, settings, strategies as st

import keltolib
from conftest import write_config

EXAMPLES = int(os.environ.get("KELTO_FUZZ_EXAMPLES", "6"))
settings.register_profile(
    "kelto-fuzz",
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=EXAMPLES <= 10,  # the short run is the same on every CI run
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
FUZZ = settings.get_profile("kelto-fuzz")

# A call that runs longer than this is taken for a hang.
CALL_TIMEOUT = 60.0
# A synchronous call (or a finaliser) stuck holding the interpreter lock can't
# be reached by asyncio: faulthandler ends the process with every thread's
# stack instead of letting the run hang.
WATCHDOG = CALL_TIMEOUT + 30


class Boom(Exception):
    """Raised by the hostile objects below: it must come back to the caller as is."""


# The documented outcomes of a bad call. OperationFault and BindingFault are
# deliberately absent: they are the binding's own faults.
DOCUMENTED = (keltolib.KeltoError, TypeError, ValueError, OverflowError, MemoryError, Boom)


# --- hostile and extreme values ---

class BadIndex:
    def __index__(self):
        raise Boom("__index__")


class BadFloat:
    def __float__(self):
        raise Boom("__float__")


class WrongFloat:
    def __float__(self):
        return "not a float"


class HugeIndex:
    def __index__(self):
        return 2**200


class BadLen:
    def __len__(self):
        raise Boom("__len__")

    def __getitem__(self, i):
        return "x"


class BoomIndex(Boom, IndexError):
    pass


class LyingLen:
    """Says it has three items, has one."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i:
            raise BoomIndex(i)
        return "x"


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


BIG = 10 * 1024 * 1024
BIG_BYTES = bytes(range(256)) * (BIG // 256)
BIG_TEXT = "v" * BIG
NASTY = [
    None, True, False, 0, -1, 1, 255, 256, 2**31, 2**32, 2**63 - 1, 2**63, -(2**63) - 1, 2**64, 10**100, -(10**100),
    math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324, -1.5, 0.25,
    "", " ", "\x00", "a\x00b", "\ud800", "x\udfffy", "\U0010ffff", "é" * 100, "k" * 300, "k" * 70_000,
    "%s%n%x", "'; drop table x; --", "..", "/dev/zero", "/dev/urandom", "/proc/self/status", "/tmp", "../../etc/passwd", "/", "a/b", "*", "%", "_",
    b"", b"\x00", b"\xff\xfe\x00", bytearray(b"ab\x00"), memoryview(b"mv"), BytesSub(b"sub"), StrSub("sub"),
    [], [None], ["a", 1], ["a"] * 1000, ("a", "b"), {"a": 1}, {"a"}, iter(["a"]), range(3), [256], [-1], [1, 2],
    object(), BadIndex(), BadFloat(), WrongFloat(), HugeIndex(), BadLen(), LyingLen(), type, print, Ellipsis,
    BIG_BYTES, BIG_TEXT,
]
nasty = st.sampled_from(NASTY)
texts = st.text(st.characters(blacklist_categories=()), max_size=40)  # lone surrogates included
plain_texts = st.text(max_size=40)
numbers = st.one_of(st.integers(-(2**70), 2**70), st.floats(allow_nan=True, allow_infinity=True))
small_seconds = st.one_of(st.floats(0, 0.2), st.integers(0, 1))

# Values of the right shape for a parameter, by its name, so that calls get
# past the conversions and into the operations often enough. A parameter not
# listed here gets anything.
anything = st.one_of(nasty, texts, st.binary(max_size=40), numbers, st.booleans(), st.lists(plain_texts, max_size=4))
HINTS = {
    "value": st.one_of(texts, st.binary(max_size=64), st.lists(st.integers(0, 255), max_size=8)),
    "data": st.binary(max_size=200),
    "by": st.integers(-(2**64), 2**64),
    "limit": st.integers(-2, 2**33),
    "max": st.integers(-2, 2**33),
    "max_bytes": st.integers(-2, 2**65),
    "max_attempts": st.one_of(st.none(), st.integers(-2, 2**33)),
    "percent": st.integers(-2, 300),
    "expires_epoch": st.integers(-(2**64), 2**64),
    "when_epoch_ms": numbers,
    "keys": st.lists(texts, max_size=6),
    "entries": st.lists(texts, max_size=6),
    "if_not_exists": st.one_of(st.none(), st.booleans()),
    "if_exists": st.one_of(st.none(), st.booleans()),
    "default_value": st.booleans(),
    "old": st.one_of(st.none(), texts),
    "wait_seconds": small_seconds,
}


def hint(name):
    if name in HINTS:
        return HINTS[name]
    if name.endswith("_seconds"):
        return st.one_of(numbers, st.none())
    return texts


@st.composite
def call_arguments(draw, params):
    """(args, kwargs) for a method taking `params`, mostly well formed, sometimes not at all."""
    values = [draw(st.one_of(hint(p), hint(p), nasty)) for p in params]
    shape = draw(st.sampled_from(["positional", "keyword", "mixed", "missing", "extra", "unknown", "twice"]))
    if shape == "positional":
        return values, {}
    if shape == "keyword":
        return [], dict(zip(params, values))
    if shape == "mixed":
        cut = draw(st.integers(0, len(params)))
        return values[:cut], dict(zip(params[cut:], values[cut:]))
    if shape == "missing":
        keep = draw(st.integers(0, max(len(params) - 1, 0)))
        return values[:keep], {}
    if shape == "extra":
        return values + draw(st.lists(anything, min_size=1, max_size=3)), {}
    if shape == "unknown":
        name = draw(st.one_of(st.from_regex(r"\A[a-z_]{1,12}\Z"), texts.filter(bool)))
        if name in params:
            name += "_unknown"
        return values, {name: draw(anything)}
    # "twice": the first parameter both by position and by keyword
    if not params:
        return [draw(anything)], {}
    return values, {params[0]: values[0]}


# --- the callables under test, taken from the module ---

def public_methods(cls):
    return sorted(
        name for name, attr in vars(cls).items()
        if not name.startswith("_") and callable(getattr(cls, name))
    )


CLIENT_METHODS = public_methods(keltolib.KeltoClient)
SUBSCRIPTION_METHODS = public_methods(keltolib.Subscription) + ["__anext__", "__aiter__"]
MODULE_FUNCTIONS = sorted(
    name for name, attr in vars(keltolib).items()
    if not name.startswith("_") and callable(attr) and not isinstance(attr, type)
)


def parameter_names(func):
    try:
        signature = inspect.signature(func)
    except (TypeError, ValueError):
        return []
    return [p.name for p in signature.parameters.values()
            if p.name != "self" and p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def test_the_callables_were_found():
    # A guard against an empty discovery passing silently.
    assert len(CLIENT_METHODS) >= 60, CLIENT_METHODS
    assert {"kv_set", "blob_put", "pubsub_subscribe", "init_from"} <= set(CLIENT_METHODS)
    assert "aclose" in SUBSCRIPTION_METHODS


# --- running the calls ---

class Harness:
    """One client per backend on a loop of its own, shared by a module's examples."""

    def __init__(self, backend, directory, pg_url):
        self.backend = backend
        self.loop = asyncio.new_event_loop()
        self.path = str(write_config(directory, pg_url, backends=backend, namespace="fz" + uuid.uuid4().hex[:10]))
        self.client = self.run(lambda: keltolib.KeltoClient.init_from(self.path))

    def run(self, make, timeout=CALL_TIMEOUT):
        """Awaits what make() returns; calls start inside the running loop, where they must."""
        async def call():
            result = make()
            if inspect.isawaitable(result):
                result = await result
            return result

        return self.loop.run_until_complete(asyncio.wait_for(call(), timeout))

    def close(self):
        self.client = None
        self.loop.run_until_complete(asyncio.sleep(0.05))
        self.loop.close()


@pytest.fixture(scope="module", params=["memory", "postgres"])
def harness(request, tmp_path_factory):
    url = os.environ.get("KELTO_TEST_PG_URL")
    if not url:
        pytest.skip("KELTO_TEST_PG_URL is not set")
    h = Harness(request.param, tmp_path_factory.mktemp(request.param), url)
    # init() reads kelto.toml in the working directory: give it an empty one.
    cwd = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("cwd"))
    yield h
    os.chdir(cwd)
    h.close()


def may_wait(name, args, kwargs, params):
    """Whether a call is allowed to still be waiting when the timeout ends: a
    long poll asked for, or a subscription with nothing published."""
    if name == "__anext__":
        return True
    if name == "queue_dequeue" and "wait_seconds" in params:
        bound = dict(zip(params, args))
        bound.update(kwargs)
        wait = bound.get("wait_seconds")
        try:
            return float(wait) >= 1 or math.isnan(float(wait))
        except Exception:
            return False
    return False


def check_call(harness, target, name, args, kwargs, params):
    """Calls target.name(*args, **kwargs) and awaits what it returns; returns
    the result or the documented exception it ended with."""
    waits = may_wait(name, args, kwargs, params)
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    try:
        try:
            return harness.run(lambda: getattr(target, name)(*args, **kwargs), 3.0 if waits else CALL_TIMEOUT)
        except asyncio.TimeoutError:
            if waits:
                return None
            raise AssertionError(f"{name}{args!r:.200}{kwargs!r:.200} did not finish within {CALL_TIMEOUT} s")
        except StopAsyncIteration as e:
            # The documented end of a subscription that was closed.
            assert name == "__anext__", (name, e)
            return e
        except DOCUMENTED as e:
            if isinstance(e, keltolib.KeltoError):
                assert isinstance(e.retryable, bool), (name, e)
                # The test server is healthy: a database error here is input
                # that went unchecked to the server.
                assert not isinstance(e, (keltolib.BackendError, keltolib.UnavailableError)), (
                    f"{name}{args!r:.200}{kwargs!r:.200}: {type(e).__name__}: {e}")
            assert str(e) is not None
            return e
        except BaseException as e:
            if isinstance(e, (KeyboardInterrupt, SystemExit)):
                raise
            raise AssertionError(
                f"{name}{args!r:.200}{kwargs!r:.200} raised an undocumented {type(e).__name__}: {e}") from e
    finally:
        faulthandler.cancel_dump_traceback_later()


def still_works(harness):
    assert harness.run(lambda: harness.client.kv_set_bytes("fz-alive", b"\x00ok")) is True
    assert harness.run(lambda: harness.client.kv_get_bytes("fz-alive")) == b"\x00ok"


@pytest.mark.parametrize("name", CLIENT_METHODS)
def test_client_method_takes_any_arguments(harness, name):
    params = parameter_names(getattr(keltolib.KeltoClient, name))

    @FUZZ
    @given(call=call_arguments(params))
    def run(call):
        args, kwargs = call
        check_call(harness, harness.client, name, args, kwargs, params)

    run()
    still_works(harness)


@pytest.mark.parametrize("name", SUBSCRIPTION_METHODS)
def test_subscription_method_takes_any_arguments(harness, name):
    method = getattr(keltolib.Subscription, name)
    params = parameter_names(method)

    @FUZZ
    @given(call=call_arguments(params), closed=st.booleans())
    def run(call, closed):
        args, kwargs = call
        sub = harness.run(lambda: harness.client.pubsub_subscribe("fz-" + uuid.uuid4().hex))
        if closed:
            harness.run(lambda: sub.aclose())
        check_call(harness, sub, name, args, kwargs, params)
        harness.run(lambda: sub.aclose())

    run()
    still_works(harness)


@pytest.mark.skipif(not MODULE_FUNCTIONS, reason="the module has no functions of its own")
@pytest.mark.parametrize("name", MODULE_FUNCTIONS or ["-"])
def test_module_function_takes_any_arguments(harness, name):
    params = parameter_names(getattr(keltolib, name))

    @FUZZ
    @given(call=call_arguments(params))
    def run(call):
        args, kwargs = call
        check_call(harness, keltolib, name, args, kwargs, params)

    run()


# --- what was stored reads back byte for byte ---

keys = st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=60)
stored_texts = st.one_of(st.text(st.characters(blacklist_categories=("Cs",)), max_size=300), st.just(BIG_TEXT))
stored_bytes = st.one_of(st.binary(max_size=300), st.just(BIG_BYTES), st.just(b"\x00" * 1000))


def stored_or_refused(harness, make):
    """The outcome of a write: True/False, or None when it was refused with a
    documented error (a key or value beyond the limits)."""
    try:
        return harness.run(make)
    except (keltolib.InvalidError, keltolib.LimitError):
        return None


def test_kv_text_reads_back(harness):
    client = harness.client

    @FUZZ
    @given(key=keys, value=stored_texts)
    def run(key, value):
        written = stored_or_refused(harness, lambda: client.kv_set(key, value))
        if written:
            assert harness.run(lambda: client.kv_get(key)) == value
            assert harness.run(lambda: client.kv_get_bytes(key)) == value.encode()
            assert harness.run(lambda: client.kv_mget([key, key])) == [value, value]
        elif written is None:
            still_works(harness)  # a refused write leaves the client as it was

    run()


def test_kv_bytes_read_back(harness):
    client = harness.client

    @FUZZ
    @given(key=keys, value=stored_bytes)
    def run(key, value):
        if stored_or_refused(harness, lambda: client.kv_set_bytes(key, value)):
            assert harness.run(lambda: client.kv_get_bytes(key)) == value

    run()


def test_blob_reads_back(harness):
    client = harness.client

    @FUZZ
    @given(key=keys, data=stored_bytes, content_type=st.one_of(st.none(), st.text(max_size=30)))
    def run(key, data, content_type):
        if stored_or_refused(harness, lambda: client.blob_put(key, data, content_type)) is None:
            return
        assert harness.run(lambda: client.blob_get(key)) == data
        info = harness.run(lambda: client.blob_head(key))
        assert info is not None and info.size == len(data)

    run()


# --- what the property test found, kept as plain cases ---

NUL_CASES = [
    ("kv_set", ("a\x00b", "v")),
    ("kv_exists", ("\x00",)),
    ("kv_compare_and_swap", ("\x00", None, "")),
    ("blob_put", ("b", b"data", "text/\x00plain")),
    ("blob_head", ("\x00",)),
    ("config_set", ("c", "v\x00")),
    ("set_flag_on", ("\x00",)),
    ("set_flag_allow_list", ("f", ["a", "\x00"])),  # stored as jsonb, where the server refuses it
    ("schedule_cancel", ("\x00",)),
    ("revoke_all_sessions", ("\x00",)),
]


@pytest.mark.parametrize("name,args", NUL_CASES, ids=[c[0] for c in NUL_CASES])
def test_nul_in_text_is_refused_as_input_on_postgres(harness, name, args):
    # PostgreSQL text holds no U+0000: that is the caller's input to fix (an
    # InvalidError), not a database failure. The memory backend stores it.
    call = lambda: getattr(harness.client, name)(*args)  # noqa: E731
    if harness.backend == "memory":
        harness.run(call)
    else:
        with pytest.raises(keltolib.InvalidError) as info:
            harness.run(call)
        assert "U+0000" in str(info.value) and info.value.retryable is False
    still_works(harness)


@pytest.mark.parametrize("path", ["/dev/zero", "/dev/urandom", "fifo", "kelto.toml\x00.bak"])
async def test_init_from_a_path_that_is_no_config_file(tmp_path, path):
    # /dev/zero aborted the process (out of memory on the blocking pool),
    # /dev/urandom and a FIFO without a writer never returned, and a NUL
    # cut the path short (reading kelto.toml instead).
    (tmp_path / "kelto.toml").write_text('[kelto]\nnamespace = "x"\n')
    if path == "fifo":
        os.mkfifo(tmp_path / "fifo")
    target = path if path.startswith("/") else str(tmp_path / path)
    with pytest.raises(keltolib.ConfigError):
        await asyncio.wait_for(keltolib.KeltoClient.init_from(target), 30)
