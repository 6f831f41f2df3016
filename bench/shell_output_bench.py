"""The shell printing a large result, beside the sqlite3 shell on the same rows
in the same run: `SELECT * FROM t` over t(id INTEGER PRIMARY KEY, name TEXT,
city TEXT) with short texts ('name%06d', 'city%04d'), each shell a fresh
child process per run, the two interleaved over the rounds.

  csv, json, line, box   output to a file (wall time; CPU time, user and
                         system, and peak RSS of the run, from GNU time)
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
the rounds (min in brackets); the ratio is to the sqlite3 shell's median. On
a loaded machine the CPU times are the steadier figure.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/shell_output_bench.py [rows] [--rounds N] [--desktop] [--baseline BUILD_DIR]

--baseline runs another build's launcher (say, one of the main branch) in the
same rounds, for a before/after table.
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


def sqlite_args(path, mode, sql):
    return [SQLITE, "-" + mode, path, sql]


def run_to_file(args, out_path):
    """Wall seconds, peak RSS (KiB) and CPU seconds (user and system) of one
    child writing to a file. Peak and CPU come from GNU time around the
    child: a child started straight from this process would count this
    process's own peak in its own."""
    usage_path = out_path + ".usage"
    with open(out_path, "wb") as out:
        start = time.perf_counter()
        subprocess.run([TIME, "-f", "%M %U %S", "-o", usage_path] + args, stdin=subprocess.DEVNULL,
                       stdout=out, check=True)
        took = time.perf_counter() - start
    with open(usage_path) as f:
        peak, user, system = f.read().split()[-3:]
    return took, int(peak), float(user) + float(system)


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


def report_shells(runs, peaks, cpu, shells):
    """One line per mode: each shell's median wall time (min), its ratio to
    the sqlite3 shell, its median CPU time and its peak RSS."""
    head = "%-18s" % ""
    for shell in shells:
        head += " %-30s" % shell
    print(head)
    for mode in FILE_MODES + ["box at a terminal"]:
        theirs = statistics.median(runs[("sqlite3", mode)])
        line = "%-18s" % mode
        for shell in shells:
            wall = runs[(shell, mode)]
            line += " %6.3f s (%5.3f)" % (statistics.median(wall), min(wall))
            line += " %5.2fx" % (statistics.median(wall) / theirs) if shell != "sqlite3" else " " * 7
            if (shell, mode) in cpu:
                line += " cpu %5.3f %5.1f MB" % (statistics.median(cpu[(shell, mode)]), peaks[(shell, mode)] / 1024)
        print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--desktop", action="store_true")
    parser.add_argument("--baseline", metavar="BUILD_DIR",
                        help="another build (its orvantadb launcher and python folder) run in the same rounds")
    parser.add_argument("--make", metavar="DIR", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.make:
        make_files(options.make, options.rows, options.desktop)
        return
    if not SQLITE:
        sys.exit("sqlite3 shell not installed (apt-get install sqlite3)")
    launchers = {"orvantadb": LAUNCHER}
    if options.baseline:
        launchers["baseline"] = str(pathlib.Path(options.baseline) / "orvantadb")
    shells = list(launchers) + ["sqlite3"]
    print("load before: %.2f %.2f %.2f" % os.getloadavg())
    with tempfile.TemporaryDirectory() as directory:
        # Made in a child: this process stays small, and the timed children
        # are forked from it.
        subprocess.run([sys.executable, "-P", __file__, "--make", directory, str(options.rows)]
                       + (["--desktop"] if options.desktop else []), check=True)
        files = file_paths(directory, options.desktop)
        runs, peaks, cpu = {}, {}, {}

        def note(key, measured):
            if isinstance(measured, tuple):
                took, peak, seconds = measured
                peaks[key] = max(peaks.get(key, 0), peak)
                cpu.setdefault(key, []).append(seconds)
            else:
                took = measured
            runs.setdefault(key, []).append(took)

        def args_of(shell, path, mode, sql):
            if shell == "sqlite3":
                return sqlite_args(files["sqlite"], mode, sql)
            return [launchers[shell], "--passphrase", KEY, "--mode", mode, path, sql]

        out = os.path.join(directory, "out")
        profiles = ["iot", "desktop"] if options.desktop else ["iot"]
        for _ in range(options.rounds):
            for mode in FILE_MODES:
                for shell in shells:
                    note((shell, mode), run_to_file(args_of(shell, files["iot"], mode, QUERY), out))
            for shell in shells:
                note((shell, "box at a terminal"), run_at_terminal(args_of(shell, files["iot"], "box", QUERY)))
            for shell in shells:
                for profile in profiles if shell != "sqlite3" else ["sqlite"]:
                    note((shell, "start-up (%s)" % profile),
                         run_to_file(args_of(shell, files.get(profile), "csv", "SELECT 1"), out))
            for profile in profiles:
                runs.setdefault(("split", profile), []).append(startup_split(files[profile]))

        print("%d rows of %s, %d rounds, orvantadb file: argon2 profile iot; median wall (min), ratio to "
              "the sqlite3 shell, median CPU seconds, peak RSS" % (options.rows, QUERY, options.rounds))
        report_shells(runs, peaks, cpu, shells)
        theirs = statistics.median(runs[("sqlite3", "start-up (sqlite)")])
        print("start-up (SELECT 1), sqlite3 %.3f s:" % theirs)
        for shell in launchers:
            for profile in profiles:
                mine = runs[(shell, "start-up (%s)" % profile)]
                print("  %-10s %-8s %s %5.2fx" % (shell, profile, median_min(mine), statistics.median(mine) / theirs))
        names = ["interpreter", "module import", "one-time set-up", "derivation", "open", "first row"]
        for profile in profiles:
            parts = list(zip(*runs[("split", profile)]))
            print("  split (%s, this build): " % profile + ", ".join(
                "%s %.1f ms" % (name, 1e3 * statistics.median(part)) for name, part in zip(names, parts)))

        for shell in shells:
            if shell == "sqlite3":
                status = rss_at_prompt([SQLITE, files["sqlite"]], b"sqlite> ")
            else:
                status = rss_at_prompt([launchers[shell], "--passphrase", KEY, files["iot"]], b"orvanta> ")
            print("RSS at the prompt, %-10s VmRSS %5.1f MB (RssAnon %5.1f, RssFile %5.1f)" % (
                shell, status["VmRSS"] / 1024, status["RssAnon"] / 1024, status["RssFile"] / 1024))
    print("load after: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
