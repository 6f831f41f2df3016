"""Agent.run through the module: budget stops, reports, construction order,
and Python objects as the agent's LLM client and tools."""
import math

import pytest

import orvantadb
from agent_script import USAGE, ScriptedLlm, answer, plan, two_task_llm, verdict


@pytest.fixture
def memory(mem_db):
    mem = mem_db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    return mem


class EchoTool:
    name = "echo"
    description = "Echoes its arguments."

    def __init__(self, result=None, raises=None):
        self.result, self.raises, self.calls = result, raises, []

    def call(self, args):
        self.calls.append(args)
        if self.raises is not None:
            raise self.raises
        return self.result


def tool_turn(name="echo", args=None):
    return {"tool_calls": [{"id": "t1", "name": name, "arguments": args or {"x": 1}}], "usage": USAGE}


def tool_messages(llm):
    return [m for r in llm.of("execute") for m in r["messages"] if m["role"] == "tool"]


@pytest.mark.parametrize("budget, terminated_by, cap", [
    (dict(max_steps=0), "budget_exceeded", "steps"),
    (dict(max_wall_secs=0), "budget_exceeded", "wall"),
    (dict(max_tokens=0), "budget_exceeded", "tokens"),
    (dict(max_steps=0, max_tokens=0), "budget_exceeded", "steps"),
    (dict(max_cost_usd=math.nan), "invalid_cost_limit", None),
    (dict(max_cost_usd=math.inf), "invalid_cost_limit", None),
    (dict(max_cost_usd=-1.0), "invalid_cost_limit", None),
    (dict(max_cost_usd=-0.0), "budget_exceeded", "cost"),
    (dict(max_cost_usd=0.0), "budget_exceeded", "cost"),
])
def test_budget_stops_before_the_first_step(memory, budget, terminated_by, cap):
    llm = two_task_llm()
    report = orvantadb.Agent(memory, "agent", llm, budget=orvantadb.AgentBudget(**budget)).run("p")
    assert (report.terminated_by, report.budget_exceeded) == (terminated_by, cap)
    assert report.goal_id is None and report.final_answer is None
    assert llm.requests == []
    assert repr(report) == f"AgentReport(terminated_by={terminated_by}, tasks_done=0, chain_valid=true)"
    assert report.chain_valid is True


@pytest.mark.parametrize("usage, budget, terminated_by", [
    (None, {}, "token_usage_unavailable"),
    ({"input_tokens": 1, "output_tokens": 1}, {"max_cost_usd": 5.0}, "cost_usage_unavailable"),
    ({"input_tokens": 1, "output_tokens": 1}, {}, "success"),
])
def test_unknown_usage_ends_only_the_runs_that_need_it(memory, usage, budget, terminated_by):
    reply = {"tool_calls": plan("a")["tool_calls"], "usage": usage}
    llm = ScriptedLlm(planner=[reply], execute=[answer("A", usage=usage)])
    report = orvantadb.Agent(memory, "agent", llm, budget=orvantadb.AgentBudget(**budget)).run("p")
    assert report.terminated_by == terminated_by
    assert report.budget_exceeded is None


def test_successful_run_reports_the_last_answer(memory):
    llm = two_task_llm()
    report = orvantadb.Agent(memory, "agent", llm).run("p")
    assert (report.terminated_by, report.budget_exceeded) == ("success", None)
    assert (report.final_answer, report.tasks_done) == ("B", 2)
    assert isinstance(report.goal_id, int) and report.chain_valid is True
    with pytest.raises(AttributeError):
        report.tasks_done = 3
    with pytest.raises(TypeError):
        type(report)()


def test_construction_refusals_leave_the_registry_its_tools(memory):
    registry = orvantadb.ToolRegistry()
    registry.register(EchoTool())
    with pytest.raises(TypeError) as e:
        orvantadb.Agent(memory, "agent", two_task_llm(), tools=[EchoTool()])
    assert "tools" in str(e.value.__notes__)
    with pytest.raises(AttributeError) as e:  # the look-up's own error, no note
        orvantadb.Agent(memory, "agent", object(), tools=registry)
    assert not getattr(e.value, "__notes__", None)
    with pytest.raises(TypeError):
        orvantadb.Agent(memory, "agent", type("L", (), {"model_id": 5})(), tools=registry)
    for bad in (dict(budget=orvantadb.AgentConfig()), dict(config=orvantadb.AgentBudget())):
        with pytest.raises(TypeError):
            orvantadb.Agent(memory, "agent", two_task_llm(), tools=registry, **bad)
    assert registry.names() == ["echo"]

    orvantadb.Agent(memory, "agent", two_task_llm(), tools=registry)
    assert registry.names() == [] and registry.specs() == []


class ReplanTool(EchoTool):
    name = "request_replan"
    description = "the caller's own replan tool"


@pytest.mark.parametrize("tools, offered", [
    ([], ["request_replan"]),
    ([EchoTool()], ["echo", "request_replan"]),
    ([ReplanTool()], ["request_replan"]),
])
def test_the_agent_adds_request_replan_unless_given_one(memory, tools, offered):
    registry = orvantadb.ToolRegistry()
    for t in tools:
        registry.register(t)
    llm = two_task_llm()
    orvantadb.Agent(memory, "agent", llm, tools=registry).run("p")
    specs = llm.of("execute")[0]["tools"]
    assert sorted(s["name"] for s in specs) == offered
    if tools and tools[0].name == "request_replan":
        assert specs[0]["description"] == "the caller's own replan tool"


def test_an_llm_without_complete_fails_at_its_first_call(memory):
    agent = orvantadb.Agent(memory, "agent", type("NoComplete", (), {"model_id": "m"})())
    # The failed call leaves its usage unknown, which ends the run.
    assert agent.run("p").terminated_by == "token_usage_unavailable"
    error = memory.fetch_last("agent", "llm_trace").payload["response"]["error"]
    assert error == {"kind": "backend",
                     "message": "AttributeError: 'NoComplete' object has no attribute 'complete'"}


def test_model_id_and_config_are_fixed_at_construction(memory):
    llm = two_task_llm()
    config = orvantadb.AgentConfig()
    config.temperature = 0.7
    agent = orvantadb.Agent(memory, "agent", llm, config=config)
    llm.model_id = "changed"
    config.temperature = 0.2
    config.seed = None
    agent.run("p")
    request = llm.requests[0]
    assert list(request) == ["messages", "tools", "tool_choice", "max_tokens", "temperature",
                             "effort", "output_schema", "stop", "seed", "model_id"]
    assert (request["model_id"], request["temperature"], request["seed"]) == (
        "scripted", 0.699999988079071, 1)


def test_unknown_region_fails_in_run(memory):
    agent = orvantadb.Agent(memory, "nowhere", two_task_llm())
    with pytest.raises(orvantadb.ProgrammingError):
        agent.run("p")


def test_an_empty_str_reply_is_an_empty_answer(memory):
    llm = ScriptedLlm(planner=[plan("a")], execute=[""])
    report = orvantadb.Agent(memory, "agent", llm).run("p")
    # A str reply carries no usage, so unknown tokens end the run after it.
    assert report.terminated_by == "token_usage_unavailable"
    response = memory.fetch_last("agent", "llm_trace").payload["response"]
    assert (response["content"], response["finish_reason"]) == ("", "Stop")


def test_python_llm_result_that_is_no_dict_is_a_backend_error(memory):
    llm = ScriptedLlm(planner=[5])
    assert orvantadb.Agent(memory, "agent", llm).run("p").goal_id is None
    error = memory.fetch_last("agent", "llm_trace").payload["response"]["error"]
    assert error == {"kind": "backend",
                     "message": "ValueError: complete() result (str or dict) must be a dict"}


@pytest.mark.parametrize("tool, output", [
    (EchoTool(result=None), "null"),
    (EchoTool(result={"b": [1, 2], "a": "x"}), '{"a":"x","b":[1,2]}'),
    (EchoTool(result="plain"), "plain"),
    (EchoTool(raises=KeyError("k")), "tool echo failed: KeyError: 'k'"),
])
def test_python_tool_outputs(memory, tool, output):
    registry = orvantadb.ToolRegistry()
    registry.register(tool)
    # A tool call without "finish_reason" finishes as tool_use: the tool runs.
    llm = ScriptedLlm(planner=[plan("a")], execute=[tool_turn(), answer("done")])
    report = orvantadb.Agent(memory, "agent", llm, tools=registry).run("p")
    assert tool.calls[0] == {"x": 1}  # a failing tool is retried by the runtime
    assert output in tool_messages(llm)[0]["content"]
    assert report.final_answer == "done"  # the run went on after the tool


def test_a_method_replaced_after_registration_is_the_one_called(memory):
    tool = EchoTool(result="old")
    registry = orvantadb.ToolRegistry()
    registry.register(tool)
    tool.call = lambda args: "new"
    llm = ScriptedLlm(planner=[plan("a")], execute=[tool_turn(), answer("done")])
    orvantadb.Agent(memory, "agent", llm, tools=registry).run("p")
    assert tool_messages(llm)[0]["content"] == "new"


def test_a_failed_trace_recording_hands_back_the_calls(memory):
    def planner_dropping_the_region(request):
        memory.drop_region("agent")  # the call's trace can no longer be stored
        return plan("a")

    llm = ScriptedLlm(planner=[planner_dropping_the_region])
    agent = orvantadb.Agent(memory, "agent", llm)
    with pytest.raises(orvantadb.AgentError) as e:
        agent.run("p")
    assert str(e.value) == "failed to persist LLM traces (0 confirmed; 1 retained)"
    recovery = e.value.recovery
    assert list(recovery) == ["usage", "confirmed_persisted", "calls"]
    assert recovery["usage"] == {"steps": 0, "tokens": 15, "wall_secs": 0, "cost_usd": 0.001,
                                 "proposals": 0, "checker_calls": 0}
    [call] = recovery["calls"]
    assert list(call) == ["request", "request_hash", "model_id", "client", "prompt", "attempt",
                          "outcome"]
    assert call["request"] == llm.requests[0]
    assert (call["model_id"], call["attempt"], call["client"]["provider"]) == ("scripted", 1, "in-process")
    assert (call["prompt"]["id"], call["prompt"]["source"]) == ("planner", "shipped_default")
    assert call["outcome"]["kind"] == "response"
    assert call["outcome"]["response"]["tool_calls"][0]["name"] == "submit_plan"
    assert type(e.value.storage_error) in (
        orvantadb.EncryptionError, orvantadb.IntegrityError, orvantadb.OperationalError,
        orvantadb.ProgrammingError, orvantadb.DataError, orvantadb.NotSupportedError,
        orvantadb.LlmError, orvantadb.AgentError)
    # Budget and free-text failures carry no recovery.
    assert orvantadb.AgentError.recovery is None and orvantadb.AgentError.storage_error is None


@pytest.mark.parametrize("source, final_answer", [("answer", "late"), ("Answer", "B")])
def test_the_final_answer_is_the_last_evidence_sourced_exactly_answer(memory, source, final_answer):
    agent = None

    def acceptance(request):
        # After both tasks answered: one more evidence on the last task.
        graph = agent.graph()
        last_task = graph.tasks()[-1][0]
        graph.add_evidence(orvantadb.Evidence(source, "late"), last_task)
        return verdict(True)

    llm = ScriptedLlm(planner=[plan("a", "b", acceptance=["done"])],
                      execute=[answer("A"), answer("B")], acceptance_critic=[acceptance],
                      constraint_critic=[verdict(True)])
    agent = orvantadb.Agent(memory, "agent", llm)
    report = agent.run("p")
    assert (report.terminated_by, report.final_answer) == ("success", final_answer)


def test_graph_gives_new_views_of_the_same_region(memory):
    agent = orvantadb.Agent(memory, "agent", two_task_llm())
    report = agent.run("p")
    first, second = agent.graph(), agent.graph()
    assert first is not second and isinstance(first, orvantadb.BeliefGraph)
    assert first.get_goal(report.goal_id).prompt == second.get_goal(report.goal_id).prompt == "p"
    assert [t.status for _, t in first.tasks()] == ["done", "done"]
    assert first.verify_chain().valid


def test_a_python_verifier_judges_the_loop(memory):
    events = []

    class Checker:
        checker_id, checker_version = "c", "1"

        def verify(self, event):
            events.append(event)
            return {"satisfied": True, "reason": None}

    doc = plan("a", acceptance=["an answer"])
    doc["tool_calls"][0]["arguments"]["goal"]["constraints"] = ["no shell"]
    llm = ScriptedLlm(planner=[doc], execute=[answer("A")])
    config = orvantadb.AgentConfig()
    config.set_verifier(Checker())
    report = orvantadb.Agent(memory, "agent", llm, config=config).run("p")
    assert (report.terminated_by, report.final_answer) == ("success", "A")
    assert llm.of("constraint_critic") == [] and llm.of("acceptance_critic") == []
    kinds = [e["kind"] for e in events]
    assert "constraint" in kinds and "acceptance" in kinds
    acceptance = events[kinds.index("acceptance")]
    assert acceptance["goal"]["constraints"] == ["no shell"]
    assert ("answer", "A") in acceptance["evidence"]


NUL_TEXT = "a\0b"


def read_turn(path):
    return {"tool_calls": [{"id": "t1", "name": "file_read", "arguments": {"path": path}}], "usage": USAGE}


# Where a zero byte enters the run: a file the model reads, its reply, its
# plan, its tool arguments, and the evidence the acceptance critic is shown.
NUL_ROADS = {
    "file": dict(planner=[plan("a")], execute=[read_turn("f.txt"), answer("done")]),
    "reply": dict(planner=[plan("a")], execute=[answer(NUL_TEXT)]),
    "plan": dict(planner=[plan(NUL_TEXT)], execute=[answer("done")]),
    "tool arguments": dict(planner=[plan("a")], execute=[read_turn(NUL_TEXT), answer("done")]),
    "evidence": dict(planner=[plan("a", acceptance=["ok"])], execute=[answer(NUL_TEXT)],
                     acceptance_critic=[verdict(True)]),
}


@pytest.mark.parametrize("road", list(NUL_ROADS))
def test_a_zero_byte_on_any_road_leaves_the_run_and_its_replay_whole(memory, tmp_path, road):
    (tmp_path / "f.txt").write_bytes(NUL_TEXT.encode())

    def file_tools():
        registry = orvantadb.ToolRegistry()
        registry.add_file_read([str(tmp_path)])
        return registry

    llm = ScriptedLlm(**NUL_ROADS[road])
    agent = orvantadb.Agent(memory, "agent", llm, tools=file_tools())
    report = agent.run("p")
    assert (report.terminated_by, report.chain_valid) == ("success", True)
    assert report.final_answer == (NUL_TEXT if road in ("reply", "evidence") else "done")
    if road == "file":
        assert tool_messages(llm)[0]["content"] == NUL_TEXT  # the text as it is
    if road == "evidence":
        [critic] = llm.of("acceptance_critic")
        assert any(NUL_TEXT in m["content"] for m in critic["messages"])

    replay = orvantadb.LLMClient.replay(agent.graph())
    memory.create_region("replay", orvantadb.MockEmbedder(8))
    again = orvantadb.Agent(memory, "replay", replay, tools=file_tools()).run("p")
    assert (again.terminated_by, again.final_answer) == (report.terminated_by, report.final_answer)
    assert replay.replay_misses == 0


def test_a_run_cancelled_through_the_database_says_so(mem_db, memory):
    token = orvantadb.CancelToken()

    def planner_cancelling(request):
        token.cancel()  # the call's trace can no longer be stored
        return plan("a")

    mem_db.set_cancel(token)
    llm = ScriptedLlm(planner=[planner_cancelling])
    agent = orvantadb.Agent(memory, "agent", llm)
    with pytest.raises(orvantadb.AgentError) as e:
        agent.run("p")
    assert str(e.value) == "agent run cancelled: failed to persist LLM traces (0 confirmed; 1 retained)"
    [call] = e.value.recovery["calls"]
    assert call["outcome"]["response"]["tool_calls"][0]["name"] == "submit_plan"
    # A run under a tripped token makes no model call.
    with pytest.raises(orvantadb.OperationalError) as e:
        agent.run("p")
    assert str(e.value) == "the operation was cancelled"
    assert len(llm.requests) == 1
