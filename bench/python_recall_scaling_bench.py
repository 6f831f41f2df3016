"""Warm hybrid recall from Python as the region grows, plaintext and
encrypted, beside the exact peer of bench/python_memory_recall_bench.py.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_recall_scaling_bench.py [sizes]

For each size (default 10000,30000,100000 atoms) one database holds a
plaintext and an encrypted region of the same atoms: short English texts
with their own 384-dimension unit vectors, default options (page cache
included), MockEmbedder(384). Each query has a text and a vector;
recall(k=10) with the default weights, p50 over QUERIES queries after
WARM of them. The peer is the same fused query by hand, exact: sqlite3
FTS5 bm25 for the keyword leg, NumPy cosine over every vector for the
semantic leg, the four weights, the ten rows read back.

Warm means the regions' ANN indexes exist: after the load both are
persisted (Memory.persist_ann_index), as an application does, so no query
runs while an index is still being built beside it (until then a query is
answered exactly over every row). With RECALL_SCALING_DIR set, the loaded
databases are kept there (db_<n>.db) and reused by later runs.

Targets (reported, not asserted): p50 at most 20 ms at 100k; at most the
peer's p50 at every size; at most 2x from the smallest size to the largest;
encrypted within 1.5x of plaintext.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import orvantadb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_memory_recall_bench import corpus, load_peer, peer_recall  # noqa: E402

DIM = 384
K = 10
QUERIES = 100
WARM = 10
STEP = 5_000


def load(mem, region, encrypted, texts, vectors, importance):
    create = mem.create_encrypted_region if encrypted else mem.create_region
    create(region, orvantadb.MockEmbedder(DIM))
    for lo in range(0, len(texts), STEP):
        mem.remember_batch(region, [
            {"kind": "fact", "text": texts[i], "importance": float(importance[i]),
             "embedding": vectors[i].tolist()} for i in range(lo, min(lo + STEP, len(texts)))])
    mem.persist_ann_index(region)


def open_loaded(folder, n, texts, vectors, importance):
    """The database of n atoms in `folder`, loaded (and its indexes
    persisted) unless a previous run left it there; what was done, timed."""
    path = os.path.join(folder, f"db_{n}.db")
    fresh = not os.path.exists(path)
    db = orvantadb.connect(path, key="bench", create=fresh, region_keys=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    start = time.perf_counter()
    if not fresh:
        for region in ("plain", "sealed"):
            mem.attach_existing_region(region, orvantadb.MockEmbedder(DIM))
        return db, mem, f"reused {path}"
    load(mem, "plain", False, texts, vectors, importance)
    load(mem, "sealed", True, texts, vectors, importance)
    return db, mem, (f"loaded both regions and persisted their indexes in "
                     f"{time.perf_counter() - start:.0f} s")


def p50(fn, queries):
    for q in queries[:WARM]:
        fn(*q)
    times = []
    for q in queries[WARM:]:
        start = time.perf_counter()
        fn(*q)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def run(n):
    rng = np.random.default_rng(11)
    vocab, texts, vectors, importance = corpus(n, rng, DIM)
    qwords = rng.integers(0, len(vocab), size=(QUERIES + WARM, 3))
    qvecs = rng.standard_normal((QUERIES + WARM, DIM)).astype(np.float32)
    qvecs /= np.linalg.norm(qvecs, axis=1, keepdims=True)
    queries = [(" ".join(vocab[j] for j in qwords[q]), qvecs[q]) for q in range(QUERIES + WARM)]
    listed = [(t, v.tolist()) for t, v in queries]
    kept = os.environ.get("RECALL_SCALING_DIR")
    with tempfile.TemporaryDirectory() as scratch:
        db, mem, loaded = open_loaded(kept or scratch, n, texts, vectors, importance)
        con = load_peer(texts, importance)
        figures = {}
        # Interleaved: each engine's figure beside the peer's of the same moment.
        for region in ("plain", "sealed"):
            figures[region] = p50(
                lambda t, v: mem.recall(region, text=t, embedding=v, k=K), listed)
            figures[region + " peer"] = p50(
                lambda t, v: peer_recall(con, vectors, importance, t, v), queries)
        db.close()
    peer = (figures["plain peer"] + figures["sealed peer"]) / 2
    print(f"n={n} ({loaded}): recall k={K} p50 plaintext "
          f"{figures['plain']:.2f} ms, encrypted {figures['sealed']:.2f} ms; exact peer "
          f"(sqlite3 FTS5 + NumPy) {peer:.2f} ms; ratios {figures['plain'] / peer:.2f}x, "
          f"{figures['sealed'] / peer:.2f}x; encrypted/plaintext "
          f"{figures['sealed'] / figures['plain']:.2f}x", flush=True)
    return figures["plain"], figures["sealed"]


def main():
    sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "10000,30000,100000").split(",")]
    print(f"load: {os.getloadavg()[0]:.1f} (1 min) on {os.cpu_count()} cores", flush=True)
    results = [run(n) for n in sizes]
    if len(results) > 1:
        print(f"growth {sizes[0]} -> {sizes[-1]}: plaintext {results[-1][0] / results[0][0]:.2f}x, "
              f"encrypted {results[-1][1] / results[0][1]:.2f}x (target <= 2x)")


if __name__ == "__main__":
    main()
