#!/usr/bin/env python3
"""Runs orvantadb's storage driver and the SQL peers' drivers side by side and
prints each workload's figures and their ratios.

Usage: compare.py BENCH_DIR [--rounds N] [--rows N] [--only WORKLOAD ...]

BENCH_DIR holds orvanta_driver, orvanta_sql_driver (the sql_load workload:
rows through the SQL INSERT executor; sql_readers: point SELECTs through
connections), orvanta_dml_driver (the UPDATE and
DELETE workloads), orvanta_memory_driver (memory_load: atoms remembered into
an encrypted region), sqlite_peer_driver and sqlcipher_peer_driver
(build with -DORVANTA_BUILD_BENCH=ON; the SQLite driver needs
`libsqlite3-dev`, the SQLCipher one loads libsqlcipher.so.0 at run time and
fails when it is missing). Each
workload runs once per driver per round, drivers interleaved, each in a fresh
process and a fresh temporary directory; the median of the rounds is shown.
The machine's own 8-way scaling comes from `openssl speed -multi 8`.
delete_exists also runs in a private PostgreSQL cluster (pg_cluster.py) when
initdb and pg_ctl are on the PATH.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pg_cluster  # noqa: E402

DRIVERS = {"orvanta": "orvanta_driver", "sqlite": "sqlite_peer_driver",
           "sqlcipher": "sqlcipher_peer_driver"}


def run(path, args, env=None):
    tmp = tempfile.mkdtemp(prefix="orvanta-peers-", dir=os.environ.get("TMPDIR"))
    try:
        out = subprocess.run([path, tmp] + args, check=True, capture_output=True, text=True,
                             env=env).stdout
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if line.strip())}


def side_by_side(drivers, args, rounds, orvanta_env=None):
    results = {name: [] for name in drivers}
    for _ in range(rounds):
        for name, path in drivers.items():
            env = dict(os.environ, **orvanta_env) if orvanta_env and name == "orvanta" else None
            results[name].append(run(path, args, env))
    return {name: {k: statistics.median(r[k] for r in runs) for k in runs[0]}
            for name, runs in results.items()}


def postgres_delete_exists(rows, rounds):
    """delete_exists in a private PostgreSQL cluster: rows_per_s as the
    drivers count it (the DELETE and its COMMIT), the median of `rounds`
    fresh tables; None without a cluster."""
    script = ["SET max_parallel_workers_per_gather = 0;"]
    for _ in range(rounds):
        script += ["DROP TABLE IF EXISTS d; DROP TABLE IF EXISTS s;",
                   "CREATE TABLE d (id integer PRIMARY KEY, k integer);",
                   "CREATE TABLE s (id integer PRIMARY KEY, k integer);",
                   f"INSERT INTO d SELECT i, i FROM generate_series(0, {rows - 1}) AS g(i);",
                   f"INSERT INTO s SELECT i, i * 2 FROM generate_series(0, {rows - 1}) AS g(i);",
                   "CREATE INDEX s_k ON s (k);", "VACUUM ANALYZE;", "\\timing on", "BEGIN;",
                   "DELETE FROM d WHERE EXISTS (SELECT 1 FROM s WHERE s.k = d.k);", "COMMIT;", "\\timing off"]
    out = pg_cluster.run_script(script)
    if out is None:
        return None
    times = [float(t) / 1e3 for t in re.findall(r"Time: ([\d.]+) ms", out)]
    per_round = [sum(times[i:i + 3]) for i in range(0, len(times), 3)]
    return {"rows_per_s": rows / statistics.median(per_round)}


def openssl_rate(multi):
    cmd = ["openssl", "speed", "-seconds", "2", "-bytes", "8192", "-evp", "sha256"]
    if multi > 1:
        cmd[2:2] = ["-multi", str(multi)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if l.lower().startswith("sha256")][-1]
    return float(re.findall(r"([\d.]+)k", line)[-1])


def show(title, figures, key, higher_is_better):
    better = "higher" if higher_is_better else "lower"
    print(f"\n{title} ({key}, {better} is better; ratio orvanta/peer)")
    base = figures["orvanta"][key]
    for name, f in figures.items():
        ratio = f"{base / f[key]:.2f}x" if name != "orvanta" else ""
        print(f"  {name:10s} {f[key]:14.1f}  {ratio}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bench_dir")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--commits", type=int, default=200)
    ap.add_argument("--only", nargs="*")
    a = ap.parse_args()
    drivers = {n: os.path.join(a.bench_dir, f) for n, f in DRIVERS.items()
               if os.path.exists(os.path.join(a.bench_dir, f))}
    want = lambda w: not a.only or w in a.only
    rows = str(a.rows)

    # off: no syncs on either side, so the figures show the work of a commit
    # without the device's flush time.
    for mode in ("full", "normal", "off"):
        if want(f"commit_{mode}"):
            f = side_by_side(drivers, ["commit", mode, rows, str(a.commits)], a.rounds)
            show(f"one-row commit, {mode}, {rows} rows loaded", f, "commit_us", False)
            show("  its CPU time (user + system)", f, "commit_cpu_us", False)
    if want("load"):
        f = side_by_side(drivers, ["load", rows], a.rounds)
        show(f"load of {rows} rows in one transaction", f, "rows_per_s", True)
        show("  its commit", f, "commit_s", False)
        show("  peak memory MiB", f, "peak_mib", False)
        show("  peak heap MiB (anonymous memory above the start)", f, "peak_heap_mib", False)
    if want("sql_load"):
        sql = dict(drivers, orvanta=os.path.join(a.bench_dir, "orvanta_sql_driver"))
        f = side_by_side(sql, ["load", rows], a.rounds)
        show(f"SQL INSERT of {rows} rows in one transaction, prepared statement", f,
             "rows_per_s", True)
        show("  its commit", f, "commit_s", False)
        show("  peak memory MiB", f, "peak_mib", False)
        show("  peak heap MiB (anonymous memory above the start)", f, "peak_heap_mib", False)
        f = side_by_side(sql, ["load_int", rows], a.rounds)
        show(f"SQL INSERT of {rows} all-INTEGER rows in one transaction, prepared statement", f,
             "rows_per_s", True)
        f = side_by_side(sql, ["copy", rows], a.rounds)
        show(f"INSERT INTO t2 SELECT * FROM t, {rows} rows, autocommit", f, "copy_rows_per_s", True)
    dml = [("update_range", a.rows, "UPDATE SET n = n + 1 by key range"),
           ("delete_all", a.rows, "DELETE without WHERE"),
           ("update_indexed", min(a.rows, 100000), "UPDATE of a UNIQUE column by key range"),
           ("delete_range", a.rows, "DELETE by key range"),
           ("cascade_delete", a.rows, "DELETE of one parent, ON DELETE CASCADE children"),
           ("delete_exists", min(a.rows, 100000),
            "DELETE FROM d WHERE EXISTS (correlated, s.k = d.k), half of d; s indexed on k")]
    dml += [("upsert", 10000, "1,000 INSERTs of 1,000 rows ON CONFLICT DO UPDATE SET n = n + 1"),
            ("upsert_indexed", 10000, "the same upsert with a UNIQUE secondary index")]
    for workload, n, title in dml:
        if want(workload):
            ours = dict(drivers, orvanta=os.path.join(a.bench_dir, "orvanta_dml_driver"))
            f = side_by_side(ours, [workload, str(n)], a.rounds)
            if workload == "delete_exists" and (pg := postgres_delete_exists(n, a.rounds)):
                f["postgresql"] = pg
            show(f"{title}, {n} rows, one transaction", f, "rows_per_s", True)
    if want("trigger_insert"):
        n = str(min(a.rows, 100000))
        ours = dict(drivers, orvanta=os.path.join(a.bench_dir, "orvanta_dml_driver"))
        f = side_by_side(ours, ["trigger_insert", n], a.rounds)
        show(f"INSERT of {n} rows, one transaction, AFTER INSERT row trigger logging each", f,
             "rows_per_s", True)
        o = f["orvanta"]
        print(f"  orvanta: {o['firing_us']:.2f} us per firing; only an UPDATE trigger: "
              f"{o['update_trigger_ratio']:.3f}x the time without triggers")
    if want("memory_load"):
        n = str(min(a.rows, 100000))
        ours = dict(drivers, orvanta=os.path.join(a.bench_dir, "orvanta_memory_driver"))
        f = side_by_side(ours, ["memory_load", n], a.rounds)
        show(f"memory atoms, {n} rows of dim 384, one batch (orvanta: remember_batch into an "
             "encrypted region, every atom sealed under its own key)", f, "rows_per_s", True)
        show("  bytes per atom on disk (orvanta: database file and atom key store)", f,
             "bytes_per_row", False)
        show("  peak memory MiB", f, "peak_mib", False)
    if want("sql_readers"):
        sql_readers(drivers, a.bench_dir, rows, a.rounds)
    if want("lookups"):
        f = side_by_side(drivers, ["lookups", rows, "100000"], a.rounds)
        show("100k point lookups, read transaction per 100", f, "lookups_per_s", True)
    if want("readers"):
        env = {"ORVANTA_CACHE_PAGES": "16384"}
        small = str(min(a.rows, 100000))
        # 500k lookups per thread: at a million a second, 100k gave the one-reader
        # figure a tenth of a second, too short a window on a shared machine.
        per_thread = "500000"
        one = side_by_side(drivers, ["readers", small, "1", per_thread], a.rounds, env)
        eight = side_by_side(drivers, ["readers", small, "8", per_thread], a.rounds, env)
        machine = openssl_rate(8) / openssl_rate(1)
        print(f"\nwarm-cache readers, {small} rows: 8 threads over 1 (machine: {machine:.2f}x)")
        for name in drivers:
            s = eight[name]["lookups_per_s"] / one[name]["lookups_per_s"]
            print(f"  {name:10s} 1: {one[name]['lookups_per_s']:12.0f}/s  "
                  f"8: {eight[name]['lookups_per_s']:12.0f}/s  speed-up {s:.2f}x  "
                  f"({s / machine:.2f} of the machine's)")


def sql_readers(drivers, bench_dir, rows, rounds):
    """Point SELECTs through SQL on 1 and 8 threads with our default page
    cache (256 pages), and one thread with the whole table cached."""
    ours = dict(drivers, orvanta=os.path.join(bench_dir, "orvanta_sql_driver"))
    per_thread = "200000"
    one = side_by_side(ours, ["readers", rows, "1", per_thread], rounds)
    eight = side_by_side(ours, ["readers", rows, "8", per_thread], rounds)
    machine = openssl_rate(8) / openssl_rate(1)
    print(f"\nSQL point SELECTs, {rows} rows, default page cache: 8 threads over 1 "
          f"(machine: {machine:.2f}x)")
    for name in ours:
        s = eight[name]["lookups_per_s"] / one[name]["lookups_per_s"]
        print(f"  {name:10s} 1: {one[name]['lookups_per_s']:12.0f}/s  "
              f"8: {eight[name]['lookups_per_s']:12.0f}/s  speed-up {s:.2f}x  "
              f"({s / machine:.2f} of the machine's)")
    cached = side_by_side(ours, ["readers", rows, "1", per_thread], rounds,
                          {"ORVANTA_CACHE_PAGES": "65536"})
    show("SQL point SELECTs, one thread, whole table cached", cached, "lookups_per_s", True)


if __name__ == "__main__":
    main()
