"""Memory.recall and Memory.remember_batch as a Python user calls them, beside
what the same user would hand-build with the standard library and NumPy.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_memory_recall_bench.py [atoms]

Recall: a plaintext region of `atoms` (default 100,000) short English texts
with their own 128-dimension unit vectors (the vectors are given, so no
embedding runs at load), a region bound to MockEmbedder(128). Each query has
a text and a vector; recall(k=10) with the default fusion weights. The peer
is the same fused query by hand: sqlite3 FTS5 (bm25) for the keyword leg,
NumPy brute-force cosine over the same vectors for the semantic leg, the
same four weights, then the ten rows read back. Also in the run: the engine's
own C++ recall bench (build/bench/mem_recall_bench at MEM_RECALL_BENCH_SIZES,
default 100k; its own data set of dimension 384), when built and unless
MEM_RECALL_BENCH_ENGINE=0, for the binding's share of a recall.

Batch: remember_batch of 10,000 atoms (text, payload, vector) into a fresh
region beside sqlite3's executemany of the same rows (and their FTS5 rows)
in one transaction, per atom.

Targets (reported, not asserted): the binding adds at most 5% to the
engine's recall at k = 10; remember_batch per atom at most 1.5x sqlite3's
executemany.
"""
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy as np

import orvantadb

DIM = 128
K = 10
QUERIES = 200
BATCH = 10_000
WEIGHTS = (0.45, 0.20, 0.20, 0.15)  # semantic, keyword, recency, importance
HERE = os.path.dirname(os.path.abspath(__file__))


def corpus(n, rng, dim=DIM):
    vocab = [f"w{i:04d}" for i in range(3000)]
    words = rng.integers(0, len(vocab), size=(n, 8))
    texts = [" ".join(vocab[j] for j in row) for row in words]
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    importance = rng.random(n).astype(np.float32)
    return vocab, texts, vectors, importance


def load_engine(db, texts, vectors, importance):
    mem = db.memory()
    mem.create_region("bench", orvantadb.MockEmbedder(DIM))
    step = 10_000
    for lo in range(0, len(texts), step):
        mem.remember_batch("bench", [
            {"kind": "fact", "text": texts[i], "importance": float(importance[i]),
             "embedding": vectors[i].tolist()} for i in range(lo, min(lo + step, len(texts)))])
    return mem


def load_peer(texts, importance):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, "
                "importance REAL, payload TEXT)")
    con.execute("CREATE VIRTUAL TABLE atoms_fts USING fts5(text, content='atoms', "
                "content_rowid='id')")
    with con:
        con.executemany("INSERT INTO atoms VALUES (?, 'fact', ?, ?, 'null')",
                        ((i + 1, t, float(importance[i])) for i, t in enumerate(texts)))
        con.execute("INSERT INTO atoms_fts(atoms_fts) VALUES ('rebuild')")
    return con


def normalised(values):
    lo, hi = values.min(), values.max()
    return np.zeros_like(values) if hi <= lo else (values - lo) / (hi - lo)


def peer_recall(con, vectors, importance, text, vector):
    semantic = vectors @ vector  # cosine: unit vectors
    keyword = np.zeros(len(vectors), dtype=np.float32)
    match = " OR ".join(text.split())
    for rowid, rank in con.execute(
            "SELECT rowid, -bm25(atoms_fts) FROM atoms_fts WHERE atoms_fts MATCH ? "
            "ORDER BY rank LIMIT 4096", (match,)):
        keyword[rowid - 1] = rank
    fused = (WEIGHTS[0] * normalised(semantic) + WEIGHTS[1] * normalised(keyword) +
             WEIGHTS[2] * 1.0 + WEIGHTS[3] * importance)
    top = np.argpartition(-fused, K)[:K]
    top = top[np.argsort(-fused[top])]
    ids = [int(i) + 1 for i in top]
    marks = ",".join("?" * len(ids))
    rows = {r[0]: r for r in con.execute(
        f"SELECT id, kind, text, importance, payload FROM atoms WHERE id IN ({marks})", ids)}
    return [(rows[i][0], rows[i][2], json.loads(rows[i][4])) for i in ids]


def rate(fn, queries, budget_seconds=10.0):
    """Calls per second over the queries, stopping after `budget_seconds`."""
    fn(*queries[0])  # warm
    start = time.perf_counter()
    done = 0
    for q in queries:
        fn(*q)
        done += 1
        if time.perf_counter() - start > budget_seconds:
            break
    return done / (time.perf_counter() - start)


def engine_bench_rate():
    if os.environ.get("MEM_RECALL_BENCH_ENGINE") == "0":
        return None
    exe = os.path.join(HERE, "..", "build", "bench", "mem_recall_bench")
    if not os.path.exists(exe):
        return None
    env = dict(os.environ, MEM_RECALL_BENCH_PEERS="0",
               MEM_RECALL_BENCH_SIZES=os.environ.get("MEM_RECALL_BENCH_SIZES", "100000"))
    out = subprocess.run([exe], env=env, capture_output=True, text=True, timeout=1800).stdout
    found = re.search(r"warm p50 ([\d.]+) ms, p99 [\d.]+ ms, (\d+) recalls/s", out)
    return (float(found.group(1)), float(found.group(2))) if found else None


def batch_bench(db, rng):
    texts = [f"batch atom {i} about w{i % 997:04d}" for i in range(BATCH)]
    vectors = rng.standard_normal((BATCH, DIM)).astype(np.float32)
    atoms = [{"kind": "fact", "text": t, "payload": {"n": i}, "embedding": vectors[i].tolist()}
             for i, t in enumerate(texts)]
    mem = db.memory()
    mem.create_region("batch", orvantadb.MockEmbedder(DIM))
    start = time.perf_counter()
    mem.remember_batch("batch", atoms)
    ours = (time.perf_counter() - start) / BATCH

    with tempfile.TemporaryDirectory() as folder:
        con = sqlite3.connect(os.path.join(folder, "peer.db"))
        con.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, "
                    "payload TEXT, embedding BLOB)")
        con.execute("CREATE VIRTUAL TABLE atoms_fts USING fts5(text)")
        rows = [("fact", t, json.dumps({"n": i}), vectors[i].tobytes())
                for i, t in enumerate(texts)]
        start = time.perf_counter()
        with con:
            con.executemany("INSERT INTO atoms (kind, text, payload, embedding) "
                            "VALUES (?, ?, ?, ?)", rows)
            con.executemany("INSERT INTO atoms_fts (text) VALUES (?)", ((t,) for t in texts))
        peer = (time.perf_counter() - start) / BATCH
        con.close()
    return ours, peer


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(7)
    vocab, texts, vectors, importance = corpus(n, rng)
    with tempfile.TemporaryDirectory() as folder:
        db = orvantadb.connect(os.path.join(folder, "bench.db"), key="bench", create=True,
                               options=orvantadb.DatabaseOptions(argon2_profile="iot"))
        start = time.perf_counter()
        mem = load_engine(db, texts, vectors, importance)
        print(f"loaded {n} atoms (dim {DIM}) in {time.perf_counter() - start:.1f} s")
        con = load_peer(texts, importance)

        qwords = rng.integers(0, len(vocab), size=(QUERIES, 3))
        qvecs = rng.standard_normal((QUERIES, DIM)).astype(np.float32)
        qvecs /= np.linalg.norm(qvecs, axis=1, keepdims=True)
        queries = [(" ".join(vocab[j] for j in qwords[q]), qvecs[q]) for q in range(QUERIES)]
        listed = [(t, v.tolist()) for t, v in queries]

        ours = rate(lambda t, v: mem.recall("bench", text=t, embedding=v, k=K), listed)
        peer = rate(lambda t, v: peer_recall(con, vectors, importance, t, v), queries)
        print(f"recall k={K}: orvantadb from Python {ours:.0f}/s; sqlite3 FTS5 + NumPy "
              f"{peer:.0f}/s; ratio {ours / peer:.2f}x")

        ours_b, peer_b = batch_bench(db, rng)
        print(f"remember_batch {BATCH}: {ours_b * 1e6:.1f} us/atom; sqlite3 executemany "
              f"{peer_b * 1e6:.1f} us/atom; ratio {ours_b / peer_b:.2f}x (target <= 1.5x)")
        db.close()

    engine = engine_bench_rate()
    if engine is None:
        print("engine C++ recall bench: skipped or not built (build/bench/mem_recall_bench)")
    else:
        p50, per_second = engine
        print(f"engine C++ recall bench (dim 384, its own data): warm p50 {p50:.2f} ms, "
              f"{per_second:.0f}/s; Python/engine rate {ours / per_second:.2f}x")


if __name__ == "__main__":
    main()
