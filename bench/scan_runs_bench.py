"""First and second runs of whole-table statements in fresh processes, two
builds of the module beside the standard library's sqlite3, rounds
alternating between them so that a busy machine weighs on each alike.

    /usr/bin/python3 -P bench/scan_runs_bench.py DIR BUILD[,BUILD...] [rounds [query,...]]

DIR holds orvanta.db and sqlite.db as bench/aggregate_memory_bench.py makes
them (it runs each query: sum, group, topk, ...); each BUILD is a directory
holding the importable orvantadb package (for example build-bench/python).
The first run of a process opens every page the statement reads for the
first time in that process; the second is the same statement again (its own
text, so no result cache answers it). Each line gives the machine's load
(/proc/loadavg) when the round started; the summary gives medians.
"""
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "aggregate_memory_bench.py")
LINE = re.compile(r"first ([0-9.]+) s, second ([0-9.]+) s")


def run(engine, directory, query, build=None):
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = build
    path = os.path.join(directory, engine + ".db")
    out = subprocess.run([sys.executable, "-P", CHILD, directory, "--child", engine, path, query],
                         env=env, check=True, capture_output=True, text=True).stdout
    m = LINE.search(out)
    return float(m.group(1)), float(m.group(2))


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    directory = sys.argv[1]
    builds = sys.argv[2].split(",")
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    queries = sys.argv[4].split(",") if len(sys.argv) > 4 else ["sum"]
    peers = [("orvanta", b) for b in builds] + [("sqlite", None)]
    names = ["%s" % b for b in builds] + ["sqlite3"]
    for query in queries:
        times = {name: ([], []) for name in names}
        for r in range(rounds):
            order = peers if r % 2 == 0 else list(reversed(peers))
            load_now = load()
            for engine, build in order:
                name = build if build else "sqlite3"
                first, second = run(engine, directory, query, build)
                times[name][0].append(first)
                times[name][1].append(second)
                print("%s round %d load %s  %-40s first %.3f s  second %.3f s" %
                      (query, r, load_now, name, first, second))
                sys.stdout.flush()
        for name in names:
            print("%s median %-40s first %.3f s  second %.3f s" %
                  (query, name, statistics.median(times[name][0]), statistics.median(times[name][1])))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
