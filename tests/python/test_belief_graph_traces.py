"""Recorded model calls of a BeliefGraph from Python: recording, reading,
forgetting them by TraceEvictionPolicy, the guarded general eviction, and
LLMClient.replay over the record."""
import math
import re
import time

import pytest

import orvantadb
from orvantadb import BeliefGraph, EvictionPolicy, LLMClient, TraceEvictionPolicy

DAY = 86_400_000_000
REQUEST = {"messages": [{"role": "user", "content": "hello"}]}


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(8))
    return m


@pytest.fixture
def graph(mem):
    return BeliefGraph(mem, "r")


def trace(mem, payload, text="h"):
    """A trace atom written directly, for payloads record_llm_call never makes."""
    return mem.remember("r", {"kind": "llm_trace", "text": text, "payload": payload,
                              "immutable": True})


def live_traces(mem):
    return [a.text for a in mem.fetch("r", "llm_trace")]


def test_recorded_payloads(mem, graph):
    assert graph.load_llm_traces() == [] and graph.llm_model_id() is None
    before = int(time.time() * 1e6)
    plain = graph.record_llm_call("h1", "m1", None, cost_usd=math.nan)
    full = graph.record_llm_call("h2", "m2", {"content": "ok"}, 0.25, prompt={"node": "plan"})
    atom = mem.fetch_one("r", plain)
    assert atom.immutable and atom.text == "h1"
    assert set(atom.payload) == {"model_id", "response", "recorded_at_micros", "cost_usd"}
    assert atom.payload["cost_usd"] is None and atom.payload["response"] is None
    assert atom.payload["recorded_at_micros"] >= before
    assert mem.fetch_one("r", full).payload["prompt"] == {"node": "plan"}
    assert mem.fetch_one("r", full).payload["cost_usd"] == 0.25
    trace(mem, {"model_id": "m3"}, "no response")
    assert graph.load_llm_traces() == [("h1", None), ("h2", {"content": "ok"})]
    assert graph.llm_model_id() == "m3"
    trace(mem, {"model_id": 3, "response": 1}, "h4")
    assert graph.llm_model_id() is None
    with pytest.raises(TypeError):
        graph.record_llm_call("h", "m", {1, 2})
    with pytest.raises(TypeError) as info:
        graph.record_llm_call("h", "m", None, "free")
    assert "cost_usd" in str(info.value.__notes__)


def stamped(mem, costs_and_ages):
    """Traces t0, t1, ... with the given (cost, age in micros or None)."""
    now = int(time.time() * 1e6)
    for i, (cost, age) in enumerate(costs_and_ages):
        payload = {"model_id": "m", "response": i, "cost_usd": cost}
        if age is not None:
            payload["recorded_at_micros"] = now - age
        trace(mem, payload, f"t{i}")


# (traces as (cost, age), policy, traces kept)
EVICTIONS = [
    ([(0, 0)] * 3, TraceEvictionPolicy.keep_last_n(0), []),
    ([(0, 0)] * 3, TraceEvictionPolicy.keep_last_n(1), ["t2"]),
    ([(0, 0)] * 3, TraceEvictionPolicy.keep_last_n(3), ["t0", "t1", "t2"]),
    ([(0, 0)] * 3, TraceEvictionPolicy.keep_last_n(2**64 - 1), ["t0", "t1", "t2"]),
    ([(0, DAY), (0, None), (0, -DAY)], TraceEvictionPolicy.by_age(0), ["t2"]),
    ([(0, 2 * DAY), (0, None), (0, 0)], TraceEvictionPolicy.by_age(DAY), ["t2"]),
    ([(0, DAY), (0, -DAY)], TraceEvictionPolicy.by_age(-2 * DAY), []),
    ([(0, DAY)], TraceEvictionPolicy.by_age(-2**63), []),
    ([(0, DAY)], TraceEvictionPolicy.by_age(2**63 - 1), ["t0"]),
    ([(0.5, 0), (0.25, 0), (0.5, 0)], TraceEvictionPolicy.by_total_cost(1.0), ["t1", "t2"]),
    ([(0.5, 0), (0.25, 0), (0.5, 0)], TraceEvictionPolicy.by_total_cost(0.4), []),
    ([(0.5, 0), (0.25, 0), (0.5, 0)], TraceEvictionPolicy.by_total_cost(math.nan), []),
    ([(0.5, 0), (None, 0), ("x", 0), (0.5, 0)], TraceEvictionPolicy.by_total_cost(0.5),
     ["t1", "t2", "t3"]),
]


@pytest.mark.parametrize("traces, policy, kept", EVICTIONS)
def test_evict_traces_selection(mem, graph, traces, policy, kept):
    stamped(mem, traces)
    assert graph.evict_traces(policy) == len(traces) - len(kept)
    assert live_traces(mem) == kept


def test_evict_traces_touches_traces_only(mem, graph):
    others = [mem.remember("r", {"kind": kind, "text": kind, "immutable": True})
              for kind in ("audit", "self_model", "fact")]
    graph.record_llm_call("h", "m", 1)
    assert graph.evict_traces(TraceEvictionPolicy.keep_last_n(0)) == 1
    assert [a.id for a in mem.fetch_by_ids("r", others)] == others
    assert graph.evict_traces(TraceEvictionPolicy.keep_last_n(0)) == 0
    with pytest.raises(TypeError) as info:
        graph.evict_traces(EvictionPolicy.purge_region())
    assert "TraceEvictionPolicy" in str(info.value)
    with pytest.raises(orvantadb.ProgrammingError, match="region 'gone' not found"):
        BeliefGraph(mem, "gone").evict_traces(TraceEvictionPolicy.keep_last_n(0))


REFUSED = ("eviction refused: PurgeRegion would destroy the audit/self-model chain "
           "(pass force=true)")


@pytest.mark.parametrize("kind", ["audit", "self_model", "verified_construction",
                                  "verified_lemma"])
def test_evict_guarded_protects_the_chains(mem, graph, kind):
    mem.remember("r", {"kind": kind, "text": "k", "immutable": True})
    mem.remember("r", {"kind": "fact", "text": "f"})
    with pytest.raises(orvantadb.ProgrammingError) as info:
        graph.evict_guarded(EvictionPolicy.purge_region())
    assert str(info.value) == REFUSED
    assert mem.count("r", "fact") == 1
    assert graph.evict_guarded(EvictionPolicy.purge_region(), force=True) == 2
    assert mem.count("r", kind) == 0


def test_evict_guarded_passes_other_policies_through(mem, graph):
    mem.remember("r", {"kind": "audit", "text": "a", "immutable": True})
    mem.remember("r", {"kind": "fact", "text": "old", "expires_at": 1})
    assert graph.evict_guarded(EvictionPolicy.expired()) == 1
    unprotected = BeliefGraph(mem, "r2")
    mem.create_region("r2", orvantadb.MockEmbedder(8))
    mem.remember("r2", {"kind": "fact", "text": "f", "immutable": True})
    assert unprotected.evict_guarded(EvictionPolicy.purge_region()) == 1
    with pytest.raises(TypeError):
        graph.evict_guarded(EvictionPolicy.expired(), force=1)


# ---- replay ----

def miss_hash(client, request):
    with pytest.raises(orvantadb.LlmError) as info:
        client.complete(request)
    message = str(info.value)
    assert message.startswith("llm backend error: replay: no recorded response for ")
    return re.search(r"[0-9a-f]{64}$", message).group(0)


def test_replay_answers_recorded_requests(graph):
    with pytest.raises(orvantadb.ProgrammingError, match="^no llm_trace atoms recorded to replay$"):
        LLMClient.replay(graph)
    with pytest.raises(TypeError, match="BeliefGraph"):
        LLMClient.replay(5)

    # A trace with a model id but no response: a client that always misses,
    # and whose miss names the request's fingerprint.
    graph.record_llm_call("0" * 64, "mock", None)
    assert graph.load_llm_traces() == [("0" * 64, None)]
    empty = LLMClient.replay(graph)
    assert empty.model_id == "mock" and empty.replay_misses == 0
    fingerprint = miss_hash(empty, REQUEST)
    assert empty.replay_misses == 1

    # The outcome a real mock completion records, under that fingerprint.
    expected = LLMClient.mock().complete(REQUEST)
    graph.record_llm_call(fingerprint, "mock", {
        "attempt": 1, "content": "mock", "finish_reason": "Stop", "tool_calls": [],
        "usage": None})
    client = LLMClient.replay(graph)
    assert client.complete(REQUEST) == expected
    assert client.complete(REQUEST) == expected
    assert client.replay_misses == 0
    other = {"messages": [{"role": "user", "content": "something else"}]}
    assert miss_hash(client, other) != fingerprint
    assert client.replay_misses == 1
    assert client.count_tokens([{"role": "user", "content": "hello"}]) == 0
    assert LLMClient.mock().replay_misses is None


def test_replay_without_a_response_or_model_id(mem, graph):
    trace(mem, {"model_id": "m"}, "h")
    client = LLMClient.replay(graph)
    miss_hash(client, REQUEST)
    trace(mem, {"response": 1}, "h")
    with pytest.raises(orvantadb.ProgrammingError, match="^no llm_trace atoms recorded to replay$"):
        LLMClient.replay(graph)
