"""Recalls while a region's ANN index is being built, beside a NumPy exact
top-10 over the same vectors (and an hnswlib build of them when Debian's
python3-hnswlib is installed).

    PYTHONPATH=build/python /usr/bin/python3 -P bench/recall_during_build_bench.py \
        [atoms,...] [dim] [--recalls N] [--wait SECONDS] [--kinds plaintext,encrypted]
        [--writes N [--keyed] [--forget-every M]]

Each region holds `atoms` (default 30,000 and 100,000) atoms with random
unit vectors of `dim` (default 384) elements, stored in a database file that
is closed and opened again, so that no usable index is left: every recall
then takes the exact road while the index is built beside it. The bench
times the first recall after the reopen, then `N` (default 20) recalls with
fresh query vectors while the build runs, and checks each answer against
the exact top-10 (ranked by the semantic weight alone). The build's own
duration is reported when it ends within `--wait` seconds (default 0: not
waited for). Target (reported, not asserted): a recall during the build at
most 3x the NumPy exact top-10, on both region kinds, on a quiet machine.

With `--writes N` it then runs what an agent does: one remember, then two
recalls (with --keyed, a remember under an idempotency key of its own),
N times while the build runs (fewer when it ends first) and N
times after it (`--wait` is raised to let it end), each recall checked
against the exact top-10 of every atom so far; then it closes and opens the
database again and times the first and the second recall after the open.
Each phase prints the recalls right after a write and the second ones
beside NumPy's exact top-10 over the same vectors, timed in the same phase.
Targets: after the build at most 2x NumPy, during it at most 3x; the second
recall after an open no slower than the first.

With `--forget-every M` as well, every M-th round also forgets the oldest
atom still stored (after its remember, before its recalls), as agents do in
"remember, recall, forget" loops; the exact top-10 then ranks the live atoms
alone. Each phase also prints the time of a whole round's remember and first
recall (and forget, when one ran) beside NumPy's exact top-10.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

import numpy as np

import orvantadb

K = 10
STEP = 5_000
OPTIONS = dict(argon2_profile="iot")
SEMANTIC_ONLY = orvantadb.RecallOptions(weights=(1.0, 0.0, 0.0, 0.0))


def connect(path, create=False):
    return orvantadb.connect(path, key="bench", create=create or None, region_keys=True,
                             options=orvantadb.DatabaseOptions(**OPTIONS))


def unit_vectors(rng, n, dim):
    v = rng.standard_normal((n, dim)).astype(np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    return v


def fill(mem, region, vectors):
    ids = []
    for lo in range(0, len(vectors), STEP):
        ids += mem.remember_batch(region, [
            {"kind": "fact", "text": f"atom {i}", "embedding": vectors[i].tolist()}
            for i in range(lo, min(lo + STEP, len(vectors)))])
    return ids


def numpy_top(vectors, query, dead=None):
    # Cosine distance over unit vectors: the largest dot products.
    scores = vectors @ query
    if dead is not None:
        scores[dead] = -np.inf
    top = np.argpartition(-scores, K)[:K]
    return top[np.argsort(-scores[top], kind="stable")]


def numpy_figure(vectors, queries):
    times = []
    for q in queries:
        t = time.perf_counter()
        numpy_top(vectors, q)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def hnswlib_build(vectors):
    try:
        import hnswlib
    except ImportError:
        return None
    index = hnswlib.Index(space="cosine", dim=vectors.shape[1])
    t = time.perf_counter()
    index.init_index(max_elements=len(vectors), M=16, ef_construction=200)
    index.add_items(vectors, num_threads=os.cpu_count())
    return time.perf_counter() - t


def built(mem, region):
    return mem.ann_cache_status(region) is not None


class Atoms:
    """The region's vectors and ids as stored so far, with room to grow."""

    def __init__(self, vectors, ids, room):
        self.vectors = np.empty((len(vectors) + room, vectors.shape[1]), dtype=np.float32)
        self.vectors[:len(vectors)] = vectors
        self.ids = list(ids)
        self.dead = np.zeros(len(vectors) + room, dtype=bool)
        self.oldest = 0  # the next atom to forget

    def add(self, atom_id, vector):
        self.vectors[len(self.ids)] = vector
        self.ids.append(atom_id)

    def forget_oldest(self):
        self.dead[self.oldest] = True
        self.oldest += 1
        return self.ids[self.oldest - 1]

    def stored(self):
        return self.vectors[:len(self.ids)]

    def exact(self, query):
        dead = self.dead[:len(self.ids)] if self.oldest else None
        return [self.ids[j] for j in numpy_top(self.stored(), query, dead)]


def timed_recall(mem, query):
    t = time.perf_counter()
    hits = mem.recall("r", embedding=query.tolist(), k=K, options=SEMANTIC_ONLY)
    return time.perf_counter() - t, [h.id for h in hits]


def remember_then_recall(mem, atoms, rng, dim, count, until_built, keyed=False, forget_every=0):
    """`count` rounds of one remember (and every `forget_every`-th round a
    forget of the oldest atom) then two recalls (stopping early once the
    index is built when `until_built`), each recall followed by NumPy's exact
    top-10 of the same query over the same vectors, so that both meet the
    same load; (first recalls after each write as (recall, NumPy) time pairs,
    second recalls alike, whole rounds up to the first recall alike, wrong
    answers)."""
    firsts, seconds, rounds, wrong = [], [], [], 0
    for n in range(count):
        if until_built and built(mem, "r"):
            break
        vector = unit_vectors(rng, 1, dim)[0]
        atom = {"kind": "fact", "text": f"written {len(atoms.ids)}", "embedding": vector.tolist()}
        start = time.perf_counter()
        if keyed:
            atoms.add(mem.remember_if_absent_keyed("r", atom, f"key {len(atoms.ids)}").id, vector)
        else:
            atoms.add(mem.remember("r", atom), vector)
        if forget_every and n % forget_every == 0:
            mem.forget("r", [atoms.forget_oldest()])
        wrote = time.perf_counter() - start
        for into in (firsts, seconds):
            query = unit_vectors(rng, 1, dim)[0]
            elapsed, got = timed_recall(mem, query)
            t = time.perf_counter()
            expected = atoms.exact(query)
            numpy = time.perf_counter() - t
            into.append((elapsed, numpy))
            if into is firsts:
                rounds.append((wrote + elapsed, numpy))
            wrong += got != expected
    return firsts, seconds, rounds, wrong


def report_loop(title, firsts, seconds, rounds, wrong, target):
    if not firsts:
        print(f"  {title}: no round ran")
        return
    print(f"  {title}: {len(firsts)} rounds")
    for name, pairs in (("1st recall after a write", firsts), ("2nd recall after a write", seconds),
                        ("round: writes + 1st recall", rounds)):
        ratios = [ours / numpy for ours, numpy in pairs]
        ours = statistics.median(p[0] for p in pairs)
        numpy = statistics.median(p[1] for p in pairs)
        print(f"    {name}  p50 {ours * 1000:7.1f} ms, NumPy beside it p50 {numpy * 1000:6.1f} ms; "
              f"ratio p50 {statistics.median(ratios):4.1f}x, max {max(ratios):4.1f}x (target {target}x)")
    print(f"    answers unlike the exact top-10: {wrong} of {2 * len(firsts)}")


def run(kind, atoms, dim, args, rng):
    vectors = unit_vectors(rng, atoms, dim)
    queries = unit_vectors(rng, args.recalls + 1, dim)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.odb")
        db = connect(path, create=True)
        mem = db.memory()
        (mem.create_encrypted_region if kind == "encrypted" else mem.create_region)(
            "r", orvantadb.MockEmbedder(dim))
        t = time.perf_counter()
        ids = fill(mem, "r", vectors)
        print(f"  load: {atoms:,} atoms in {time.perf_counter() - t:.1f} s", flush=True)
        del mem
        db.close()

        db = connect(path)
        mem = db.memory()
        mem.attach_existing_region("r", orvantadb.MockEmbedder(dim))
        opened = time.perf_counter()
        during, wrong, after_build = [], 0, 0
        for i, q in enumerate(queries):
            was_built = built(mem, "r")
            t = time.perf_counter()
            hits = mem.recall("r", embedding=q.tolist(), k=K, options=SEMANTIC_ONLY)
            elapsed = time.perf_counter() - t
            if i == 1:
                second = elapsed
            if i == 0:
                first = elapsed
            elif was_built:
                after_build += 1
            else:
                during.append(elapsed)
            expected = [ids[j] for j in numpy_top(vectors, q)]
            wrong += [h.id for h in hits] != expected
        build = None
        while build is None and time.perf_counter() - opened < args.wait:
            if built(mem, "r"):
                build = time.perf_counter() - opened
            else:
                time.sleep(0.05)
        if build is None and built(mem, "r"):
            build = time.perf_counter() - opened
        np_time = numpy_figure(vectors, queries)
        print(f"  first recall after open  {first * 1000:9.1f} ms")
        if len(queries) > 1:
            print(f"  second recall after open {second * 1000:9.1f} ms ({second / first:.2f} of the first)")
        if during:
            p50 = statistics.median(during)
            print(f"  recall during the build  p50 {p50 * 1000:7.1f} ms, max "
                  f"{max(during) * 1000:7.1f} ms over {len(during)} recalls "
                  f"({p50 / np_time:.1f}x NumPy)")
        if after_build:
            print(f"  ({after_build} recalls came after the build ended)")
        print(f"  answers unlike the exact top-10: {wrong} of {len(queries)}")
        print(f"  NumPy exact top-10       p50 {np_time * 1000:7.1f} ms")
        print("  index build beside it    " +
              (f"{build:9.1f} s" if build is not None else f"not done within {args.wait:.0f} s"))
        hnsw = hnswlib_build(vectors) if args.hnswlib else None
        if hnsw is not None:
            print(f"  hnswlib build (M=16, ef_construction=200, all cores) {hnsw:.1f} s")
        atoms = writes(mem, vectors, ids, dim, args, rng) if args.writes else None
        del mem
        db.close()
        if atoms is not None:
            reopened(path, atoms, dim, rng)


def writes(mem, vectors, ids, dim, args, rng):
    """The loops during and after the build; the atoms stored by then, or
    None when the build did not end."""
    atoms = Atoms(vectors, ids, 2 * args.writes + 1)
    report_loop("remember then recall during the build",
                *remember_then_recall(mem, atoms, rng, dim, args.writes, True, args.keyed,
                                      args.forget_every), 3)
    t = time.perf_counter()
    while not built(mem, "r") and time.perf_counter() - t < max(args.wait, 600):
        time.sleep(0.05)
    if not built(mem, "r"):
        print("  the build did not end: no loop after it")
        return None
    report_loop("remember then recall after the build",
                *remember_then_recall(mem, atoms, rng, dim, args.writes, False, args.keyed,
                                      args.forget_every), 2)
    return atoms


def reopened(path, atoms, dim, rng):
    db = connect(path)
    mem = db.memory()
    mem.attach_existing_region("r", orvantadb.MockEmbedder(dim))
    queries = unit_vectors(rng, 3, dim)
    times, wrong = [], 0
    for q in queries:
        elapsed, got = timed_recall(mem, q)
        times.append(elapsed)
        wrong += got != atoms.exact(q)
    print(f"  after the open again: recalls {', '.join(f'{x * 1000:.1f}' for x in times)} ms; "
          f"2nd / 1st {times[1] / times[0]:.2f} (target <= 1); wrong {wrong} of 3")
    del mem
    db.close()


def uptime():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("atoms", nargs="?", default="30000,100000")
    parser.add_argument("dim", nargs="?", type=int, default=384)
    parser.add_argument("--recalls", type=int, default=20)
    parser.add_argument("--wait", type=float, default=0.0)
    parser.add_argument("--kinds", default="plaintext,encrypted")
    parser.add_argument("--hnswlib", action="store_true")
    parser.add_argument("--writes", type=int, default=0)
    parser.add_argument("--keyed", action="store_true")
    parser.add_argument("--forget-every", type=int, default=0)
    args = parser.parse_args()
    print(f"uptime: {uptime()}")
    rng = np.random.default_rng(139)
    for atoms in (int(a) for a in args.atoms.split(",")):
        for kind in args.kinds.split(","):
            print(f"{kind} region, {atoms:,} atoms of {args.dim} dimensions:", flush=True)
            run(kind, atoms, args.dim, args, rng)
    print(f"uptime: {uptime()}")


if __name__ == "__main__":
    main()
