"""VectorIndex beside hnswlib's Python module (the peer a NumPy user would
pick), in one run: build time and queries per second at matched recall@10,
single-threaded searches, the binding's cost included. Also the binding's own
cost per search (a one-row index: the engine does almost nothing) against a
full search.

Searches: each side's q/s at the smallest beam width (ef) of the sweep that
reaches each recall target. After one untimed pass over the queries on each
side, every width is timed --passes times on each side in turn (the fastest
pass kept), so that a busy machine's pauses and the first pass's cold caches
fall on neither side alone.

Builds run in a fresh process each, the two sides interleaved over --rounds
rounds (the fastest reported), on --threads cores (default: all of them; the
process is pinned to that many cores, and hnswlib is given as many threads).
Each build of ours also reports its peak anonymous memory above the process
before the build, against the final index (the anonymous memory it holds once
built, freed heap returned first): the ratio is the build's overhead.

    apt-get install python3-hnswlib
    PYTHONPATH=build/python /usr/bin/python3 -P bench/vector_index_bench.py [rows] [dim]
        [--threads N] [--rounds R] [--builds-only]
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

import numpy as np

ARGS = argparse.ArgumentParser()
ARGS.add_argument("rows", type=int, nargs="?", default=100_000)
ARGS.add_argument("dim", type=int, nargs="?", default=128)
ARGS.add_argument("--threads", type=int, default=0, help="cores to build on (0: all)")
ARGS.add_argument("--rounds", type=int, default=1, help="interleaved build rounds")
ARGS.add_argument("--passes", type=int, default=5, help="timed passes per beam width and side")
ARGS.add_argument("--builds-only", action="store_true", help="time the builds, skip the searches")
ARGS.add_argument("--child", choices=("ours", "hnswlib"), help=argparse.SUPPRESS)
OPTS = ARGS.parse_args()
ROWS = OPTS.rows
DIM = OPTS.dim
if OPTS.threads > 0:
    # Before the engine starts its pool, which sizes itself to the cores allowed.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:OPTS.threads])
THREADS = len(os.sched_getaffinity(0))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import PeakSampler, anon_kib  # noqa: E402

import orvantadb  # noqa: E402

try:
    import hnswlib
except ImportError:  # the peer is optional: the figures of our side still print
    hnswlib = None
QUERIES = 500
K = 10
TARGETS = (0.97, 0.995, 0.999)
EFS = (10, 12, 16, 20, 24, 32, 48, 64, 96, 128, 256, 512, 1024)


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


def timed_pass(search, queries, ef):
    start = time.perf_counter()
    found = [search(q, ef) for q in queries]
    return found, time.perf_counter() - start


def sweep(sides, queries, truth):
    """{side: [(ef, recall@10, queries/s)]}, the sides timed in turn."""
    for search in sides.values():
        timed_pass(search, queries, EFS[0])  # warm-up, untimed
    out = {name: [] for name in sides}
    for ef in EFS:
        best = {}
        recall = {}
        for p in range(OPTS.passes):
            for name, search in sides.items():
                found, elapsed = timed_pass(search, queries, ef)
                if p == 0:
                    recall[name] = sum(len(truth[i] & set(f)) for i, f in enumerate(found)) / (
                        K * len(queries))
                best[name] = min(elapsed, best.get(name, elapsed))
        for name in sides:
            out[name].append((ef, recall[name], len(queries) / best[name]))
    return out


def at_target(points, target):
    for ef, recall, qps in points:
        if recall >= target:
            return ef, recall, qps
    return None


def build_ours(data, ids):
    return orvantadb.VectorIndex(data, ids, "l2")


def build_peer(data, ids):
    h = hnswlib.Index(space="l2", dim=DIM)
    h.init_index(max_elements=ROWS, M=16, ef_construction=200, random_seed=1)
    h.add_items(data, ids, num_threads=THREADS)
    return h


def trimmed_anon_kib():
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return anon_kib()


def child(side):
    """One build in this fresh process: its time, and for ours its memory."""
    data, _ = make_data(np.random.default_rng(42))
    ids = np.arange(ROWS, dtype=np.int64)
    before = trimmed_anon_kib()
    sampler = PeakSampler()
    sampler.start()
    start = time.perf_counter()
    cpu = time.process_time()
    index = (build_ours if side == "ours" else build_peer)(data, ids)
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu
    peak = sampler.stop()
    final = trimmed_anon_kib()
    print(json.dumps({"s": seconds, "cpu_s": cpu, "peak_mib": (peak - before) / 1024,
                      "final_mib": (final - before) / 1024}))
    del index


def build_rounds():
    """Fastest build of each side over interleaved rounds, fresh processes."""
    sides = ["ours"] + (["hnswlib"] if hnswlib is not None else [])
    best = {}
    for _ in range(OPTS.rounds):
        for side in sides:
            cmd = [sys.executable, "-P", os.path.abspath(__file__), str(ROWS), str(DIM),
                   "--threads", str(THREADS), "--child", side]
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
            got = json.loads(out.strip().splitlines()[-1])
            if side not in best or got["s"] < best[side]["s"]:
                best[side] = got
    return best


def main():
    if OPTS.child:
        child(OPTS.child)
        return
    rng = np.random.default_rng(42)
    data, queries = make_data(rng)
    ids = np.arange(ROWS, dtype=np.int64)
    print(f"{ROWS} x {DIM} float32, {QUERIES} queries, k = {K}, build on {THREADS} threads, "
          f"{OPTS.rounds} round(s); load {os.getloadavg()[0]:.2f}")
    builds = build_rounds()
    ours_build = builds["ours"]["s"]
    print(f"build memory: orvantadb peak {builds['ours']['peak_mib']:.1f} MiB, final index "
          f"{builds['ours']['final_mib']:.1f} MiB, peak {builds['ours']['peak_mib'] / builds['ours']['final_mib']:.2f}x"
          + (f"; hnswlib peak {builds['hnswlib']['peak_mib']:.1f} MiB, final "
             f"{builds['hnswlib']['final_mib']:.1f} MiB" if "hnswlib" in builds else ""))

    if OPTS.builds_only:
        line = f"build: orvantadb {ours_build:.2f} s"
        if "hnswlib" in builds:
            line += (f", hnswlib {builds['hnswlib']['s']:.2f} s, "
                     f"ratio {ours_build / builds['hnswlib']['s']:.2f}x")
        print(f"{line}; load {os.getloadavg()[0]:.2f}")
        return
    truth = ground_truth(data, queries)
    index = build_ours(data, ids)
    sides = {"ours": lambda q, ef: index.search(q, K, ef=ef)[0].tolist()}
    peer_build = None
    if hnswlib is not None:
        h = build_peer(data, ids)
        peer_build = builds["hnswlib"]["s"]
        h.set_num_threads(1)

        def peer_search(q, ef):
            h.set_ef(max(ef, K))
            return h.knn_query(q, k=K)[0][0].tolist()
        sides["hnswlib"] = peer_search
    swept = sweep(sides, queries, truth)
    ours = swept["ours"]
    peer = swept.get("hnswlib")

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
          f"({100 * per_call / full:.1f}%, default beam); load {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
