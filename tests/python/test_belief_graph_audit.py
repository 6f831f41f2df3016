"""The audit chain, the self-model chain and verified exports of a BeliefGraph
from Python, with tampering done through SQL and the memory API."""
import json
import re

import pytest

import orvantadb
from orvantadb import BeliefGraph, CoInstantiationCheck, Evidence, Goal, SelfModel, Task

ATOMS = "memory_atoms_d8_cosine"
HEX64 = re.compile(r"^[0-9a-f]{64}$")


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(8))
    return m


@pytest.fixture
def graph(mem):
    return BeliefGraph(mem, "r")


@pytest.fixture
def anchors(graph):
    """(goal, self-model, action) ids: an immutable goal, the first self-model
    version and a task refining the goal."""
    goal = graph.add_goal(Goal("g"))
    self_model = graph.set_self_model(SelfModel("me", goal_ref=goal))
    action = graph.add_task(Task("act"), [], goal)
    return goal, self_model, action


def record(graph, anchors, n, **fields):
    goal, self_model, action = anchors
    ids = []
    for i in range(n):
        check = CoInstantiationCheck(fields.get("action_id", f"step {i}"), goal, self_model,
                                     True, True, i, 5)
        ids.append(graph.record_check(check, action))
    return ids


def set_payload(db, atom_id, change):
    payload = db.query(f"SELECT payload FROM {ATOMS} WHERE id = $1", [atom_id]).rows[0][0]
    change(payload)
    db.execute(f"UPDATE {ATOMS} SET payload = $1 WHERE id = $2", [json.dumps(payload), atom_id])


def set_mutable(db, atom_id):
    db.execute(f"UPDATE {ATOMS} SET immutable = 0 WHERE id = $1", [atom_id])


# ---- the audit chain ----

def test_recorded_checks_form_a_hash_chain(mem, graph, anchors):
    assert graph.export_audit_trail() == []
    report = graph.verify_chain()
    assert repr(report) == "ChainReport(valid=true, total_checks=0, breaches=0)"
    assert (report.valid, report.total_checks, report.breaches) == (True, 0, [])

    goal, self_model, action = anchors
    check = CoInstantiationCheck("first", goal, self_model, True, True, 4, 3)
    first = graph.record_check(check, action)
    assert (check.version, check.timestamp_micros, check.prev_hash, check.this_hash) == (1, 0, "", "")
    record(graph, anchors, 2)

    trail = graph.export_audit_trail()
    assert [c.action_id for c in trail] == ["first", "step 0", "step 1"]
    assert trail[0].prev_hash == "" and trail[0].verdict == "drift"
    assert [c.prev_hash for c in trail[1:]] == [c.this_hash for c in trail[:-1]]
    assert all(HEX64.match(c.this_hash) and c.timestamp_micros > 0 for c in trail)
    assert len({c.this_hash for c in trail}) == 3
    assert mem.fetch_one("r", first).immutable
    assert sorted(e["kind"] for e in mem.fetch_edges("r", src=first)) == ["derived_from", "refines"]
    assert repr(graph.verify_chain()) == "ChainReport(valid=true, total_checks=3, breaches=0)"

    # A second graph object over the region continues the same chain.
    record(BeliefGraph(mem, "r"), anchors, 1)
    assert graph.verify_chain().valid


MISMATCH = "this_hash does not match recomputed hash"
UNLINKED = "prev_hash does not link to predecessor"


# (tampering of the middle of three checks, breaches as (index, reason))
TAMPERING = [
    (lambda db, mem, ids: set_payload(db, ids[1], lambda p: p.update(drift_count=9)),
     [(1, MISMATCH)]),
    (lambda db, mem, ids: set_payload(db, ids[1], lambda p: p.update(verdict="violation")),
     [(1, MISMATCH)]),
    (lambda db, mem, ids: set_payload(db, ids[1], lambda p: p.update(action_id="forged")),
     [(1, MISMATCH)]),
    (lambda db, mem, ids: set_payload(db, ids[1], lambda p: p.update(prev_hash="0" * 64)),
     [(1, UNLINKED), (1, MISMATCH)]),
    (lambda db, mem, ids: set_payload(db, ids[1], lambda p: p.update(this_hash="0" * 64)),
     [(1, MISMATCH), (2, UNLINKED)]),
    (lambda db, mem, ids: mem.forget("r", [ids[1]], force=True), [(2, UNLINKED)]),
    (lambda db, mem, ids: set_mutable(db, ids[1]), [(1, "audit atom is not immutable")]),
]


@pytest.mark.parametrize("tamper, expected", TAMPERING)
def test_tampering_shows_as_exact_breaches(mem_db, mem, graph, anchors, tamper, expected):
    ids = record(graph, anchors, 3)
    tamper(mem_db, mem, ids)
    report = graph.verify_chain()
    assert report.breaches == [(ids[i], reason) for i, reason in expected]
    assert not report.valid
    assert report.total_checks == (2 if len(mem.fetch("r", "audit")) == 2 else 3)


def test_anchor_breaches(mem_db, mem, graph, anchors):
    goal, self_model, _ = anchors
    (audit,) = record(graph, anchors, 1)
    set_mutable(mem_db, goal)
    mem.forget("r", [self_model], force=True)
    assert graph.verify_chain().breaches == [
        (audit, f"goal anchor {goal} is mutable"),
        (audit, f"self-model anchor {self_model} is missing"),
    ]


def test_record_check_refuses_bad_anchors_and_stores_nothing(mem, graph, anchors):
    goal, self_model, action = anchors
    mutable_goal = mem.remember("r", {"kind": "goal", "text": "g", "payload": {"prompt": "g"}})
    cases = [
        (mutable_goal, self_model,
         f"goal {mutable_goal} is mutable; co-instantiation anchors must be immutable"),
        (goal + 1000, self_model, f"goal {goal + 1000} not found"),
        (goal, action, f"self-model {action} is mutable; co-instantiation anchors must be immutable"),
        (goal, 5000, "self-model 5000 not found"),
    ]
    for goal_ref, self_model_ref, message in cases:
        check = CoInstantiationCheck("a", goal_ref, self_model_ref, True, True, 0, 0)
        with pytest.raises(orvantadb.ProgrammingError) as info:
            graph.record_check(check, action)
        assert str(info.value) == message
    assert mem.count("r", "audit") == 0


def test_malformed_audit_payload_fails_the_replay(mem_db, graph, anchors):
    ids = record(graph, anchors, 2)
    set_payload(mem_db, ids[0], lambda p: p.update(verdict="fine"))
    for call in (graph.verify_chain, graph.export_audit_trail):
        with pytest.raises(orvantadb.ProgrammingError,
                           match="^malformed audit payload: unknown verdict 'fine'$"):
            call()


def test_has_provenance(mem_db, graph, anchors):
    goal, _, action = anchors
    evidence = graph.add_evidence(Evidence("s", "c"), action)
    assert graph.has_provenance(action, goal)
    assert not graph.has_provenance(evidence, goal)
    assert not graph.has_provenance(goal, action)
    set_mutable(mem_db, goal)
    assert not graph.has_provenance(action, goal)


# ---- the self-model chain ----

def test_self_model_life(mem, graph):
    assert graph.current_self_model() is None
    assert graph.current_self_model_id() is None
    assert graph.verify_self_model_chain() is None
    with pytest.raises(orvantadb.ProgrammingError,
                       match="^no self-model exists to supersede; call set_self_model first$"):
        graph.supersede_self_model(SelfModel("v2"))

    first = graph.set_self_model(SelfModel("v1", goal_ref=42))
    assert graph.current_self_model_id() == first
    with pytest.raises(orvantadb.ProgrammingError, match="^a self-model already exists; it is "
                       r"write-once \(use supersede_self_model\)$"):
        graph.set_self_model(SelfModel("again"))
    second = graph.supersede_self_model(SelfModel("v2"))
    assert second != first and graph.current_self_model_id() == second
    model = graph.current_self_model()
    assert (model.identity, model.goal_ref) == ("v2", None)
    assert mem.fetch_one("r", second).payload == {"identity": "v2", "goal_ref": None}

    # Another object over the region finds the head by walking the chain; a
    # stale cached head cannot branch it.
    other = BeliefGraph(mem, "r")
    assert other.current_self_model_id() == second
    third = other.supersede_self_model(SelfModel("v3"))
    assert graph.verify_self_model_chain() is None
    with pytest.raises(orvantadb.ProgrammingError,
                       match=f"^self-model {second} is already superseded; cannot branch$"):
        graph.supersede_self_model(SelfModel("branch"))
    assert BeliefGraph(mem, "r").current_self_model().identity == "v3"
    assert third == BeliefGraph(mem, "r").current_self_model_id()


def test_two_heads_are_corruption(mem, graph):
    for name in ("a", "b"):
        mem.remember("r", {"kind": "self_model", "text": name, "immutable": True,
                           "payload": {"identity": name, "goal_ref": None}})
    for call in (graph.verify_self_model_chain, graph.current_self_model_id,
                 graph.current_self_model):
        with pytest.raises(orvantadb.IntegrityError,
                           match=r"^self-model version chain is not single-headed \(corruption\)$"):
            call()


def test_a_sound_chain_past_the_walk_limit_is_too_large_not_corrupt(mem, graph):
    graph.set_self_model(SelfModel("v0"))
    versions = [{"kind": "self_model", "text": f"v{i}", "immutable": True,
                 "embedding": [1.0] + [0.0] * 7,
                 "payload": {"identity": f"v{i}", "goal_ref": None}} for i in range(1, 4097)]
    ids = [graph.current_self_model_id()] + mem.remember_batch("r", versions)
    # Linked newest first, so that each link's cycle check meets no older edge.
    for newer, older in reversed(list(zip(ids[1:], ids))):
        mem.link("r", newer, older, "supersedes")
    fresh = BeliefGraph(mem, "r")
    for call in (graph.verify_self_model_chain, fresh.current_self_model_id):
        with pytest.raises(orvantadb.OperationalError,
                           match="^belief graph exceeds 4096 self_model atoms$"):
            call()
    # The cached head (the first version, now superseded) is not walked again.
    assert graph.current_self_model_id() == ids[0]


# ---- verified exports ----

def test_export_verified_artifact_reads_verified_atoms_only(mem, graph):
    goal = graph.add_goal(Goal("g"))
    candidate = mem.remember("r", {"kind": "candidate", "text": "x = 1",
                                   "payload": {"score": 0.5}})

    def verified(kind, payload):
        return mem.remember("r", {"kind": kind, "text": "x = 1", "payload": payload,
                                  "immutable": True})

    lemma = verified("verified_lemma", {"score": 0.75, "checker_id": "z3",
                                        "checker_version": "4.12", "checked_at_micros": -5,
                                        "candidate": candidate})
    exported = graph.export_verified_artifact(lemma)
    assert (exported.atom, exported.kind, exported.artifact, exported.score, exported.checker_id,
            exported.checker_version, exported.checked_at_micros) == (
        lemma, "lemma", "x = 1", 0.75, "z3", "4.12", -5)

    odd = verified("verified_construction", {"score": None, "checker_id": 7,
                                             "checked_at_micros": 1.5})
    exported = graph.export_verified_artifact(odd)
    assert (exported.kind, exported.score, exported.checker_id, exported.checker_version,
            exported.checked_at_micros) == ("construction", 0.0, "", "", 0)
    bare = verified("verified_construction", [1, 2])
    assert graph.export_verified_artifact(bare).score == 0.0

    for atom in (candidate, goal, 99_999, -1):
        assert graph.export_verified_artifact(atom) is None
