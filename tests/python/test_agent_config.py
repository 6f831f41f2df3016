"""AgentConfig, AgentBudget and LlmProposer as Python values."""
import math

import pytest

import orvantadb

U32_RANGE = "out of range integral type conversion attempted"


def test_config_defaults():
    c = orvantadb.AgentConfig()
    assert (c.drift_bound, c.max_replans, c.max_tool_attempts, c.max_react_steps, c.max_repairs,
            c.recall_context_k, c.temperature, c.seed) == (5, 3, 3, 6, 2, 5, 0.0, 1)


@pytest.mark.parametrize("name, value, read_back", [
    ("seed", None, None),
    ("seed", 2**64 - 1, 2**64 - 1),
    ("max_replans", 4294967295, 4294967295),
    ("temperature", 0.1, 0.10000000149011612),
    ("temperature", 2, 2.0),
    ("recall_context_k", 0, 0),
    ("drift_bound", True, 1),
])
def test_config_properties_round_trip(name, value, read_back):
    c = orvantadb.AgentConfig()
    setattr(c, name, value)
    assert getattr(c, name) == read_back


@pytest.mark.parametrize("name, value, exc, message", [
    ("seed", -1, OverflowError, None),
    ("max_replans", 4294967296, OverflowError, U32_RANGE),
    ("max_repairs", "3", TypeError, None),
    ("recall_context_k", -1, OverflowError, None),
    ("temperature", None, TypeError, None),
])
def test_config_property_refusals_name_value_and_keep_the_old_value(name, value, exc, message):
    c = orvantadb.AgentConfig()
    before = getattr(c, name)
    with pytest.raises(exc) as e:
        setattr(c, name, value)
    assert "value" in str(e.value.__notes__)
    if message:
        assert str(e.value) == message
    assert getattr(c, name) == before


def test_config_properties_have_no_deleter():
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del orvantadb.AgentConfig().max_repairs


@pytest.mark.parametrize("call, exc", [
    (lambda c: c.set_recall_context_graph_expand(2, ["Causes", "similar_to"]), None),
    (lambda c: c.set_recall_context_graph_expand(0, []), None),
    (lambda c: c.set_recall_context_graph_expand(2, ["cause"]), ValueError),
    (lambda c: c.set_recall_context_graph_expand(2, "causes"), TypeError),
    (lambda c: c.clear_recall_context_graph_expand(), None),
    (lambda c: c.set_recall_context_weights(math.nan, 0, 0, 0), None),
    (lambda c: c.set_recall_context_weights(1, 2, 3, "x"), TypeError),
    (lambda c: c.set_recall_context_kinds([]), None),
    (lambda c: c.set_recall_context_kinds(["Fact"]), None),
    (lambda c: c.set_recall_context_kinds("fact"), TypeError),
    (lambda c: c.set_recall_context_as_of(), None),
    (lambda c: c.set_recall_context_as_of(-5), None),
    (lambda c: c.set_recall_context_payload_filter({"a": 1}), None),
    (lambda c: c.set_recall_context_payload_filter({1, 2}), TypeError),
    (lambda c: c.set_prompt_library(orvantadb.PromptLibrary()), None),
    (lambda c: c.set_prompt_library(object()), TypeError),
    (lambda c: c.set_proposal_operator(object()), None),
    (lambda c: c.set_proposal_operator(orvantadb.LlmProposer()), None),
])
def test_config_methods(call, exc):
    c = orvantadb.AgentConfig()
    if exc is None:
        assert call(c) is None
    else:
        with pytest.raises(exc):
            call(c)


def test_unknown_edge_kind_names_the_folded_name():
    with pytest.raises(ValueError, match="^unknown edge kind 'cause' "):
        orvantadb.AgentConfig().set_recall_context_graph_expand(1, ["Cause"])


class RaisingId:
    @property
    def checker_id(self):
        raise RuntimeError("no id")

    checker_version = "1"


@pytest.mark.parametrize("verifier, exc", [
    (RaisingId(), None),
    (type("V", (), {"checker_id": "c", "checker_version": "1"})(), None),
    (type("V", (), {"checker_id": "c", "checker_version": None})(), None),
    (type("V", (), {"checker_id": "c", "checker_version": 1})(), TypeError),
    (object(), None),
])
def test_set_verifier_reads_the_attestation(verifier, exc):
    c = orvantadb.AgentConfig()
    if exc is None:
        c.set_verifier(verifier)
    else:
        with pytest.raises(exc):
            c.set_verifier(verifier)


def test_budget_defaults_and_conversions():
    b = orvantadb.AgentBudget()
    assert (b.max_steps, b.max_tokens, b.max_wall_secs, b.max_cost_usd, b.max_proposals,
            b.max_checker_calls) == (50, 1000000, 600, None, 100000, 1000000)
    assert orvantadb.AgentBudget(max_cost_usd=3).max_cost_usd == 3.0
    assert orvantadb.AgentBudget(max_cost_usd=-1.0).max_cost_usd == -1.0
    assert orvantadb.AgentBudget(max_steps=None).max_steps == 50
    with pytest.raises(AttributeError):
        b.max_steps = 3


@pytest.mark.parametrize("kwargs, exc, message", [
    (dict(max_steps=-1), OverflowError, U32_RANGE),
    (dict(max_proposals=2**32), OverflowError, U32_RANGE),
    (dict(max_tokens=-1), OverflowError, None),
    (dict(max_cost_usd="1"), TypeError, None),
])
def test_budget_refusals(kwargs, exc, message):
    with pytest.raises(exc) as e:
        orvantadb.AgentBudget(**kwargs)
    assert list(kwargs)[0] in str(e.value.__notes__)
    if message:
        assert str(e.value) == message


def test_budget_and_proposer_take_keywords_only():
    with pytest.raises(TypeError):
        orvantadb.AgentBudget(5)
    with pytest.raises(TypeError):
        orvantadb.LlmProposer(0.5)


@pytest.mark.parametrize("kwargs, exc", [
    (dict(), None),
    (dict(temperature=1, max_tokens=0, artifact_schema={"type": "string"}, plain_json=True), None),
    (dict(temperature=None), TypeError),
    (dict(plain_json=None), TypeError),
    (dict(max_tokens=2**32), OverflowError),
    (dict(artifact_schema={1, 2}), TypeError),
])
def test_llm_proposer_construction(kwargs, exc):
    if exc is None:
        orvantadb.LlmProposer(**kwargs)
    else:
        with pytest.raises(exc):
            orvantadb.LlmProposer(**kwargs)
