"""build/orvantadb-mcp as a child process over raw pipes: frames written to
its standard input, response lines read from its standard output."""
import json
import os
import select
import subprocess
import time

from conftest import BUILD_DIR, SLOWDOWN

LAUNCHER = BUILD_DIR / "orvantadb-mcp"
KEY = "mcp test key"
# Guards against a hung child, not measurements.
HANG_GUARD = 60 * SLOWDOWN
QUIET = 0.3  # how long "no response" is waited for

LEGACY_INIT = {"jsonrpc": "2.0", "id": "init", "method": "initialize",
               "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                          "clientInfo": {"name": "pytest", "version": "1"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


def frame(message):
    """The compact text of a message, or bytes as they are."""
    if isinstance(message, bytes):
        return message
    if isinstance(message, str):
        return message.encode()
    return json.dumps(message, separators=(",", ":")).encode()


def run(args, key=KEY, stdin=subprocess.DEVNULL):
    """Runs the command to its end; (exit status, stdout, stderr)."""
    env = {k: v for k, v in os.environ.items() if k != "ORVANTA_KEY"}
    if key is not None:
        env["ORVANTA_KEY"] = key
    r = subprocess.run([str(LAUNCHER), *map(str, args)], stdin=stdin, capture_output=True,
                       env=env, timeout=HANG_GUARD)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


class McpChild:
    """One server process serving `db` with raw pipes to the test."""

    def __init__(self, db, *args, key=KEY):
        env = {**os.environ, "ORVANTA_KEY": key}
        self.proc = subprocess.Popen(
            [str(LAUNCHER), "--db", str(db), "--embedder", "mock", *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self._pending = b""

    def send(self, *messages):
        """Writes each message as one frame."""
        self.proc.stdin.write(b"".join(frame(m) + b"\n" for m in messages))
        self.proc.stdin.flush()

    def send_raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def bytes_read(self):
        """What the server process has read so far (all its reads, standard
        input above all once it serves)."""
        with open(f"/proc/{self.proc.pid}/io") as io:
            return next(int(v) for k, v in (line.split(": ") for line in io) if k == "rchar")

    def wait_until_read(self, count, since, timeout=HANG_GUARD):
        """Waits until the server has read `count` bytes more than `since`."""
        deadline = time.monotonic() + timeout
        while self.bytes_read() - since < count:
            assert time.monotonic() < deadline, "the server stopped reading"
            time.sleep(0.01)

    def line(self, timeout=HANG_GUARD):
        """The next response line as text, or None when none comes in time."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                return None
            self._pending += chunk
        text, self._pending = self._pending.split(b"\n", 1)
        return text.decode()

    def response(self, timeout=HANG_GUARD):
        text = self.line(timeout)
        assert text is not None, "no response"
        return json.loads(text)

    def request(self, message):
        self.send(message)
        return self.line()

    def initialize(self):
        self.send(LEGACY_INIT)
        assert "result" in self.response()
        self.send(INITIALIZED)

    def close(self, timeout=HANG_GUARD):
        """Closes standard input; (exit status, rest of stdout, stderr)."""
        if self.proc.stdin.closed:
            self.proc.stdin = None  # communicate would flush it
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, (self._pending + out).decode(), err.decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
