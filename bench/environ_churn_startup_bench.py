"""Fresh processes whose first connect, first index build and first LLM
request run beside a thread that keeps changing os.environ.

The libraries under the engine read the environment while they start
(the crypto library's configuration, the thread pool, libcurl and what it
loads). Each child starts the module, then runs its three first steps while
a churn thread sets and deletes variables as fast as the GIL lets it. A
crash, a hang or a wrong answer counts as a failure; the loop prints the
failures, the churn's writes per child and the median time of each step.

    bench/environ_churn_startup_bench.py [--runs N] [--build-dir DIR]

The build directory holds the module (default: build/ beside bench/).
"""

import argparse
import http.server
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading

REPLY = json.dumps({
    "model": "llama3.2",
    "choices": [{"index": 0, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "hello"}}],
    "usage": {"prompt_tokens": 3, "completion_tokens": 1},
}).encode()

CHILD = textwrap.dedent("""
    import os, sys, threading, time
    import orvantadb

    stop = threading.Event()
    writes = 0

    def churn():
        global writes
        names = [f"ORVANTA_CHURN_{i}" for i in range(32)]
        while not stop.is_set():
            for name in names:
                os.environ[name] = "x" * 64
                writes += 1
            for name in names:
                del os.environ[name]
                writes += 1

    worker = threading.Thread(target=churn, daemon=True)
    worker.start()
    times = []
    t = time.perf_counter()
    db = orvantadb.connect(sys.argv[1], key="k", create=True,
                           options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    times.append(time.perf_counter() - t)
    t = time.perf_counter()
    mem = db.memory()
    mem.create_region("r", orvantadb.MockEmbedder(384))
    mem.remember_batch("r", [{"kind": "fact", "text": f"atom {i}"} for i in range(2000)])
    mem.persist_ann_index("r")
    times.append(time.perf_counter() - t)
    t = time.perf_counter()
    client = orvantadb.LLMClient.provider("ollama", "llama3.2")
    answer = client.complete({"messages": [{"role": "user", "content": "hi"}]})["content"]
    times.append(time.perf_counter() - t)
    stop.set()
    worker.join()
    db.close()
    print(answer, writes, *times)
""")


class Provider(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--build-dir", default=str(pathlib.Path(__file__).resolve().parent.parent / "build"))
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Provider)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    package_dir = pathlib.Path(args.build_dir) / "python"
    env = dict(os.environ, PYTHONPATH=str(package_dir),
               OLLAMA_BASE_URL=f"http://127.0.0.1:{server.server_port}/v1")
    for name in ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "http_proxy", "https_proxy"):
        env.pop(name, None)
    failures = []
    writes = []
    steps = [[], [], []]
    with tempfile.TemporaryDirectory() as scratch:
        for run in range(args.runs):
            path = os.path.join(scratch, f"run{run}.odb")
            try:
                # From the built package's folder: the source tree holds a
                # package of the same name, which `-c` would find first.
                child = subprocess.run([sys.executable, "-c", CHILD, path], env=env, cwd=package_dir,
                                       capture_output=True, text=True, timeout=120)
            except subprocess.TimeoutExpired:
                failures.append((run, "hung for 120 s"))
                continue
            fields = child.stdout.split()
            if child.returncode != 0 or len(fields) != 5 or fields[0] != "hello":
                failures.append((run, f"status {child.returncode}: {child.stderr.strip()[-300:]}"))
                continue
            writes.append(int(fields[1]))
            for step, seconds in zip(steps, fields[2:]):
                step.append(float(seconds))
            for leftover in pathlib.Path(scratch).glob(f"run{run}.odb*"):
                shutil.rmtree(leftover) if leftover.is_dir() else leftover.unlink()
    server.shutdown()
    print(f"runs {args.runs}, failures {len(failures)}")
    for run, what in failures[:10]:
        print(f"  run {run}: {what}")
    if writes:
        print(f"environment writes per child: median {statistics.median(writes):,.0f}")
        for label, values in zip(("first connect", "first index build", "first LLM request"), steps):
            print(f"{label:>18}: median {statistics.median(values) * 1000:8.1f} ms")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
