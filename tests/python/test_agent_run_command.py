"""The command tool as an agent run's model sees it: which file an
allowlisted name runs when PATH holds entries that are not absolute."""
import json
import os
import sys
import threading

import pytest

import orvantadb
from agent_script import USAGE, ScriptedLlm, answer, plan


def executable(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"#!/bin/sh\necho {text}\n")
    path.chmod(0o755)


def run_the_program(mem_db, workdir):
    mem = mem_db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    registry = orvantadb.ToolRegistry()
    registry.add_run_command(["orvanta_hello"], str(workdir), 60000)
    call = {"tool_calls": [{"id": "c", "name": "run_command",
                            "arguments": {"program": "orvanta_hello", "args": ["absolute"]}}],
            "usage": USAGE}
    llm = ScriptedLlm(planner=[plan("a")], execute=[call, answer("done")])
    assert orvantadb.Agent(mem, "agent", llm, tools=registry).run("p").terminated_by == "success"
    [result] = [m["content"] for m in llm.of("execute")[-1]["messages"] if m["role"] == "tool"]
    return result


@pytest.mark.parametrize("entries,runs", [
    # Relative entries name a folder both in the tool's working directory and
    # in the process's: neither is searched, before or after an absolute one.
    (["bin", "{absolute}", "/usr/bin", "/bin"], "absolute"),
    (["", "{absolute}"], "absolute"),
    ([".", "{absolute}"], "absolute"),
    (["./bin", "{absolute}/"], "absolute"),
    # A folder named like the program and a file that may not be run are
    # passed over for the next absolute entry.
    (["{folder}", "{not_executable}", "{absolute}"], "absolute"),
    (["bin", "", ".", "/usr/bin", "/bin"], None),
    (["{not_executable}", "bin", "."], "denied"),
])
def test_only_absolute_path_entries_are_searched(mem_db, tmp_path, monkeypatch, entries, runs):
    workdir, caller = tmp_path / "workdir", tmp_path / "caller"
    for base in (workdir, caller):
        executable(base / "orvanta_hello", f"{base.name} dot")
        executable(base / "bin" / "orvanta_hello", f"{base.name} relative")
    # The program meant: echo, which prints the argument of the call.
    (tmp_path / "absolute").mkdir()
    (tmp_path / "absolute" / "orvanta_hello").symlink_to("/bin/echo")
    (tmp_path / "folder" / "orvanta_hello").mkdir(parents=True)
    (tmp_path / "not_executable").mkdir()
    (tmp_path / "not_executable" / "orvanta_hello").write_text("#!/bin/sh\necho not executable\n")
    folders = {name: str(tmp_path / name) for name in ("absolute", "folder", "not_executable")}
    monkeypatch.setenv("PATH", ":".join(entry.format(**folders) for entry in entries))
    monkeypatch.chdir(caller)

    result = run_the_program(mem_db, workdir)
    if runs is None:
        assert result == ("tool error: tool run_command failed: spawn orvanta_hello: "
                          "No such file or directory (os error 2); searched the PATH folders "
                          '["/usr/bin", "/bin"]; relative PATH entries are never searched: '
                          'skipped ["bin", "", "."]')
    elif runs == "denied":
        assert result == ("tool error: tool run_command failed: spawn orvanta_hello: "
                          "Permission denied (os error 13); searched the PATH folders "
                          f'["{folders["not_executable"]}"]; relative PATH entries are never '
                          'searched: skipped ["bin", "."]')
    else:
        assert json.loads(result)["stdout"] == f"{runs}\n"


def test_calls_survive_a_thread_changing_the_environment(mem_db, tmp_path):
    # os.environ changes the process environment in place (setenv and
    # unsetenv may move the array and its entries) while the run's calls
    # take their copies of it.
    calls = 200
    mem = mem_db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    registry = orvantadb.ToolRegistry()
    registry.add_run_command(["true"], str(tmp_path), 60000)
    # One turn asks for every call: the steps budget stays out of the way.
    turn = {"tool_calls": [{"id": f"c{i}", "name": "run_command", "arguments": {"program": "true"}}
                           for i in range(calls)],
            "usage": USAGE}
    llm = ScriptedLlm(planner=[plan("a")], execute=[turn, answer("done")])
    stop = threading.Event()

    def churn():
        i = 0
        while not stop.is_set():
            name = f"ORVANTA_CHURN_{i % 64}"
            os.environ[name] = "x" * (i % 200)
            if i % 3 == 0:
                os.environ.pop(f"ORVANTA_CHURN_{(i * 7) % 64}", None)
            i += 1

    churner = threading.Thread(target=churn)
    # Each call takes the GIL once for its copy: hand it over sooner than
    # the default 5 ms, so the run does not wait on the churning thread.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)
    churner.start()
    try:
        report = orvantadb.Agent(mem, "agent", llm, tools=registry).run("p")
    finally:
        stop.set()
        churner.join()
        sys.setswitchinterval(interval)
        for name in [n for n in os.environ if n.startswith("ORVANTA_CHURN_")]:
            del os.environ[name]
    assert report.terminated_by == "success"
    results = [json.loads(m["content"]) for m in llm.of("execute")[-1]["messages"] if m["role"] == "tool"]
    assert len(results) == calls
    assert all(r["exit_code"] == 0 for r in results)
