"""Memory reads without a query (count, fetch, fetch_one, fetch_last,
fetch_by_ids, summarize) and forget/verify from Python, on one region holding
expired, immutable and superseded atoms."""
import time

import pytest

import orvantadb

DAY = 86_400_000_000


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(8))
    return m


@pytest.fixture
def region(mem):
    """Ids by role: 'fact' atoms live, expired, immutable, superseded; a 'note'."""
    now = int(time.time() * 1e6)
    ids = {
        "live": mem.remember("r", {"kind": "fact", "text": "live"}),
        "expired": mem.remember("r", {"kind": "fact", "text": "gone", "expires_at": now - DAY}),
        "expiring": mem.remember("r", {"kind": "fact", "text": "soon", "expires_at": now + DAY}),
        "immutable": mem.remember("r", {"kind": "fact", "text": "kept", "immutable": True}),
        "old": mem.remember("r", {"kind": "fact", "text": "old view"}),
        "note": mem.remember("r", {"kind": "note", "text": "n", "payload": {"t": 1}}),
    }
    ids["new"] = mem.remember("r", {"kind": "fact", "text": "new view"})
    mem.link("r", ids["new"], ids["old"], "supersedes")
    return ids


def test_count(mem, region):
    # live, expiring, immutable, old (superseded atoms are still stored), new
    assert mem.count("r", "fact") == 5
    assert mem.count("R", "fact") == mem.count("r", "fact")
    assert mem.count("r", "note") == 1 and mem.count("r", "none") == 0
    with pytest.raises(orvantadb.ProgrammingError):
        mem.count("nowhere", "fact")
    with pytest.raises(TypeError) as info:
        mem.count("r", None)
    assert "while processing 'kind'" in info.value.__notes__


def test_count_with_tripped_token_raises(mem_db, mem, region):
    token = orvantadb.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    try:
        with pytest.raises(orvantadb.OperationalError):
            mem.count("r", "fact")
    finally:
        mem_db.set_cancel(None)
    assert mem.count("r", "fact") == 5


def test_fetch_forms(mem):
    ids = [mem.remember("r", {"kind": "k", "text": f"t{i}", "payload": {"odd": i % 2}})
           for i in range(120)]
    got = mem.fetch("r", "k")
    assert [h.id for h in got] == ids[:100]
    assert [h.id for h in mem.fetch("r", "k", newest=True, limit=3)] == ids[-3:]
    assert [h.id for h in mem.fetch("r", "k", after_id=ids[115])] == ids[116:]
    odd = mem.fetch("r", "k", payload_filter={"odd": 1}, limit=5)
    assert [h.id for h in odd] == ids[1:10:2]
    assert mem.fetch("r", "k", limit=0) == [] and mem.fetch("r", "other") == []
    with pytest.raises(TypeError):
        mem.fetch("r", "k", 5)  # options are keyword-only
    with pytest.raises(OverflowError):
        mem.fetch("r", "k", limit=-1)


def test_single_reads(mem, region):
    assert mem.fetch_one("r", region["note"]).payload == {"t": 1}
    assert mem.fetch_one("r", 999) is None
    assert mem.fetch_last("r", "fact").id == region["new"]
    assert mem.fetch_last("r", "nothing") is None
    five, seven = region["expiring"], region["old"]
    slots = mem.fetch_by_ids("r", [five, 999, seven])
    assert [s and s.id for s in slots] == [five, None, seven]
    assert mem.fetch_by_ids("r", []) == []
    with pytest.raises(TypeError):
        mem.fetch_by_ids("r", "12")
    with pytest.raises(OverflowError):
        mem.fetch_one("r", 2**63)


def test_summarize_pages(mem):
    for kind in ("a", "b", "c"):
        for i in range(2):
            mem.remember("r", {"kind": kind, "text": "x", "importance": 0.5,
                               "created_at": (i + 1) * DAY})
    page = mem.summarize("r", 0, limit=2)
    assert list(page) == ["total", "kinds", "next_after_kind"]
    assert page["total"] == 6 and page["next_after_kind"] == "b"
    assert [k["kind"] for k in page["kinds"]] == ["a", "b"]
    assert list(page["kinds"][0]) == ["kind", "count", "earliest", "latest", "avg_importance",
                                      "avg_confidence"]
    assert (page["kinds"][0]["count"], page["kinds"][0]["earliest"],
            page["kinds"][0]["latest"], page["kinds"][0]["avg_importance"]) == (2, DAY, 2 * DAY, 0.5)
    last = mem.summarize("r", 0, after_kind="b")
    assert [k["kind"] for k in last["kinds"]] == ["c"] and last["next_after_kind"] is None
    assert mem.summarize("r", DAY)["total"] == 3
    with pytest.raises(orvantadb.DataError) as info:
        mem.summarize("r", 0, limit=0)
    assert str(info.value) == "summary limit must be in 1..=4096, got 0"


def test_forget_and_verify_plaintext(mem, region):
    with pytest.raises(TypeError):
        mem.forget("r", "12")
    receipt = mem.forget("r", [region["live"], region["immutable"]])
    assert receipt.cryptographic_erasure is False and receipt.rows_deleted == 1
    assert receipt.immutable_skipped == [region["immutable"]]
    assert mem.fetch_one("r", region["live"]) is None
    assert mem.fetch_one("r", region["immutable"]) is not None
    assert mem.forget("r", [region["immutable"]], force=True).rows_deleted == 1

    (att,) = mem.verify("r", [region["note"]])
    assert (att.atom_id, att.verdict, att.key_slot, att.key_gen) == (
        region["note"], "plaintext_unattested", None, None)
    assert mem.verify("r", [999])[0].verdict == "missing"


def test_forget_with_dependents(mem, region):
    parent = region["live"]
    child = mem.remember("r", {"kind": "fact", "text": "child"})
    grandchild = mem.remember("r", {"kind": "fact", "text": "grandchild"})
    mem.link("r", child, parent, "derived_from")
    mem.link("r", grandchild, child, "derived_from")
    frozen = mem.remember("r", {"kind": "fact", "text": "frozen", "immutable": True})
    mem.link("r", frozen, region["note"], "derived_from")

    # An immutable dependent refuses the whole cascade; force takes it too.
    with pytest.raises(orvantadb.OrvantaError):
        mem.forget("r", [region["note"]], cascade_dependents=True)
    assert mem.fetch_one("r", region["note"]) is not None
    assert mem.forget("r", [region["note"]], force=True, cascade_dependents=True).rows_deleted == 2
    assert mem.fetch_one("r", frozen) is None

    # The closure is transitive.
    receipt = mem.forget("r", [parent], cascade_dependents=True)
    assert receipt.cryptographic_erasure is False and receipt.rows_deleted == 3
    assert [mem.fetch_one("r", i) for i in (parent, child, grandchild)] == [None] * 3


def test_evolve_returns_links_and_importance(mem, region):
    out = mem.evolve("r", region["live"], 5, 10.0)
    assert list(out) == ["links_added", "importance"]
    assert isinstance(out["links_added"], int) and out["links_added"] >= 0
    assert isinstance(out["importance"], float)
    with pytest.raises(OverflowError):
        mem.evolve("r", region["live"], -1, 0.5)
    with pytest.raises(TypeError):
        mem.evolve("r", region["live"], 5)


@pytest.mark.parametrize("make, message", [
    (lambda p: p.lru(1.5), "LRU keep fraction must be finite and in (0, 1]"),
    (lambda p: p.lru(0), "LRU keep fraction must be finite and in (0, 1]"),
    (lambda p: p.stale(0), "stale eviction age must be greater than zero"),
])
def test_evict_refuses_bad_policy_values(mem, region, make, message):
    with pytest.raises(orvantadb.OrvantaError) as info:
        mem.evict("r", make(orvantadb.EvictionPolicy))
    assert message in str(info.value)
    assert mem.count("r", "fact") == 5


def test_evict_by_policy(mem, region):
    policy = orvantadb.EvictionPolicy
    with pytest.raises(TypeError) as info:
        mem.evict("r", None)
    assert info.value.__notes__ == ["while processing 'policy'"]
    assert mem.evict("r", policy.predicate_match({"t": 2})) == 0
    assert mem.evict("r", policy.predicate_match({"t": 1})) == 1
    assert mem.fetch_one("r", region["note"]) is None
    assert mem.evict("r", policy.expired()) == 1
    assert mem.fetch_one("r", region["expired"]) is None
    assert mem.fetch_one("r", region["expiring"]) is not None
    removed = mem.evict("r", policy.purge_region())
    assert isinstance(removed, int) and removed == 5
    assert mem.fetch_one("r", region["immutable"]) is None


def test_eviction_policy_constructors_check_only_types():
    policy = orvantadb.EvictionPolicy
    made = [policy.lru(1.5), policy.lru(0), policy.lru(1), policy.stale(0), policy.expired(),
            policy.purge_region(), policy.low_importance(0.1, 2.0),
            policy.predicate_match(None), policy.predicate_match({"a": [1]})]
    assert all(type(p) is policy for p in made)
    with pytest.raises(TypeError) as info:
        policy.predicate_match(object())
    assert "not JSON serializable" in str(info.value)
    assert not getattr(info.value, "__notes__", None)
    with pytest.raises(TypeError) as info:
        policy.stale("x")
    assert info.value.__notes__ == ["while processing 'older_than_micros'"]
    with pytest.raises(OverflowError):
        policy.stale(2**63)
    with pytest.raises(TypeError):
        policy.lru("half")
    with pytest.raises(TypeError):
        policy()
