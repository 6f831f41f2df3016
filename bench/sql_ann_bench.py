"""ANN top-k through SQL beside hnswlib in one run, on the anchor set of
scripts/ann_bench_data.py, one thread:

- the first `SELECT id FROM t ORDER BY v <-> $1 LIMIT 10` (it builds the
  index from the table's rows), then recall@10 and queries per second;
- hnswlib (M=16, efConstruction=200) at ef=64, 128 and 256 over the same
  vectors: build time, recall@10, queries per second. The SQL queries and
  hnswlib's run in alternating rounds, so both sides see the same machine
  load (turns of 100 queries), and the SQL q/s is also given over hnswlib's
  at ef=64 and ef=256, overall and per round (SQL_ANN_BENCH_ROUNDS rounds of
  all queries, default 3);
- persistence: persist_ann_index time, segment size (growth of the file),
  and the first ANN query after a cold open with the segment against a copy
  of the same database without it (the rebuild).

    /usr/bin/python3 scripts/ann_bench_data.py build/ann_bench_data
    PYTHONPATH=build/python /usr/bin/python3 -P bench/sql_ann_bench.py [folder] [rows] [queries]

SQL_ANN_BENCH_NO_PERSIST=1 leaves out the persistence part.
"""
import glob
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import orvantadb

FOLDER = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "ann_bench_data")
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
QUERIES = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000
DIM = 128
K = 10
SQL = f"SELECT id FROM t ORDER BY v <-> $1 LIMIT {K}"
OPTIONS = dict(argon2_profile="iot")


def recall(found, truth):
    return sum(len(set(f) & set(t[:K])) for f, t in zip(found, truth)) / (K * len(truth))


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def truth_for(base, queries):
    if len(base) == 100_000:
        return np.fromfile(os.path.join(FOLDER, "truth.u32"), dtype=np.uint32).reshape(-1, K)[:len(queries)]
    norms = (base.astype(np.float64) ** 2).sum(1)
    out = []
    for q in queries.astype(np.float64):
        d = norms - 2 * base @ q
        part = np.argpartition(d, K)[:K]
        out.append(part[np.argsort(d[part], kind="stable")])
    return np.array(out)


ROUNDS = int(os.environ.get("SQL_ANN_BENCH_ROUNDS", "3"))
EFS = (64, 128, 256)
BLOCK = 100


def sql_pass(db, queries):
    return timed(lambda: [[r[0] for r in db.query(SQL, [q]).rows] for q in queries])


def hnsw_pass(index, ef, queries):
    index.set_ef(ef)
    return timed(lambda: [index.knn_query(q, k=K)[0][0].tolist() for q in queries])


def hnsw_index(base):
    try:
        import hnswlib
    except ImportError:
        return None, 0.0
    index = hnswlib.Index(space="l2", dim=DIM)
    index.set_num_threads(1)

    def build():
        index.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=100)
        index.add_items(base, np.arange(len(base)))

    _, built = timed(build)
    return index, built


def fill(db, base):
    db.execute(f"CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR({DIM}))")
    db.execute("CREATE INDEX ai ON t USING ann (v)")
    db.execute("BEGIN")
    for i, row in enumerate(base):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, row])
    db.execute("COMMIT")


def main():
    base = np.fromfile(os.path.join(FOLDER, "base.f32"), dtype=np.float32).reshape(-1, DIM)[:ROWS]
    queries = np.fromfile(os.path.join(FOLDER, "query.f32"), dtype=np.float32).reshape(-1, DIM)[:QUERIES]
    truth = truth_for(base, queries)
    print(f"{len(base)} x {DIM}, {len(queries)} queries, LIMIT {K}, one thread")

    work = tempfile.mkdtemp(prefix="sql_ann_bench_")
    path = os.path.join(work, "a.odb")
    db = orvantadb.connect(path, key="bench", create=True, options=orvantadb.DatabaseOptions(**OPTIONS))
    fill(db, base)
    db.close()
    copy = os.path.join(work, "b")
    os.makedirs(copy)
    for f in glob.glob(path + "*"):
        shutil.copy(f, copy)

    db = orvantadb.connect(path, key="bench", options=orvantadb.DatabaseOptions(**OPTIONS))
    _, first = timed(lambda: db.query(SQL, [queries[0]]))
    index, built = hnsw_index(base)
    spent = {"sql": 0.0, **{ef: 0.0 for ef in EFS}}
    found = {}
    per_round = []
    sides = ["sql", *(EFS if index is not None else ())]
    # One untimed pass of every side first: the first touches of the index
    # memory and of the interpreter paths are not part of any side's speed.
    for side in sides:
        sql_pass(db, queries) if side == "sql" else hnsw_pass(index, side, queries)
    for _ in range(ROUNDS):
        # Within a round the sides take turns every BLOCK queries, so that a
        # burst of load elsewhere on the machine falls on all of them.
        this_round = {side: 0.0 for side in sides}
        answers = {side: [] for side in sides}
        for at in range(0, len(queries), BLOCK):
            block = queries[at:at + BLOCK]
            for side in sides:
                got, elapsed = sql_pass(db, block) if side == "sql" else hnsw_pass(index, side, block)
                answers[side] += got
                this_round[side] += elapsed
        for side in sides:
            found[side] = answers[side]
            spent[side] += this_round[side]
        per_round.append({ef: this_round[ef] / this_round["sql"] for ef in sides[1:]})
    qps = {side: ROUNDS * len(queries) / t for side, t in spent.items() if t > 0}
    print(f"orvantadb SQL: first query (index build) {first:.2f} s; recall@10 {recall(found['sql'], truth):.4f} "
          f"at {qps['sql']:.0f} q/s")
    if index is None:
        print("hnswlib: not installed (python3-hnswlib)")
    for ef in (EFS if index is not None else ()):
        print(f"hnswlib ef={ef}: build {built:.2f} s; recall@10 {recall(found[ef], truth):.4f} "
              f"at {qps[ef]:.0f} q/s")
    if index is not None:
        for ef in (64, 256):
            rounds = " ".join(f"{r[ef]:.2f}" for r in per_round)
            print(f"SQL q/s over hnswlib's at ef={ef}: {qps['sql'] / qps[ef]:.2f} "
                  f"({ROUNDS} alternating rounds: {rounds})")
    if os.environ.get("SQL_ANN_BENCH_NO_PERSIST"):
        db.close()
        shutil.rmtree(work)
        return

    size_before = os.path.getsize(path)
    manifest, persist_time = timed(lambda: db.persist_ann_index("t", "v"))
    db.close()
    size_after = os.path.getsize(path)
    print(f"persist_ann_index: {persist_time:.2f} s, {manifest['chunk_count']} chunks, "
          f"file grew by {(size_after - size_before) / 2**20:.1f} MiB")

    db = orvantadb.connect(path, key="bench", options=orvantadb.DatabaseOptions(**OPTIONS))
    _, loaded = timed(lambda: db.query(SQL, [queries[0]]))
    source = db.ann_cache_status("t", "v")["source"]
    db.close()
    other = orvantadb.connect(os.path.join(copy, "a.odb"), key="bench", options=orvantadb.DatabaseOptions(**OPTIONS))
    _, rebuilt = timed(lambda: other.query(SQL, [queries[0]]))
    other.close()
    print(f"first query after a cold open: with the segment ({source}) {loaded:.3f} s, "
          f"without it {rebuilt:.2f} s ({rebuilt / loaded:.1f}x)")
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
