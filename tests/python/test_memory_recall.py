"""Memory.recall, recall_mmr, preflight_mmr and profile from Python: argument
rules, RecallOptions, AtomHit records, reranker callbacks, MMR limits,
threads and reference counts."""
import gc
import math
import sys
import threading
import time

import pytest

import orvantadb
from conftest import traced_growth

EDGE_KIND_MSG = ("unknown edge kind 'nope' (causes|contradicts|refines|precedes|supersedes|"
                 "derived_from|depends_on|similar_to)")
LAMBDA_MSG = "MMR lambda must be finite and between 0 and 1"


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(16))
    return m


def fill(mem, texts, kind="fact", **fields):
    return [mem.remember("r", {"kind": kind, "text": t, **fields}) for t in texts]


def notes(info):
    return getattr(info.value, "__notes__", [])


# ---- arguments ----

@pytest.mark.parametrize("kw, exc, message", [
    ({}, ValueError, "text= or embedding= is required"),
    (dict(text=None, embedding=None), ValueError, "text= or embedding= is required"),
    (dict(text="a", embedding=[math.nan] * 16), ValueError,
     "embedding contains non-finite values (NaN or inf)"),
    (dict(embedding=[math.inf] + [0.0] * 15), ValueError,
     "embedding contains non-finite values (NaN or inf)"),
    (dict(text="a", k=None), TypeError, None),
    (dict(text="a", k=-1), OverflowError, None),
    (dict(text="a", kinds="fact"), TypeError, "a str cannot be extracted as a sequence of values"),
    (dict(text="a", embedding="abc"), TypeError, None),
])
def test_recall_argument_errors(mem, kw, exc, message):
    with pytest.raises(exc) as info:
        mem.recall("r", **kw)
    if message is not None:
        assert str(info.value) == message


def test_recall_options_argument_is_checked(mem):
    with pytest.raises(TypeError) as info:
        mem.recall("r", text="a", options=5)
    assert "while processing 'options'" in notes(info)
    assert mem.recall("r", text="a", options=None) == []


@pytest.mark.parametrize("kw, exc, message", [
    (dict(weights=[1.0, 0.0, 0.0, 0.0]), TypeError, None),
    (dict(weights=(1.0, 0.0, 0.0)), ValueError,
     "expected tuple of length 4, but got tuple of length 3"),
    (dict(weights=(1.0, "x", 0.0, 0.0)), TypeError, None),
    (dict(graph_expand=(2, "causes")), TypeError, None),
    (dict(graph_expand=(-1, [])), OverflowError, None),
    (dict(graph_expand=(1, [], 3)), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (dict(graph_expand=(1, ["causes", "nope"])), ValueError, EDGE_KIND_MSG),
    (dict(include_superseded=None), TypeError, None),
    (dict(as_of_micros=2**63), OverflowError, None),
])
def test_recall_options_refusals(kw, exc, message):
    with pytest.raises(exc) as info:
        orvantadb.RecallOptions(**kw)
    if message is not None:
        assert str(info.value) == message
    if kw.keys() != {"graph_expand"} or exc is not ValueError or "edge kind" not in str(info.value):
        assert f"while processing '{next(iter(kw))}'" in notes(info)


def test_recall_options_accepted_forms():
    orvantadb.RecallOptions(weights=(1, 0, 0, 0))
    orvantadb.RecallOptions(graph_expand=(2, ["causes", "Refines", "causes"]))
    orvantadb.RecallOptions(payload_filter=None, weights=None, as_of_micros=None,
                            graph_expand=None, include_superseded=True)
    with pytest.raises(TypeError):
        orvantadb.RecallOptions({"a": 1})  # keyword-only
    with pytest.raises(TypeError):
        orvantadb.RecallOptions(payload_filter=object())


# ---- results ----

def test_recall_ranks_and_narrows(mem):
    ids = fill(mem, ["red apple pie", "green pear tart", "blue plum jam"])
    mem.remember("r", {"kind": "note", "text": "green pear tart", "payload": {"tag": "x"}})
    for i in range(12):
        mem.remember("r", {"kind": "filler", "text": f"word{i} other"})

    hits = mem.recall("r", text="green pear tart")
    assert hits[0].text == "green pear tart" and len(hits) == 10
    assert len(mem.recall("r", text="green pear tart", k=3)) == 3
    assert mem.recall("r", text="x", k=0) == []

    assert {h.kind for h in mem.recall("r", text="green pear tart", kinds=["fact"])} == {"fact"}
    narrowed = mem.recall("r", text="green pear tart",
                          options=orvantadb.RecallOptions(payload_filter={"tag": "x"}))
    assert [(h.kind, h.payload) for h in narrowed] == [("note", {"tag": "x"})]

    by_vector = mem.recall("r", embedding=[1.0] * 16, k=2)
    assert len(by_vector) == 2 and all(h.distance is not None for h in by_vector)
    assert ids[1] in [h.id for h in mem.recall("r", text="GREEN pear", k=3)]


def test_include_superseded_admits_superseded_atoms(mem):
    old, new = fill(mem, ["the sky is green", "the sky is blue"])
    mem.link("r", new, old, "supersedes")
    plain = [h.id for h in mem.recall("r", text="sky")]
    assert old not in plain and new in plain
    admitted = mem.recall("r", text="sky",
                          options=orvantadb.RecallOptions(include_superseded=True))
    assert old in [h.id for h in admitted]


def test_as_of_changes_recency_order(mem):
    day = 86_400_000_000
    now = int(time.time() * 1e6)
    early = mem.remember("r", {"kind": "f", "text": "same text", "created_at": now - 30 * day})
    late = mem.remember("r", {"kind": "f", "text": "same text", "created_at": now - day})

    def ranked(as_of):
        opts = orvantadb.RecallOptions(weights=(0.0, 0.0, 1.0, 0.0), as_of_micros=as_of)
        return [(h.id, h.relevance) for h in mem.recall("r", text="same text", options=opts)]

    by_now = ranked(None)
    assert [i for i, _ in by_now] == [late, early] and by_now[0][1] > by_now[1][1]
    # Anchored at the early atom's creation, it is as recent as can be.
    anchored = dict(ranked(now - 30 * day))
    assert anchored[early] == 1.0 > dict(by_now)[early]


def test_graph_expansion_sets_depth(mem):
    seed, near, far = fill(mem, ["alpha seed", "zzz qqq", "yyy www"])
    mem.link("r", seed, near, "causes")
    mem.link("r", near, far, "causes")
    opts = orvantadb.RecallOptions(graph_expand=(2, ["causes"]))
    hits = {h.id: h for h in mem.recall("r", text="alpha seed", k=1, options=opts)}
    assert hits[seed].graph_depth is None
    assert hits[near].graph_depth == 1 and hits[far].graph_depth == 2


def test_atom_hit_properties_and_repr(mem):
    (atom,) = fill(mem, ["hello"], payload={"a": [1, 2]}, importance=0.5, expires_at=2**62)
    hit = mem.fetch_one("r", atom)
    assert hit.payload == {"a": [1, 2]} and hit.payload is not hit.payload
    assert (hit.relevance, hit.distance, hit.graph_depth) == (None, None, None)
    assert hit.expires_at == 2**62 and hit.immutable is False and hit.confidence == 1.0
    assert repr(hit) == f'AtomHit(id={atom}, kind="fact", importance=0.5000, relevance=None)'
    with pytest.raises(AttributeError):
        hit.kind = "x"
    with pytest.raises(TypeError):
        orvantadb.AtomHit()

    (hit,) = mem.recall("r", text="hello", k=1)
    assert repr(hit).startswith(f'AtomHit(id={atom}, kind="fact", importance=0.5000, '
                                f'relevance=Some(')
    assert repr(hit) == repr(hit).replace("e+", "")  # short float form

    quoted = mem.remember("r", {"kind": '"', "text": "q"})
    assert repr(mem.fetch_one("r", quoted)) == (
        f'AtomHit(id={quoted}, kind="\\"", importance=0.0000, relevance=None)')
    no_expiry = mem.fetch_one("r", quoted)
    assert no_expiry.expires_at is None and no_expiry.payload is None


def test_hit_relevance_repr_forms(mem):
    atom, _ = [mem.remember("r", {"kind": "fact", "text": "x", "importance": i}) for i in (1, 0)]
    opts = orvantadb.RecallOptions(weights=(0.0, 0.0, 0.0, 0.25))
    hit = mem.recall("r", text="x", options=opts)[0]
    assert repr(hit) == f'AtomHit(id={atom}, kind="fact", importance=1.0000, relevance=Some(0.25))'


# ---- reranker callbacks ----

class ScoreReranker:
    model_id = "scores"

    def __init__(self, answer):
        self.answer = answer

    def rerank_with_cancel(self, query, passages, token):
        return self.answer(passages)


@pytest.mark.parametrize("answer, message", [
    (lambda p: [1.0, math.nan][:len(p)], "rerank returned non-finite score NaN at index 1"),
    (lambda p: [1.0], "rerank returned 1 scores for 2 passages"),
])
def test_reranker_errors_surface_from_recall(mem, answer, message):
    fill(mem, ["one thing", "two thing"])
    mem.set_reranker(ScoreReranker(answer))
    with pytest.raises(orvantadb.OperationalError) as info:
        mem.recall("r", text="thing")
    assert message in str(info.value)


def test_replace_reranker_reorders_and_clear_restores(mem):
    ids = fill(mem, ["apple thing", "pear thing", "plum thing"])
    linear = [h.id for h in mem.recall("r", text="thing")]
    by_text = {"apple thing": 0.1, "pear thing": 0.9, "plum thing": 0.5}
    mem.set_reranker(ScoreReranker(lambda p: [by_text[t] for t in p]), strategy="replace")
    assert [h.id for h in mem.recall("r", text="thing")] == [ids[1], ids[2], ids[0]]
    mem.clear_reranker()
    assert [h.id for h in mem.recall("r", text="thing")] == linear


# ---- MMR and profile ----

@pytest.mark.parametrize("lam, ok", [(0.0, True), (1.0, True), (1.5, False), (-0.1, False),
                                     (math.nan, False)])
def test_mmr_lambda(mem, lam, ok):
    fill(mem, ["a b", "a c", "d e"])
    if ok:
        assert len(mem.recall_mmr("r", text="a", k=2, lambda_mult=lam)) == 2
        assert mem.preflight_mmr("r", lambda_mult=lam) is None
    else:
        for call in (lambda: mem.recall_mmr("r", text="a", lambda_mult=lam),
                     lambda: mem.preflight_mmr("r", lambda_mult=lam)):
            with pytest.raises(orvantadb.DataError) as info:
                call()
            assert str(info.value) == LAMBDA_MSG


def test_mmr_limits_and_order_of_checks(mem_db, mem):
    fill(mem, ["a"])
    assert mem.recall_mmr("r", text="a", fetch_k=4096) is not None
    with pytest.raises(orvantadb.DataError) as info:
        mem.recall_mmr("r", text="a", fetch_k=4097)
    assert "MMR candidate count" in str(info.value)
    assert mem.recall_mmr("nowhere", text="a", k=0) == []
    assert mem.preflight_mmr("nowhere", k=0) is None
    graph = orvantadb.RecallOptions(graph_expand=(1, []))
    with pytest.raises(orvantadb.DataError) as info:
        mem.recall_mmr("nowhere", text="a", options=graph)
    assert str(info.value) == "MMR recall does not support graph expansion"

    m = mem_db.memory()
    m.create_region("l2", orvantadb.MockEmbedder(4, "l2"))
    with pytest.raises(orvantadb.DataError) as info:
        m.preflight_mmr("l2")
    assert str(info.value) == "MMR recall currently requires a cosine region"
    m.create_region("wide", orvantadb.MockEmbedder(1024))
    assert m.preflight_mmr("wide", k=16, fetch_k=4096) is None
    with pytest.raises(orvantadb.DataError) as info:
        m.preflight_mmr("wide", k=17, fetch_k=4096)
    assert "MMR similarity components" in str(info.value)
    m.create_region("wider", orvantadb.MockEmbedder(1025))
    with pytest.raises(orvantadb.DataError) as info:
        m.preflight_mmr("wider", k=1, fetch_k=4096)
    assert "MMR candidate-vector bytes" in str(info.value)


def test_profile_dict_and_truncation(mem):
    a, b, c = fill(mem, ["p one", "p two", "p three"])
    mem.link("r", a, b, "causes")
    mem.link("r", b, c, "refines")
    prof = mem.profile("r", text="p")
    assert list(prof) == ["atoms", "edges", "edges_truncated"]
    assert {h.id for h in prof["atoms"]} == {a, b, c}
    assert [(e["src"], e["dst"], e["kind"]) for e in prof["edges"]] == [
        (a, b, "causes"), (b, c, "refines")]
    assert prof["edges_truncated"] is False
    cut = mem.profile("r", text="p", edge_limit=1)
    assert len(cut["edges"]) == 1 and cut["edges_truncated"] is True


# ---- threads and reference counts ----

def test_hits_cross_threads_and_refcounts_stay_flat(mem):
    fill(mem, [f"item {i}" for i in range(20)])
    opts = orvantadb.RecallOptions(weights=(0.5, 0.2, 0.2, 0.1))
    query = "item " + "7"
    embedder_holder = mem_embedder = orvantadb.MockEmbedder(16)
    mem.create_region("r2", mem_embedder)
    before = (sys.getrefcount(opts), sys.getrefcount(query), sys.getrefcount(embedder_holder))
    for _ in range(2000):
        mem.recall("r", text=query, k=3, options=opts)
    gc.collect()

    def recalls():
        for _ in range(100_000 // 20):
            mem.recall("r", text=query, k=3, options=opts)

    assert traced_growth(lambda: None, recalls) < 64 * 1024
    assert (sys.getrefcount(opts), sys.getrefcount(query),
            sys.getrefcount(embedder_holder)) == before

    hits = mem.recall("r", text=query)
    seen = []
    t = threading.Thread(target=lambda: seen.extend((h.id, h.text, h.payload) for h in hits))
    t.start()
    t.join(30)
    assert [s[0] for s in seen] == [h.id for h in hits]


def test_recall_releases_the_gil(mem):
    fill(mem, [f"text {i}" for i in range(200)])
    stop = threading.Event()
    ticks = [0]

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        switch = sys.getswitchinterval()
        sys.setswitchinterval(1.0)  # only a released GIL lets the spinner run
        start = ticks[0]
        for _ in range(50):
            mem.recall("r", text="text 5", k=10)
        advanced = ticks[0] - start
    finally:
        sys.setswitchinterval(switch)
        stop.set()
        t.join(30)
    assert advanced > 0
