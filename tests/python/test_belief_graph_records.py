"""The belief graph's record classes as Python sees them: constructors,
conversions, derived verdicts, read-only properties and reprs."""
import pytest

import orvantadb
from orvantadb import (ChainReport, CoInstantiationCheck, Evidence, Goal, Hypothesis,
                       Reflection, SelfModel, Task, TraceEvictionPolicy, VerifiedExport)


def check(has_provenance=True, constraints_satisfied=True, drift_count=0, drift_bound=0):
    return CoInstantiationCheck("act", 1, 2, has_provenance, constraints_satisfied,
                                drift_count, drift_bound)


# (built record, property, expected value)
VALUES = [
    (lambda: Goal("p"), "acceptance_criteria", []),
    (lambda: Goal("p"), "constraints", []),
    (lambda: Goal("p"), "target", None),
    (lambda: Goal("p", acceptance_criteria=("a", "b"), target="t"), "acceptance_criteria",
     ["a", "b"]),
    (lambda: Goal("p", constraints=None), "constraints", []),
    (lambda: Task("d"), "status", "pending"),
    (lambda: Task("d"), "attempts", 0),
    (lambda: Task("d"), "last_error", None),
    (lambda: Task("d", status="IN_PROGRESS"), "status", "in_progress"),
    (lambda: Task("d", status="inprogress"), "status", "in_progress"),
    (lambda: Task("d", status="Done", attempts=4294967295, last_error="x"), "attempts",
     4294967295),
    (lambda: Hypothesis("h", 0.7), "confidence", 0.699999988079071),
    (lambda: Hypothesis("h"), "confidence", 1.0),
    (lambda: Hypothesis(summary="h", confidence=2), "summary", "h"),
    (lambda: Reflection("r"), "confidence", 1.0),
    (lambda: Reflection("r", 0.7), "confidence", 0.699999988079071),
    (lambda: Reflection("r", 1e39), "confidence", float("inf")),
    (lambda: Evidence("", ""), "content", ""),
    (lambda: SelfModel("me"), "goal_ref", None),
    (lambda: SelfModel("me", goal_ref=7), "goal_ref", 7),
    (lambda: check(drift_count=3, drift_bound=3), "verdict", "pass"),
    (lambda: check(drift_count=4, drift_bound=3), "verdict", "drift"),
    (lambda: check(has_provenance=False), "verdict", "violation"),
    (lambda: check(has_provenance=False, drift_count=9), "verdict", "violation"),
    (lambda: check(constraints_satisfied=False), "verdict", "violation"),
    (lambda: check(), "version", 1),
    (lambda: check(), "timestamp_micros", 0),
    (lambda: check(), "prev_hash", ""),
    (lambda: check(), "this_hash", ""),
    (lambda: check(), "goal_ref", 1),
    (lambda: check(), "self_model_ref", 2),
]


@pytest.mark.parametrize("build, name, expected", VALUES)
def test_property_values(build, name, expected):
    assert getattr(build(), name) == expected


def test_list_properties_are_new_lists_and_nan_passes():
    goal = Goal("p", constraints=["c"])
    first = goal.constraints
    first.append("x")
    assert goal.constraints == ["c"] and goal.constraints is not goal.constraints
    assert Hypothesis("h", float("nan")).confidence != Hypothesis("h", float("nan")).confidence


# (constructor call, exception, message part)
REFUSALS = [
    (lambda: Goal("p", constraints="x"), TypeError, "str"),
    (lambda: Goal("p", ["a"]), TypeError, "Goal"),
    (lambda: Goal(1), TypeError, "'int' object cannot be converted to 'str'"),
    (lambda: Task("d", status="bogus"), ValueError,
     "unknown task status 'bogus' (pending|in_progress|done|failed)"),
    (lambda: Task("d", status="PENDIN"), ValueError, "'pendin'"),
    (lambda: Task("d", status="bogus", attempts=-1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: Task("d", attempts=4294967296), OverflowError, "out of range"),
    (lambda: Task("d", attempts=2**64), OverflowError, "too big"),
    (lambda: Hypothesis("h", "0.5"), TypeError, ""),
    (lambda: Reflection(None), TypeError, "'NoneType' object cannot be converted to 'str'"),
    (lambda: SelfModel("me", 7), TypeError, "SelfModel"),
    (lambda: CoInstantiationCheck("a", 1, 2, 1, True, 0, 0), TypeError, "bool"),
    (lambda: CoInstantiationCheck("a", 1, 2, True, True, -1, 0), OverflowError, ""),
    (lambda: CoInstantiationCheck("a", 1, 2, True, True, 0), TypeError, "drift_bound"),
    (lambda: ChainReport(), TypeError, ""),
    (lambda: VerifiedExport(), TypeError, ""),
    (lambda: TraceEvictionPolicy(), TypeError, ""),
    (lambda: TraceEvictionPolicy.keep_last_n(-1), OverflowError, ""),
    (lambda: TraceEvictionPolicy.by_age("1"), TypeError, ""),
]


@pytest.mark.parametrize("call, exc, message", REFUSALS)
def test_constructor_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert message in str(info.value)


@pytest.mark.parametrize("record, name", [
    (Goal("p"), "prompt"), (Task("d"), "status"), (Hypothesis("h"), "confidence"),
    (Evidence("s", "c"), "source"), (Reflection("r"), "insight"), (SelfModel("m"), "identity"),
    (check(), "this_hash"),
])
def test_records_are_read_only(record, name):
    with pytest.raises(AttributeError):
        setattr(record, name, getattr(record, name))


def test_reprs_use_the_quoted_text_form():
    assert repr(Task("abcd")) == 'Task(description="abcd", status=pending)'
    assert repr(Task('a"b\\c', status="failed")) == r'Task(description="a\"b\\c", status=failed)'
    assert repr(Goal("line\nnext\t'q'")) == "Goal(prompt=\"line\\nnext\\t'q'\")"
    assert repr(SelfModel("ég", goal_ref=3)) == 'SelfModel(identity="ég")'
    assert repr(check(drift_count=4)) == 'CoInstantiationCheck(action_id="act", verdict=drift)'
    assert repr(Evidence("s", "c")).startswith("<builtins.Evidence object")


def test_classes_carry_their_signatures():
    assert orvantadb.BeliefGraph.__text_signature__ == "(memory, region)"
    assert Task.__text_signature__ == '(description, *, status="pending", attempts=0, last_error=None)'
    assert orvantadb.BeliefGraph.record_llm_call.__text_signature__ == (
        "($self, request_hash, model_id, response, cost_usd=None, prompt=None)")
