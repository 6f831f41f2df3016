"""Memory.remember from Python, one atom per call, beside Python's sqlite3
inserting the same rows one statement per row (WAL mode), and beside the
engine's own one-atom remember from C++ when its benchmark binary is built.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_memory_bench.py DIR [atoms]

Rows: a short text, a small JSON payload and a 64-float vector. The engine
runs twice: with MockEmbedder(64) (no callback) and with a trivial Python
embedder (one callback per atom), so the difference is the callback's cost.
Both databases are files in DIR; the two engine runs are repeated in memory,
where no commit waits for the disk. Ratios are printed at the end.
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


class TrivialEmbedder:
    dim = DIM
    metric = "cosine"
    model_id = "trivial-python"

    def __init__(self):
        self.vector = [1.0] + [0.0] * (DIM - 1)

    def embed_with_cancel(self, texts, cancel_token):
        return [self.vector for _ in texts]


def atoms(n):
    return [{"kind": "note", "text": f"note number {i} about things",
             "payload": {"n": i, "tag": "bench"}} for i in range(n)]


def orvanta_remember(directory, name, embedder, rows):
    """Seconds to remember `rows`; in memory when `directory` is None."""
    path = os.path.join(directory, f"{name}.odb") if directory else None
    db = orvantadb.connect(path, key="bench", create=bool(path) or None,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    mem.create_region("bench", embedder)
    start = time.perf_counter()
    for atom in rows:
        mem.remember("bench", atom)
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def sqlite_insert(directory, rows):
    path = os.path.join(directory, "peer.sqlite")
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER, kind TEXT, "
                "text_content TEXT, payload TEXT, embedding BLOB)")
    con.execute("CREATE INDEX atoms_kind ON atoms (region_id, kind)")
    embedder = orvantadb.MockEmbedder(DIM)
    start = time.perf_counter()
    for atom in rows:
        vector = embedder.embed([atom["text"]])[0]
        con.execute("INSERT INTO atoms (region_id, kind, text_content, payload, embedding) "
                    "VALUES (1, ?, ?, ?, ?)",
                    (atom["kind"], atom["text"], json.dumps(atom["payload"]),
                     struct.pack(f"<{DIM}f", *vector)))
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed


def cpp_remember_one_us():
    """Microseconds per atom of the C++ one-atom remember, or None."""
    here = os.path.dirname(os.path.abspath(__file__))
    binary = os.path.join(here, "..", "build", "bench", "memory_remember_bench")
    if not os.path.exists(binary):
        return None
    out = subprocess.run([binary, "--benchmark_filter=BM_RememberOne_Plain$"],
                         capture_output=True, text=True, timeout=600).stdout
    match = re.search(r"BM_RememberOne_Plain\s+([\d.]+) us", out)
    return float(match.group(1)) if match else None


def main():
    directory = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    rows = atoms(n)
    mock = orvanta_remember(directory, "mock", orvantadb.MockEmbedder(DIM), rows)
    python = orvanta_remember(directory, "python", TrivialEmbedder(), rows)
    peer = sqlite_insert(directory, rows)
    # In memory no commit waits for the disk, so the callback's cost shows.
    mock_ram = orvanta_remember(None, "mock", orvantadb.MockEmbedder(DIM), rows)
    python_ram = orvanta_remember(None, "python", TrivialEmbedder(), rows)
    per = lambda seconds: seconds / n * 1e6  # noqa: E731
    print(f"atoms: {n}")
    print(f"remember, MockEmbedder:    {n / mock:10.0f} atoms/s  {per(mock):8.2f} us/atom")
    print(f"remember, Python embedder: {n / python:10.0f} atoms/s  {per(python):8.2f} us/atom")
    print(f"sqlite3 per-row insert:    {n / peer:10.0f} rows/s   {per(peer):8.2f} us/row")
    print(f"ratio remember (mock) / sqlite3 insert:   {mock / peer:.2f} (target <= 2)")
    print(f"in memory, MockEmbedder:   {per(mock_ram):8.2f} us/atom; Python embedder: "
          f"{per(python_ram):8.2f} us/atom")
    print(f"callback cost per atom (in memory): {per(python_ram) - per(mock_ram):.2f} us")
    cpp = cpp_remember_one_us()
    if cpp is None:
        print("C++ remember bench: not built (build/bench/memory_remember_bench)")
    else:
        print(f"C++ remember one atom:     {cpp:8.2f} us/atom")
        print(f"binding + callback over C++ (files): {per(python) - cpp:.2f} us/atom (target <= 3)")


if __name__ == "__main__":
    main()
