#!/usr/bin/env python3
"""Writes a data set of bench/ann_bench.cpp into a folder (default
build/ann_bench_data), base and query points with the exact top-10 base ids
(squared L2) of every query as the truth, all from numpy's default_rng(7).

Kinds (--kind):
  clustered  the anchor set (the default): 100 centres drawn N(0, 1) x 4, each
             point a random centre plus N(0, 1) noise; 100000 base and 1000
             query points in dimension 128
  random     unit vectors drawn uniformly on the sphere, like the embeddings of
             unrelated texts: no structure a graph can lean on
  lowrank    points N(0, 1) in a space of --rank dimensions (default 16) mapped
             into the full dimension by one random N(0, 1 / rank) matrix, like
             embeddings whose spread lies in few directions

Files: base.f32 (n x dim), query.f32 (q x dim), truth.u32 (q x 10), dim.u32
(the dimension, one value), little-endian, row-major.

Usage: ann_bench_data.py [folder] [--kind K] [--dim D] [--base N] [--queries Q]
"""
import argparse
import os

import numpy as np

K = 10


def clustered(rng, dim, base, queries):
    centres = rng.normal(size=(100, dim)) * 4.0
    b = (centres[rng.integers(0, 100, base)] + rng.normal(size=(base, dim))).astype(np.float32)
    q = (centres[rng.integers(0, 100, queries)] + rng.normal(size=(queries, dim))).astype(np.float32)
    return b, q


def random_unit(rng, dim, base, queries):
    x = rng.normal(size=(base + queries, dim))
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    x = x.astype(np.float32)
    return x[:base].copy(), x[base:].copy()


def low_rank(rng, dim, base, queries, rank):
    mix = rng.normal(size=(rank, dim)) / np.sqrt(rank)
    x = (rng.normal(size=(base + queries, rank)) @ mix).astype(np.float32)
    return x[:base].copy(), x[base:].copy()


def exact_top(base, query):
    base64 = base.astype(np.float64)
    norms = (base64 * base64).sum(axis=1)
    truth = np.empty((query.shape[0], K), dtype=np.uint32)
    for start in range(0, query.shape[0], 100):
        q = query[start:start + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ base64.T + (q * q).sum(axis=1)[:, None]
        part = np.argpartition(d, K, axis=1)[:, :K]
        for i in range(part.shape[0]):
            truth[start + i] = part[i][np.lexsort((part[i], d[i, part[i]]))]
    return truth


def main() -> None:
    args = argparse.ArgumentParser()
    args.add_argument("folder", nargs="?", default=os.path.join("build", "ann_bench_data"))
    args.add_argument("--kind", choices=("clustered", "random", "lowrank"), default="clustered")
    args.add_argument("--dim", type=int, default=128)
    args.add_argument("--base", type=int, default=100_000)
    args.add_argument("--queries", type=int, default=1_000)
    args.add_argument("--rank", type=int, default=16)
    opts = args.parse_args()
    os.makedirs(opts.folder, exist_ok=True)
    rng = np.random.default_rng(7)
    if opts.kind == "clustered":
        base, query = clustered(rng, opts.dim, opts.base, opts.queries)
    elif opts.kind == "random":
        base, query = random_unit(rng, opts.dim, opts.base, opts.queries)
    else:
        base, query = low_rank(rng, opts.dim, opts.base, opts.queries, opts.rank)
    truth = exact_top(base, query)
    base.tofile(os.path.join(opts.folder, "base.f32"))
    query.tofile(os.path.join(opts.folder, "query.f32"))
    truth.tofile(os.path.join(opts.folder, "truth.u32"))
    np.array([opts.dim], dtype="<u4").tofile(os.path.join(opts.folder, "dim.u32"))
    print(f"wrote {opts.folder} ({opts.kind}): base {base.shape}, query {query.shape}, "
          f"truth {truth.shape}")


if __name__ == "__main__":
    main()
