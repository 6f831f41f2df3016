"""VectorIndex beside hnswlib's Python module (the peer a NumPy user would
pick), in one run: build time and queries per second at matched recall@10,
single-threaded searches, the binding's cost included. Also the binding's own
cost per search (a one-row index: the engine does almost nothing) against a
full search.

    apt-get install python3-hnswlib
    PYTHONPATH=build/python /usr/bin/python3 -P bench/vector_index_bench.py [rows] [dim]
"""
import sys
import time

import numpy as np

import orvantadb

try:
    import hnswlib
except ImportError:  # the peer is optional: the figures of our side still print
    hnswlib = None

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
DIM = int(sys.argv[2]) if len(sys.argv) > 2 else 128
QUERIES = 500
K = 10
TARGETS = (0.97, 0.995, 0.999)
EFS = (16, 32, 64, 128, 256, 512, 1024)


def make_data(rng):
    # Clustered like real embeddings: 100 centres with spread around each.
    centres = rng.standard_normal((100, DIM)).astype(np.float32) * 4
    pick = rng.integers(0, 100, ROWS + QUERIES)
    points = centres[pick] + rng.standard_normal((ROWS + QUERIES, DIM)).astype(np.float32)
    return points[:ROWS].copy(), points[ROWS:].copy()


def ground_truth(data, queries):
    norms = (data.astype(np.float64) ** 2).sum(axis=1)
    truth = []
    for q in queries:
        d = norms - 2 * data.astype(np.float64) @ q
        truth.append(set(np.argpartition(d, K)[:K].tolist()))
    return truth


def sweep(search, queries, truth):
    """(ef, recall@10, queries/s) for each beam width."""
    out = []
    for ef in EFS:
        start = time.perf_counter()
        found = [search(q, ef) for q in queries]
        elapsed = time.perf_counter() - start
        recall = sum(len(truth[i] & set(f)) for i, f in enumerate(found)) / (K * len(queries))
        out.append((ef, recall, len(queries) / elapsed))
    return out


def at_target(points, target):
    for ef, recall, qps in points:
        if recall >= target:
            return ef, recall, qps
    return None


def main():
    rng = np.random.default_rng(42)
    data, queries = make_data(rng)
    ids = np.arange(ROWS, dtype=np.int64)
    truth = ground_truth(data, queries)
    print(f"{ROWS} x {DIM} float32, {QUERIES} queries, k = {K}")

    start = time.perf_counter()
    index = orvantadb.VectorIndex(data, ids, "l2")
    ours_build = time.perf_counter() - start
    ours = sweep(lambda q, ef: index.search(q, K, ef=ef)[0].tolist(), queries, truth)

    peer, peer_build = None, None
    if hnswlib is not None:
        start = time.perf_counter()
        h = hnswlib.Index(space="l2", dim=DIM)
        h.init_index(max_elements=ROWS, M=16, ef_construction=200, random_seed=1)
        h.add_items(data, ids)
        peer_build = time.perf_counter() - start
        h.set_num_threads(1)

        def peer_search(q, ef):
            h.set_ef(max(ef, K))
            return h.knn_query(q, k=K)[0][0].tolist()
        peer = sweep(peer_search, queries, truth)

    print(f"build: orvantadb {ours_build:.2f} s", end="")
    if peer_build is not None:
        print(f", hnswlib {peer_build:.2f} s, ratio {ours_build / peer_build:.2f}x")
    else:
        print(" (hnswlib not installed)")
    for target in TARGETS:
        a = at_target(ours, target)
        b = at_target(peer, target) if peer else None
        line = f"recall >= {target}: "
        line += f"orvantadb ef {a[0]} {a[2]:.0f} q/s" if a else "orvantadb not reached"
        if b:
            line += f", hnswlib ef {b[0]} {b[2]:.0f} q/s"
            if a:
                line += f", ratio {a[2] / b[2]:.2f}x"
        elif peer:
            line += ", hnswlib not reached"
        print(line)

    # The binding's cost: a search on a one-row index is almost all binding.
    tiny = orvantadb.VectorIndex(data[:1].copy(), ids[:1].copy(), "l2")
    q = queries[0]
    n = 20000
    start = time.perf_counter()
    for _ in range(n):
        tiny.search(q, K)
    per_call = (time.perf_counter() - start) / n
    start = time.perf_counter()
    for q in queries:
        index.search(q, K)
    full = (time.perf_counter() - start) / len(queries)
    print(f"binding cost per search: {per_call * 1e6:.1f} us of {full * 1e6:.1f} us "
          f"({100 * per_call / full:.1f}%, default beam)")


if __name__ == "__main__":
    main()
