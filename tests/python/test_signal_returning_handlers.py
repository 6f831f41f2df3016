"""A signal whose Python handler returns stops nothing: every long call on the
main thread goes on to its end as if no signal had come, while handlers for
HUP, USR1, ALRM, PROF, TERM and INT (all returning) run. Each call runs in a
child process, under a storm of the six signals sent by a thread of its own
for as long as the call lasts; a file database is checked afterwards."""
import json
import subprocess
import sys
import textwrap

import pytest

import orvantadb
from conftest import BUILD_DIR, FAST_KDF, SLOWDOWN
from test_signal_stops import Provider, completion, plan_reply

HANG_GUARD = 120 * SLOWDOWN

PRELUDE = f"""
import json, os, signal, sys, threading, time
sys.path.insert(0, {str(BUILD_DIR / "python")!r})
import orvantadb

SIGNALS = [signal.SIGHUP, signal.SIGUSR1, signal.SIGALRM, signal.SIGPROF, signal.SIGTERM,
           signal.SIGINT]
handled = []
for number in SIGNALS:
    signal.signal(number, lambda n, frame: handled.append(n))

def under_storm(call):
    '''call() while a thread sends the six signals in turn, one a millisecond;
    the result and how many were sent during the call.'''
    done, sent = threading.Event(), [0]
    def send():
        while not done.is_set():
            os.kill(os.getpid(), SIGNALS[sent[0] % len(SIGNALS)])
            sent[0] += 1
            time.sleep(0.001)
    sender = threading.Thread(target=send)
    sender.start()
    try:
        return call(), sent[0]
    finally:
        done.set()
        sender.join()

db = orvantadb.connect(sys.argv[1], key="k", create=True,
                       options=orvantadb.DatabaseOptions(argon2_profile="iot"))
"""

# A table of rows 0 .. 599,999 made in one statement.
ROWS = 600_000
FILL = """
db.execute("CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT)")
db.execute("{begin}")
db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c "
           "WHERE x < 999) SELECT a.x * 1000 + b.x, 'row ' || b.x FROM c a, c b WHERE a.x < 600")
"""
REGION = """
memory = db.memory()
memory.create_region("r", orvantadb.MockEmbedder(8))
memory.remember_batch("r", [{{"kind": "fact", "text": f"atom {{i}}"}} for i in range({n})])
"""

# Each long call: its set-up, the call (whose result the child prints as
# JSON) and what the test expects of that result.
LONG_CALLS = {
    "query": (
        'db.execute("CREATE TABLE s(x INTEGER PRIMARY KEY)")\n'
        'db.execute("INSERT INTO s WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c '
        'WHERE x < 200) SELECT x FROM c")\n'
        'call = lambda: db.query("SELECT count(*) FROM s a, s b, s c").rows[0][0]',
        200 ** 3),
    "commit": (FILL.format(begin="BEGIN") + 'call = lambda: db.execute("COMMIT")', None),
    "complete": (
        'llm = orvantadb.LLMClient.provider("openai", "gpt-test")\n'
        'call = lambda: llm.complete({"messages": [{"role": "user", "content": "hi"}]})'
        '["content"]',
        "slow answer"),
    "agent_run": (
        'memory = db.memory()\n'
        'memory.create_region("agent", orvantadb.MockEmbedder(8))\n'
        'agent = orvantadb.Agent(memory, "agent", orvantadb.LLMClient.provider("openai", "gpt-test"))\n'
        'call = lambda: agent.run("p").terminated_by',
        "success"),
    "remember_batch": (
        'memory = db.memory()\n'
        'memory.create_region("r", orvantadb.MockEmbedder(8))\n'
        'atoms = [{"kind": "fact", "text": f"atom {i}"} for i in range(100_000)]\n'
        'call = lambda: (memory.remember_batch("r", atoms), memory.count("r", "fact"))[1]',
        100_000),
    "reembed_region": (
        REGION.format(n=10_000) +
        'call = lambda: memory.reembed_region("r", orvantadb.MockEmbedder(16)).atoms_migrated',
        10_000),
    "recall": (REGION.format(n=50_000) +
               'call = lambda: len(memory.recall("r", text="atom 77", k=1000))', 1000),
    "backup": (FILL.format(begin="SELECT 1") + 'call = lambda: db.backup(sys.argv[1] + ".copy")',
               None),
    "compact": (FILL.format(begin="SELECT 1") + 'call = lambda: db.compact(sys.argv[1] + ".copy")',
                None),
}

# The provider's answers, each held back so that the call waits with the
# storm under way.
REPLIES = {
    "complete": [{"body": json.dumps(completion({"role": "assistant", "content": "slow answer"})),
                  "head_delay": 0.3}],
    "agent_run": [
        {"body": json.dumps(plan_reply(["task"])), "head_delay": 0.2},
        {"body": json.dumps(completion({"role": "assistant", "content": "done"})), "head_delay": 0.2},
    ],
}

REPORT = """
result, sent = under_storm(call)
print(json.dumps({"result": result, "sent": sent,
                  "handled": sorted(set(handled))}), flush=True)
"""


def run_child(tmp_path, setup, replies):
    env = {}
    provider = None
    if replies:
        provider = Provider(tmp_path, replies)
        env = dict(OPENAI_API_KEY="sk-test", OPENAI_BASE_URL=provider.url + "/v1")
    path = tmp_path / "d.odb"
    try:
        child = subprocess.run([sys.executable, "-c", PRELUDE + setup + REPORT, str(path)],
                               capture_output=True, text=True, timeout=HANG_GUARD,
                               env={**_plain_environment(), **env})
    finally:
        if provider is not None:
            provider.close()
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.splitlines()[-1]), path


def _plain_environment():
    import os
    return {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI", "ORVANTA_AI"))}


def rows_of(path):
    db = orvantadb.connect(str(path), key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))
    try:
        return db.query("SELECT count(*), min(x), max(x) FROM t").rows[0]
    finally:
        db.close()


@pytest.mark.parametrize("name", LONG_CALLS)
def test_a_long_call_goes_on_under_signals_whose_handlers_return(tmp_path, name):
    setup, expected = LONG_CALLS[name]
    report, path = run_child(tmp_path, textwrap.dedent(setup) + "\n", REPLIES.get(name))
    assert report["sent"] > 0, "no signal came during the call"
    assert report["result"] == expected, report
    # Every handler ran, once the call let it or after its end.
    assert len(report["handled"]) == 6 or report["sent"] < 6, report
    if name == "commit":
        assert rows_of(path) == (ROWS, 0, ROWS - 1)
    if name in ("backup", "compact"):
        assert rows_of(path.with_name("d.odb.copy")) == (ROWS, 0, ROWS - 1)


def test_a_sampling_timer_fails_no_query(tmp_path):
    # A profiler's SIGPROF every 10 ms of CPU time over 40 queries of some
    # tens of milliseconds each.
    setup = textwrap.dedent("""
        db.execute("CREATE TABLE s(x INTEGER PRIMARY KEY)")
        db.execute("INSERT INTO s WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                   "WHERE x < 80) SELECT x FROM c")
        ticks = []
        signal.signal(signal.SIGPROF, lambda *a: ticks.append(1))
        signal.setitimer(signal.ITIMER_PROF, 0.01, 0.01)
        failed = 0
        for _ in range(40):
            try:
                db.query("SELECT count(*) FROM s a, s b, s c")
            except orvantadb.OrvantaError:
                failed += 1
        signal.setitimer(signal.ITIMER_PROF, 0, 0)
        print(json.dumps({"failed": failed, "ticks": len(ticks)}), flush=True)
    """)
    path = tmp_path / "d.odb"
    child = subprocess.run([sys.executable, "-c", PRELUDE + setup, str(path)], capture_output=True,
                           text=True, timeout=HANG_GUARD, env=_plain_environment())
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.splitlines()[-1])
    assert report["ticks"] > 0, report
    assert report["failed"] == 0, report


# A handler's own calls are new work: they run, and are refused only where the
# call they interrupted holds the engine they need.
HANDLER_CALLS = """
db.execute("CREATE TABLE log(id INTEGER PRIMARY KEY, note TEXT)")
other = orvantadb.connect(":memory:", key="k", options=orvantadb.DatabaseOptions(argon2_profile="iot"))
def attempt(f):
    try:
        return repr(f())
    except orvantadb.OrvantaError as e:
        return type(e).__name__ + ": " + str(e)
"""


def test_a_handlers_own_calls_run_inside_a_python_callback(tmp_path):
    # Python runs the SIGTERM handler inside the embedder of a remember: its
    # INSERT lands, and its sys.exit ends the program.
    setup = HANDLER_CALLS + textwrap.dedent("""
        def final(*a):
            db.execute("INSERT INTO log VALUES (1, 'stopping')")
            sys.exit(0)
        signal.signal(signal.SIGTERM, final)
        class Slow:
            model_id, dim, metric = "slow", 4, "cosine"
            def embed_with_cancel(self, texts, cancel_token):
                os.kill(os.getpid(), signal.SIGTERM)
                time.sleep(0.2)
                return [[1.0, 0.0, 0.0, 0.0] for _ in texts]
        memory = db.memory()
        memory.create_region("r", Slow())
        memory.remember("r", {"kind": "fact", "text": "x"})
        print("went on", flush=True)
    """)
    path = tmp_path / "d.odb"
    child = subprocess.run([sys.executable, "-c", PRELUDE + setup, str(path)], capture_output=True,
                           text=True, timeout=HANG_GUARD, env=_plain_environment())
    assert (child.returncode, child.stdout) == (0, ""), child.stderr
    db = orvantadb.connect(str(path), key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))
    assert db.query("SELECT note FROM log").rows == [("stopping",)]
    db.close()


def test_a_handler_run_inside_a_statement_is_refused_its_database_only(tmp_path):
    # The handler runs at a poll of the statement, which holds its database:
    # a call there is refused, saying why; another database answers.
    setup = HANDLER_CALLS + textwrap.dedent("""
        answers = []
        def note(*a):
            if not answers:
                answers.append(attempt(lambda: db.query("SELECT 1").rows))
                answers.append(attempt(lambda: db.in_transaction()))
                answers.append(attempt(lambda: other.query("SELECT 2").rows))
        signal.signal(signal.SIGHUP, note)
        db.execute("CREATE TABLE s(x INTEGER PRIMARY KEY)")
        db.execute("INSERT INTO s WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                   "WHERE x < 200) SELECT x FROM c")
        threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGHUP)).start()
        rows = db.query("SELECT count(*) FROM s a, s b, s c").rows
        print(json.dumps({"rows": rows, "answers": answers}), flush=True)
    """)
    child = subprocess.run([sys.executable, "-c", PRELUDE + setup, str(tmp_path / "d.odb")],
                           capture_output=True, text=True, timeout=HANG_GUARD,
                           env=_plain_environment())
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["rows"] == [[200 ** 3]]
    *refused, answered = report["answers"]
    for answer in refused:
        assert answer.startswith("ProgrammingError: this call cannot run inside a signal handler "
                                 "that interrupted a call on the same database"), answer
    assert answered == "[(2,)]"


def test_ctrl_c_under_asyncio_run_raises_keyboard_interrupt(tmp_path):
    # asyncio's SIGINT handler cancels the main task and returns: the query
    # ends with its rows, and the run raises KeyboardInterrupt at its next await.
    setup = textwrap.dedent("""
        import asyncio
        signal.signal(signal.SIGINT, signal.default_int_handler)
        db.execute("CREATE TABLE s(x INTEGER PRIMARY KEY)")
        db.execute("INSERT INTO s WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                   "WHERE x < 200) SELECT x FROM c")
        async def main():
            threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            print(db.query("SELECT count(*) FROM s a, s b, s c").rows, flush=True)
            await asyncio.sleep(30)
        try:
            asyncio.run(main())
        except BaseException as e:
            print(type(e).__name__, flush=True)
    """)
    child = subprocess.run([sys.executable, "-c", PRELUDE + setup, str(tmp_path / "d.odb")],
                           capture_output=True, text=True, timeout=HANG_GUARD,
                           env=_plain_environment())
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == [f"[({200 ** 3},)]", "KeyboardInterrupt"], child.stderr
