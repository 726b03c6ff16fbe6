"""The build backend pip uses for keltolib (PEP 517, named in pyproject.toml).

It builds the extension module with the project's own CMake build (Release,
Ninja, ccache when present: the flags scripts/build.sh uses, without the C++
tests), lets CMake's install rules gather the module and its type stubs, and
writes the wheel and the source archive with the standard library alone. So
pip needs nothing from a package index: `requires = []`.

The wheel is tagged cp3X-abi3-<platform>: the module is built on CPython's
stable ABI, so one wheel serves every CPython from the `requires-python`
floor on.

Environment: KELTO_BUILD_JOBS (parallel compile jobs, default: all cores),
KELTO_WHEEL_BUILD_DIR (the CMake build directory, default build-wheel/ in
the source tree, kept between builds so a rebuild compiles only what changed).
"""

from __future__ import annotations

import base64
import fcntl
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import tomllib
import zipfile

__all__ = [
    "build_sdist",
    "build_wheel",
    "get_requires_for_build_sdist",
    "get_requires_for_build_wheel",
    "prepare_metadata_for_build_wheel",
]

# What building needs beyond the libraries CMake checks for: (program, what, Debian package).
TOOLS = [
    ("cmake", "CMake", "cmake"),
    ("ninja", "Ninja", "ninja-build"),
    ("c++", "a C++20 compiler (g++ 12)", "build-essential"),
    ("pkg-config", "pkg-config", "pkg-config"),
]

# Zip entries carry this time, so that building the same tree twice gives the same wheel.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)


class BuildError(Exception):
    """A build that cannot go on; its text says what to do."""


# --- the project's metadata ---


def _project() -> dict:
    with open("pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name(project: dict) -> str:
    return re.sub(r"[-_.]+", "_", project["name"]).lower()


def _python_tag(project: dict) -> str:
    """cp3X of the lowest Python the stable-ABI module serves."""
    m = re.fullmatch(r"\s*>=\s*3\.(\d+)\s*", project["requires-python"])
    if m is None:
        raise BuildError(f"requires-python must read '>=3.N', not {project['requires-python']!r}")
    return f"cp3{m.group(1)}"


def _wheel_tag(project: dict) -> str:
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{_python_tag(project)}-abi3-{platform}"


def _metadata(project: dict) -> str:
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        return "\n".join(lines) + "\n\n" + pathlib.Path(readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n"


def _wheel_file(project: dict) -> str:
    return (
        "Wheel-Version: 1.0\n"
        "Generator: keltolib build backend\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {_wheel_tag(project)}\n"
    )


def _dist_info(project: dict) -> str:
    return f"{_dist_name(project)}-{project['version']}.dist-info"


# --- the module, built by CMake ---


def _check_tools() -> None:
    missing = [(what, package) for program, what, package in TOOLS if shutil.which(program) is None]
    include = pathlib.Path(sysconfig.get_paths()["include"])
    if not (include / "Python.h").is_file():
        missing.append((f"the Python headers ({include}/Python.h)", "python3-dev"))
    if missing:
        packages = " ".join(dict.fromkeys(p for _, p in missing))
        raise BuildError(
            "keltolib cannot be built, missing: " + "; ".join(w for w, _ in missing)
            + f". On Debian: `apt-get install {packages}`, then build again."
        )


def _build_dir(source: pathlib.Path) -> pathlib.Path | None:
    """The build directory to keep, or None when the tree is read-only."""
    chosen = os.environ.get("KELTO_WHEEL_BUILD_DIR")
    if chosen:
        return pathlib.Path(chosen).resolve()
    if os.access(source, os.W_OK):
        return source / "build-wheel"
    return None


def _configured_for(build: pathlib.Path) -> str | None:
    """The source directory an existing build directory was configured from."""
    try:
        cache = (build / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return None
    m = re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache, re.M)
    return m.group(1) if m else None


def _run(command: list[str], env: dict[str, str]) -> None:
    print("+", " ".join(command), flush=True)
    done = subprocess.run(command, env=env)
    if done.returncode != 0:
        raise BuildError(f"`{' '.join(command)}` failed (exit status {done.returncode}); its output is above")


def _build_module(stage: pathlib.Path) -> None:
    """Builds the module and installs it with its stubs into `stage`."""
    _check_tools()
    source = pathlib.Path.cwd().resolve()
    build = _build_dir(source)
    if build is None:
        with tempfile.TemporaryDirectory(prefix="keltolib-build-") as scratch:
            _build_in(source, pathlib.Path(scratch), stage)
    else:
        _build_in(source, build, stage)


def _build_in(source: pathlib.Path, build: pathlib.Path, stage: pathlib.Path) -> None:
    # Two installs from one checkout at once (two virtualenvs, say) take
    # turns: one build directory cannot serve two builds.
    build.mkdir(parents=True, exist_ok=True)
    with open(build / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        _configure_build_install(source, build, stage)


def _configure_build_install(source: pathlib.Path, build: pathlib.Path, stage: pathlib.Path) -> None:
    configured = _configured_for(build)
    if configured is not None and pathlib.Path(configured).resolve() != source:
        # Configured from another tree (the checkout moved): CMake refuses
        # such a cache, so it starts afresh.
        (build / "CMakeCache.txt").unlink()
        shutil.rmtree(build / "CMakeFiles", ignore_errors=True)
    env = dict(os.environ)
    # Paths relative to the tree in ccache's keys: another copy of the tree
    # (pip's unpacked source archive, a fresh clone) hits the same entries.
    env.setdefault("CCACHE_BASEDIR", str(source))
    # The sources use a precompiled header: ccache caches their objects only
    # when told to trust its timestamps and predefined macros.
    env.setdefault("CCACHE_SLOPPINESS", "pch_defines,time_macros,include_file_mtime,include_file_ctime")
    configure = [
        "cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release", "-DKELTO_SANITIZE=OFF", "-DKELTO_BUILD_TESTS=OFF",
    ]
    if shutil.which("ccache"):
        configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    _run(configure, env)
    jobs = env.get("KELTO_BUILD_JOBS") or str(os.cpu_count() or 1)
    _run(["cmake", "--build", str(build), "--target", "keltolib", "--parallel", jobs], env)
    _run(["cmake", "--install", str(build), "--component", "python", "--prefix", str(stage), "--strip"], env)
    if not list(stage.glob("keltolib*.so")):
        raise BuildError(f"the build installed no keltolib module into {stage}")


# --- archives ---


def _record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _zip_entry(name: str, mode: int) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name, date_time=ZIP_TIME)
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def _write_wheel(path: pathlib.Path, stage: pathlib.Path, project: dict) -> None:
    dist_info = _dist_info(project)
    files: list[tuple[str, bytes, int]] = []
    for file in sorted(p for p in stage.rglob("*") if p.is_file()):
        mode = 0o755 if os.access(file, os.X_OK) else 0o644
        files.append((file.relative_to(stage).as_posix(), file.read_bytes(), mode))
    files.append((f"{dist_info}/METADATA", _metadata(project).encode(), 0o644))
    files.append((f"{dist_info}/WHEEL", _wheel_file(project).encode(), 0o644))
    record = "".join(f"{name},{_record_hash(data)},{len(data)}\n" for name, data, _ in files)
    record += f"{dist_info}/RECORD,,\n"
    files.append((f"{dist_info}/RECORD", record.encode(), 0o644))
    partial = path.with_name(path.name + ".part")
    with zipfile.ZipFile(partial, "w") as wheel:
        for name, data, mode in files:
            wheel.writestr(_zip_entry(name, mode), data)
    partial.replace(path)


def _source_files(source: pathlib.Path) -> list[str]:
    """The files of a source archive: what git tracks, or (in an unpacked
    archive, which has no .git) everything but build output."""
    if (source / ".git").exists() and shutil.which("git"):
        listed = subprocess.run(["git", "ls-files", "-z"], cwd=source, capture_output=True, check=True).stdout
        return sorted(n for n in listed.decode().split("\0") if n and (source / n).is_file())
    skip = re.compile(r"^(build[^/]*|\.git|\.kelto|dist)(/|$)|(^|/)(__pycache__|\.kelto)(/|$)")
    return sorted(
        p.relative_to(source).as_posix()
        for p in source.rglob("*")
        if p.is_file() and not skip.search(p.relative_to(source).as_posix())
    )


# --- the hooks ---


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    target = pathlib.Path(metadata_directory) / _dist_info(project)
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata(project), encoding="utf-8")
    (target / "WHEEL").write_text(_wheel_file(project), encoding="utf-8")
    return target.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    name = f"{_dist_name(project)}-{project['version']}-{_wheel_tag(project)}.whl"
    try:
        with tempfile.TemporaryDirectory(prefix="keltolib-wheel-") as stage:
            _build_module(pathlib.Path(stage))
            _write_wheel(pathlib.Path(wheel_directory) / name, pathlib.Path(stage), project)
    except BuildError as e:
        # The last thing pip shows of the output: the cause, not a traceback.
        print(f"\nerror: {e}", file=sys.stderr, flush=True)
        raise SystemExit(1) from None
    return name


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{_dist_name(project)}-{project['version']}"
    source = pathlib.Path.cwd()
    path = pathlib.Path(sdist_directory) / f"{base}.tar.gz"

    def normalized(info: tarfile.TarInfo) -> tarfile.TarInfo:
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        info.mtime = 0
        return info

    with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for name in _source_files(source):
            archive.add(source / name, arcname=f"{base}/{name}", recursive=False, filter=normalized)
        pkg_info = _metadata(project).encode()
        info = normalized(tarfile.TarInfo(f"{base}/PKG-INFO"))
        info.size, info.mode = len(pkg_info), 0o644
        archive.addfile(info, io.BytesIO(pkg_info))
    return path.name
