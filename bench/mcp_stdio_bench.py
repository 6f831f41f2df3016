"""Requests per second of the MCP server over raw stdio pipes, beside a
reference server written with the official MCP TypeScript SDK
(bench/mcp_ref_server.mjs), with 1 and with 16 requests in flight.

    bash scripts/test.sh   # or: cmake --build build; npm ci --prefix tests/mcp
    /usr/bin/python3 bench/mcp_stdio_bench.py [seconds]

Both servers get the legacy handshake first; then requests are written as
compact frames, each under an id of its own, and only successful answers are
counted (an error answer stops the bench). Pings: the target is at least
1.5x the reference in both columns. mem_get of one small atom, on a
plaintext and an encrypted region without a tool rate limit, against the
reference's tool answering the same JSON: the target is at least 1x on the
plaintext region and 0.7x on the encrypted one. The ratio is orvantadb-mcp
over the reference.

Reads at scale, on a plaintext region, beside the reference's trivial tool:
mem_fetch of one page of 500 small atoms, and mem_recall with k 5 over
10,000 atoms (mock embedder). Writes: atoms per second of 1000 single
mem_remember calls against mem_remember_batch of 1000 keyed atoms per call
(target: the batch at least 10x).
"""
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

# Bytes asked of one read: a pipe's default capacity. Asking for 1 MiB made
# every read allocate and free a buffer that large, some 200 us a call here,
# which the client paid on every answer beside either server.
READ_SIZE = 1 << 16
ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("ORVANTA_BUILD_DIR") or ROOT / "build")
INIT = {"jsonrpc": "2.0", "id": "init", "method": "initialize",
        "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                   "clientInfo": {"name": "mcp-stdio-bench", "version": "1"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


def line(message):
    return (json.dumps(message, separators=(",", ":")) + "\n").encode()


class Peer:
    def __init__(self, command, env):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.fd_in = self.proc.stdin.fileno()
        self.fd_out = self.proc.stdout.fileno()
        self.pending = b""
        self.next_id = 1

    def answers(self, timeout=30):
        """Waits for output; the complete answer lines it brought."""
        if not select.select([self.fd_out], [], [], timeout)[0]:
            raise TimeoutError("no answer")
        chunk = os.read(self.fd_out, READ_SIZE)
        if not chunk:
            raise EOFError("server ended")
        self.pending += chunk
        cut = self.pending.rfind(b"\n") + 1
        done, self.pending = self.pending[:cut], self.pending[cut:]
        return done.splitlines()

    def lines(self, timeout=30):
        """Waits for output; the number of complete lines it brought."""
        return len(self.answers(timeout))

    def handshake(self):
        os.write(self.fd_in, line(INIT))
        while self.lines() == 0:
            pass
        os.write(self.fd_in, line(INITIALIZED))

    def request(self, message):
        """Sends one request and waits for its answer."""
        os.write(self.fd_in, line(message))
        while self.lines() == 0:
            pass

    def rate(self, make, in_flight, seconds):
        """Requests `make(id)` for about `seconds` with `in_flight`
        outstanding, every request under an id of its own (the server
        refuses an id that is still in flight); successful answers per
        second. Raises when any answer is an error: a refusal is no answer."""
        next_id = self.next_id
        os.write(self.fd_in, b"".join(line(make(next_id + n)) for n in range(in_flight)))
        next_id += in_flight
        answered = 0
        outstanding = in_flight
        start = time.perf_counter()
        deadline = start + seconds
        while outstanding:
            got = self.answers()
            for answer in got:
                failure = refusal(json.loads(answer))
                if failure:
                    raise RuntimeError(f"request failed: {failure}")
            answered += len(got)
            outstanding -= len(got)
            if time.perf_counter() < deadline and got:
                os.write(self.fd_in, b"".join(line(make(next_id + n)) for n in range(len(got))))
                next_id += len(got)
                outstanding += len(got)
        self.next_id = next_id
        return answered / (time.perf_counter() - start)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def refusal(answer):
    """What makes `answer` no success (a JSON-RPC error or a tool error);
    None for a successful answer."""
    if "error" in answer:
        return answer["error"]
    result = answer.get("result")
    if not isinstance(result, dict) or result.get("isError"):
        return result
    return None


def ping(n):
    return {"jsonrpc": "2.0", "id": n, "method": "ping"}


def mem_get(n):
    return {"jsonrpc": "2.0", "id": n, "method": "tools/call",
            "params": {"name": "mem_get", "arguments": {"ids": [1]}}}


REMEMBER = {"jsonrpc": "2.0", "id": "seed", "method": "tools/call",
            "params": {"name": "mem_remember", "arguments": {"text": "a small atom"}}}


def mem_fetch(n):
    return {"jsonrpc": "2.0", "id": n, "method": "tools/call",
            "params": {"name": "mem_fetch", "arguments": {"limit": 500}}}


def mem_recall(n):
    return {"jsonrpc": "2.0", "id": n, "method": "tools/call",
            "params": {"name": "mem_recall", "arguments": {"query": "atom 4711", "k": 5}}}


def remember(n, text):
    return {"jsonrpc": "2.0", "id": n, "method": "tools/call",
            "params": {"name": "mem_remember", "arguments": {"text": text}}}


def remember_all(peer, count, in_flight=16):
    """Stores `count` small atoms, `in_flight` requests at a time (the server
    queues at most 16); seconds taken."""
    start = time.perf_counter()
    sent = answered = 0
    while answered < count:
        batch = min(in_flight - (sent - answered), count - sent)
        if batch > 0:
            os.write(peer.fd_in, b"".join(line(remember(sent + i, f"atom {sent + i}"))
                                          for i in range(batch)))
            sent += batch
        answered += peer.lines()
    return time.perf_counter() - start


def remember_batch(n, keys):
    atoms = [{"text": f"batch {n} atom {i}", "idempotency_key": f"{n}-{i}"} for i in range(keys)]
    return {"jsonrpc": "2.0", "id": n, "method": "tools/call",
            "params": {"name": "mem_remember_batch", "arguments": {"atoms": atoms}}}


def seeded(command, env, count):
    peer = Peer(command, env)
    peer.handshake()
    remember_all(peer, count)
    peer.close()


def writes(command, env):
    """Atoms per second: 1000 single mem_remember calls one at a time, and
    mem_remember_batch calls of 1000 keyed atoms (None when refused)."""
    peer = Peer(command, env)
    try:
        peer.handshake()
        single = 1000 / remember_all(peer, 1000, in_flight=1)
        start = time.perf_counter()
        os.write(peer.fd_in, line(remember_batch(1, 1000)))
        answer = b""
        while b"\n" not in answer:
            if not select.select([peer.fd_out], [], [], 60)[0]:
                raise TimeoutError("no answer")
            answer += os.read(peer.fd_out, READ_SIZE)
        elapsed = time.perf_counter() - start
        result = json.loads(answer.split(b"\n")[0]).get("result", {})
        batch = None if result.get("isError", True) else 1000 / elapsed
        return single, batch, result
    finally:
        peer.close()


def measure(command, env, seconds, make=ping, seed=None):
    rates = []
    for in_flight in (1, 16):
        peer = Peer(command, env)
        try:
            peer.handshake()
            if seed is not None:
                peer.request(seed)
            peer.rate(make, in_flight, min(seconds, 0.5))  # warm-up
            rates.append(peer.rate(make, in_flight, seconds))
        finally:
            peer.close()
    return rates


def report(title, rows, ref):
    print(f"{title:<26}{'1 in flight':>14}{'16 in flight':>14}")
    for name, rates in rows:
        print(f"{name:<26}{rates[0]:>14,.0f}{rates[1]:>14,.0f}")
        print(f"{'  ratio':<26}{rates[0] / ref[0]:>14.2f}{rates[1] / ref[1]:>14.2f}")
    print(f"{'SDK reference':<26}{ref[0]:>14,.0f}{ref[1]:>14,.0f}")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    server = str(BUILD_DIR / "orvantadb-mcp")
    env = {**os.environ, "ORVANTA_KEY": "mcp bench key"}
    reference = ["node", str(ROOT / "bench" / "mcp_ref_server.mjs")]
    with tempfile.TemporaryDirectory() as tmp:
        # Each figure is measured right beside its reference's, so that a
        # change of load on a shared machine moves both.
        ours = measure([server, "--db", os.path.join(tmp, "bench.odb"), "--embedder", "mock"],
                       env, seconds)
        ref = measure(reference, dict(os.environ), seconds)
        gets, ref_gets = [], []
        for mode in ("plaintext", "encrypted"):
            # Each server process stores one atom first; atom 1 is the one read.
            db = os.path.join(tmp, f"get-{mode}.odb")
            command = [server, "--db", db, "--embedder", "mock", "--region-mode", mode,
                       "--tool-rate-limit", "4294967295"]
            gets.append((f"mem_get {mode}", measure(command, env, seconds, mem_get, REMEMBER)))
            ref_gets.append(measure(reference, dict(os.environ), seconds, mem_get))
        ref_get = [sum(r[i] for r in ref_gets) / len(ref_gets) for i in range(2)]
        reads = []
        for name, make, count in (("mem_fetch 500 of 500", mem_fetch, 500),
                                  ("mem_recall k5 of 10000", mem_recall, 10000)):
            command = [server, "--db", os.path.join(tmp, f"{make.__name__}.odb"), "--embedder",
                       "mock", "--region-mode", "plaintext", "--tool-rate-limit", "4294967295"]
            seeded(command, env, count)
            reads.append((name, measure(command, env, seconds, make)))
        single, batch, answer = writes(
            [server, "--db", os.path.join(tmp, "writes.odb"), "--embedder", "mock",
             "--region-mode", "plaintext", "--tool-rate-limit", "4294967295"], env)
    report("ping requests/s", [("orvantadb-mcp", ours)], ref)
    print()
    for (name, rates), reference_rates in zip(gets, ref_gets):
        report("mem_get requests/s", [(name, rates)], reference_rates)
    print()
    report("reads requests/s", reads, ref_get)
    print(f"{'mem_remember atoms/s':<26}{single:>14,.0f}")
    if batch is None:
        print(f"{'mem_remember_batch':<26} refused: {answer.get('content', [{}])[0].get('text')}")
    else:
        print(f"{'mem_remember_batch atoms/s':<26}{batch:>14,.0f}{batch / single:>13.1f}x")


if __name__ == "__main__":
    main()
