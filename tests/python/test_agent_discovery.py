"""Agent.run_discovery through the module: Python proposal operators with
their Completer, Python verifiers, LlmProposer, DiscoveryGoal and the
DiscoveryReport."""
import math
import threading

import numpy
import pytest

import orvantadb
from agent_script import ScriptedLlm, USAGE, answer

NOT_ATTESTED = "agent: run_discovery verifier must be a deterministic checker (attestation is None)"


@pytest.fixture
def memory(mem_db):
    mem = mem_db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    return mem


class Proposer:
    """Proposes `rounds[i]` in round i (the last repeats)."""

    def __init__(self, *rounds):
        self.rounds = list(rounds) or [[{"x": 1}]]
        self.contexts = []

    def propose(self, ctx, llm):
        self.contexts.append(ctx)
        return self.rounds.pop(0) if len(self.rounds) > 1 else self.rounds[0]


class Verifier:
    checker_id = "checker"
    checker_version = "1"

    def __init__(self, verify=True, **methods):
        self.answer = verify
        self.events = []
        for name, fn in methods.items():
            setattr(self, name, fn)

    def verify(self, event):
        self.events.append(event)
        return self.answer(event) if callable(self.answer) else self.answer


def discover(memory, proposer=None, verifier=None, llm=None, goal=None, budget=None, **goal_kw):
    config = orvantadb.AgentConfig()
    if proposer is not None:
        config.set_proposal_operator(proposer)
    if verifier is not None:
        config.set_verifier(verifier)
    agent = orvantadb.Agent(memory, "agent", llm or ScriptedLlm(proposer=[answer("[]")]),
                            config=config, budget=budget)
    goal_kw.setdefault("max_idle_rounds", 1)
    return agent.run_discovery(orvantadb.DiscoveryGoal(goal or orvantadb.Goal("find x"), **goal_kw))


class RaisingId:
    @property
    def checker_id(self):
        raise RuntimeError("no id")

    checker_version = "1"


@pytest.mark.parametrize("proposer, verifier, message", [
    (None, None, "agent: run_discovery requires a proposal_operator"),
    (None, Verifier(), "agent: run_discovery requires a proposal_operator"),
    (Proposer(), None, "agent: run_discovery requires a verifier"),
    (Proposer(), type("V", (), {"checker_id": None, "checker_version": "1"})(), NOT_ATTESTED),
    (Proposer(), type("V", (), {"checker_id": "c"})(), NOT_ATTESTED),
    (Proposer(), RaisingId(), NOT_ATTESTED),
])
def test_discovery_preconditions(memory, proposer, verifier, message):
    with pytest.raises(orvantadb.AgentError) as e:
        discover(memory, proposer, verifier)
    assert str(e.value) == message


class StrFails(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def raising(exc):
    def fn(*args):
        raise exc
    return fn


@pytest.mark.parametrize("propose, message", [
    ("abc", "ValueError: propose() must return a list of candidate artifacts"),
    (5, "ValueError: propose() must return a list of candidate artifacts"),
    (raising(RuntimeError("boom")), "RuntimeError: boom"),
    (raising(StrFails()), "StrFails: <exception str() failed>"),
    ([{1, 2}], "TypeError: "),
])
def test_proposer_failures_end_the_search(memory, propose, message):
    proposer = type("P", (), {"propose": propose if callable(propose) else (lambda self, c, l: propose)})()
    if callable(propose):
        proposer.propose = propose
    with pytest.raises(orvantadb.AgentError) as e:
        discover(memory, proposer, Verifier())
    assert str(e.value).startswith("agent: proposer: proposal operator failed: " + message)


def test_a_search_that_scored_nothing(memory):
    report = discover(memory, Proposer(()), Verifier(), max_idle_rounds=2)
    assert (report.terminated_by, report.budget_exceeded) == ("incomplete", None)
    assert (report.best_score, report.best_valid_score) == (-math.inf, 0.0)
    assert (report.barren_rounds, report.proposals, report.checker_calls) == (2, 2, 0)
    assert report.verified is None and report.minted == [] and report.best_artifact is None
    assert report.chain_valid is True


@pytest.mark.parametrize("verify, outcome", [
    (True, dict(minted=1, best_score=1.0)),
    (numpy.bool_(True), dict(minted=1, best_score=1.0)),
    ({"satisfied": False, "reason": "too short"}, dict(minted=0, reject="too short")),
    ({"satisfied": False, "reason": None}, dict(minted=0, reject="")),
    ({"satisfied": True, "reason": "fine", "other": 1}, dict(minted=1, best_score=1.0)),
    (1, dict(error="ValueError: verify() must return a bool or {satisfied, reason}")),
    ({"reason": "x"}, dict(error="ValueError: verify() result missing 'satisfied'")),
    ({"satisfied": None}, dict(error="ValueError: verify() result missing 'satisfied'")),
    ({"satisfied": 1}, dict(error="TypeError: ")),
    ({"satisfied": True, "reason": 5}, dict(error="TypeError: ")),
])
def test_verify_answers_score_a_verifier_without_score(memory, verify, outcome):
    verifier = Verifier(verify)
    if "error" in outcome:
        with pytest.raises(orvantadb.AgentError) as e:
            discover(memory, Proposer(), verifier)
        assert str(e.value).startswith("agent: verifier: verifier failed: " + outcome["error"])
        return
    report = discover(memory, Proposer(), verifier)
    assert len(report.minted) == outcome["minted"]
    if "best_score" in outcome:
        assert report.best_score == outcome["best_score"]
        assert report.best_artifact == {"x": 1}
    if "reject" in outcome:
        assert report.sample_reject_reason == outcome["reject"]
    event = verifier.events[0]
    assert list(event) == ["kind", "goal", "tool_calls", "evidence"]
    assert event["kind"] == "rank" and event["goal"]["prompt"] == "find x"


@pytest.mark.parametrize("score, outcome", [
    ({"satisfied": True, "score": 3}, dict(best_score=3.0)),
    ({"satisfied": True, "score": 2.5, "cell": "c", "terminal": numpy.bool_(True)}, dict(best_score=2.5)),
    ({"satisfied": True}, dict(error="ValueError: score() result missing 'score'")),
    ({"score": 1.0}, dict(error="ValueError: score() result missing 'satisfied'")),
    (0.5, dict(error="ValueError: score() must return {satisfied, score, reason?, cell?, terminal?}")),
    ({"satisfied": True, "score": "x"}, dict(error="TypeError: ")),
    # Scores are kept as 32-bit floats.
    ({"satisfied": True, "score": 3e38}, dict(best_score=3e38)),
    ({"satisfied": True, "score": 1e39},
     dict(error="ValueError: score() result 'score' must lie within the 32-bit float range")),
    ({"satisfied": True, "score": -1e300},
     dict(error="ValueError: score() result 'score' must lie within the 32-bit float range")),
])
def test_score_answers(memory, score, outcome):
    verifier = Verifier(score=lambda event: score)
    if "error" in outcome:
        with pytest.raises(orvantadb.AgentError) as e:
            discover(memory, Proposer(), verifier)
        assert str(e.value).startswith("agent: verifier: verifier failed: " + outcome["error"])
        return
    report = discover(memory, Proposer(), verifier)
    assert report.best_score == outcome["best_score"]
    assert verifier.events == []  # verify is not asked when score exists


def test_a_minted_statement_reaches_standard_error_escaped(memory, capfd):
    statement = "x \x1b]0;owned\x07\x1b[31mred\r\n\u009b2J"
    report = discover(memory, Proposer([{"statement": statement}]), Verifier())
    assert len(report.minted) == 1
    err = capfd.readouterr().err
    assert "\x1b" not in err and "\x07" not in err and "\u009b" not in err
    assert "): x \\x1b]0;owned\\x07\\x1b[31mred\\x0d\\x0a\\u009b2J\n" in err


def test_a_raising_verify_and_a_str_that_fails(memory):
    for exc, text in ((RuntimeError("boom"), "RuntimeError: boom"),
                      (StrFails(), "StrFails: <exception str() failed>")):
        with pytest.raises(orvantadb.AgentError) as e:
            discover(memory, Proposer(), Verifier(raising(exc)))
        assert str(e.value) == "agent: verifier: verifier failed: " + text


def test_cross_checks_stop_at_the_first_failure(memory):
    checked = []

    def cross_check(event):
        checked.append(event)
        if len(checked) == 2:
            raise RuntimeError("second")
        return True

    three = [{"x": 1}, {"x": 2}, {"x": 3}]
    verifier = Verifier(score=lambda e: {"satisfied": True, "score": 1.0 + len(e["evidence"][0][1]),
                                         "cell": e["evidence"][0][1]},
                        cross_check=cross_check)
    with pytest.raises(orvantadb.AgentError) as e:
        discover(memory, Proposer(three), verifier)
    assert str(e.value) == "agent: cross-check: verifier failed: RuntimeError: second"
    assert len(checked) == 2


def test_without_cross_check_every_candidate_passes(memory):
    verifier = Verifier()
    report = discover(memory, Proposer([{"x": 1}]), verifier)
    assert report.cross_check_failures == 0 and len(report.minted) == 1
    minted = report.minted
    minted.append(99)
    assert report.minted != minted  # a new list on every read
    assert report.verified == report.minted[0]
    export = orvantadb.Agent(memory, "agent", ScriptedLlm()).graph().export_verified_artifact(
        report.minted[0])
    assert export.checker_id == "checker" and export.checker_version == "1"


def test_a_completer_is_lent_for_one_propose_call(memory):
    kept = []

    class Asking:
        def propose(self, ctx, llm):
            kept.append(llm)
            reply = llm.complete({"messages": [{"role": "user", "content": "go"}]})
            out = {}
            t = threading.Thread(target=lambda: out.setdefault("e", _error_of(
                lambda: llm.complete({"messages": [{"role": "user", "content": "go"}]}))))
            t.start()
            t.join(10)
            kept.append(out["e"])
            return [{"said": reply["content"]}]

    llm = ScriptedLlm(proposer=[answer("hi")])
    llm.script[None] = [answer("hi")]
    report = discover(memory, Asking(), Verifier(), llm=llm)
    assert report.best_artifact == {"said": "hi"}
    assert isinstance(kept[1], orvantadb.ProgrammingError)  # refused on another thread
    with pytest.raises(orvantadb.ProgrammingError,
                       match=r"^completer is valid only during propose\(\); it cannot be used afterward$"):
        kept[0].complete({"messages": [{"role": "user", "content": "late"}]})
    with pytest.raises(TypeError):
        orvantadb.Completer()


def _error_of(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - handed to the test
        return e
    return None


def test_llm_proposer_without_schema_proposes_any_object(memory):
    llm = ScriptedLlm(proposer=[{"tool_calls": [{"id": "1", "name": "propose", "arguments": {"y": 2}}],
                                 "usage": USAGE}])
    report = discover(memory, orvantadb.LlmProposer(), Verifier(), llm=llm)
    assert report.best_artifact == {"y": 2}
    request = llm.of("proposer")[0]
    [tool] = request["tools"]
    assert (tool["name"], tool["input_schema"]) == ("propose", {"type": "object"})
    assert request["temperature"] == 0.8999999761581421 and request["max_tokens"] is None


@pytest.mark.parametrize("kwargs, exc", [
    (dict(), None),
    (dict(kind="LEMMA"), None),
    (dict(kind="theorem"), ValueError),
    (dict(max_mints=-1), OverflowError),
    (dict(max_mints=4294967296), OverflowError),
    (dict(archive_width=-1), OverflowError),
    (dict(baseline_score="x"), TypeError),
])
def test_discovery_goal_construction(kwargs, exc):
    goal = orvantadb.Goal("g")
    if exc is not None:
        with pytest.raises(exc):
            orvantadb.DiscoveryGoal(goal, **kwargs)
        return
    d = orvantadb.DiscoveryGoal(goal, **kwargs)
    assert (d.kind, d.baseline_score, d.archive_width, d.max_idle_rounds, d.max_mints) == (
        kwargs.get("kind", "construction").lower(), 0.0, 16, 5, 100)
    assert d.goal.prompt == "g" and d.goal is not d.goal
    with pytest.raises(TypeError):
        orvantadb.DiscoveryGoal("g")
