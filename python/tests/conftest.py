"""Fixtures: a quirnd on a free loopback port with a fresh data directory, and connections
to it. Every server started here also stops by itself (--max-runtime) should pytest die."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))  # the package from this tree, not an installed one

import quirn  # noqa: E402

PASSWORD = "s3cret-py"


def _quirnd_path() -> Path:
    env = os.environ.get("QUIRND")
    if env:
        return Path(env)
    root = HERE.parent.parent
    return root / "build" / "server" / "quirnd"


class Quirnd:
    """quirnd as a child process; start() again over the same data to restart it."""

    def __init__(self, extra: Optional[List[str]] = None) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="quirnd-py-"))
        self.extra = extra or []
        self.proc: Optional[subprocess.Popen] = None
        self.port = 0

    def start(self, port: int = 0) -> None:
        exe = _quirnd_path()
        if not exe.exists():
            pytest.skip(f"quirnd is not built ({exe})")
        self.log = open(self.dir / "quirnd.log", "ab")
        self.proc = subprocess.Popen(
            [str(exe), "--data", str(self.dir / "data"), "--port", str(port),
             "--admin-password", PASSWORD, "--max-runtime", "600", *self.extra],
            stdout=subprocess.PIPE, stderr=self.log)
        assert self.proc.stdout is not None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline().decode()
            if line.startswith("listening on 127.0.0.1:"):
                self.port = int(line.rsplit(":", 1)[1])
                return
            if not line and self.proc.poll() is not None:
                break
        raise RuntimeError("quirnd did not start: " +
                           (self.dir / "quirnd.log").read_text(errors="replace"))

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc is not None and self.proc.stdout is not None:
            self.proc.stdout.close()
        self.proc = None

    def connect(self, **options) -> quirn.Connection:
        return quirn.connect("127.0.0.1", self.port, "admin", PASSWORD, **options)

    def cleanup(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def server() -> Iterator[Quirnd]:
    s = Quirnd()
    s.start()
    yield s
    s.cleanup()


@pytest.fixture
def fresh_server() -> Iterator[Quirnd]:
    """A server of the test's own, for tests that stop or restart it."""
    s = Quirnd()
    s.start()
    yield s
    s.cleanup()


@pytest.fixture
def conn(server: Quirnd) -> Iterator[quirn.Connection]:
    c = server.connect()
    yield c
    c.close()


@pytest.fixture
def table(conn: quirn.Connection) -> Iterator[str]:
    """A fresh table t_XXXX(name text, n integer, x real, b blob) with full-text on name."""
    name = "t_" + uuid.uuid4().hex[:10]
    conn.create_table(name, [("name", str), ("n", int), ("x", float), ("b", bytes)])
    yield name
    if not conn.closed:
        conn.drop_table(name)
