"""Resident memory of a plaintext region's first recall and of its ANN index
build and persist, against the bytes of its vectors.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_recall_memory_bench.py [sizes [kinds]]

For each size (default 30000,100000 atoms of 384 float32 elements) one
database holds a plaintext region of the atoms, `kinds` kinds of them
(default 1; more make the index build its cells apart). A fresh process
then opens it, as an application does at its next start, and measures the
anonymous resident growth (RssAnon, sampled each millisecond) above the
opened database:

  first recall  right after it returns (an exact copy of the region's
                vectors answers it; the index is built beside it)
  build         the peak until the index built beside it is cached
  persist       the peak of Memory.persist_ann_index afterwards

The peer is the exact NumPy road a user would write instead: the vectors
read into one float32 array and a top-10 taken over it; its growth is the
array itself. Goal (reported, not asserted): every figure within 3.5x the
vectors' bytes (the vectors twice and an index over them) from 30,000 atoms.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import orvantadb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from heap_peak import PeakSampler, anon_kib  # noqa: E402

DIM = 384
BATCH = 5_000
KINDS = ("fact", "note", "episode", "preference", "event")


def vectors_of(n):
    return np.random.default_rng(1).standard_normal((n, DIM)).astype(np.float32)


class Embedder:
    """Hands out the atoms' own vectors: "atom i" embeds to row i."""
    dim = DIM
    metric = "cosine"
    model_id = "bench-r384"

    def __init__(self, vectors):
        self.vectors = vectors
        self.rng = np.random.default_rng(2)

    def embed_with_cancel(self, texts, token):
        out = []
        for t in texts:
            if t.startswith("atom "):
                out.append(self.vectors[int(t.split()[1]) % len(self.vectors)])
            else:
                out.append(self.rng.standard_normal(DIM).astype(np.float32))
        return out


def connect(path, create=False):
    return orvantadb.connect(path, key="bench", create=create,
                             options=orvantadb.DatabaseOptions(argon2_profile="iot"))


def load(path, n, kinds):
    vectors = vectors_of(n)
    db = connect(path, create=True)
    mem = db.memory()
    mem.create_region("r", Embedder(vectors))
    for lo in range(0, n, BATCH):
        mem.remember_batch("r", [{"kind": KINDS[i % kinds], "text": "atom %d" % i}
                                 for i in range(lo, min(n, lo + BATCH))])
    db.close()
    np.save(path + ".npy", vectors)


def mib(kib):
    return kib / 1024


def child(path, n):
    vectors_mib = n * DIM * 4 / 2**20
    db = connect(path)
    mem = db.memory()
    mem.attach_existing_region("r", Embedder(vectors_of(n)))
    before = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    start = time.perf_counter()
    first = mem.recall("r", text="atom 5", k=10)
    recall_s = time.perf_counter() - start
    after_recall = anon_kib()
    while mem.ann_cache_status("r") is None:
        time.sleep(0.05)
    build_s = time.perf_counter() - start
    build_peak = sampler.stop()
    settled = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    start = time.perf_counter()
    mem.persist_ann_index("r")
    persist_s = time.perf_counter() - start
    persist_peak = sampler.stop()
    again = mem.recall("r", text="atom 5", k=10)
    answers = ([h.id for h in first], [h.id for h in again])
    db.close()

    # The peer: the same vectors as one array, an exact top-10 over them.
    base = anon_kib()
    sampler = PeakSampler()
    sampler.start()
    array = np.load(path + ".npy")
    q = array[5] / np.linalg.norm(array[5])
    scores = array @ q / np.linalg.norm(array, axis=1)
    np.argpartition(-scores, 10)[:10]
    peer_peak = sampler.stop()
    del array, scores

    def line(label, kib, seconds):
        grow = mib(kib - before)
        print(f"  {label:<13} {seconds:7.2f} s  +{grow:7.1f} MiB = {grow / vectors_mib:4.2f}x the vectors")

    print(f"n={n} vectors {vectors_mib:.1f} MiB; top-10 ids exact {answers[0]}, by the index {answers[1]}")
    line("first recall", after_recall, recall_s)
    line("build", build_peak, build_s)
    line("persist", persist_peak, persist_s)
    peer = mib(peer_peak - base)
    print(f"  {'numpy peer':<13} {'':9}  +{peer:7.1f} MiB = {peer / vectors_mib:4.2f}x the vectors; "
          f"orvanta/peer at the peak {mib(max(build_peak, persist_peak) - before) / max(peer, 0.1):.2f}x",
          flush=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return
    sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "30000,100000").split(",")]
    kinds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    print(f"load: {os.getloadavg()[0]:.1f} (1 min) on {os.cpu_count()} cores, {kinds} kind(s)", flush=True)
    with tempfile.TemporaryDirectory() as scratch:
        for n in sizes:
            path = os.path.join(scratch, f"m_{n}.db")
            load(path, n, max(1, min(kinds, len(KINDS))))
            subprocess.run([sys.executable, "-P", os.path.abspath(__file__), "--child", path, str(n)], check=True)


if __name__ == "__main__":
    main()
