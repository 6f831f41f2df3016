"""Loading a text value spread over many lines, each with a quote in it
("it's" on every line, as source code or dialogue kept in a row is), with the
shell's .read, beside the sqlite3 shell's .read of the same script, in the
same run. The script is one CREATE TABLE and one INSERT whose value is the
size given (default 1 MB and 10 MB); both shells read the same file.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/shell_multiline_value_bench.py [MB ...]
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import orvantadb

SIZES_MB = [float(a) for a in sys.argv[1:]] or [1.0, 10.0]
BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[1] / "build")
SHELL = [str(BUILD / "orvantadb"), "--passphrase", "bench"]
SQLITE = shutil.which("sqlite3")
LINE = "it''s line of a kept text\n"  # "it's ..." written as an SQL literal


def script(directory, megabytes):
    lines = max(1, int(megabytes * 1e6) // (len(LINE) - 1))
    path = os.path.join(directory, f"value-{megabytes:g}.sql")
    with open(path, "w") as out:
        out.write("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT);\n")
        out.write("INSERT INTO t VALUES (1, '")
        out.write(LINE * lines)
        out.write("');\n")
    return path, lines


def timed(args, stdin):
    start = time.perf_counter()
    r = subprocess.run(args, input=stdin, capture_output=True, check=True)
    elapsed = time.perf_counter() - start
    if r.stderr:
        raise SystemExit(r.stderr.decode())
    return elapsed


def orvanta(directory, path, lines):
    target = os.path.join(directory, f"load-{os.path.basename(path)}.odb")
    with orvantadb.connect(target, key="bench", create=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot")):
        pass
    elapsed = timed(SHELL + [target], f".read {path}\n".encode())
    with orvantadb.connect(target, key="bench") as db:
        value = db.execute("SELECT v FROM t").rows[0][0]
    assert value == LINE.replace("''", "'") * lines, "the value did not load whole"
    return elapsed


def sqlite(directory, path):
    target = os.path.join(directory, f"load-{os.path.basename(path)}.db")
    return timed([SQLITE, target], f".read {path}\n".encode())


def main():
    with tempfile.TemporaryDirectory() as directory:
        for megabytes in SIZES_MB:
            path, lines = script(directory, megabytes)
            size = os.path.getsize(path) / 1e6
            ours = orvanta(directory, path, lines)
            line = f"{size:6.1f} MB value, {lines} lines:  orvantadb {ours:7.3f}s {size / ours:7.1f} MB/s"
            if SQLITE:
                theirs = sqlite(directory, path)
                line += f"   sqlite3 {theirs:7.3f}s {size / theirs:7.1f} MB/s   ratio {ours / theirs:5.2f}x"
            else:
                line += "   (sqlite3 shell not installed: apt-get install sqlite3)"
            print(line)


if __name__ == "__main__":
    main()
