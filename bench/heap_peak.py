"""Peak anonymous memory of this process, for the Python benches: the
database file's mapped pages are page cache, not a statement's heap, so only
RssAnon counts."""
import os
import re
import sqlite3
import subprocess
import sys
import threading
import time

KEY = "bench"
ENGINES = ("orvanta", "sqlite")


def connect(engine, path):
    """orvanta or the standard library's sqlite3, at `path`."""
    if engine == "sqlite":
        return sqlite3.connect(path, isolation_level=None)
    import orvantadb
    return orvantadb.connect(path, key=KEY, options=orvantadb.DatabaseOptions(argon2_profile="iot"))


def fetch(db, sql):
    out = db.execute(sql)
    if hasattr(out, "fetchall"):
        return out.fetchall()
    return getattr(out, "rows", None) or []


def run_each_in_a_child(script, directory, names):
    """Runs `script DIR --child ENGINE PATH NAME` for each query name and
    engine, each in a fresh process so that each peak is its own, and after
    each query the ratio of orvanta's first run and peak to sqlite3's. A
    child prints one line holding "first <s> s" and "peak heap +<MiB> MiB"."""
    for name in names:
        figures = {}
        for engine in ENGINES:
            path = os.path.join(directory, engine + ".db")
            out = subprocess.run([sys.executable, "-P", script, directory, "--child", engine, path, name],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
            sys.stdout.write(out)
            first = re.search(r"first +([0-9.]+) s", out)
            peak = re.search(r"peak heap \+ *(-?[0-9.]+) MiB", out)
            if first and peak:
                figures[engine] = (float(first.group(1)), float(peak.group(1)))
        if len(figures) == len(ENGINES):
            (ot, op), (st, sp) = figures["orvanta"], figures["sqlite"]
            print("ratio    %-15s orvanta/sqlite3: first run %.2fx, peak heap %.2fx" %
                  (name, ot / max(st, 1e-6), max(op, 0.1) / max(sp, 0.1)))
        sys.stdout.flush()


def bench_main(script, load, child, default_rows, queries):
    """The command line both memory benches take: `DIR [rows [query,...]]`
    loads both databases once and runs each query in children; `DIR --child
    ENGINE PATH NAME` is one such child."""
    if len(sys.argv) > 3 and sys.argv[2] == "--child":
        child(sys.argv[3], sys.argv[4], sys.argv[5])
        return
    directory = sys.argv[1]
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else default_rows
    load(directory, rows)
    names = sys.argv[3].split(",") if len(sys.argv) > 3 else list(queries)
    run_each_in_a_child(script, directory, names)


def anon_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


class PeakSampler(threading.Thread):
    """Samples the anonymous resident size every millisecond."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peak = anon_kib()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, anon_kib())
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.join()
        self.peak = max(self.peak, anon_kib())
        return self.peak


def load_big_table(directory, rows, extra=()):
    """big(id INTEGER PRIMARY KEY, g INTEGER, s TEXT) with g = id % 7, in a
    database of each engine under `directory`; the statements of `extra`
    (tables of their own) run after it."""
    for engine in ("sqlite", "orvanta"):
        path = os.path.join(directory, engine + ".db")
        if os.path.exists(path):
            continue
        db = connect(engine, path)
        db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)")
        db.execute("BEGIN")
        sql = "INSERT INTO big VALUES (?, ?, ?)" if engine == "sqlite" else "INSERT INTO big VALUES ($1, $2, $3)"
        for n in range(rows):
            db.execute(sql, (n, n % 7, "row %d" % n))
        db.execute("COMMIT")
        for statement in extra:
            db.execute(statement)
        db.close()


def measure_twice(engine, path, name, sql, width=15):
    """Runs `sql` twice in this process (a write inside a transaction rolled
    back) and prints both times and the peak heap above what the open
    database held."""
    db = connect(engine, path)
    fetch(db, "SELECT count(*) FROM big WHERE id = 1")
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    times = []
    count = 0
    for run in range(2):
        writes = sql.startswith("DELETE")
        if writes:
            db.execute("BEGIN")
        start = time.perf_counter()
        # The second run its own text: orvanta would answer a repeated
        # SELECT from its result cache without reading the tables.
        count = len(fetch(db, sql + (" -- second run" if run else "")))
        times.append(time.perf_counter() - start)
        if writes:
            db.execute("ROLLBACK")
    peak = sampler.stop()
    print("%-8s %-*s first %7.3f s, second %7.3f s, peak heap +%8.1f MiB, %d rows" %
          (engine, width, name, times[0], times[1], (peak - before) / 1024, count))
    sys.stdout.flush()
