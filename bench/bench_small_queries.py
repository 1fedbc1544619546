#!/usr/bin/env python3
"""Small queries from Python, side by side: the quirn module against quirnd, psycopg2 against
PostgreSQL, and Python's sqlite3 in process, on the same articles.

    /usr/bin/python3 bench/bench_small_queries.py [BUILD_DIR] [--articles N] [--seconds S]
        [--threads 1,8] [--rounds R]

Starts quirnd (`--sync normal`) and a PostgreSQL cluster of its own (Debian `postgresql`,
`synchronous_commit=off`, as the postgres account when run as root) on free loopback ports,
and loads the same articles into them and into an SQLite file (WAL): a six-word title and a
sixty-word body each, words of an English-like vocabulary. PostgreSQL has a btree on the id
and a GIN index on a tsvector of title and body in the 'simple' configuration; SQLite an FTS5
table over both. Each query runs for S seconds at each thread count (every thread its own
connection), the three systems in turn, R rounds with the order of the systems rotated; it
prints queries per second and the 50th and 99th percentiles of latency (medians over the
rounds) and quirnd's ratio to each. Without psycopg2 or PostgreSQL it says so and leaves them
out.
"""

from __future__ import annotations

import argparse
import os
import pwd
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

from bench_python import PASSWORD, start_quirnd  # noqa: E402

# QUIRN_BENCH_MODULE: the folder of another quirn package to measure (an older build's, say).
sys.path.insert(0, os.environ.get("QUIRN_BENCH_MODULE", str(ROOT / "python")))

QUERIES = ("point", "ten rows", "insert", "search")


def articles(n: int, seed: int = 7) -> Tuple[List[Tuple[str, str]], List[str]]:
    rng = random.Random(seed)
    syllables = ["ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "da", "po", "re", "lu", "ga",
                 "ti", "mo", "shi", "an", "er", "or", "is"]
    vocab = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(2, 4)))
                    for _ in range(6000)})
    # A few words are common, most are rare, as in text.
    weights = [1.0 / (i + 1) for i in range(len(vocab))]

    def words(k: int) -> str:
        return " ".join(rng.choices(vocab, weights, k=k))

    rows = [(words(6), words(60)) for _ in range(n)]
    return rows, vocab[20:220]  # search words: common enough to find ten, not stop words


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    def __init__(self, work: Path) -> None:
        self.proc: Optional[subprocess.Popen] = None
        self.why = ""
        bins = [Path(f"/usr/lib/postgresql/{v}/bin") for v in ("17", "16", "15", "14", "13")]
        bin_dir = next((b for b in bins if (b / "postgres").exists()), None)
        if bin_dir is None:
            self.why = "PostgreSQL is not installed (Debian package postgresql)"
            return
        try:
            import psycopg2  # noqa: F401
        except ImportError:
            self.why = "psycopg2 is not installed (Debian package python3-psycopg2)"
            return
        self.dir = work / "pg"
        self.dir.mkdir()
        demote = None
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)

            def demote() -> None:
                os.setgid(pw.pw_gid)
                os.setuid(pw.pw_uid)
        log = open(work / "pg.log", "ab")
        subprocess.run([str(bin_dir / "initdb"), "-D", str(self.dir / "data"), "-U", "postgres",
                        "--auth=trust", "-E", "UTF8", "--locale=C"], stdout=log, stderr=log,
                       check=True, preexec_fn=demote)
        self.port = free_port()
        self.proc = subprocess.Popen(
            [str(bin_dir / "postgres"), "-D", str(self.dir / "data"), "-k", str(self.dir), "-p",
             str(self.port), "-c", "listen_addresses=127.0.0.1", "-c",
             "synchronous_commit=off", "-c", "shared_buffers=256MB"],
            stdout=log, stderr=log, preexec_fn=demote)
        import psycopg2
        for _ in range(100):
            try:
                psycopg2.connect(**self.params()).close()
                return
            except psycopg2.OperationalError:
                time.sleep(0.1)
        self.why = f"PostgreSQL did not start; see {work / 'pg.log'}"

    def params(self) -> Dict[str, object]:
        return {"host": "127.0.0.1", "port": self.port, "dbname": "postgres", "user": "postgres"}

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait()


# Each system: a function that opens a connection and returns the four query functions and a
# closer. A query function takes a random generator and runs one query to its last row.
Runner = Dict[str, Callable[[random.Random], object]]


def quirn_side(port: int, n: int, words: List[str]):
    import quirn

    def connect() -> Tuple[Runner, Callable[[], None]]:
        conn = quirn.connect("127.0.0.1", port, "admin", PASSWORD)
        cur = conn.cursor()
        return {
            "point": lambda r: cur.execute("SELECT title, body FROM articles WHERE rowid = ?",
                                           [r.randint(1, n)]).fetchall(),
            "ten rows": lambda r: cur.execute(
                "SELECT rowid, title FROM articles WHERE rowid BETWEEN ? AND ?",
                [(i := r.randint(1, n - 10)), i + 9]).fetchall(),
            "insert": lambda r: cur.execute("INSERT INTO articles (title, body) VALUES (?, ?)",
                                            ["new title " + str(r.random()), "a new body"]),
            "search": lambda r: conn.search("articles", r.choice(words), fields=["title"],
                                            limit=10).fetchall(),
        }, conn.close
    return connect


def pg_side(pg: Postgres, n: int, words: List[str]):
    import psycopg2

    def connect() -> Tuple[Runner, Callable[[], None]]:
        conn = psycopg2.connect(**pg.params())
        conn.autocommit = True
        cur = conn.cursor()

        def run(sql: str, params) -> object:
            cur.execute(sql, params)
            return cur.fetchall() if cur.description else cur.rowcount
        return {
            "point": lambda r: run("SELECT title, body FROM articles WHERE id = %s",
                                   (r.randint(1, n),)),
            "ten rows": lambda r: run("SELECT id, title FROM articles WHERE id BETWEEN %s AND %s",
                                      ((i := r.randint(1, n - 10)), i + 9)),
            "insert": lambda r: run("INSERT INTO articles (title, body) VALUES (%s, %s)",
                                    ("new title " + str(r.random()), "a new body")),
            "search": lambda r: run(
                "SELECT id, title FROM articles, plainto_tsquery('simple', %s) q "
                "WHERE tsv @@ q ORDER BY ts_rank(tsv, q) DESC LIMIT 10", (r.choice(words),)),
        }, conn.close
    return connect


def sqlite_side(path: Path, n: int, words: List[str]):
    def connect() -> Tuple[Runner, Callable[[], None]]:
        conn = sqlite3.connect(str(path), isolation_level=None, check_same_thread=False,
                               timeout=30)
        conn.execute("PRAGMA synchronous=NORMAL")

        def run(sql: str, params) -> object:
            cur = conn.execute(sql, params)
            return cur.fetchall() if cur.description else cur.rowcount
        return {
            "point": lambda r: run("SELECT title, body FROM articles WHERE id = ?",
                                   (r.randint(1, n),)),
            "ten rows": lambda r: run("SELECT id, title FROM articles WHERE id BETWEEN ? AND ?",
                                      ((i := r.randint(1, n - 10)), i + 9)),
            "insert": lambda r: run("INSERT INTO articles (title, body) VALUES (?, ?)",
                                    ("new title " + str(r.random()), "a new body")),
            "search": lambda r: run(
                "SELECT a.id, a.title FROM articles a JOIN (SELECT rowid AS id, rank AS r FROM "
                "articles_fts WHERE articles_fts MATCH ? ORDER BY rank LIMIT 10) m ON a.id = m.id "
                "ORDER BY m.r", (r.choice(words),)),
        }, conn.close
    return connect


def load(rows: List[Tuple[str, str]], quirnd_port: int, pg: Postgres, db: Path) -> None:
    import quirn
    conn = quirn.connect("127.0.0.1", quirnd_port, "admin", PASSWORD)
    conn.create_table("articles", [("title", str), ("body", str)])
    cur = conn.cursor()
    for i in range(0, len(rows), 40):
        batch = rows[i:i + 40]
        cur.execute("INSERT INTO articles (title, body) VALUES " +
                    ", ".join(["(?, ?)"] * len(batch)), [v for r in batch for v in r])
    conn.close()
    if not pg.why:
        import psycopg2
        c = psycopg2.connect(**pg.params())
        c.autocommit = True
        k = c.cursor()
        k.execute("CREATE TABLE articles (id bigserial PRIMARY KEY, title text, body text, "
                  "tsv tsvector GENERATED ALWAYS AS (to_tsvector('simple', title || ' ' || body)) "
                  "STORED)")
        k.executemany("INSERT INTO articles (title, body) VALUES (%s, %s)", rows)
        k.execute("CREATE INDEX articles_tsv ON articles USING gin (tsv)")
        k.execute("VACUUM ANALYZE articles")
        c.close()
    s = sqlite3.connect(str(db), isolation_level=None)
    s.execute("PRAGMA journal_mode=WAL")
    s.execute("CREATE TABLE articles (id INTEGER PRIMARY KEY, title TEXT, body TEXT)")
    s.execute("CREATE VIRTUAL TABLE articles_fts USING fts5(title, body, content='articles', "
              "content_rowid='id')")
    s.execute("CREATE TRIGGER articles_ai AFTER INSERT ON articles BEGIN INSERT INTO "
              "articles_fts(rowid, title, body) VALUES (new.id, new.title, new.body); END")
    s.execute("BEGIN")
    s.executemany("INSERT INTO articles (title, body) VALUES (?, ?)", rows)
    s.execute("COMMIT")
    s.close()


def measure(connect, query: str, threads: int, seconds: float) -> Tuple[float, float, float]:
    """Queries per second, p50 and p99 in microseconds."""
    sides = [connect() for _ in range(threads)]
    latencies: List[List[float]] = [[] for _ in range(threads)]
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def work(k: int) -> None:
        run = sides[k][0][query]
        rng = random.Random(1000 + k)
        out = latencies[k]
        clock = time.perf_counter
        start.wait()
        while not stop.is_set():
            t0 = clock()
            run(rng)
            out.append(clock() - t0)

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - t0
    for _, close in sides:
        close()
    every = sorted(x for lat in latencies for x in lat)
    if not every:
        return 0.0, 0.0, 0.0
    return (len(every) / elapsed, every[len(every) // 2] * 1e6,
            every[min(len(every) - 1, int(len(every) * 0.99))] * 1e6)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--articles", type=int, default=20_000)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--queries", default=",".join(QUERIES))
    args = ap.parse_args()
    build = Path(args.build).resolve()
    os.environ.setdefault("QUIRN_LIBRARY", str(build / "libquirn.so"))
    import quirn
    print(f"# the quirn module of {Path(quirn.__file__).parent}")

    work = Path(tempfile.mkdtemp(prefix="quirn-bench-small-"))
    os.chmod(work, 0o755)
    proc, port = start_quirnd(build, work / "data")
    pg = Postgres(work)
    try:
        rows, words = articles(args.articles)
        load(rows, port, pg, work / "sqlite.db")
        systems = {"quirnd": quirn_side(port, args.articles, words),
                   "sqlite3": sqlite_side(work / "sqlite.db", args.articles, words)}
        if not pg.why:
            systems["psycopg2"] = pg_side(pg, args.articles, words)
        else:
            print(f"# {pg.why}: PostgreSQL is left out")
        names = list(systems)
        results: Dict[Tuple[str, str, int], List[Tuple[float, float, float]]] = {}
        for rnd in range(args.rounds):
            order = names[rnd % len(names):] + names[:rnd % len(names)]
            for query in args.queries.split(","):
                for threads in (int(t) for t in args.threads.split(",")):
                    for name in order:
                        results.setdefault((query, name, threads), []).append(
                            measure(systems[name], query, threads, args.seconds))
    finally:
        proc.terminate()
        proc.wait()
        pg.stop()
        shutil.rmtree(work, ignore_errors=True)

    def med(key, i):
        return statistics.median(r[i] for r in results[key])

    print(f"{args.articles} articles, {args.seconds:g} s per run, medians of {args.rounds} "
          "rounds: queries/s (p50 / p99 µs)")
    head = ["query", "threads"] + names + ["quirnd / psycopg2" if "psycopg2" in names else "",
                                           "quirnd / sqlite3"]
    print("| " + " | ".join(h for h in head if h) + " |")
    print("|" + "---|" * len([h for h in head if h]))
    for query in args.queries.split(","):
        for threads in (int(t) for t in args.threads.split(",")):
            cells = [query, str(threads)]
            for name in names:
                key = (query, name, threads)
                cells.append(f"{med(key, 0):,.0f} ({med(key, 1):.0f} / {med(key, 2):.0f})")
            q = med((query, "quirnd", threads), 0)
            if "psycopg2" in names:
                cells.append(f"{q / med((query, 'psycopg2', threads), 0):.2f}")
            cells.append(f"{q / med((query, 'sqlite3', threads), 0):.2f}")
            print("| " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
