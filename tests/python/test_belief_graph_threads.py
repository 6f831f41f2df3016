"""BeliefGraph across threads: engine work runs without the GIL, so a thread
waiting for an engine or graph lock never blocks the Python callback that
the lock's holder is running; task read-modify-writes on one object are
serialised; the object crosses threads; calls leave Python memory flat."""
import gc
import threading
import time

import pytest

import orvantadb
from orvantadb import BeliefGraph, CoInstantiationCheck, Goal, SelfModel, Task

from conftest import connect_file, run_in_thread, traced_growth


class SlowEmbedder:
    """A Python embedder whose every call sleeps, so that another thread runs
    while the engine waits on it."""
    dim = 4
    metric = "cosine"
    model_id = "slow-embedder"

    def __init__(self, delay):
        self.delay = delay

    def embed_with_cancel(self, texts, token):
        time.sleep(self.delay)
        return [[1.0, 0.0, 0.0, 0.0] for _ in texts]


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(8))
    return m


def run_together(*calls, timeout=60):
    """Starts every call on its own thread at once; their outcomes, in order.
    A thread still running after `timeout` fails the test (a deadlock)."""
    outcomes = [{} for _ in calls]
    start = threading.Barrier(len(calls))

    def body(call, out):
        start.wait()
        try:
            out["result"] = call()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    threads = [threading.Thread(target=body, args=(c, o)) for c, o in zip(calls, outcomes)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), "threads did not finish (deadlock?)"
    return outcomes


def test_chain_appends_wait_for_each_other_without_the_gil(mem):
    """record_check holds the graph's chain lock while the audit atom is
    embedded by a Python embedder. A second appender waiting for that lock
    with the GIL held would keep the embedder from ever running."""
    mem.create_region("slow", SlowEmbedder(0.2))
    graph = BeliefGraph(mem, "slow")
    goal = graph.add_goal(Goal("g"))
    self_model = graph.set_self_model(SelfModel("me"))
    action = graph.add_task(Task("t"), [], goal)

    def append(name):
        return lambda: graph.record_check(
            CoInstantiationCheck(name, goal, self_model, True, True, 0, 0), action)

    outcomes = run_together(append("a"), append("b"), append("c"))
    assert all("result" in o for o in outcomes), outcomes
    report = graph.verify_chain()
    assert (report.valid, report.total_checks) == (True, 3)


def test_task_failures_on_one_object_are_not_lost(mem):
    graph = BeliefGraph(mem, "r")
    task = graph.add_task(Task("t"), [], graph.add_goal(Goal("g")))

    def fail(n):
        def run():
            for i in range(n):
                graph.record_task_failure(task, f"e{i}")
                graph.set_task_status(task, "in_progress")
        return run

    outcomes = run_together(fail(40), fail(40), fail(40))
    assert all("result" in o for o in outcomes), outcomes
    task_now = graph.get_task(task)
    assert (task_now.attempts, task_now.status) == (120, "in_progress")


def test_reembed_beside_graph_writes_on_encrypted_regions(tmp_path):
    """One thread re-embeds an encrypted region through a slow Python
    embedder (holding the key-lifecycle lock); another writes a belief graph
    on another encrypted region of the same database."""
    from conftest import opts
    db = connect_file(tmp_path / "keys.odb", create=True, region_keys=True, options=opts())
    try:
        mem = db.memory()
        try:
            mem.create_encrypted_region("notes", orvantadb.MockEmbedder(4))
            mem.create_encrypted_region("beliefs", orvantadb.MockEmbedder(4))
            for i in range(5):
                mem.remember("notes", {"kind": "fact", "text": f"n{i}"})
            reembed = lambda: mem.reembed_region("notes", SlowEmbedder(0.1))  # noqa: E731
        except orvantadb.NotSupportedError as e:
            pytest.skip(str(e))
        graph = BeliefGraph(mem, "beliefs")

        def plan():
            goal = graph.add_goal(Goal("g"))
            graph.add_task(Task("t"), [], goal)
            return graph.tasks()

        outcomes = run_together(reembed, plan)
        if isinstance(outcomes[0].get("error"), orvantadb.NotSupportedError):
            pytest.skip(str(outcomes[0]["error"]))
        assert all("result" in o for o in outcomes), outcomes
        assert len(outcomes[1]["result"]) == 1
    finally:
        db.close()


def test_graph_crosses_threads(mem):
    graph = BeliefGraph(mem, "r")
    goal = run_in_thread(lambda: graph.add_goal(Goal("made elsewhere")))["result"]
    assert graph.get_goal(goal).prompt == "made elsewhere"
    del mem
    gc.collect()
    # The graph keeps the memory engine alive after the Memory object goes.
    assert run_in_thread(lambda: graph.get_goal(goal).prompt)["result"] == "made elsewhere"


def test_reads_leave_python_memory_flat(mem):
    graph = BeliefGraph(mem, "r")
    task = graph.add_task(Task("t"), [], graph.add_goal(Goal("g")))

    def run(n):
        for _ in range(n):
            graph.get_task(task)

    run(1000)
    gc.collect()
    grown = traced_growth(lambda: run(1000), lambda: run(100_000))
    assert grown < 64 * 1024, "Python memory grows with each call"
