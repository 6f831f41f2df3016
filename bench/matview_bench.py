"""REFRESH MATERIALIZED VIEW beside PostgreSQL: a table of ROWS rows, a
materialized view over all of it with a UNIQUE index, then the median time of
a plain REFRESH and of a REFRESH ... CONCURRENTLY after 1% of the rows
changed (ours inside BEGIN ... COMMIT, the time including the commit).

PostgreSQL runs in a private cluster in a temporary folder (initdb and pg_ctl
on the PATH; as root the server runs as the user "postgres"); without them
only our figures are printed.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/matview_bench.py [rows] [rounds]
"""
import os
import pwd
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import orvantadb

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CHANGE = "UPDATE t SET v = v || 'x' WHERE id % 100 = {round}"


def ours():
    db = orvantadb.connect(None, key="bench")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v TEXT)")
    db.execute("BEGIN")
    for i in range(1, ROWS + 1):
        db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 100, f"v{i}"])
    db.execute("COMMIT")
    db.execute("CREATE MATERIALIZED VIEW m AS SELECT id, g, v FROM t")
    db.execute("CREATE UNIQUE INDEX m_id ON m (id)")
    plain, concurrent = [], []
    for r in range(ROUNDS):
        start = time.perf_counter()
        db.execute("REFRESH MATERIALIZED VIEW m")
        plain.append(time.perf_counter() - start)
        db.execute(CHANGE.format(round=r))
        start = time.perf_counter()
        db.execute("BEGIN")
        db.execute("REFRESH MATERIALIZED VIEW CONCURRENTLY m")
        db.execute("COMMIT")
        concurrent.append(time.perf_counter() - start)
    changed = db.query("SELECT count(*) FROM m WHERE v LIKE '%x'").rows[0][0]
    assert changed == ROWS // 100 * ROUNDS, changed
    return statistics.median(plain), statistics.median(concurrent)


def postgres():
    if shutil.which("initdb") is None or shutil.which("pg_ctl") is None:
        return None
    folder = tempfile.mkdtemp(prefix="matview-bench-")
    as_pg = []
    if os.geteuid() == 0:
        user = pwd.getpwnam("postgres")
        os.chown(folder, user.pw_uid, user.pw_gid)
        as_pg = ["runuser", "-u", "postgres", "--"]
    data = os.path.join(folder, "data")
    port = "54329"
    try:
        subprocess.run(as_pg + ["initdb", "-D", data, "-A", "trust", "-U", "postgres"], check=True,
                       capture_output=True)
        subprocess.run(as_pg + ["pg_ctl", "-D", data, "-w", "-l", os.path.join(folder, "log"), "-o",
                                f"-k {folder} -p {port} -c listen_addresses=''", "start"],
                       check=True, capture_output=True)
        script = [
            "CREATE TABLE t (id integer PRIMARY KEY, g integer, v text);",
            f"INSERT INTO t SELECT i, i % 100, 'v' || i FROM generate_series(1, {ROWS}) AS s(i);",
            "CREATE MATERIALIZED VIEW m AS SELECT id, g, v FROM t;",
            "CREATE UNIQUE INDEX m_id ON m (id);",
            "VACUUM ANALYZE;",
        ]
        for r in range(ROUNDS):
            script += ["\\timing on", "REFRESH MATERIALIZED VIEW m;", "\\timing off",
                       CHANGE.format(round=r) + ";",
                       "\\timing on", "REFRESH MATERIALIZED VIEW CONCURRENTLY m;", "\\timing off"]
        out = subprocess.run(as_pg + ["psql", "-h", folder, "-p", port, "-U", "postgres", "-X", "-q",
                                      "-v", "ON_ERROR_STOP=1", "-d", "postgres"],
                             input="\n".join(script), check=True, capture_output=True, text=True).stdout
        times = [float(t) / 1e3 for t in re.findall(r"Time: ([\d.]+) ms", out)]
        return statistics.median(times[0::2]), statistics.median(times[1::2])
    finally:
        subprocess.run(as_pg + ["pg_ctl", "-D", data, "-w", "-m", "fast", "stop"], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    mine = ours()
    peer = postgres()
    print(f"{ROWS} rows, {ROUNDS} rounds, 1% of the rows changed before each concurrent refresh")
    for label, i in (("plain REFRESH", 0), ("REFRESH CONCURRENTLY", 1)):
        line = f"{label:22} orvantadb {mine[i] * 1e3:8.1f} ms"
        if peer:
            line += f"   PostgreSQL {peer[i] * 1e3:8.1f} ms   ratio {mine[i] / peer[i]:.2f}x"
        print(line)


if __name__ == "__main__":
    main()
