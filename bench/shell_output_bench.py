"""The shell printing a large result, beside the sqlite3 shell on the same rows
in the same run: `SELECT * FROM t` over t(id INTEGER PRIMARY KEY, name TEXT,
city TEXT) with short texts ('name%06d', 'city%04d'), each shell a fresh
child process per run, the two interleaved over the rounds.

  csv, json, line, box   output to a file (wall time and peak RSS of the run)
  box at a terminal      standard output a pseudo-terminal of 120 columns,
                         read whole by this process as the shell writes
  start-up               `SELECT 1` to a file: the whole run of a statement
                         with one row
  start-up split         in a fresh Python process: interpreter and module
                         import; one-time set-up (the first connect's extra
                         over the second); passphrase derivation (a second
                         connect with a wrong passphrase: key file read,
                         derivation, failed unwrap); open (the connect with
                         the passphrase minus the derivation); first row
  RSS at the prompt      each shell at a pseudo-terminal, read once its
                         prompt shows: VmRSS, RssAnon (heap, not page cache)
                         and RssFile (mapped files, page cache)

The orvantadb file is made with DatabaseOptions(argon2_profile="iot"), as the
other benches use; with --desktop a second file with the default ("desktop")
profile is made and its start-up is reported too. Times are the median over
the rounds (min in brackets); the ratio is orvantadb / sqlite3.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/shell_output_bench.py [rows] [--rounds N] [--desktop]
"""
import argparse
import fcntl
import os
import pathlib
import pty
import select
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

BUILD = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR") or pathlib.Path(__file__).resolve().parents[1] / "build")
LAUNCHER = str(BUILD / "orvantadb")
SQLITE = shutil.which("sqlite3")
TIME = "/usr/bin/time"
KEY = "bench"
CREATE = "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, city TEXT)"
QUERY = "SELECT * FROM t"
FILE_MODES = ["csv", "json", "line", "box"]
TERMINAL_COLUMNS = 120


def table_rows(count):
    return [(n, "name%06d" % n, "city%04d" % (n % 5000)) for n in range(count)]


def make_files(directory, count, desktop):
    import orvantadb
    rows = table_rows(count)
    for profile, path in file_paths(directory, desktop).items():
        if profile == "sqlite":
            continue
        options = orvantadb.DatabaseOptions(argon2_profile=profile)
        with orvantadb.connect(path, key=KEY, create=True, options=options) as db:
            db.execute(CREATE)
            db.execute("BEGIN")
            for row in rows:
                db.execute("INSERT INTO t VALUES ($1, $2, $3)", list(row))
            db.execute("COMMIT")
    db = sqlite3.connect(os.path.join(directory, "s.db"))
    db.execute(CREATE)
    db.executemany("INSERT INTO t VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()


def file_paths(directory, desktop):
    files = {profile: os.path.join(directory, "%s.odb" % profile)
             for profile in ["iot"] + (["desktop"] if desktop else [])}
    files["sqlite"] = os.path.join(directory, "s.db")
    return files


def orvanta_args(path, mode, sql):
    return [LAUNCHER, "--passphrase", KEY, "--mode", mode, path, sql]


def sqlite_args(path, mode, sql):
    return [SQLITE, "-" + mode, path, sql]


def run_to_file(args, out_path):
    """Wall seconds and peak RSS (KiB) of one child writing to a file. The
    peak comes from GNU time around the child: a child started straight from
    this process would count this process's own peak in its own."""
    peak_path = out_path + ".peak"
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        subprocess.run([TIME, "-f", "%M", "-o", peak_path] + args, stdin=subprocess.DEVNULL, stdout=out,
                       check=True)
        took = time.perf_counter() - start
    with open(peak_path) as f:
        return took, int(f.read().split()[-1])


def open_pty():
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, TERMINAL_COLUMNS, 0, 0))
    return master, slave


def drain(master, until=None, child=None):
    """Reads the terminal until `until` shows (returns) or the child ends."""
    seen = bytearray()
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            raise RuntimeError("terminal read timed out")
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: the child closed its side
            return bytes(seen)
        if not chunk:
            return bytes(seen)
        if until is not None:
            seen += chunk
            if until in seen[-256:]:
                return bytes(seen)
        elif len(seen) < 4096:
            seen += chunk


def run_at_terminal(args):
    """Wall seconds until the child has written its result to a terminal and ended."""
    master, slave = open_pty()
    start = time.perf_counter()
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    drain(master)
    child.wait()
    took = time.perf_counter() - start
    os.close(master)
    if child.returncode != 0:
        raise RuntimeError("failed at terminal: %s" % " ".join(args[:3]))
    return took


def status_kib(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile"):
                fields[name] = int(value.split()[0])
    return fields


def rss_at_prompt(args, prompt):
    """VmRSS, RssAnon and RssFile (KiB) of a shell waiting at its prompt."""
    master, slave = open_pty()
    child = subprocess.Popen(args, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    try:
        drain(master, until=prompt)
        time.sleep(0.2)  # the prompt is written just before the read starts
        return status_kib(child.pid)
    finally:
        child.kill()
        child.wait()
        os.close(master)


SPLIT_CHILD = r"""
import sys, time
start = time.perf_counter()
sys.path.insert(0, sys.argv[1])
import orvantadb.__main__
import orvantadb
imported = time.perf_counter()
wrong = []
for _ in range(2):
    begun = time.perf_counter()
    try:
        orvantadb.connect(sys.argv[2], key="not the passphrase")
    except orvantadb.OrvantaError:
        pass
    wrong.append(time.perf_counter() - begun)
derived = time.perf_counter()
db = orvantadb.connect(sys.argv[2], key=sys.argv[3])
opened = time.perf_counter()
db.execute("SELECT * FROM t LIMIT 1")
first = time.perf_counter()
print(imported - start, wrong[0], wrong[1], opened - derived, first - opened)
"""


def startup_split(path):
    """Seconds: interpreter start (wall minus what the child measured),
    module import, one-time set-up, derivation, open, first row."""
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", SPLIT_CHILD, str(BUILD / "python"), path, KEY],
                         capture_output=True, text=True, check=True).stdout
    wall = time.perf_counter() - start
    imported, wrong_first, wrong_again, connect, first = map(float, out.split())
    interpreter = wall - (imported + wrong_first + wrong_again + connect + first)
    return [interpreter, imported, wrong_first - wrong_again, wrong_again, connect - wrong_again, first]


def median_min(values):
    return "%7.3f s (%6.3f)" % (statistics.median(values), min(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--desktop", action="store_true")
    parser.add_argument("--make", metavar="DIR", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.make:
        make_files(options.make, options.rows, options.desktop)
        return
    if not SQLITE:
        sys.exit("sqlite3 shell not installed (apt-get install sqlite3)")
    print("load before: %s" % os.getloadavg().__repr__())
    with tempfile.TemporaryDirectory() as directory:
        # Made in a child: this process stays small, and the timed children
        # are forked from it.
        subprocess.run([sys.executable, "-P", __file__, "--make", directory, str(options.rows)]
                       + (["--desktop"] if options.desktop else []), check=True)
        files = file_paths(directory, options.desktop)
        runs = {}
        peaks = {}

        def note(key, took, peak=None):
            runs.setdefault(key, []).append(took)
            if peak is not None:
                peaks[key] = max(peaks.get(key, 0), peak)

        out = os.path.join(directory, "out")
        for _ in range(options.rounds):
            for mode in FILE_MODES:
                note(("orvantadb", mode), *run_to_file(orvanta_args(files["iot"], mode, QUERY), out))
                note(("sqlite3", mode), *run_to_file(sqlite_args(files["sqlite"], mode, QUERY), out))
            note(("orvantadb", "box at a terminal"), run_at_terminal(orvanta_args(files["iot"], "box", QUERY)))
            note(("sqlite3", "box at a terminal"), run_at_terminal(sqlite_args(files["sqlite"], "box", QUERY)))
            for profile in ["iot", "desktop"] if options.desktop else ["iot"]:
                note(("orvantadb", "start-up (%s)" % profile),
                     *run_to_file(orvanta_args(files[profile], "csv", "SELECT 1"), out))
                runs.setdefault(("split", profile), []).append(startup_split(files[profile]))
            note(("sqlite3", "start-up"), *run_to_file(sqlite_args(files["sqlite"], "csv", "SELECT 1"), out))

        print("%d rows of %s, %d rounds, orvantadb file: argon2 profile iot" % (options.rows, QUERY, options.rounds))
        print("%-22s %-22s %-22s %7s   %s" % ("", "orvantadb", "sqlite3", "ratio", "peak RSS orvantadb / sqlite3"))
        for mode in FILE_MODES + ["box at a terminal"]:
            mine, theirs = runs[("orvantadb", mode)], runs[("sqlite3", mode)]
            ratio = statistics.median(mine) / statistics.median(theirs)
            peak = ""
            if ("orvantadb", mode) in peaks:
                peak = "%6.1f / %5.1f MB" % (peaks[("orvantadb", mode)] / 1024, peaks[("sqlite3", mode)] / 1024)
            print("%-22s %s %s %6.2fx   %s" % (mode, median_min(mine), median_min(theirs), ratio, peak))
        theirs = runs[("sqlite3", "start-up")]
        for profile in ["iot", "desktop"] if options.desktop else ["iot"]:
            mine = runs[("orvantadb", "start-up (%s)" % profile)]
            print("%-22s %s %s %6.2fx" % ("start-up (%s)" % profile, median_min(mine), median_min(theirs),
                                          statistics.median(mine) / statistics.median(theirs)))
            parts = list(zip(*runs[("split", profile)]))
            names = ["interpreter", "module import", "one-time set-up", "derivation", "open", "first row"]
            print("  split (%s): " % profile + ", ".join(
                "%s %.1f ms" % (name, 1e3 * statistics.median(part)) for name, part in zip(names, parts)))

        mine = rss_at_prompt([LAUNCHER, "--passphrase", KEY, files["iot"]], b"orvanta> ")
        theirs = rss_at_prompt([SQLITE, files["sqlite"]], b"sqlite> ")
        print("RSS at the prompt      orvantadb VmRSS %.1f MB (RssAnon %.1f, RssFile %.1f)   "
              "sqlite3 VmRSS %.1f MB (RssAnon %.1f, RssFile %.1f)" % tuple(
                  v / 1024 for v in (mine["VmRSS"], mine["RssAnon"], mine["RssFile"],
                                     theirs["VmRSS"], theirs["RssAnon"], theirs["RssFile"])))
    print("load after: %s" % os.getloadavg().__repr__())


if __name__ == "__main__":
    main()
