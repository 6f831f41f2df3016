"""Discovery candidates, the score-ranked archive read and minted verified
artifacts of a BeliefGraph from Python."""
import math

import pytest

import orvantadb
from orvantadb import BeliefGraph, Goal


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(8))
    return m


@pytest.fixture
def graph(mem):
    return BeliefGraph(mem, "r")


def test_candidates_and_top_scored(mem, graph):
    best = graph.add_candidate("a", 2.5)
    atom = mem.fetch_one("r", best)
    assert (atom.kind, atom.text, atom.payload, atom.immutable) == (
        "candidate", "a", {"score": 2.5}, False)
    assert graph.top_scored(["candidate"], 5) == [(best, "a", 2.5)]

    low = graph.add_candidate("b", -1)
    tie = graph.add_candidate("c", 2.5)
    note = mem.remember("r", {"kind": "note", "text": "n", "payload": {"score": "high"}})
    flagged = mem.remember("r", {"kind": "flag", "text": "f", "payload": {"score": 2.5}})
    assert graph.top_scored(["candidate", "note", "flag"], 10) == [
        (best, "a", 2.5), (tie, "c", 2.5), (flagged, "f", 2.5), (note, "n", 0.0),
        (low, "b", -1.0)]
    assert graph.top_scored(["flag", "candidate"], 2) == [(flagged, "f", 2.5), (best, "a", 2.5)]
    assert graph.top_scored(["candidate", "candidate"], 4) == [
        (best, "a", 2.5), (tie, "c", 2.5), (best, "a", 2.5), (tie, "c", 2.5)]
    assert graph.top_scored([], 5) == [] and graph.top_scored(["candidate"], 0) == []
    with pytest.raises(TypeError):
        graph.top_scored("candidate", 1)
    with pytest.raises(OverflowError):
        graph.top_scored(["candidate"], -1)


@pytest.mark.parametrize("score", [math.nan, math.inf, -math.inf])
def test_non_finite_candidate_scores_are_refused(mem, graph, score):
    with pytest.raises(orvantadb.ProgrammingError, match="^candidate score must be finite$"):
        graph.add_candidate("x", score)
    assert mem.count("r", "candidate") == 0


def test_minting_and_exporting_a_verified_artifact(mem, graph):
    candidate = graph.add_candidate('{"n": 7}', 0.5)
    lemma = graph.add_verified_artifact(candidate, "Lemma", "z3", "4.12", 0.9)
    atom = mem.fetch_one("r", lemma)
    assert (atom.kind, atom.text, atom.immutable) == ("verified_lemma", '{"n": 7}', True)
    assert atom.payload["candidate"] == candidate
    assert [(e["dst"], e["kind"]) for e in mem.fetch_edges("r", src=lemma)] == [
        (candidate, "derived_from")]
    exported = graph.export_verified_artifact(lemma)
    assert (exported.atom, exported.kind, exported.artifact, exported.checker_id,
            exported.checker_version, exported.score) == (
        lemma, "lemma", '{"n": 7}', "z3", "4.12", 0.9)
    assert exported.checked_at_micros > 0
    construction = graph.add_verified_artifact(candidate, "CONSTRUCTION", "c", "1", 1)
    assert graph.export_verified_artifact(construction).kind == "construction"
    assert graph.export_verified_artifact(candidate) is None


# (candidate id or None for a live one, kind, score, exception, message)
MINT_REFUSALS = [
    (None, "x", 1.0, ValueError, "unknown verified kind 'x' (construction|lemma)"),
    (None, "THEOREM", 1.0, ValueError, "unknown verified kind 'theorem' (construction|lemma)"),
    # Only ASCII letters are folded: surrounding white space is part of the name.
    (None, " lemma", 1.0, ValueError, "unknown verified kind ' lemma' (construction|lemma)"),
    (None, "lemma", math.nan, orvantadb.ProgrammingError, "candidate score must be finite"),
    (99_999, "lemma", 1.0, orvantadb.ProgrammingError, "candidate atom 99999 not found"),
    (None, 3, 1.0, TypeError, "str"),
]


@pytest.mark.parametrize("candidate, kind, score, exc, message", MINT_REFUSALS)
def test_mint_refusals_store_nothing(mem, graph, candidate, kind, score, exc, message):
    live = graph.add_candidate("a", 1.0)
    with pytest.raises(exc) as info:
        graph.add_verified_artifact(live if candidate is None else candidate, kind, "c", "1",
                                    score)
    assert message in str(info.value)
    assert mem.count("r", "verified_lemma") == mem.count("r", "verified_construction") == 0


def test_minted_artifacts_protect_the_region_from_a_purge(graph):
    goal = graph.add_goal(Goal("g"))
    graph.add_verified_artifact(graph.add_candidate("a", 1.0), "lemma", "c", "1", 1.0)
    with pytest.raises(orvantadb.ProgrammingError, match="^eviction refused"):
        graph.evict_guarded(orvantadb.EvictionPolicy.purge_region())
    assert graph.get_goal(goal) is not None
