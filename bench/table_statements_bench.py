"""Four statements a user meets first on a real table, from Python, beside the
standard library's sqlite3 (and SQLCipher when libsqlcipher.so.0 is present,
through LD_PRELOAD under the same sqlite3 module), on a file-backed table
t(id INTEGER PRIMARY KEY, s TEXT, b BLOB) with s = 'user%07d' and a 100-byte b:

  index    CREATE INDEX t_s ON t (s)                           (time, peak heap)
  unique   INSERT INTO u SELECT id, s FROM t into
           u(id INTEGER PRIMARY KEY, s TEXT UNIQUE), one transaction (time, peak heap)
  range    SELECT id, s FROM t WHERE id BETWEEN x AND x + 9999, 10k rows to Python
  scan     SELECT sum(length(b)) FROM t WHERE id > rows/2

The keys s take one of four orders over the ids (--orders, all four by
default; range and scan read the id-ordered file only):

  id         row n holds key n: index builds see their keys already sorted
  scrambled  row n holds key (n * 7919) mod rows
  late       in order but for one late key (key 0 comes last)
  nearly     the late key, and about 2% of the rows swapped in pairs with
             rows anywhere in the table

Every measurement runs in a fresh child process; engines are interleaved over
the rounds. "first" is the statement's first run in the process (for the scan:
right after open, nothing cached), "again" the median of later runs in the
same process. Peak heap is anonymous resident memory above what the process
held once the database was open (the mapped file is page cache, not heap).

    PYTHONPATH=build/python /usr/bin/python3 -P bench/table_statements_bench.py DIR [rows] [--rounds N] [--only index,unique,range,scan]
        [--orders id,scrambled,late,nearly] [--cipher-page-size BYTES]

--cipher-page-size sets SQLCipher's page size (PRAGMA cipher_page_size; its
own default otherwise), kept in the name of its file. Each engine's file is
made once per row count and reused by later runs; an index or a table that a
run adds is dropped again in the same process.
"""
import ctypes.util
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import PeakSampler, anon_kib  # noqa: E402

KEY = "bench"
BLOB = bytes(range(100))
SQLCIPHER = "libsqlcipher.so.0"


def cipher_page_size():
    return int(os.environ.get("BENCH_CIPHER_PAGE_SIZE", "0"))


ORDERS = ("id", "scrambled", "late", "nearly")


def key_order():
    return os.environ.get("BENCH_KEY_ORDER", "id")


def key_numbers(order, rows):
    """Per row id, the number in its key 'user%07d'."""
    if order == "scrambled":
        return [(n * 7919) % rows for n in range(rows)]
    numbers = list(range(rows))
    if order in ("late", "nearly"):
        numbers = numbers[1:] + numbers[:1]
    if order == "nearly":
        rng = random.Random(7919)
        for _ in range(rows // 100):
            a, b = rng.randrange(rows - 1), rng.randrange(rows - 1)
            numbers[a], numbers[b] = numbers[b], numbers[a]
    return numbers


def connect(engine, path):
    if engine == "orvanta":
        import orvantadb
        return orvantadb.connect(path, key=KEY, options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    db = sqlite3.connect(path, isolation_level=None)
    if engine == "sqlcipher":
        db.execute("PRAGMA key = '%s'" % KEY)
        if cipher_page_size():
            db.execute("PRAGMA cipher_page_size = %d" % cipher_page_size())
    db.execute("PRAGMA journal_mode = WAL")
    return db


def param(engine, n):
    return "$%d" % n if engine == "orvanta" else "?"


def rows_of(engine, cursor):
    return cursor.rows if engine == "orvanta" else cursor.fetchall()


def prepare(engine, path, rows):
    db = connect(engine, path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, b BLOB)")
    sql = "INSERT INTO t VALUES (%s, %s, %s)" % (param(engine, 1), param(engine, 2), param(engine, 3))
    db.execute("BEGIN")
    for n, number in enumerate(key_numbers(key_order(), rows)):
        db.execute(sql, (n, "user%07d" % number, BLOB))
    db.execute("COMMIT")


def timed(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def with_peak(run):
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    seconds = timed(run)
    return seconds, (sampler.stop() - before) / 1024


def child(kind, engine, path, rows):
    db = connect(engine, path)
    if kind == "index":
        seconds, heap = with_peak(lambda: db.execute("CREATE INDEX t_s ON t (s)"))
        db.execute("DROP INDEX t_s")
        print("%f %f" % (seconds, heap))
    elif kind == "unique":
        db.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, s TEXT UNIQUE)")

        def fill():
            db.execute("BEGIN")
            db.execute("INSERT INTO u SELECT id, s FROM t")
            db.execute("COMMIT")
        seconds, heap = with_peak(fill)
        db.execute("DROP TABLE u")
        print("%f %f" % (seconds, heap))
    elif kind == "range":
        sql = ("SELECT id, s FROM t WHERE id BETWEEN ?1 AND ?1 + 9999" if engine != "orvanta" else
               "SELECT id, s FROM t WHERE id BETWEEN $1 AND $1 + 9999")
        starts = [(i * 7919 * 97) % (rows - 10000) for i in range(21)]
        times = [timed(lambda: rows_of(engine, db.execute(sql, (x,)))) for x in starts]
        print("%f %f" % (times[0], statistics.median(times[1:])))
    else:
        sql = "SELECT sum(length(b)) FROM t WHERE id > %d" % (rows // 2)
        times = [timed(lambda: rows_of(engine, db.execute(sql))) for _ in range(6)]
        print("%f %f" % (times[0], statistics.median(times[1:])))


def run_child(engine, *args, page_size=0, order="id"):
    env = dict(os.environ)
    env["BENCH_CIPHER_PAGE_SIZE"] = str(page_size)
    env["BENCH_KEY_ORDER"] = order
    if engine == "sqlcipher":
        env["LD_PRELOAD"] = SQLCIPHER
    out = subprocess.run([sys.executable, "-P", __file__, "--child", engine, *map(str, args)],
                         check=True, capture_output=True, text=True, env=env).stdout
    return [float(v) for v in out.split()]


def has_sqlcipher():
    try:
        ctypes.CDLL(SQLCIPHER)
        return True
    except OSError:
        return False


def run_as_child(prepare_file, measure):
    """The child's part when the arguments say --child ENGINE KIND PATH ROWS:
    `prepare_file(engine, path, rows)` for KIND "prepare", else
    `measure(kind, engine, path, rows)`. Whether it ran."""
    if sys.argv[1] != "--child":
        return False
    engine, kind, path, rows = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    if kind == "prepare":
        prepare_file(engine, path, rows)
    else:
        measure(kind, engine, path, rows)
    return True


def parent_options(kinds):
    """DIR [rows] [--rounds N] [--only KIND,...]: the folder, the row count
    (1M), the rounds (3) and the kinds (all of `kinds`)."""
    rows = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 1_000_000
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    chosen = sys.argv[sys.argv.index("--only") + 1].split(",") if "--only" in sys.argv else list(kinds)
    return sys.argv[1], rows, rounds, chosen


def main():
    if run_as_child(prepare, child):
        return
    directory, rows, rounds, kinds = parent_options(["index", "unique", "range", "scan"])
    page_size = (int(sys.argv[sys.argv.index("--cipher-page-size") + 1])
                 if "--cipher-page-size" in sys.argv else 0)
    orders = (sys.argv[sys.argv.index("--orders") + 1].split(",") if "--orders" in sys.argv else list(ORDERS))
    engines = ["orvanta", "sqlite"] + (["sqlcipher"] if has_sqlcipher() else [])
    paths = {}

    def path_of(engine, order):
        if (engine, order) not in paths:
            suffix = "-p%d" % page_size if engine == "sqlcipher" and page_size else ""
            suffix += "" if order == "id" else "-" + order
            paths[engine, order] = os.path.join(directory, "%s-%d%s.db" % (engine, rows, suffix))
            if not os.path.exists(paths[engine, order]):
                run_child(engine, "prepare", paths[engine, order], rows, page_size=page_size, order=order)
        return paths[engine, order]

    for kind in kinds:
        for order in orders if kind in ("index", "unique") else ["id"]:
            report(kind, order, engines, rounds, rows, page_size, path_of)


def report(kind, order, engines, rounds, rows, page_size, path_of):
    results = {engine: [] for engine in engines}
    for _ in range(rounds):
        for engine in engines:
            results[engine].append(run_child(engine, kind, path_of(engine, order), rows, page_size=page_size,
                                             order=order))
    second = "peak heap" if kind in ("index", "unique") else "again"
    print("%s, %d rows%s (median of %d runs)%s" % (
        kind, rows, ", keys in %s order" % order if kind in ("index", "unique") else "", rounds,
        ", SQLCipher page size %d" % page_size if page_size and "sqlcipher" in engines else ""))
    for engine in engines:
        first = statistics.median(r[0] for r in results[engine])
        other = statistics.median(r[1] for r in results[engine])
        ratio = first / statistics.median(r[0] for r in results["sqlite"])
        if second == "peak heap":
            print("  %-9s %9.1f ms  %.2fx sqlite   peak heap +%.1f MiB" % (engine, 1000 * first, ratio, other))
        else:
            print("  %-9s first %8.2f ms  %.2fx sqlite   again %8.2f ms" % (engine, 1000 * first, ratio,
                                                                               1000 * other))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
