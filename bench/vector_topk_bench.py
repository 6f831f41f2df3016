"""Exact vector top-k through SQL beside NumPy's brute force over the same
float32 array, in one run: `SELECT id FROM t ORDER BY v <-> $1 LIMIT 10` per
query against `((xb - q)**2).sum(1)` with argpartition (the plain NumPy form)
and its BLAS form. Uses the ANN anchor set of scripts/ann_bench_data.py.

    /usr/bin/python3 scripts/ann_bench_data.py build/ann_bench_data
    PYTHONPATH=build/python /usr/bin/python3 -P bench/vector_topk_bench.py [folder] [rows] [queries]
"""
import os
import sys
import time

import numpy as np

import orvantadb

FOLDER = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "ann_bench_data")
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
QUERIES = int(sys.argv[3]) if len(sys.argv) > 3 else 20
DIM = 128
K = 10


def per_query(fn, queries):
    start = time.perf_counter()
    for q in queries:
        fn(q)
    return (time.perf_counter() - start) / len(queries)


def main():
    base = np.fromfile(os.path.join(FOLDER, "base.f32"), dtype=np.float32).reshape(-1, DIM)[:ROWS]
    queries = np.fromfile(os.path.join(FOLDER, "query.f32"), dtype=np.float32).reshape(-1, DIM)[:QUERIES]
    db = orvantadb.connect(None, key="bench")
    db.execute(f"CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR({DIM}))")
    db.execute("BEGIN")
    for i, row in enumerate(base):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, row])
    db.execute("COMMIT")

    sql = f"SELECT id FROM t ORDER BY v <-> $1 LIMIT {K}"
    ours = per_query(lambda q: db.query(sql, [q]), queries)
    plain = per_query(lambda q: np.argpartition(((base - q) ** 2).sum(1), K)[:K], queries)
    norms = (base ** 2).sum(1)
    blas = per_query(lambda q: np.argpartition(norms - 2 * base @ q, K)[:K], queries)
    # Same answers (as sets: argpartition leaves the ten unordered).
    for q in queries[:3]:
        got = {r[0] for r in db.query(sql, [q]).rows}
        assert got == set(np.argpartition(((base - q) ** 2).sum(1), K)[:K].tolist())

    print(f"{len(base)} x {DIM}, {len(queries)} queries, LIMIT {K}")
    print(f"orvantadb SQL: {ours * 1e3:.1f} ms/query, {len(base) / ours / 1e6:.2f} M rows/s")
    print(f"numpy plain:   {plain * 1e3:.1f} ms/query, ratio {ours / plain:.2f}x")
    print(f"numpy BLAS:    {blas * 1e3:.1f} ms/query, ratio {ours / blas:.2f}x")


if __name__ == "__main__":
    main()
