"""Agent runs beside other Python threads: the GIL is released during a run,
callbacks take it for their own length, and references are given back."""
import gc
import sys
import threading
import time
import weakref

import pytest

import orvantadb
from agent_script import ScriptedLlm, answer, plan, two_task_llm
from conftest import run_in_thread, traced_growth


@pytest.fixture
def memory(mem_db):
    mem = mem_db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    return mem


def test_other_threads_advance_while_run_waits_in_a_python_llm(memory):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    def slow_plan(request):
        seen = len(ticks)
        time.sleep(0.2)  # the loop's thread waits here; the ticker must go on
        slow_plan.advanced = len(ticks) - seen
        return plan("a")

    t = threading.Thread(target=ticker)
    t.start()
    try:
        llm = ScriptedLlm(planner=[slow_plan], execute=[answer("A")])
        assert orvantadb.Agent(memory, "agent", llm).run("p").terminated_by == "success"
    finally:
        stop.set()
        t.join(10)
    assert slow_plan.advanced > 10


def test_two_threads_run_one_agent_at_once(memory):
    barrier = threading.Barrier(2, timeout=10)

    def planner(request):
        barrier.wait()  # both runs are inside the model call at the same time
        # Only one run may write the region's plan (its self-model is
        # write-once); the other gets no plan.
        return plan("a") if threading.current_thread() is threading.main_thread() else answer("")

    agent = orvantadb.Agent(memory, "agent",
                            ScriptedLlm(planner=[planner], execute=[answer("A")]))
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", agent.run("q")))
    t.start()
    first = agent.run("p")
    t.join(30)
    assert first.chain_valid is True and out["r"].chain_valid is True
    assert (first.terminated_by, first.final_answer) == ("success", "A")


class Tool:
    name = "echo"
    description = "echo"

    def call(self, args):
        return args


class Verifier:
    def verify(self, event):
        return True


def test_references_come_back_after_many_runs(mem_db):
    llm, tool, verifier = two_task_llm(), Tool(), Verifier()
    mem = mem_db.memory()

    def runs(n, region):
        mem.create_region(region, orvantadb.MockEmbedder(8))
        config = orvantadb.AgentConfig()
        config.set_verifier(verifier)
        for _ in range(n):
            registry = orvantadb.ToolRegistry()
            registry.register(tool)
            llm.requests.clear()
            orvantadb.Agent(mem, region, llm, tools=registry, config=config).run("p")

    runs(3, "warm")
    gc.collect()
    before = [sys.getrefcount(o) for o in (llm, tool, verifier)]
    grown = traced_growth(lambda: runs(30, "a"), lambda: runs(120, "b"))
    assert [sys.getrefcount(o) for o in (llm, tool, verifier)] == before
    assert grown < 256 * 1024


def test_dropping_the_agent_on_another_thread_releases_the_llm(memory):
    released = threading.Event()
    llm = two_task_llm()
    ref = weakref.ref(llm, lambda _: released.set())
    holder = [orvantadb.Agent(memory, "agent", llm)]
    del llm
    out = run_in_thread(lambda: holder.pop())
    assert "error" not in out
    del out
    gc.collect()
    assert released.wait(5) and ref() is None


def test_every_write_through_memory_takes_its_turn_beside_running_agents(keyed):
    """Two threads run agents, each goal in a region of its own, while this
    thread creates regions, relabels one and persists ANN indexes through
    the same Memory: none of the calls meets another's write transaction."""
    mem = keyed.memory()
    mem.create_region("plain", orvantadb.MockEmbedder(8))
    mem.create_encrypted_region("sealed", orvantadb.MockEmbedder(8))
    mem.create_region("relabelled", orvantadb.MockEmbedder(8))
    for region in ("plain", "sealed"):
        mem.remember(region, {"kind": "fact", "text": "one"})
    stop = threading.Event()
    runs, failures = [], []

    def agents(tag):
        n = 0
        while not stop.is_set():
            n += 1
            region = f"goal_{tag}_{n}"
            try:
                mem.create_region(region, orvantadb.MockEmbedder(8))
                llm = ScriptedLlm(planner=[plan("a")], execute=[answer("A")])
                runs.append(orvantadb.Agent(mem, region, llm).run("p").terminated_by)
            except Exception as e:  # noqa: BLE001 - every failure is reported
                failures.append(repr(e))

    threads = [threading.Thread(target=agents, args=(tag,)) for tag in range(2)]
    for t in threads:
        t.start()
    calls = [
        lambda i: mem.create_region(f"made_{i}", orvantadb.MockEmbedder(8)),
        lambda i: mem.create_encrypted_region(f"sealed_{i}", orvantadb.MockEmbedder(8)),
        lambda i: mem.reclassify_region("relabelled", f"mock-{i % 2}"),
        lambda i: mem.persist_ann_index("plain"),
        lambda i: mem.persist_ann_index("sealed"),
    ]
    try:
        for i in range(25):
            for call in calls:
                try:
                    call(i)
                except Exception as e:  # noqa: BLE001 - every failure is reported
                    failures.append(repr(e))
    finally:
        stop.set()
        for t in threads:
            t.join(60)
    assert failures == []
    assert runs and set(runs) == {"success"}
