"""The recalls that used to wait for an ANN index build: the first recall
after opening the database and the first recall after 3,000 appends, beside
the warm recall (the index built and cached), on a plaintext and on an
encrypted region.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/recall_after_open_bench.py [atoms] [dim]

Each region holds `atoms` (default 100,000) atoms with their own unit vectors
of `dim` (default 256) elements, stored in a database file that is closed and
opened again. A recall that finds no usable index is answered by an exact
scan while the index is built beside it; the warm figure is taken once the
build is done (polled through ann_cache_status, the build's own time
reported too). recall(k=10) with a query vector. Targets (reported, not
asserted): first recall and recall after appends each at most 1 s on a
plaintext region, 2 s on an encrypted one, on a quiet 8-core machine.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import orvantadb

K = 10
APPENDS = 3_000
STEP = 5_000
OPTIONS = dict(argon2_profile="iot")


def connect(path, create=False):
    return orvantadb.connect(path, key="bench", create=create or None, region_keys=True,
                             options=orvantadb.DatabaseOptions(**OPTIONS))


def unit_vectors(rng, n, dim):
    v = rng.standard_normal((n, dim)).astype(np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    return v


def fill(mem, region, vectors, first):
    for lo in range(0, len(vectors), STEP):
        mem.remember_batch(region, [
            {"kind": "fact", "text": f"atom {first + i}", "embedding": vectors[i].tolist()}
            for i in range(lo, min(lo + STEP, len(vectors)))])


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def wait_built(mem, region, timeout=3600):
    t = time.perf_counter()
    while mem.ann_cache_status(region) is None:
        if time.perf_counter() - t > timeout:
            raise RuntimeError("the index build did not finish")
        time.sleep(0.05)
    return time.perf_counter() - t


def run(kind, atoms, dim, rng):
    encrypted = kind == "encrypted"
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.odb")
        db = connect(path, create=True)
        mem = db.memory()
        (mem.create_encrypted_region if encrypted else mem.create_region)(
            "r", orvantadb.MockEmbedder(dim))
        t, _ = timed(lambda: fill(mem, "r", unit_vectors(rng, atoms, dim), 0))
        print(f"  load: {atoms:,} atoms in {t:.1f} s", flush=True)
        del mem
        db.close()

        db = connect(path)
        mem = db.memory()
        mem.attach_existing_region("r", orvantadb.MockEmbedder(dim))
        query = unit_vectors(rng, 1, dim)[0].tolist()
        recall = lambda: mem.recall("r", embedding=query, k=K)  # noqa: E731
        first, hits = timed(recall)
        built = wait_built(mem, "r")
        warm = min(timed(recall)[0] for _ in range(5))
        fill(mem, "r", unit_vectors(rng, APPENDS, dim), atoms)
        after, _ = timed(recall)
        print(f"  first recall after open  {first * 1000:9.1f} ms  ({len(hits)} hits)")
        print(f"  index built beside it in {built:9.1f} s")
        print(f"  warm recall              {warm * 1000:9.1f} ms")
        print(f"  recall after {APPENDS:,} appends {after * 1000:7.1f} ms", flush=True)
        del recall, mem
        db.close()


def main():
    atoms = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    rng = np.random.default_rng(124)
    for kind in ("plaintext", "encrypted"):
        print(f"{kind} region, {atoms:,} atoms of {dim} dimensions:", flush=True)
        run(kind, atoms, dim, rng)
    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")


if __name__ == "__main__":
    main()
