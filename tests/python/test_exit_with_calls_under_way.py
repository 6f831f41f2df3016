"""A process that ends while another thread is inside a call of the module ends
as Python ends it: exit status 0 (or the signal's), never an abort or a crash.
Python ends a thread that takes the GIL back after finalization began, and
exit() destroys objects with static storage under threads still running
engine code. Each case runs as a child process, a few times."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR
from test_llm_client import OLLAMA_REPLY, provider_server

PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    import orvantadb
    OPTIONS = orvantadb.DatabaseOptions(argon2_profile="iot")
    inside = threading.Event()

    def memory_db():
        return orvantadb.connect(":memory:", key="k", options=OPTIONS)

    def table_db(rows=1000):
        db = memory_db()
        db.execute("CREATE TABLE t (n INTEGER PRIMARY KEY)")
        db.execute("INSERT INTO t WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                   f"WHERE n < {rows}) SELECT n FROM c")
        return db

    # A statement of some seconds: a three-way join of 1000 rows.
    LONG_QUERY = "SELECT count(*), sum(abs(a.n + b.n + c.n)) FROM t a, t b, t c"

    class SleepyEmbedder:
        # Releases the GIL inside the callback, where Python may end the thread.
        dim = 8
        metric = "cosine"
        model_id = "sleepy-8"

        def embed_with_cancel(self, texts, cancel_token):
            time.sleep(0.001)
            return [[float(len(t) % 7 + 1)] + [1.0] * 7 for t in texts]

    def start_daemon(body):
        threading.Thread(target=body, daemon=True).start()
        inside.wait(30)
        time.sleep(0.05)
""")

CASES = {
    "sql loop": """
        def body():
            db = memory_db()
            inside.set()
            while True:
                db.query("SELECT 1")
        start_daemon(body)
    """,
    "insert loop, sys.exit": """
        def body():
            db = table_db(10)
            inside.set()
            i = 100
            while True:
                i += 1
                db.execute("INSERT INTO t VALUES ($1)", [i])
        start_daemon(body)
        sys.exit(0)
    """,
    "long statement": """
        def body():
            db = table_db()
            inside.set()
            db.query(LONG_QUERY)
        start_daemon(body)
    """,
    "remember and recall loops, Python embedder": """
        mem = memory_db().memory()
        mem.create_region("r", SleepyEmbedder())
        mem.remember("r", {"kind": "fact", "text": "seed"})
        def remembering():
            inside.set()
            while True:
                mem.remember("r", {"kind": "fact", "text": "a fact to keep"})
        def recalling():
            while True:
                mem.recall("r", text="fact", k=3)
        threading.Thread(target=recalling, daemon=True).start()
        start_daemon(remembering)
    """,
    "agent runs, Python model": """
        from agent_script import ScriptedLlm, answer, plan
        mem = memory_db().memory()
        mem.create_region("agent", orvantadb.MockEmbedder(8))
        def body():
            inside.set()
            while True:
                llm = ScriptedLlm(planner=[plan("a")], execute=[answer("done")])
                orvantadb.Agent(mem, "agent", llm).run("p")
        start_daemon(body)
    """,
    "remember_batch": """
        mem = memory_db().memory()
        mem.create_region("r", orvantadb.MockEmbedder(16))
        atoms = [{"kind": "fact", "text": f"atom number {i}"} for i in range(50000)]
        def body():
            inside.set()
            mem.remember_batch("r", atoms)
        start_daemon(body)
    """,
}


def run_child(source, first="", **env_vars):
    # The scripted model of the agent tests comes from this folder.
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(BUILD_DIR / "python"), here]), **env_vars)
    # From the built package's folder: the source tree has a package of the same name.
    child = subprocess.Popen([sys.executable, "-c", first + PRELUDE + textwrap.dedent(source)], env=env,
                             cwd=BUILD_DIR / "python",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    return child.returncode, out, err


def assert_clean_end(returncode, err, allowed=(0,)):
    assert returncode in allowed, (returncode, err[-2000:])
    assert "terminate" not in err, err[-2000:]


@pytest.mark.parametrize("case", list(CASES))
def test_main_thread_ends_beside_a_call(case):
    for _ in range(3):
        returncode, _, err = run_child(CASES[case])
        assert_clean_end(returncode, err)


# Requests to a loopback server, one after another.
LLM_REQUESTS = """
    client = orvantadb.LLMClient.provider("ollama", "llama3.2")
    def body():
        inside.set()
        while True:
            client.complete({"messages": [{"role": "user", "content": "hi"}]})
    start_daemon(body)
"""


def test_main_thread_ends_beside_llm_requests(tmp_path):
    with provider_server(tmp_path, [{"body": json.dumps(OLLAMA_REPLY)}]) as (url, _):
        for _ in range(3):
            returncode, _, err = run_child(LLM_REQUESTS, OLLAMA_BASE_URL=url + "/v1")
            assert_clean_end(returncode, err)


# What a service manager's stop does: SIGTERM, whose handler exits, while a
# worker thread queries.
SIGTERM_SERVICE = """
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    def worker():
        db = table_db()
        inside.set()
        while True:
            db.query("SELECT count(*) FROM t a, t b WHERE a.n < 50")
    threading.Thread(target=worker, daemon=True).start()
    inside.wait(30)
    time.sleep(0.05)
    os.kill(os.getpid(), signal.SIGTERM)
    while True:
        time.sleep(1)
"""

# Ctrl-C while the main thread joins a worker inside a long statement; the
# script catches the interrupt and returns.
INTERRUPTED_JOIN = """
    def worker():
        db = table_db()
        inside.set()
        db.query(LONG_QUERY)
    t = threading.Thread(target=worker, daemon=True)
    t.start()
    inside.wait(30)
    time.sleep(0.05)
    threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        t.join()
    except KeyboardInterrupt:
        pass
"""


# Ctrl-C twice while the main thread joins an ordinary worker that loops
# remember: the first ends the join, the second the wait for the worker at
# the interpreter's end, which then ends with the worker inside a call.
TWICE_INTERRUPTED_JOIN = """
    mem = memory_db().memory()
    mem.create_region("r", SleepyEmbedder())
    def worker():
        inside.set()
        while True:
            mem.remember("r", {"kind": "fact", "text": "a fact to keep"})
    t = threading.Thread(target=worker)
    t.start()
    inside.wait(30)
    time.sleep(0.05)
    threading.Timer(0.05, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    t.join()
"""


@pytest.mark.parametrize("source, statuses", [
    (SIGTERM_SERVICE, (0,)),
    (INTERRUPTED_JOIN, (0,)),
    # Python ends with the signal after an interrupt that nothing caught.
    (TWICE_INTERRUPTED_JOIN, (-signal.SIGINT,)),
], ids=["sigterm", "sigint", "sigint twice"])
def test_signal_handler_ends_the_process_beside_a_call(source, statuses):
    for _ in range(3):
        returncode, _, err = run_child(source)
        assert_clean_end(returncode, err, statuses)


# An exit handler registered before the module's import, as the crypto library's is
# when the program started that library first (import hashlib): exit() runs
# it after the module's. It aborts here, so that a run of it shows: with a
# call under way on another thread, the library teardowns it stands for would
# be freed under that call, and the process must end before them.
EARLIER_EXIT_HANDLER = """
    import ctypes, resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    libc = ctypes.CDLL(None)
    libc.__cxa_atexit(ctypes.cast(libc.abort, ctypes.c_void_p), None, None)
"""


@pytest.mark.parametrize("source, status", [
    (CASES["long statement"], 0),
    (CASES["remember_batch"], 0),
    # Nothing under way: exit() runs its handlers to the last.
    ("table_db(10).query('SELECT 1')", -signal.SIGABRT),
], ids=["long statement", "remember_batch", "no call under way"])
def test_exit_ends_before_earlier_handlers_while_a_call_is_under_way(source, status):
    returncode, _, err = run_child(source, first=textwrap.dedent(EARLIER_EXIT_HANDLER))
    assert returncode == status, err[-2000:]
