# The type stubs shipped with the package (python/keltolib-stubs) against the
# module they describe: the same names, parameters, defaults and docstrings;
# results of the promised types when every method runs; and mypy, reading
# the stubs the way it reads them from an installed package, accepting the
# examples and a file using every method while rejecting misuse.
import __future__
import ast
import collections.abc
import importlib.util
import inspect
import pathlib
import re
import shutil
import subprocess
import sys
import types
import typing

import pytest

import keltolib
from conftest import ROOT, plain_env, write_config

STUBS = ROOT / "python" / "keltolib-stubs" / "__init__.pyi"
CASES = pathlib.Path(__file__).resolve().parent / "mypy_cases"

# Bookkeeping every class carries, which neither side declares as API.
NOT_MEMBERS = {
    "__doc__", "__module__", "__new__", "__dict__", "__weakref__", "__qualname__", "__annotations__",
    "__final__", "__slots__",
}


def load_stubs():
    """The stub file run as a module (annotations kept as text until asked)."""
    module = types.ModuleType("keltolib_stubs")
    code = compile(STUBS.read_text(), str(STUBS), "exec", flags=__future__.annotations.compiler_flag,
                   dont_inherit=True)
    exec(code, module.__dict__)
    return module


STUB = load_stubs()


def stub_public_names():
    """Names the stub file itself defines at top level (imports are not re-exported)."""
    names = set()
    for node in ast.parse(STUBS.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
    return {n for n in names if not n.startswith("_")}


def members(cls):
    return {n for n in vars(cls) if n not in NOT_MEMBERS}


def classes():
    return [n for n in keltolib.__all__ if isinstance(getattr(keltolib, n), type)]


def hints(function):
    return typing.get_type_hints(function, globalns=vars(STUB))


# --- names, parameters and docstrings ---


def test_module_names_and_all_match():
    public = {n for n in vars(keltolib) if not n.startswith("_")}
    assert stub_public_names() == public
    assert STUB.__all__ == keltolib.__all__


@pytest.mark.parametrize("name", classes())
def test_class_members_match(name):
    runtime, stub = getattr(keltolib, name), getattr(STUB, name)
    assert members(stub) == members(runtime)
    runtime_bases = [b.__name__ for b in runtime.__bases__]
    assert [b.__name__ for b in stub.__bases__] == runtime_bases


def method_pairs():
    for cls in ("KeltoClient", "Subscription"):
        for name, attr in vars(getattr(keltolib, cls)).items():
            if isinstance(attr, (staticmethod, types.MethodDescriptorType)):
                yield pytest.param(cls, name, id=f"{cls}.{name}")


@pytest.mark.parametrize("cls, name", list(method_pairs()))
def test_parameters_and_defaults_match_text_signature(cls, name):
    runtime = getattr(getattr(keltolib, cls), name)
    stub = getattr(getattr(STUB, cls), name)
    assert runtime.__text_signature__, f"{cls}.{name} has no text signature"
    expected = list(inspect.signature(runtime).parameters.values())
    got = list(inspect.signature(stub).parameters.values())
    if not isinstance(vars(getattr(keltolib, cls))[name], staticmethod):
        assert expected[0].name == got[0].name == "self"
        expected, got = expected[1:], got[1:]
    shape = [(p.name, p.kind, p.default) for p in expected]
    assert [(p.name, p.kind, p.default) for p in got] == shape
    assert all(p.annotation is not inspect.Parameter.empty for p in got), "every parameter is typed"
    assert "return" in hints(stub)


def documented():
    """(what, runtime object, stub object) for every class, method and attribute."""
    for name in keltolib.__all__:
        runtime, stub = getattr(keltolib, name), getattr(STUB, name)
        yield name, runtime, stub
        if not isinstance(runtime, type):
            continue
        for member in members(runtime):
            attr = vars(runtime)[member]
            if isinstance(attr, types.WrapperDescriptorType):
                continue  # a slot: Python's own docstring
            if isinstance(attr, staticmethod):
                attr = attr.__func__
            yield f"{name}.{member}", attr, getattr(stub, member)


def test_docstrings_are_the_modules():
    """Where the module documents something, the stubs carry the same text (an
    IDE shows the stubs'); they may document what the module leaves bare."""
    differ = []
    for what, runtime, stub in documented():
        if runtime.__doc__ and inspect.cleandoc(stub.__doc__ or "") != runtime.__doc__:
            differ.append(what)
    assert differ == []


# --- results of the promised types, on the running module ---


def conforms(value, hint):
    """Whether `value` is of the stub type `hint`: exactly (a bool is no int),
    deeply (list items, dict entries, every attribute of a result record)."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if hint is None or hint is type(None):
        return value is None
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a) for a in args)
    if origin is typing.Literal:
        return value in args
    if origin is list:
        return type(value) is list and all(conforms(v, args[0]) for v in value)
    if origin is dict:
        return type(value) is dict and all(conforms(k, args[0]) and conforms(v, args[1]) for k, v in value.items())
    if origin is tuple:
        assert args in ((), ((),)), f"only the empty tuple is expected in the stubs, not {hint}"
        return value == ()
    if hint in (str, int, float, bool, bytes):
        return type(value) is hint
    if isinstance(hint, type) and hint.__name__ in keltolib.__all__:
        if not isinstance(value, getattr(keltolib, hint.__name__)):
            return False
        props = [n for n, a in vars(hint).items() if isinstance(a, property)]
        return all(conforms(getattr(value, p), hints(vars(hint)[p].fget)["return"]) for p in props)
    raise AssertionError(f"no check for the stub type {hint!r}")


class Checked:
    """Stands for a keltolib object whose stub class has methods: each call
    is recorded, and its result (awaited, for an awaitable) must conform to
    the stub's return type. Objects with methods come back wrapped too."""

    def __init__(self, target, stub_class, calls):
        self._target, self._stub_class, self._calls = target, stub_class, calls

    def __getattr__(self, name):
        method = getattr(self._target, name)
        declared = hints(getattr(self._stub_class, name))["return"]
        where = f"{self._stub_class.__name__}.{name}"

        def call(*args, **kwargs):
            self._calls.add(where)
            result = method(*args, **kwargs)
            if typing.get_origin(declared) is collections.abc.Awaitable:
                assert inspect.isawaitable(result), f"{where} returned {result!r}, not an awaitable"
                return CheckedAwaitable(result, typing.get_args(declared)[0], where, self._calls)
            assert not inspect.isawaitable(result), f"{where} returned an awaitable; the stubs say {declared}"
            assert conforms(result, declared), f"{where} returned {result!r}; the stubs say {declared}"
            return wrap(result, self._calls)

        return call

    def __aiter__(self):
        return self

    def __anext__(self):
        return self.__getattr__("__anext__")()


class CheckedAwaitable:
    def __init__(self, awaitable, declared, where, calls):
        self._awaitable, self._declared, self._where, self._calls = awaitable, declared, where, calls

    def __await__(self):
        value = yield from self._awaitable.__await__()
        assert conforms(value, self._declared), f"{self._where} resolved to {value!r}; the stubs say {self._declared}"
        return wrap(value, self._calls)


def wrap(value, calls):
    for name in ("KeltoClient", "Subscription"):
        if isinstance(value, getattr(keltolib, name)):
            return Checked(value, getattr(STUB, name), calls)
    return value


def run_case(name):
    spec = importlib.util.spec_from_file_location(f"mypy_case_{name}", CASES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


async def test_every_method_keeps_the_stubs_promises(pg_url, tmp_path, monkeypatch):
    path = write_config(tmp_path, pg_url, backends="memory")
    with path.open("a") as f:
        f.write('signing_secret = "a-secret-long-enough-for-the-test-0123456789"\n')
    monkeypatch.chdir(tmp_path)  # init() reads ./kelto.toml
    calls = set()
    await run_case("every_method").exercise(Checked(keltolib.KeltoClient, STUB.KeltoClient, calls), str(path))
    declared = {f"KeltoClient.{n}" for n in members(STUB.KeltoClient)}
    declared |= {f"Subscription.{n}" for n in members(STUB.Subscription) if n != "__aiter__"}
    assert declared - calls == set(), "every method is called"


# --- mypy, with the stubs installed as a package is ---


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs mypy --strict on files, finding keltolib's types where it finds
    them in an application's virtualenv: `keltolib-stubs` in site-packages."""
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed for this interpreter (Debian: python3-mypy)")
    base = tmp_path_factory.mktemp("mypy")
    venv = base / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, env=plain_env())
    site = subprocess.run(
        [str(venv / "bin" / "python"), "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        check=True, capture_output=True, text=True, env=plain_env(),
    ).stdout.strip()
    shutil.copytree(STUBS.parent, pathlib.Path(site) / "keltolib-stubs")

    def run(*files):
        command = [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
                   "--cache-dir", str(base / "cache"), "--python-executable", str(venv / "bin" / "python"),
                   *map(str, files)]
        return subprocess.run(command, capture_output=True, text=True, cwd=base, env=plain_env(), timeout=600)

    return run


def test_mypy_accepts_the_examples_and_every_use(mypy):
    done = mypy(*sorted((ROOT / "examples").glob("*.py")), CASES / "every_method.py")
    assert done.returncode == 0, done.stdout + done.stderr


def test_mypy_rejects_misuse(mypy):
    case = CASES / "misuse.py"
    marked = {i for i, line in enumerate(case.read_text().splitlines(), 1) if re.search(r"#\s*E\s*$", line)}
    done = mypy(case)
    reported = {int(m.group(1)) for m in re.finditer(r"^[^\n]*misuse\.py:(\d+): error:", done.stdout, re.M)}
    assert done.returncode == 1, done.stdout + done.stderr
    assert reported == marked, done.stdout
