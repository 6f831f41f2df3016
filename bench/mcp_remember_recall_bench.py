"""What an agent does through the MCP server: one mem_remember, then two
mem_recall calls, over a plaintext region of `atoms` (default 30,000) atoms
of 384 dimensions, with the server as a child over raw stdio pipes.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/mcp_remember_recall_bench.py \
        [atoms] [--rounds N] [--kinds plaintext,encrypted] [--keyed]

The region is stored from Python first (random unit vectors, the mock
embedder of 384 dimensions the server then attaches), so that the server's
first recall finds no index and starts its build. The loop runs N rounds
(default 20) while the build runs, then N after it. Each recall asks k 10 by
the semantic weight alone and is checked against the exact top-10 of every
atom so far (the texts' mock vectors, from the same embedder in Python).
With --keyed each mem_remember carries an idempotency key of its own.
Printed beside each phase: the mem_remember's p50, NumPy's exact top-10
over the same vectors and a ping's round trip, timed in the same phase. Targets (reported, not
asserted): a recall after a write at most 2x NumPy plus the round trip after
the build, 3x during it.
"""
import argparse
import json
import os
import pathlib
import select
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import orvantadb

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR") or ROOT / "build")
K = 10
DIM = 384
KEY = "mcp bench key"
SEMANTIC_ONLY = {"semantic": 1.0, "keyword": 0.0, "recency": 0.0, "importance": 0.0}


class Server:
    def __init__(self, db, mode):
        env = {**os.environ, "ORVANTA_KEY": KEY}
        self.proc = subprocess.Popen(
            [str(BUILD_DIR / "orvantadb-mcp"), "--db", db, "--embedder", "mock", "--region-mode",
             mode, "--tool-rate-limit", "4294967295"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.pending = b""
        self.next_id = 0
        self.call({"jsonrpc": "2.0", "id": "init", "method": "initialize",
                   "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        os.write(self.proc.stdin.fileno(), (json.dumps(message, separators=(",", ":")) + "\n").encode())

    def call(self, message):
        self.send(message)
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            if not select.select([fd], [], [], 600)[0]:
                raise TimeoutError("no answer")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise EOFError("server ended")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def tool(self, name, arguments):
        self.next_id += 1
        answer = self.call({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                            "params": {"name": name, "arguments": arguments}})
        result = answer.get("result")
        if not isinstance(result, dict) or result.get("isError"):
            raise RuntimeError(f"{name} failed: {answer}")
        return result["structuredContent"]

    def ping(self):
        self.next_id += 1
        t = time.perf_counter()
        self.call({"jsonrpc": "2.0", "id": self.next_id, "method": "ping"})
        return time.perf_counter() - t

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)


def unit(v):
    v = np.asarray(v, dtype=np.float32)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def stored_region(path, mode, atoms, rng):
    """Stores `atoms` random unit vectors from Python; (vectors, ids)."""
    vectors = unit(rng.standard_normal((atoms, DIM)))
    db = orvantadb.connect(path, key=KEY, create=True, region_keys=mode == "encrypted",
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    mem = db.memory()
    (mem.create_encrypted_region if mode == "encrypted" else mem.create_region)(
        "default", orvantadb.MockEmbedder(DIM))
    ids = []
    for lo in range(0, atoms, 5000):
        ids += mem.remember_batch("default", [
            {"kind": "fact", "text": f"atom {i}", "embedding": vectors[i].tolist()}
            for i in range(lo, min(lo + 5000, atoms))])
    del mem
    db.close()
    return vectors, ids


def loop(server, mock, vectors, ids, rounds, rng, keyed, until_built=None):
    firsts, seconds, remembers, wrong = [], [], [], 0
    for n in range(rounds):
        if until_built is not None and until_built():
            break
        text = f"written {len(ids)} {rng.integers(1 << 30)}"
        arguments = {"text": text}
        if keyed:
            arguments["idempotency_key"] = f"key {len(ids)}"
        t = time.perf_counter()
        ids.append(server.tool("mem_remember", arguments)["id"])
        remembers.append(time.perf_counter() - t)
        vectors.append(unit(mock.embed([text])[0]))
        for into in (firsts, seconds):
            query = f"query {rng.integers(1 << 30)}"
            t = time.perf_counter()
            hits = server.tool("mem_recall", {"query": query, "k": K, "weights": SEMANTIC_ONLY})["hits"]
            into.append(time.perf_counter() - t)
            q = unit(mock.embed_queries([query])[0])
            got = [h["id"] for h in hits]
            # NumPy's exact top-10 right after, over the same vectors (the
            # stacking is not timed), then a ping: all three meet the same load.
            matrix = np.asarray(vectors)
            t = time.perf_counter()
            scores = matrix @ q
            top = np.argpartition(-scores, K)[:K]
            top = top[np.argsort(-scores[top], kind="stable")]
            numpy = time.perf_counter() - t
            wrong += got != [ids[j] for j in top]
            into[-1] = (into[-1], numpy, server.ping())
    return firsts, seconds, remembers, wrong


def report(title, firsts, seconds, remembers, wrong, target):
    if not firsts:
        print(f"  {title}: no round ran")
        return
    print(f"  {title}: {len(firsts)} rounds")
    for name, triples in (("1st mem_recall after a write", firsts), ("2nd mem_recall after a write", seconds)):
        ratios = [max(ours - ping, 0.0) / numpy for ours, numpy, ping in triples]
        p50 = [statistics.median(t[i] for t in triples) for i in range(3)]
        print(f"    {name}  p50 {p50[0] * 1000:7.1f} ms (NumPy beside it {p50[1] * 1000:.1f} ms, ping "
              f"{p50[2] * 1000:.2f} ms); (recall - ping) / NumPy p50 {statistics.median(ratios):4.1f}x, "
              f"max {max(ratios):4.1f}x (target {target}x)")
    print(f"    mem_remember p50 {statistics.median(remembers) * 1000:7.2f} ms")
    print(f"    answers unlike the exact top-10: {wrong} of {2 * len(firsts)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("atoms", nargs="?", type=int, default=30000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--kinds", default="plaintext")
    parser.add_argument("--keyed", action="store_true")
    args = parser.parse_args()
    rng = np.random.default_rng(145)
    mock = orvantadb.MockEmbedder(DIM)
    print(f"uptime: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    for mode in args.kinds.split(","):
        print(f"{mode} region over MCP, {args.atoms:,} atoms of {DIM} dimensions:", flush=True)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bench.odb")
            vectors, ids = stored_region(path, mode, args.atoms, rng)
            vectors = list(vectors)
            server = Server(path, mode)
            try:
                t = time.perf_counter()
                server.tool("mem_recall", {"query": "first", "k": K, "weights": SEMANTIC_ONLY})
                print(f"  first mem_recall after the start {(time.perf_counter() - t) * 1000:.1f} ms")
                report("remember then recall during the build",
                       *loop(server, mock, vectors, ids, args.rounds, rng, args.keyed), 3)
                # No tool tells the build's end: it has ended once the idle
                # server stops spending CPU time.
                deadline = time.time() + 1800
                while time.time() < deadline and busy(server.proc.pid):
                    pass
                report("remember then recall after the build",
                       *loop(server, mock, vectors, ids, args.rounds, rng, args.keyed), 2)
            finally:
                server.close()


def busy(pid, seconds=2.0):
    """Whether the process spent more than a tenth of `seconds` of CPU time
    within `seconds`."""
    def ticks():
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    before = ticks()
    time.sleep(seconds)
    return (ticks() - before) / os.sysconf("SC_CLK_TCK") > seconds / 10


if __name__ == "__main__":
    main()
