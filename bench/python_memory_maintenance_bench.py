"""The model-free maintenance reads, the persisted sealed ANN segment and
re-embedding, from Python, each beside what it is measured against:

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_memory_maintenance_bench.py DIR [atoms]

1. Cold first recall on an encrypted region (default 200k atoms) after
   `persist_ann_index` (the sealed segment is loaded) versus without it (the
   index is rebuilt by a scan of every sealed atom). Target: the load beats
   the rebuild by at least 5x.
2. `MemoryMaintenance.count` and `fetch(limit=1000)` on a plaintext region
   beside Python's sqlite3 `SELECT count(*)` and `SELECT ... LIMIT 1000` over
   a table of the same rows.
3. `Memory.reembed_region` atoms per second with `MockEmbedder` (dimension
   384 to 768, so the atoms move to the other table) beside the engine's own
   re-embed benchmark of the same move when its binary is built (target: the
   binding adds at most 5%).

Every database is a file in DIR. Ratios are printed at the end.
"""
import json
import os
import re
import sqlite3
import struct
import subprocess
import sys
import time

import orvantadb

DIM = 64
BATCH = 5000
OPTIONS = dict(argon2_profile="iot")


def connect(path, create=False):
    return orvantadb.connect(path, key="bench", create=create or None, region_keys=True,
                             options=orvantadb.DatabaseOptions(**OPTIONS))


def atoms(start, count):
    return [{"kind": "note", "text": f"note number {i} about topic {i % 97}",
             "payload": {"n": i}} for i in range(start, start + count)]


def fill(mem, region, n):
    for start in range(0, n, BATCH):
        mem.remember_batch(region, atoms(start, min(BATCH, n - start)))


def timed(fn, repeat=1):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


# ---- 1. cold recall with and without the persisted sealed segment ----

def cold_recall(path):
    """Seconds of the first recall after a reopen, and the cache source."""
    db = connect(path)
    mem = db.memory()
    mem.attach_existing_region("sealed", orvantadb.MockEmbedder(DIM))
    seconds, _ = timed(lambda: mem.recall("sealed", text="note number 42 about topic 42", k=10))
    status = mem.ann_cache_status("sealed")
    del mem
    db.close()
    return seconds, status and status["source"]


def sealed_segment(directory, n):
    path = os.path.join(directory, "sealed.odb")
    db = connect(path, create=True)
    mem = db.memory()
    mem.create_encrypted_region("sealed", orvantadb.MockEmbedder(DIM))
    fill(mem, "sealed", n)
    del mem
    db.close()
    rebuild, rebuilt_from = cold_recall(path)
    db = connect(path)
    mem = db.memory()
    mem.attach_existing_region("sealed", orvantadb.MockEmbedder(DIM))
    persist, manifest = timed(lambda: mem.persist_ann_index("sealed"))
    del mem
    db.close()
    load, loaded_from = cold_recall(path)
    return rebuild, rebuilt_from, persist, manifest, load, loaded_from


# ---- 2. maintenance reads beside sqlite3 ----

def maintenance_reads(directory, n):
    path = os.path.join(directory, "plain.odb")
    db = connect(path, create=True)
    mem = db.memory()
    mem.create_region("plain", orvantadb.MockEmbedder(DIM))
    fill(mem, "plain", n)
    maintenance = db.memory_maintenance()
    count, counted = timed(lambda: maintenance.count("plain"), repeat=5)
    fetch, fetched = timed(lambda: maintenance.fetch("plain", limit=1000), repeat=5)
    assert counted == n and len(fetched) == 1000
    del mem, maintenance
    db.close()

    peer = sqlite3.connect(os.path.join(directory, "peer.sqlite"), isolation_level=None)
    peer.execute("PRAGMA journal_mode=WAL")
    peer.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER, kind TEXT, "
                 "text_content TEXT, payload TEXT, score REAL, confidence REAL, "
                 "immutable INTEGER, created_at INTEGER, expires_at INTEGER, embedding BLOB)")
    vector = struct.pack(f"<{DIM}f", *([1.0] + [0.0] * (DIM - 1)))
    peer.execute("BEGIN")
    peer.executemany(
        "INSERT INTO atoms (region_id, kind, text_content, payload, score, confidence, "
        "immutable, created_at, expires_at, embedding) VALUES (1, ?, ?, ?, 0, 1, 0, ?, NULL, ?)",
        ((a["kind"], a["text"], json.dumps(a["payload"]), i, vector)
         for i, a in enumerate(atoms(0, n))))
    peer.execute("COMMIT")
    now = int(time.time() * 1e6)
    peer_count, _ = timed(lambda: peer.execute(
        "SELECT count(*) FROM atoms WHERE region_id = 1 AND (expires_at IS NULL OR "
        "expires_at > ?)", (now,)).fetchone(), repeat=5)
    peer_fetch, _ = timed(lambda: peer.execute(
        "SELECT id, kind, payload, text_content, score, confidence, immutable, created_at, "
        "expires_at FROM atoms WHERE region_id = 1 AND (expires_at IS NULL OR expires_at > ?) "
        "ORDER BY id LIMIT 1000", (now,)).fetchall(), repeat=5)
    peer.close()
    return count, fetch, peer_count, peer_fetch


# ---- 3. re-embedding ----

REEMBED_FROM, REEMBED_TO = 384, 768  # the engine bench's move across tables


def reembed(directory, n):
    path = os.path.join(directory, "reembed.odb")
    db = connect(path, create=True)
    mem = db.memory()
    mem.create_region("r", orvantadb.MockEmbedder(REEMBED_FROM))
    fill(mem, "r", n)
    seconds, report = timed(lambda: mem.reembed_region("r", orvantadb.MockEmbedder(REEMBED_TO)))
    assert report.atoms_migrated == n
    del mem
    db.close()
    return seconds


def cpp_reembed_atoms_per_second(n):
    """Atoms per second of the engine's plaintext move across tables
    (bench/mem_reembed_bench.cpp) over `n` atoms, or None when not built."""
    here = os.path.dirname(os.path.abspath(__file__))
    binary = os.path.join(here, "..", "build", "bench", "mem_reembed_bench")
    if not os.path.exists(binary):
        return None
    env = dict(os.environ, ORVANTA_REEMBED_ATOMS=str(n), ORVANTA_REEMBED_ONLY="plaintext")
    out = subprocess.run([binary], capture_output=True, text=True, timeout=3600, env=env).stdout
    match = re.search(rf"plaintext {REEMBED_FROM} -> {REEMBED_TO} \(move\)\s+([\d.]+) atoms/s",
                      out)
    return float(match.group(1)) if match else None


def main():
    directory = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    print(f"atoms: {n}, dim {DIM}")

    rebuild, rebuilt_from, persist, manifest, load, loaded_from = sealed_segment(directory, n)
    print(f"cold first recall, no segment ({rebuilt_from}): {rebuild * 1e3:10.1f} ms")
    print(f"persist_ann_index (encrypted):        {persist * 1e3:10.1f} ms, "
          f"{manifest['chunk_count']} chunk(s)")
    print(f"cold first recall, segment ({loaded_from}):   {load * 1e3:10.1f} ms")
    print(f"ratio rebuild / load: {rebuild / load:.1f}x (target >= 5)")

    count, fetch, peer_count, peer_fetch = maintenance_reads(directory, n)
    print(f"MemoryMaintenance.count:        {count * 1e3:8.2f} ms; sqlite3 count(*): "
          f"{peer_count * 1e3:8.2f} ms; ratio {count / peer_count:.2f}")
    print(f"MemoryMaintenance.fetch(1000):  {fetch * 1e3:8.2f} ms; sqlite3 LIMIT 1000: "
          f"{peer_fetch * 1e3:8.2f} ms; ratio {fetch / peer_fetch:.2f}")

    reembed_atoms = min(n, 100_000)
    seconds = reembed(directory, reembed_atoms)
    rate = reembed_atoms / seconds
    print(f"reembed_region {REEMBED_FROM} -> {REEMBED_TO} (MockEmbedder), {reembed_atoms} atoms: "
          f"{rate:10.0f} atoms/s")
    cpp = cpp_reembed_atoms_per_second(reembed_atoms)
    if cpp is None:
        print("engine re-embed bench: not built (build/bench/mem_reembed_bench)")
    else:
        print(f"engine re-embed, same move:     {cpp:10.0f} atoms/s; binding overhead "
              f"{(cpp / rate - 1) * 100:.1f}% (target <= 5%)")


if __name__ == "__main__":
    main()
