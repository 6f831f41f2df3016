"""BeliefGraph over a memory region from Python: goals and their statuses,
tasks and their dependency order, hypotheses, evidence, reflections and the
queries over them."""
import math

import pytest

import orvantadb
from orvantadb import BeliefGraph, Evidence, Goal, Hypothesis, Reflection, Task


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(8))
    return m


@pytest.fixture
def graph(mem):
    return BeliefGraph(mem, "r")


# ---- goals ----

def test_goal_round_trip_and_status_lifecycle(mem, graph):
    goal_id = graph.add_goal(Goal("ship it", acceptance_criteria=["tests pass"],
                                  constraints=["no new deps"], target="v2"))
    goal = graph.get_goal(goal_id)
    assert (goal.prompt, goal.acceptance_criteria, goal.constraints, goal.target) == (
        "ship it", ["tests pass"], ["no new deps"], "v2")
    assert graph.get_goal(goal_id + 100) is None

    assert graph.get_goal_status(goal_id) is None
    with pytest.raises(ValueError, match=r"^unknown goal status 'done' \(active\|achieved\|abandoned\)$"):
        graph.set_goal_status(goal_id, "done")
    assert mem.count("r", "goal_status") == 0
    for status, expected in [("ACHIEVED", "achieved"), ("abandoned", "abandoned"),
                             ("Active", "active")]:
        graph.set_goal_status(goal_id, status)
        assert graph.get_goal_status(goal_id) == expected
    assert mem.count("r", "goal_status") == 1


def test_malformed_goal_status_record_is_a_programming_error(mem, graph):
    goal_id = graph.add_goal(Goal("g"))
    mem.remember("r", {"kind": "goal_status", "text": "x",
                       "payload": {"goal_ref": goal_id, "status": "Achieved"}})
    with pytest.raises(orvantadb.ProgrammingError,
                       match="^malformed goal_status payload: unknown status 'Achieved'$"):
        graph.get_goal_status(goal_id)


def test_graph_over_a_missing_region_fails_at_first_use(mem):
    graph = BeliefGraph(mem, "Nowhere")
    with pytest.raises(orvantadb.ProgrammingError, match="region 'nowhere' not found"):
        graph.add_goal(Goal("g"))


# ---- tasks ----

def test_task_failures_statuses_and_updates(mem, graph):
    goal_id = graph.add_goal(Goal("g"))
    task_id = graph.add_task(Task("write"), [], goal_id)
    for n in (1, 2, 3):
        graph.record_task_failure(task_id, f"error {n}")
    task = graph.get_task(task_id)
    assert (task.status, task.attempts, task.last_error) == ("failed", 3, "error 3")

    graph.set_task_status(task_id, "IN_PROGRESS")
    task = graph.get_task(task_id)
    assert (task.status, task.attempts, task.last_error) == ("in_progress", 3, "error 3")

    graph.update_task(task_id, Task("rewritten", attempts=4294967295))
    graph.record_task_failure(task_id, "again")
    task = graph.get_task(task_id)
    assert (task.description, task.attempts, task.status) == ("rewritten", 4294967295, "failed")
    assert mem.fetch_one("r", task_id).text == "write"


# (call on the graph given a goal id, exception, message)
TASK_ERRORS = [
    (lambda g, goal: g.record_task_failure(999, "x"), orvantadb.ProgrammingError,
     "task 999 not found"),
    (lambda g, goal: g.set_task_status(999, "done"), orvantadb.ProgrammingError,
     "task 999 not found"),
    (lambda g, goal: g.set_task_status(goal, "finished"), ValueError,
     "unknown task status 'finished' (pending|in_progress|done|failed)"),
    (lambda g, goal: g.get_task(goal), orvantadb.ProgrammingError,
     "malformed task payload: missing string 'description'"),
    (lambda g, goal: g.add_task(Task("t"), "12", goal), TypeError, "str"),
    (lambda g, goal: g.add_task(Goal("t"), [], goal), TypeError, "Task"),
    (lambda g, goal: g.get_task(2**63), OverflowError, ""),
]


@pytest.mark.parametrize("call, exc, message", TASK_ERRORS)
def test_task_errors(graph, call, exc, message):
    goal_id = graph.add_goal(Goal("g"))
    with pytest.raises(exc) as info:
        call(graph, goal_id)
    assert message in str(info.value)
    assert graph.get_task(999) is None


def test_next_unblocked_tasks_follow_dependencies(graph):
    goal_id = graph.add_goal(Goal("g"))
    a = graph.add_task(Task("A"), [], goal_id)
    b = graph.add_task(Task("B"), [a], goal_id)
    graph.add_task(Task("C"), [a, goal_id], goal_id)
    assert [(i, t.description) for i, t in graph.next_unblocked_tasks()] == [(a, "A")]
    graph.set_task_status(a, "done")
    assert [(i, t.description) for i, t in graph.next_unblocked_tasks()] == [(b, "B")]
    assert [t.status for _, t in graph.tasks()] == ["done", "pending", "pending"]


def test_task_listing_limit(mem, graph):
    task = {"kind": "task", "text": "t", "embedding": [1.0] + [0.0] * 7,
            "payload": {"description": "t", "status": "pending", "attempts": 0,
                        "last_error": None}}
    mem.remember_batch("r", [task] * 10_000)
    assert len(graph.tasks()) == 10_000
    mem.remember("r", task)
    for call in (graph.tasks, graph.next_unblocked_tasks, lambda: graph.evidence_for_goal(1)):
        with pytest.raises(orvantadb.OperationalError,
                           match="^belief graph exceeds 10000 task atoms$"):
            call()


# ---- hypotheses, evidence, reflections ----

def test_hypothesis_is_stored_then_linked(mem, graph):
    goal_id = graph.add_goal(Goal("g"))
    hyp = graph.add_hypothesis(Hypothesis("try x", 0.7), goal_id)
    atom = mem.fetch_one("r", hyp)
    assert (atom.kind, atom.text, atom.payload) == ("hypothesis", "try x",
                                                    {"summary": "try x", "confidence": 0.7})
    assert [e["kind"] for e in mem.fetch_edges("r", src=hyp)] == ["refines"]

    with pytest.raises(orvantadb.DataError):
        graph.add_hypothesis(Hypothesis("orphan"), 12345)
    orphan = mem.fetch("r", "hypothesis")[-1]
    assert orphan.text == "orphan" and mem.fetch_edges("r", src=orphan.id) == []


def test_non_finite_confidence_is_refused_before_anything_is_stored(mem, graph):
    goal_id = graph.add_goal(Goal("g"))
    for add in (lambda: graph.add_hypothesis(Hypothesis("h", math.nan), goal_id),
                lambda: graph.add_reflection(Reflection("r", math.inf), goal_id)):
        with pytest.raises(orvantadb.DataError, match="must be finite"):
            add()
    assert mem.count("r", "hypothesis") == mem.count("r", "reflection") == 0


def test_evidence_for_goal_reads_the_evidence_of_refining_tasks(mem, graph):
    goal_id = graph.add_goal(Goal("g"))
    other_goal = graph.add_goal(Goal("other"))
    task = graph.add_task(Task("t"), [], goal_id)
    foreign = graph.add_task(Task("f"), [], other_goal)
    graph.add_evidence(Evidence("tool", "first"), task)
    graph.add_evidence(Evidence("on goal", "ignored"), goal_id)
    graph.add_reflection(Reflection("a thought"), task)
    graph.add_evidence(Evidence("elsewhere", "ignored"), foreign)
    raw = mem.remember("r", {"kind": "evidence", "text": "no source", "payload": {"n": 1}})
    mem.link("r", raw, task, "derived_from")
    graph.add_evidence(Evidence("tool", "last"), task)
    assert graph.evidence_for_goal(goal_id) == [("tool", "first"), ("", "no source"),
                                                ("tool", "last")]
    assert graph.evidence_for_goal(other_goal) == [("elsewhere", "ignored")]
    assert graph.evidence_for_goal(task) == []


def test_recall_relevant_returns_only_context_kinds(mem, graph):
    goal_id = graph.add_goal(Goal("alpha"))
    task = graph.add_task(Task("alpha"), [], goal_id)
    graph.add_hypothesis(Hypothesis("alpha"), goal_id)
    ev = graph.add_evidence(Evidence("s", "alpha"), task)
    refl = graph.add_reflection(Reflection("alpha", 0.5), task)
    fact = mem.remember("r", {"kind": "fact", "text": "alpha"})
    hits = graph.recall_relevant("alpha", 10)
    assert sorted(h.id for h in hits) == sorted([ev, refl, fact])
    assert {h.kind for h in hits} == {"evidence", "reflection", "fact"}
    assert [h.payload for h in hits if h.id == refl] == [{"insight": "alpha", "confidence": 0.5}]
    assert graph.recall_relevant("alpha", 0) == []
    with pytest.raises(OverflowError):
        graph.recall_relevant("alpha", -1)
