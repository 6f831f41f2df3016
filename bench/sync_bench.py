"""Sync between two shells against a backup copy: a table of 100k rows
(integer key, 100-byte text) pushed into an empty peer, then again after 1%
of its rows changed, spread over the table and clustered in one range. Per
`.sync`: the bytes both directions carried (counted at a relay between the
shells) and the wall time, beside the size of a `.backup` of the same
database and the time it took.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/sync_bench.py [rows]
"""
import base64
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

import orvantadb

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
BUILD = os.environ.get("ORVANTA_BUILD_DIR", "build")
LAUNCHER = os.path.join(BUILD, "orvantadb")
KEY = base64.b64encode(os.urandom(32)).decode()
OPTIONS = orvantadb.DatabaseOptions(argon2_profile="iot")


def shell(path, script):
    return subprocess.run([LAUNCHER, "--passphrase", "pw", path], input=script.encode(),
                          capture_output=True, check=True).stdout.decode()


class CountingRelay:
    """Relays one connection to `target` and counts the bytes of each direction."""

    def __init__(self, target):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.carried = [0, 0]
        self.thread = threading.Thread(target=self._run, args=(target,), daemon=True)
        self.thread.start()

    def _run(self, target):
        client, _ = self.server.accept()
        upstream = socket.create_connection(("127.0.0.1", target))
        pipes = [threading.Thread(target=self._pipe, args=(client, upstream, 0)),
                 threading.Thread(target=self._pipe, args=(upstream, client, 1))]
        for p in pipes:
            p.start()
        for p in pipes:
            p.join()

    def _pipe(self, src, dst, direction):
        try:
            while chunk := src.recv(1 << 16):
                self.carried[direction] += len(chunk)
                dst.sendall(chunk)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def timed_sync(source, target):
    listener = subprocess.Popen([LAUNCHER, "--passphrase", "pw", target], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
    listener.stdin.write(f".listen 0 {KEY}\n".encode())
    listener.stdin.close()
    port = int(re.search(rb":(\d+)\.\.\.", listener.stdout.readline()).group(1))
    relay = CountingRelay(port)
    start = time.perf_counter()
    out = shell(source, f".sync 127.0.0.1:{relay.port} {KEY}\n")
    elapsed = time.perf_counter() - start
    listener.wait()
    relay.thread.join()
    if "Synced" not in out and "No tables" not in out:
        raise SystemExit(out)
    return elapsed, sum(relay.carried)


def change(path, ids):
    db = orvantadb.connect(path, key="pw")
    db.execute("BEGIN")
    for i in ids:
        db.execute("UPDATE t SET v = $1 WHERE id = $2", ["changed " + "y" * 92, i])
    db.execute("COMMIT")
    db.close()


def main():
    with tempfile.TemporaryDirectory() as folder:
        a, b = os.path.join(folder, "a.odb"), os.path.join(folder, "b.odb")
        db = orvantadb.connect(a, key="pw", create=True, options=OPTIONS)
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
        db.execute("BEGIN")
        for i in range(ROWS):
            db.execute("INSERT INTO t VALUES ($1, $2)", [i, f"{i:08d}" + "x" * 92])
        db.execute("COMMIT")
        db.close()
        orvantadb.connect(b, key="pw", create=True, options=OPTIONS).close()

        backup = os.path.join(folder, "copy.odb")
        start = time.perf_counter()
        shell(a, f".backup {backup}\n")
        backup_time = time.perf_counter() - start
        print(f"backup: {os.path.getsize(backup):>12,} bytes  {backup_time:7.3f} s")

        runs = [("first sync into an empty peer", [])]
        step = 100
        runs.append(("1% of rows changed, spread", range(0, ROWS, step)))
        runs.append(("1% of rows changed, clustered", range(ROWS // 2, ROWS // 2 + ROWS // step)))
        for label, ids in runs:
            change(a, ids)
            elapsed, carried = timed_sync(a, b)
            print(f"{label:32} {carried:>12,} bytes  {elapsed:7.3f} s")


if __name__ == "__main__":
    main()
