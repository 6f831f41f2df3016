"""Requests per second of the MCP server over raw stdio pipes, beside a
reference server written with the official MCP TypeScript SDK
(bench/mcp_ref_server.mjs), with 1 and with 16 requests in flight.

    bash scripts/test.sh   # or: cmake --build build; npm ci --prefix tests/mcp
    /usr/bin/python3 bench/mcp_stdio_bench.py [seconds]

Both servers get the legacy handshake first; then pings are written as
compact frames and the answers counted as lines. The ratio is orvantadb-mcp
over the reference; the target is at least 2 in both columns.
"""
import json
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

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

    def lines(self, timeout=30):
        """Waits for output; the number of complete lines it brought."""
        if not select.select([self.fd_out], [], [], timeout)[0]:
            raise TimeoutError("no answer")
        chunk = os.read(self.fd_out, 1 << 20)
        if not chunk:
            raise EOFError("server ended")
        self.pending += chunk
        count = self.pending.count(b"\n")
        self.pending = self.pending[self.pending.rfind(b"\n") + 1:]
        return count

    def handshake(self):
        os.write(self.fd_in, line(INIT))
        while self.lines() == 0:
            pass
        os.write(self.fd_in, line(INITIALIZED))

    def pings(self, in_flight, seconds):
        """Pings for about `seconds` with `in_flight` outstanding; answers per second."""
        frames = [line({"jsonrpc": "2.0", "id": n, "method": "ping"}) for n in range(in_flight)]
        os.write(self.fd_in, b"".join(frames))
        answered = 0
        outstanding = in_flight
        start = time.perf_counter()
        deadline = start + seconds
        while outstanding:
            got = self.lines()
            answered += got
            outstanding -= got
            if time.perf_counter() < deadline and got:
                # Each answer frees an id: send it again.
                os.write(self.fd_in, b"".join(frames[:got]))
                outstanding += got
        return answered / (time.perf_counter() - start)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def measure(command, env, seconds):
    rates = []
    for in_flight in (1, 16):
        peer = Peer(command, env)
        try:
            peer.handshake()
            peer.pings(in_flight, min(seconds, 0.5))  # warm-up
            rates.append(peer.pings(in_flight, seconds))
        finally:
            peer.close()
    return rates


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    with tempfile.TemporaryDirectory() as tmp:
        env = {**os.environ, "ORVANTA_KEY": "mcp bench key"}
        ours = measure([str(BUILD_DIR / "orvantadb-mcp"), "--db", os.path.join(tmp, "bench.odb"),
                        "--embedder", "mock"], env, seconds)
    ref = measure(["node", str(ROOT / "bench" / "mcp_ref_server.mjs")], dict(os.environ), seconds)
    print(f"{'ping requests/s':<22}{'1 in flight':>14}{'16 in flight':>14}")
    print(f"{'orvantadb-mcp':<22}{ours[0]:>14,.0f}{ours[1]:>14,.0f}")
    print(f"{'SDK reference':<22}{ref[0]:>14,.0f}{ref[1]:>14,.0f}")
    print(f"{'ratio':<22}{ours[0] / ref[0]:>14.2f}{ours[1] / ref[1]:>14.2f}")


if __name__ == "__main__":
    main()
