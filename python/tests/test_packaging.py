"""The README's example, the shell, and both ways of installing the package."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import PASSWORD

ROOT = Path(__file__).resolve().parents[2]
PYTHON = sys.executable


def _env(drop=(), **extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", *drop)}
    env.update(extra)
    return env


def test_readme_example_runs(server):
    readme = (ROOT / "README.md").read_text()
    block = re.search(r"```python\n(.*?)```", readme, re.S)
    assert block, "README.md has no python example"
    code = block.group(1)
    assert len(code.strip().splitlines()) == 5
    code = code.replace("4409", str(server.port)).replace('"secret"', repr(PASSWORD))
    out = subprocess.run([PYTHON, "-c", code], env=_env(PYTHONPATH=str(ROOT / "python")),
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[('四川发生地震', 5)]"


def test_shell(server):
    run = [PYTHON, "-m", "quirn", "-p", str(server.port)]
    env = _env(PYTHONPATH=str(ROOT / "python"), QUIRN_PASSWORD=PASSWORD)
    out = subprocess.run(run + ["-c", "SELECT 1 AS one, 'x'"], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.splitlines() == ["one\t'x'", "1\tx", "(1 rows)"]
    out = subprocess.run(run, input="SELECT 2\nSELEC\n", env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 1 and "2\n" in out.stdout and "-3506" in out.stderr


def _import_and_connect(site: Path, server, drop=(), **env):
    code = ("import quirn, sys; c = quirn.connect('127.0.0.1', %d, 'admin', %r); "
            "print(quirn.__file__); print(quirn.library_path()); "
            "print(c.execute('SELECT 6 * 7').fetchone()[0])" % (server.port, PASSWORD))
    out = subprocess.run([PYTHON, "-c", code], env=_env(drop, PYTHONPATH=str(site), **env),
                         capture_output=True, text=True, timeout=60, cwd="/")
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def test_offline_pip_install(server, tmp_path):
    if subprocess.run([PYTHON, "-m", "pip", "--version"], capture_output=True).returncode:
        pytest.skip("pip is missing for " + PYTHON)
    src = tmp_path / "src"
    shutil.copytree(ROOT / "python", src, ignore=shutil.ignore_patterns("tests", "__pycache__",
                                                                         "build", "*.egg-info"))
    target = tmp_path / "site"
    out = subprocess.run([PYTHON, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                          "--no-deps", "--target", str(target), str(src)],
                         env=_env(PIP_NO_CACHE_DIR="1"), capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    lib = os.environ.get("QUIRN_LIBRARY", str(ROOT / "build" / "libquirn.so"))
    where, loaded, answer = _import_and_connect(target, server, QUIRN_LIBRARY=lib)
    assert where.startswith(str(target)) and answer == "42"


def test_cmake_install_puts_the_package_into_the_prefix(server, tmp_path):
    build = os.environ.get("QUIRN_BUILD_DIR", str(ROOT / "build"))
    cmake = os.environ.get("CMAKE", "cmake")
    if not (Path(build) / "cmake_install.cmake").exists():
        pytest.skip(f"no CMake build folder at {build}")
    prefix = tmp_path / "prefix"
    out = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    inits = list(prefix.glob("lib*/python3*/*-packages/quirn/__init__.py"))
    assert len(inits) == 1, list(prefix.rglob("__init__.py"))
    where, loaded, answer = _import_and_connect(inits[0].parent.parent, server,
                                                drop=("QUIRN_LIBRARY",))
    # The installed package loads the installed library, not the build tree's.
    assert loaded.startswith(str(prefix)) and answer == "42"
