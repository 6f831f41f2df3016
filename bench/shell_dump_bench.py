"""The shell's .dump and the loading of that dump through piped input, beside
the sqlite3 shell's .dump and load of the same rows, in the same run: a table
of an integer key, a short text and a real.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/shell_dump_bench.py [rows]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import orvantadb

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[1] / "build")
SHELL = [str(BUILD / "orvantadb"), "--passphrase", "bench"]
SQLITE = shutil.which("sqlite3")
CREATE = "CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, r REAL)"


def rows():
    return [(n, f"row {n}", n * 0.25) for n in range(ROWS)]


def timed(args, stdin=None, stdout=None):
    start = time.perf_counter()
    subprocess.run(args, stdin=stdin, stdout=stdout, check=True)
    return time.perf_counter() - start


def orvanta(directory):
    path = os.path.join(directory, "src.odb")
    with orvantadb.connect(path, key="bench", create=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot")) as db:
        db.execute(CREATE)
        db.execute("BEGIN")
        for row in rows():
            db.execute("INSERT INTO t VALUES ($1, $2, $3)", list(row))
        db.execute("COMMIT")
    dump = os.path.join(directory, "orvanta.sql")
    with open(dump, "wb") as out:
        start = time.perf_counter()
        subprocess.run(SHELL + [path], input=b".dump\n", stdout=out, check=True)
        dump_s = time.perf_counter() - start
    target = os.path.join(directory, "copy.odb")
    with orvantadb.connect(target, key="bench", create=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot")):
        pass
    with open(dump, "rb") as script:
        load_s = timed(SHELL + [target], stdin=script, stdout=subprocess.DEVNULL)
    return dump_s, load_s, os.path.getsize(dump)


def sqlite(directory):
    import sqlite3
    path = os.path.join(directory, "src.db")
    db = sqlite3.connect(path)
    db.execute(CREATE)
    db.executemany("INSERT INTO t VALUES (?, ?, ?)", rows())
    db.commit()
    db.close()
    dump = os.path.join(directory, "sqlite.sql")
    with open(dump, "wb") as out:
        dump_s = timed([SQLITE, path, ".dump"], stdout=out)
    with open(dump, "rb") as script:
        load_s = timed([SQLITE, os.path.join(directory, "copy.db")], stdin=script,
                       stdout=subprocess.DEVNULL)
    return dump_s, load_s, os.path.getsize(dump)


def report(name, result):
    dump_s, load_s, size = result
    mb = size / 1e6
    print(f"{name:<10} dump {dump_s:7.3f}s {mb / dump_s:7.1f} MB/s   "
          f"load {load_s:7.3f}s {mb / load_s:7.1f} MB/s   ({mb:.1f} MB, {ROWS} rows)")


def main():
    with tempfile.TemporaryDirectory() as directory:
        report("orvantadb", orvanta(directory))
        if SQLITE:
            report("sqlite3", sqlite(directory))
        else:
            print("sqlite3 shell not installed (apt-get install sqlite3)")


if __name__ == "__main__":
    main()
