"""Ctrl-C and a SIGTERM handler stop calls that spend their time in engine code
on the main thread: an agent run against a provider over the wire, a request
to a provider that does not answer, a program run by the agent's run_command
tool, the MCP server waiting on standard input. Each runs as a child process
that the test signals once it is inside the call."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import BUILD_DIR, SLOWDOWN
from mcp_child import McpChild

SERVER = pathlib.Path(__file__).resolve().parents[1] / "support" / "provider_server.py"
# Guards against a hung child, not measurements.
HANG_GUARD = 30 * SLOWDOWN

PRELUDE = f"""
import json, os, signal, sys, time
sys.path.insert(0, {str(BUILD_DIR / "python")!r})
import orvantadb
if os.environ.get("T_SIGNAL") == "TERM":
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(3))
"""


def completion(message, finish="stop"):
    return {"id": "c", "object": "chat.completion", "created": 1, "model": "m",
            "choices": [{"index": 0, "finish_reason": finish, "message": message}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}


def plan_reply(tasks):
    doc = {"goal": {"prompt": "p", "acceptance_criteria": []},
           "tasks": [{"description": t} for t in tasks]}
    return completion({"role": "assistant", "content": None, "tool_calls": [{
        "id": "plan", "type": "function",
        "function": {"name": "submit_plan", "arguments": json.dumps(doc)}}]}, "tool_calls")


def tool_reply(name, args):
    return completion({"role": "assistant", "content": None, "tool_calls": [{
        "id": "t1", "type": "function",
        "function": {"name": name, "arguments": json.dumps(args)}}]}, "tool_calls")


class Provider:
    """The loopback provider server answering `replies` in turn."""

    def __init__(self, tmp_path, replies):
        scenario = tmp_path / "scenario.json"
        scenario.write_text(json.dumps({"replies": replies}))
        self.log = tmp_path / "requests.log"
        self.log.touch()
        self.proc = subprocess.Popen([sys.executable, str(SERVER), "--scenario", str(scenario),
                                      "--log", str(self.log)], stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{int(self.proc.stdout.readline())}"

    def requests(self):
        return len(self.log.read_text().splitlines())

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


@pytest.fixture
def provider(tmp_path, request):
    server = Provider(tmp_path, request.param)
    yield server
    server.close()


def start_child(body, signal_name, provider=None, daemon_left_in_a_call=False):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI", "ORVANTA_AI"))}
    env["T_SIGNAL"] = signal_name
    if daemon_left_in_a_call and "ASAN_OPTIONS" in env:
        # The interpreter never frees what a daemon thread's frames hold when
        # the process ends under it (here the model client of its agent run):
        # the address checker's leak check would take those for ours.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    if provider is not None:
        env.update(OPENAI_API_KEY="sk-test", OPENAI_BASE_URL=provider.url + "/v1")
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def wait_for(condition, what):
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        assert time.monotonic() < deadline, f"never {what}"
        time.sleep(0.02)


def signal_and_finish(child, signal_name):
    """Signals the child; its exit status and output once it ends."""
    child.send_signal(signal.SIGINT if signal_name == "INT" else signal.SIGTERM)
    try:
        out, err = child.communicate(timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"the signalled child did not end: {err}")
    return child.returncode, out, err


# The run's result as the child reports it: the exception that ended it, and
# the model calls whose traces the region holds.
AGENT_RUN = """
    memory = orvantadb.connect(":memory:", key="k",
                               options=orvantadb.DatabaseOptions(argon2_profile="iot")).memory()
    memory.create_region("agent", orvantadb.MockEmbedder(8))
    llm = orvantadb.LLMClient.provider("openai", "gpt-test")
    tools = None
    {setup}
    agent = orvantadb.Agent(memory, "agent", llm, tools=tools)
    try:
        agent.run("p")
        print("finished")
    except BaseException as e:
        print(type(e).__name__, e.args)
    finally:
        print(len(agent.graph().load_llm_traces()), flush=True)
"""


def expected_end(signal_name):
    return ("KeyboardInterrupt", "()") if signal_name == "INT" else ("SystemExit", "(3,)")


@pytest.mark.parametrize("signal_name", ["INT", "TERM"])
@pytest.mark.parametrize("provider", [[
    {"body": json.dumps(plan_reply([f"task {i}" for i in range(10)])), "head_delay": 0.3},
    {"body": json.dumps(completion({"role": "assistant", "content": "done"})), "head_delay": 0.3},
]], indirect=True)
def test_a_signal_ends_an_agent_run_before_its_next_model_call(provider, signal_name):
    child = start_child(AGENT_RUN.format(setup=""), signal_name, provider)
    wait_for(lambda: provider.requests() >= 2, "reached the second model call")
    time.sleep(0.1)  # the second request waits for its answer
    at_signal = provider.requests()
    started = time.monotonic()
    status, out, err = signal_and_finish(child, signal_name)
    ended = time.monotonic()
    assert status == 0, err
    exception, args, traces = out.split()
    assert (exception, args) == expected_end(signal_name), out + err
    # The request in flight may have been the last one; none began after it.
    made = provider.requests()
    assert made - at_signal <= 1
    # Every model call that ran is traced, the one ended by the signal included.
    assert int(traces) == made
    assert ended - started < 2 * SLOWDOWN, "the run went on after the signal"


@pytest.mark.parametrize("signal_name", ["INT", "TERM"])
@pytest.mark.parametrize("provider", [[{"no_reply": True, "head_delay": 60}]], indirect=True)
def test_a_signal_ends_a_request_that_waits_for_its_answer(provider, signal_name):
    child = start_child("""
        llm = orvantadb.LLMClient.provider("openai", "gpt-test")
        try:
            llm.complete({"messages": [{"role": "user", "content": "hi"}]})
            print("answered")
        except BaseException as e:
            print(type(e).__name__, e.args, flush=True)
    """, signal_name, provider)
    wait_for(lambda: provider.requests() >= 1, "sent its request")
    started = time.monotonic()
    status, out, err = signal_and_finish(child, signal_name)
    assert time.monotonic() - started < 2 * SLOWDOWN
    assert status == 0, err
    assert tuple(out.split()) == expected_end(signal_name), out + err


@pytest.mark.parametrize("signal_name", ["INT", "TERM"])
@pytest.mark.parametrize("provider", [[
    {"body": json.dumps(plan_reply(["sleep"]))},
    {"body": json.dumps(tool_reply("run_command", {"program": "sleep", "args": ["15"]}))},
]], indirect=True)
def test_a_signal_ends_a_program_run_by_the_agent(provider, signal_name, tmp_path):
    setup = (f"tools = orvantadb.ToolRegistry(); "
             f"tools.add_run_command(['sleep'], {str(tmp_path)!r}, 60000)")
    child = start_child(AGENT_RUN.format(setup=setup), signal_name, provider)
    wait_for(lambda: sleeping_children(child.pid), "started its program")
    started = time.monotonic()
    status, out, err = signal_and_finish(child, signal_name)
    assert time.monotonic() - started < 2 * SLOWDOWN
    assert status == 0, err
    assert tuple(out.split()[:2]) == expected_end(signal_name), out + err
    assert int(out.split()[2]) == provider.requests() == 2


@pytest.mark.parametrize("provider", [[
    {"body": json.dumps(plan_reply(["sleep"]))},
    {"body": json.dumps(tool_reply("run_command", {"program": "sleep", "args": ["60"]}))},
]], indirect=True)
def test_a_program_run_by_an_agent_on_a_thread_ends_with_the_process(provider, tmp_path):
    setup = (f"tools = orvantadb.ToolRegistry(); "
             f"tools.add_run_command(['sleep'], {str(tmp_path)!r}, 60000)")
    run = textwrap.indent(textwrap.dedent(AGENT_RUN.format(setup=setup)), "    ")
    # The run goes on a daemon thread; the main thread returns once the test
    # has seen the program start.
    child = start_child("import threading\ndef run():\n" + run +
                        "threading.Thread(target=run, daemon=True).start()\nsys.stdin.readline()\n",
                        "INT", provider, daemon_left_in_a_call=True)
    wait_for(lambda: sleeping_children(child.pid), "started its program")
    [program] = sleeping_children(child.pid)
    try:
        child.communicate("go\n", timeout=HANG_GUARD)
        deadline = time.monotonic() + 5 * SLOWDOWN
        while running(program) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert not running(program), "the program outlived the process that ran it"
    finally:
        if running(program):
            os.kill(program, signal.SIGKILL)


def running(pid):
    """Whether the process is alive (a zombie nobody reaps is not)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def sleeping_children(pid):
    """The `sleep` processes whose parent is `pid`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "sleep" and parent == pid:
            found.append(int(entry.name))
    return found


# Engine calls that run for seconds or minutes: each is set up, then the child
# says "calling" and makes it.
LONG_CALLS = {
    "statement": """
        db.execute("CREATE TABLE t(x INTEGER PRIMARY KEY)")
        db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                   "FROM c WHERE x < 5000) SELECT x FROM c")
        call = lambda: db.query("SELECT count(*) FROM t a, t b, t c")
    """,
    "remember_batch": """
        memory = db.memory()
        memory.create_region("r", orvantadb.MockEmbedder(8))
        atoms = [{"kind": "fact", "text": f"atom {i}"} for i in range(1_000_000)]
        call = lambda: memory.remember_batch("r", atoms)
    """,
}


OPEN_DATABASE = """
db = orvantadb.connect(":memory:", key="k", options=orvantadb.DatabaseOptions(argon2_profile="iot"))
"""
CALL_AND_REPORT = """
print("calling", flush=True)
try:
    call()
    print("finished")
except BaseException as e:
    print(type(e).__name__, e.args)
print(db.query("SELECT 1").rows, flush=True)  # the database is still usable
"""


@pytest.mark.parametrize("signal_name", ["INT", "TERM"])
@pytest.mark.parametrize("setup", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_a_signal_ends_a_long_engine_call(setup, signal_name):
    child = start_child(OPEN_DATABASE + textwrap.dedent(setup) + CALL_AND_REPORT, signal_name)
    assert child.stdout.readline() == "calling\n", child.stderr.read()
    time.sleep(0.3)
    started = time.monotonic()
    status, out, err = signal_and_finish(child, signal_name)
    assert time.monotonic() - started < 2 * SLOWDOWN, "the call went on after the signal"
    assert status == 0, err
    assert out.splitlines() == [" ".join(expected_end(signal_name)), "[(1,)]"], out + err


@pytest.mark.parametrize("provider", [[{"no_reply": True, "head_delay": 60}]], indirect=True)
def test_a_wakeup_descriptor_of_the_programs_own_still_hears_the_signal(provider):
    # Set just before the call, as an event loop sets its own: the byte of the
    # signal reaches it, and it is the one in place after the call.
    child = start_child("""
        llm = orvantadb.LLMClient.provider("openai", "gpt-test")
        r, w = os.pipe()
        os.set_blocking(w, False)
        signal.set_wakeup_fd(w)
        try:
            llm.complete({"messages": [{"role": "user", "content": "hi"}]})
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(signal.set_wakeup_fd(-1) == w, os.read(r, 16) == bytes([signal.SIGINT]), flush=True)
    """, "INT", provider)
    wait_for(lambda: provider.requests() >= 1, "sent its request")
    status, out, err = signal_and_finish(child, "INT")
    assert status == 0, err
    assert out.splitlines() == ["KeyboardInterrupt", "True True"], out + err


def test_ctrl_c_ends_the_mcp_server_waiting_on_standard_input(tmp_path):
    server = McpChild(tmp_path / "m.odb")
    try:
        server.initialize()  # serving; now it waits for the next frame
        time.sleep(0.2)
        started = time.monotonic()
        server.proc.send_signal(signal.SIGINT)
        # Standard input stays open: only the signal can end the wait.
        try:
            server.proc.wait(timeout=HANG_GUARD)
        except subprocess.TimeoutExpired:
            pytest.fail("the server went on waiting for input")
        status, _, err = server.close()
    finally:
        server.kill()
    assert time.monotonic() - started < 2 * SLOWDOWN
    assert status == -signal.SIGINT, err
    assert err.rstrip().endswith("KeyboardInterrupt"), err


def test_a_forked_child_does_not_keep_the_modules_wakeup_descriptor():
    # The module's descriptor is read by the parent's thread: a child's
    # signals written there would stop the parent's calls.
    child = start_child(OPEN_DATABASE + """
db.query("SELECT 1")
pid = os.fork()
if pid == 0:
    print(signal.set_wakeup_fd(-1), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
""", "INT")
    out, err = child.communicate(timeout=HANG_GUARD)
    assert (child.returncode, out) == (0, "-1\n"), err


def test_a_statement_begun_just_after_the_program_set_its_wakeup_descriptor_is_watched():
    # The descriptor is set right after a call looked at it, as an event loop
    # starting then sets its own: the statement, which inserts millions of
    # rows in one commit, is still stopped by Ctrl-C and commits none.
    child = start_child(OPEN_DATABASE + """
db.execute("CREATE TABLE s(x INTEGER PRIMARY KEY)")
db.execute("CREATE TABLE big(x INTEGER PRIMARY KEY)")
db.execute("INSERT INTO s WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c "
           "WHERE x < 149) SELECT x FROM c")
db.query("SELECT 1")
r, w = os.pipe()
os.set_blocking(w, False)
signal.set_wakeup_fd(w)
print("calling", flush=True)
try:
    db.execute("INSERT INTO big SELECT a.x * 1000000 + b.x * 1000 + c.x FROM s a, s b, s c")
    print("finished")
except KeyboardInterrupt:
    print("KeyboardInterrupt")
print(db.query("SELECT count(*) FROM big").rows, bytes([signal.SIGINT]) in os.read(r, 64), flush=True)
""", "INT")
    assert child.stdout.readline() == "calling\n", child.stderr.read()
    time.sleep(0.3)
    status, out, err = signal_and_finish(child, "INT")
    assert status == 0, err
    assert out.splitlines() == ["KeyboardInterrupt", "[(0,)] True"], out + err


ENCRYPTED_REGION = (
    'db = orvantadb.connect(PATH, key="k", create=True, region_keys=True, options=FAST)\n'
    'memory = db.memory()\n'
    'memory.create_encrypted_region("r", orvantadb.MockEmbedder(8))\n'
    'ids = memory.remember_batch("r", [{"kind": "fact", "text": f"atom {i}"} for i in range(5000)])')

# Work that cannot stop midway, once under way, finishes; the KeyboardInterrupt
# of a Ctrl-C meanwhile says what took effect. Each call: its set-up, the
# call, and a check that prints what the file holds afterwards.
FINISHING_CALLS = {
    "change_passphrase": (
        'db = orvantadb.connect(PATH, key="old", create=True)',
        'db.change_passphrase("old", "new")',
        'db.close(); orvantadb.connect(PATH, key="new"); print("reopened")',
        "the passphrase was changed"),
    "connect": (
        "",
        'orvantadb.connect(PATH, key="k", create=True)',
        'orvantadb.connect(PATH, key="k"); print("reopened")',
        "the database file was created"),
    "forget": (
        ENCRYPTED_REGION,
        'memory.forget("r", ids)',
        'print(memory.count("r", "fact"))',
        "the atoms were forgotten"),
    "drop_region": (
        ENCRYPTED_REGION,
        'memory.drop_region("r")',
        'print("r" in [getattr(r, "name", r) for r in memory.regions()])',
        "the region was dropped"),
}
# What the file holds once the call took effect; an erasure may instead stop
# before its first change (no note then, and nothing erased).
FINISHING_AFTER = {"change_passphrase": ("reopened", None), "connect": ("reopened", None),
                   "forget": ("0", "5000"), "drop_region": ("False", "True")}


@pytest.mark.parametrize("name", FINISHING_CALLS)
def test_ctrl_c_during_work_that_finishes_says_what_took_effect(tmp_path, name):
    setup, call, check, note = FINISHING_CALLS[name]
    # The timer's Ctrl-C comes while the call runs: each takes a tenth of a
    # second or more (a key derivation, thousands of keys to erase).
    child = start_child(f"""
import threading
PATH = {str(tmp_path / "d.odb")!r}
FAST = orvantadb.DatabaseOptions(argon2_profile="iot")
{setup}
threading.Timer(0.02, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    {call}
    print("finished")
except KeyboardInterrupt as e:
    print("KeyboardInterrupt", getattr(e, "__notes__", None))
{check}
""", "INT")
    out, err = child.communicate(timeout=HANG_GUARD)
    assert child.returncode == 0, err
    took_effect, untouched = FINISHING_AFTER[name]
    assert out.splitlines() in ([f"KeyboardInterrupt {[note]}", took_effect],
                                ["KeyboardInterrupt None", untouched]), out + err
