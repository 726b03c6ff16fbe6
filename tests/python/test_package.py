# keltolib as an application gets it: `pip install` of the checkout into a
# fresh virtualenv, offline (no package index), then import and use from
# another directory; mypy reading the installed types; `pip wheel` giving one
# abi3 wheel that installs into a second virtualenv; and a build that lacks a
# dependency naming the Debian package to install.
#
# The install compiles the module (Release) in a copy of the tree, which
# takes minutes unless ccache holds the objects: it runs when
# KELTO_TEST_PACKAGE=1 (scripts/test.sh sets it for the plain stage).
import base64
import csv
import hashlib
import importlib.util
import io
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import textwrap
import zipfile

import pytest

from conftest import ROOT, plain_env, write_config

pytestmark = pytest.mark.skipif(
    os.environ.get("KELTO_TEST_PACKAGE") != "1", reason="builds the package; set KELTO_TEST_PACKAGE=1 to run"
)

WHEEL_NAME = "keltolib-0.1.0-cp311-abi3-linux_x86_64.whl"


def run(command, cwd=None, env=None, check=True):
    done = subprocess.run([str(c) for c in command], cwd=cwd, env=env or plain_env(), capture_output=True,
                          text=True, timeout=3600)
    if check and done.returncode != 0:
        pytest.fail(f"{' '.join(map(str, command))} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done


def make_venv(path):
    run(["/usr/bin/python3", "-m", "venv", path])
    return pathlib.Path(path) / "bin" / "python"


def copy_of_tree(target):
    """The checkout as a fresh clone of it would be once committed: tracked
    and new files, nothing ignored (no build output)."""
    listed = run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=ROOT).stdout
    for name in filter(None, listed.split("\0")):
        source = ROOT / name
        if source.is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target / name)
    return target


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    return copy_of_tree(tmp_path_factory.mktemp("checkout") / "keltolib")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh virtualenv, as an application starts with."""
    return make_venv(tmp_path_factory.mktemp("app") / "venv")


@pytest.fixture(scope="module")
def installed(venv, tree):
    """The virtualenv after `pip install --no-index <checkout>`."""
    run([venv, "-m", "pip", "install", "--no-index", tree])
    return venv


def test_installed_module_imports_and_works_from_any_directory(installed, pg_url, tmp_path):
    write_config(tmp_path, pg_url, backends="memory")
    program = textwrap.dedent("""
        import asyncio, pathlib, sys, sysconfig
        import keltolib
        assert pathlib.Path(keltolib.__file__).parent == pathlib.Path(sysconfig.get_paths()["platlib"]), keltolib.__file__
        async def main():
            client = await keltolib.KeltoClient.init()
            assert await client.kv_set("greeting", "hello") is True
            print(await client.kv_get("greeting"))
        asyncio.run(main())
    """)
    done = run([installed, "-c", program], cwd=tmp_path)
    assert done.stdout == "hello\n"


def test_mypy_reads_the_installed_types(installed, tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (Debian: python3-mypy)")
    app = tmp_path / "app.py"
    app.write_text(textwrap.dedent("""
        import keltolib
        async def main(client: keltolib.KeltoClient) -> None:
            value: int = await client.kv_get("k")
    """))
    done = run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--python-executable", installed,
                "--cache-dir", tmp_path / "cache", app], cwd=tmp_path, check=False)
    assert done.stdout.strip().endswith(
        'app.py:4: error: Incompatible types in assignment (expression has type "Optional[str]", '
        'variable has type "int")  [assignment]'
    ), done.stdout + done.stderr


def record_problems(wheel):
    """Entries of the wheel's RECORD whose hash or size is wrong, and files it leaves out."""
    problems = []
    names = set(wheel.namelist())
    record_name = next(n for n in names if n.endswith(".dist-info/RECORD"))
    listed = set()
    for name, digest, size in csv.reader(io.StringIO(wheel.read(record_name).decode())):
        listed.add(name)
        if name == record_name:
            continue
        data = wheel.read(name)
        expected = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if digest != expected or int(size) != len(data):
            problems.append(name)
    problems += sorted(names - listed)
    return problems


def test_pip_wheel_gives_one_abi3_wheel_that_installs_elsewhere(installed, tree, tmp_path):
    out = tmp_path / "wheels"
    run([installed, "-m", "pip", "wheel", "--no-index", "--no-deps", "-w", out, tree])
    assert sorted(p.name for p in out.iterdir()) == [WHEEL_NAME]
    with zipfile.ZipFile(out / WHEEL_NAME) as wheel:
        assert record_problems(wheel) == []
        names = set(wheel.namelist())
        assert {"keltolib.abi3.so", "keltolib-stubs/__init__.pyi"} <= names
        assert "Tag: cp311-abi3-linux_x86_64" in wheel.read("keltolib-0.1.0.dist-info/WHEEL").decode()
    python = make_venv(tmp_path / "second")
    run([python, "-m", "pip", "install", "--no-index", out / WHEEL_NAME])
    where = run([python, "-c", "import keltolib; print(keltolib.__file__)"], cwd=tmp_path).stdout.strip()
    assert where.startswith(str(tmp_path / "second")), where


def test_source_archive_holds_the_tree_and_no_build_output(tree, tmp_path):
    hook = ("import sys; sys.path.insert(0, 'python/build_backend'); import kelto_build; "
            f"print(kelto_build.build_sdist({str(tmp_path)!r}))")
    name = run(["/usr/bin/python3", "-c", hook], cwd=tree).stdout.strip()
    with tarfile.open(tmp_path / name) as archive:
        names = {n.split("/", 1)[1] for n in archive.getnames()}
    assert {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "python/keltolib-stubs/__init__.pyi",
            "python/build_backend/kelto_build.py", "src/lib/python/module.cpp"} <= names
    assert not [n for n in names if n.startswith(("build", ".git/")) or "__pycache__" in n]


def tool_dir_without(tmp_path, missing):
    """A PATH directory holding the build's tools but `missing`."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("cmake", "ninja", "c++", "g++", "gcc", "cc", "pkg-config", "ccache"):
        found = shutil.which(tool)
        if found and tool != missing:
            (bin_dir / tool).symlink_to(found)
    return str(bin_dir)


@pytest.mark.parametrize("case, package", [
    ("no ninja", "ninja-build"),
    ("no pkg-config modules", "libtomlplusplus-dev"),
])
def test_pip_install_without_a_dependency_names_its_package(venv, tree, tmp_path, case, package):
    env = plain_env(KELTO_WHEEL_BUILD_DIR=str(tmp_path / "build"))
    if case == "no ninja":
        env["PATH"] = tool_dir_without(tmp_path, "ninja")
    else:
        env["PKG_CONFIG_LIBDIR"] = str(tmp_path / "empty")
    done = run([venv, "-m", "pip", "wheel", "--no-index", "--no-deps", "-w", tmp_path / "out", tree],
               env=env, check=False)
    assert done.returncode != 0
    assert f"apt-get install {package}" in " ".join((done.stdout + done.stderr).split()), done.stdout + done.stderr


@pytest.mark.parametrize("find, package", [
    ("PostgreSQL", "libpq-dev"),
    ("OpenSSL", "libssl-dev"),
    ("nlohmann_json", "nlohmann-json3-dev"),
])
def test_cmake_names_the_package_of_a_missing_library(tree, tmp_path, find, package):
    done = run(["cmake", "-S", tree, "-B", tmp_path / "build", "-DKELTO_BUILD_TESTS=OFF",
                f"-DCMAKE_DISABLE_FIND_PACKAGE_{find}=ON"], check=False)
    assert done.returncode != 0
    assert f"apt-get install {package}" in " ".join((done.stdout + done.stderr).split())
