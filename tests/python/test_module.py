# The module itself: its attributes, classes and exception classes.
import subprocess
import sys
import textwrap

import pytest

import keltolib
from conftest import USER_MODULE_DIR, patience, subprocess_env

CLASSES = [
    "KeltoClient", "Subscription", "BlobInfo", "ScheduleInfo", "SchedulePage", "SessionInfo",
    "ApiKeyInfo", "BackendInfo", "ApiKey", "Job", "Decision", "QueueDepth", "ScanPage", "BlobListPage",
]
EXCEPTIONS = [
    "KeltoError", "NotFoundError", "InvalidError", "LimitError", "PreconditionError",
    "UnavailableError", "ConfigError", "BackendError",
]


def test_all_lists_classes_then_exceptions_in_order():
    assert keltolib.__all__ == CLASSES + EXCEPTIONS
    for name in keltolib.__all__:
        assert hasattr(keltolib, name)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_live_in_builtins_and_refuse_instantiation(name):
    cls = getattr(keltolib, name)
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    with pytest.raises(TypeError) as info:
        cls()
    assert str(info.value) == f"cannot create 'builtins.{name}' instances"
    with pytest.raises(TypeError):
        cls(1, key="x")


def test_exception_hierarchy_and_docs():
    base = keltolib.KeltoError
    assert base.__mro__ == (base, Exception, BaseException, object)
    assert base.__module__ == "keltolib"
    assert base.__doc__ == (
        "Base class for all Kelto errors. Every raised instance carries a `retryable: bool` attribute."
    )
    for name in EXCEPTIONS[1:]:
        cls = getattr(keltolib, name)
        assert cls.__mro__ == (cls, base, Exception, BaseException, object)
        assert cls.__module__ == "keltolib" and cls.__qualname__ == name
        assert cls.__doc__ is None
        assert not hasattr(cls, "retryable")


def test_exceptions_built_by_python_code_have_no_retryable():
    e = keltolib.LimitError("x")
    assert str(e) == "x" and e.args == ("x",)
    assert not hasattr(e, "retryable")


def test_client_docstring_and_text_signatures():
    cls = keltolib.KeltoClient
    assert cls.__doc__ == (
        "A Kelto client: one Postgres pool, every primitive, driven on a shared async\n"
        "runtime. Construct with `await KeltoClient.init()`, which reads `kelto.toml`."
    )
    expected = {
        "init": "()",
        "init_from": "(path)",
        "maintain": "($self)",
        "backend_report": "($self)",
        "postgres_url": "($self)",
        "kv_set": "($self, key, value, ttl_seconds=None, if_not_exists=None, if_exists=None)",
        "kv_get": "($self, key)",
        "kv_set_bytes": "($self, key, value, ttl_seconds=None, if_not_exists=None)",
        "kv_get_bytes": "($self, key)",
        "kv_mget": "($self, keys)",
        "kv_incr": "($self, key, by)",
        "kv_delete": "($self, key)",
        "kv_exists": "($self, key)",
        "kv_scan": "($self, prefix, limit)",
        "kv_expire": "($self, key, ttl_seconds)",
        "kv_compare_and_swap": "($self, key, old, new_value)",
        "kv_scan_page": "($self, prefix, cursor=None, limit=100)",
    }
    for name, sig in expected.items():
        assert getattr(cls, name).__text_signature__ == sig, name
    # Methods without a docstring of their own show only their signature.
    assert cls.kv_get.__doc__ in (None, "")
    assert cls.kv_scan.__doc__ == "`SCAN prefix*` (first page) \u2192 up to `limit` matching keys."
    assert isinstance(cls.__dict__["init"], staticmethod)


def run_python(code, timeout=60):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=subprocess_env(), capture_output=True, text=True, timeout=patience(timeout),
    )


def test_import_starts_no_thread_and_first_call_starts_the_runtime():
    out = run_python(
        """
        import asyncio, os
        before = len(os.listdir('/proc/self/task'))
        import keltolib
        after_import = len(os.listdir('/proc/self/task'))
        async def main():
            return await keltolib._testing.echo(1)
        asyncio.run(main())
        after_call = len(os.listdir('/proc/self/task'))
        print(before, after_import, after_call)
        """
    )
    assert out.returncode == 0, out.stderr
    before, after_import, after_call = map(int, out.stdout.split())
    assert after_import == before
    assert after_call > before


def test_only_the_entry_point_is_exported():
    path = keltolib.__file__
    assert path.endswith("keltolib.abi3.so")
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm is not available")
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == ["PyInit_keltolib"]


def test_the_shipped_module_has_the_same_names_and_no_test_helpers():
    shipped = USER_MODULE_DIR / "keltolib.abi3.so"
    if not shipped.is_file():
        pytest.skip(f"{shipped} is not built")
    assert shipped.read_bytes().find(b"_testing") == -1
    env = dict(subprocess_env(), PYTHONPATH=str(USER_MODULE_DIR))
    out = subprocess.run([sys.executable, "-c", "import keltolib; print(keltolib.__file__); print(*sorted(dir(keltolib)))"],
                         env=env, capture_output=True, text=True, timeout=patience(60))
    assert out.returncode == 0, out.stderr
    path, names = out.stdout.splitlines()
    assert path == str(shipped)
    assert names.split() == sorted(set(dir(keltolib)) - {"_testing"})


def test_a_second_module_object_shares_classes_and_exceptions():
    import importlib.util

    spec = importlib.util.find_spec("keltolib")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other is not keltolib
    assert other.__all__ == keltolib.__all__
    assert other.KeltoClient is keltolib.KeltoClient
    assert other.NotFoundError is keltolib.NotFoundError
