#!/usr/bin/env python3
"""Writes the data set of bench/ann_bench.cpp into a folder (default
build/ann_bench_data): 100 centres drawn N(0, 1) x 4 in dimension 128, then
100000 base and 1000 query points, each a random centre plus N(0, 1) noise,
all from numpy's default_rng(7); and the exact top-10 base ids (squared L2) of
every query as the truth.

Files: base.f32 (100000 x 128), query.f32 (1000 x 128), truth.u32 (1000 x 10),
little-endian, row-major. Usage: ann_bench_data.py [folder]
"""
import os
import sys

import numpy as np

DIM = 128
CENTRES = 100
BASE = 100_000
QUERIES = 1_000
K = 10


def main() -> None:
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "ann_bench_data")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)
    centres = rng.normal(size=(CENTRES, DIM)) * 4.0
    base = (centres[rng.integers(0, CENTRES, BASE)] + rng.normal(size=(BASE, DIM))).astype(np.float32)
    query = (centres[rng.integers(0, CENTRES, QUERIES)] + rng.normal(size=(QUERIES, DIM))).astype(np.float32)
    base64 = base.astype(np.float64)
    norms = (base64 * base64).sum(axis=1)
    truth = np.empty((QUERIES, K), dtype=np.uint32)
    for start in range(0, QUERIES, 100):
        q = query[start:start + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ base64.T + (q * q).sum(axis=1)[:, None]
        part = np.argpartition(d, K, axis=1)[:, :K]
        for i in range(part.shape[0]):
            ids = part[i][np.lexsort((part[i], d[i, part[i]]))]
            truth[start + i] = ids
    base.tofile(os.path.join(out, "base.f32"))
    query.tofile(os.path.join(out, "query.f32"))
    truth.tofile(os.path.join(out, "truth.u32"))
    print(f"wrote {out}: base {base.shape}, query {query.shape}, truth {truth.shape}")


if __name__ == "__main__":
    main()
