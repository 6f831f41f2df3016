"""Bulk and idempotent writes from Python: remember_batch, the keyed
remembers and update_atom_payload."""
import sys
import threading

import pytest

import orvantadb

TUPLE_LEN_MSG = "expected tuple of length 2, but got tuple of length 3"


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(8))
    return m


def atom(text, kind="fact", **fields):
    return {"kind": kind, "text": text, **fields}


def stored(mem):
    return [h.text for h in mem.fetch("r", "fact")]


@pytest.mark.parametrize("method", ["remember_batch", "remember_replacing_keyed_batch",
                                    "remember_if_absent_keyed_batch"])
def test_empty_batches_do_not_look_the_region_up(mem, method):
    assert getattr(mem, method)("nowhere", []) == []
    assert getattr(mem, method)("nowhere", ()) == []


@pytest.mark.parametrize("method, arg, exc, message", [
    ("remember_batch", "ab", TypeError, "a str cannot be extracted as a sequence of values"),
    ("remember_replacing_keyed_batch", "ab", TypeError,
     "a str cannot be extracted as a sequence of values"),
    ("remember_batch", 5, TypeError, None),
    ("remember_batch", [atom("a"), ("x",)], TypeError, None),
    ("remember_replacing_keyed_batch", [({}, "k", 1)], ValueError, TUPLE_LEN_MSG),
    # the shape of every entry is checked before any dict is read
    ("remember_replacing_keyed_batch", [({"text": "no kind"}, "k"), ({}, "k", 1)], ValueError,
     TUPLE_LEN_MSG),
    ("remember_replacing_keyed_batch", [[atom("a"), "k"]], TypeError, None),
    ("remember_replacing_keyed_batch", [(atom("a"), 5)], TypeError, None),
    ("remember_replacing_keyed_batch", [("a", "k")], TypeError, None),
    ("remember_if_absent_keyed_batch", "ab", TypeError,
     "a str cannot be extracted as a sequence of values"),
    ("remember_if_absent_keyed_batch", [({"text": "no kind"}, "k"), ({}, "k", 1)], ValueError,
     TUPLE_LEN_MSG),
])
def test_batch_shapes_are_refused_with_a_note(mem, method, arg, exc, message):
    with pytest.raises(exc) as info:
        getattr(mem, method)("r", arg)
    if message is not None:
        assert str(info.value) == message
    name = "atoms" if method == "remember_batch" else "entries"
    assert f"while processing '{name}'" in info.value.__notes__
    assert stored(mem) == []


def test_batch_stores_all_or_nothing(mem):
    bad = [atom("a"), atom("b"), {"text": "no kind"}]
    with pytest.raises(Exception) as info:
        mem.remember_batch("r", bad)
    assert str(info.value) == "atom dict missing 'kind'"
    assert not getattr(info.value, "__notes__", None)
    assert stored(mem) == []
    ids = mem.remember_batch("r", [atom("a"), atom("b", score=9.0, importance=0.25)])
    assert [type(i) for i in ids] == [int, int] and ids[0] < ids[1]
    assert stored(mem) == ["a", "b"] and mem.fetch_one("r", ids[1]).importance == 0.25


def test_if_absent_keyed(mem):
    first = mem.remember_if_absent_keyed("r", atom("a"), "k")
    assert first.inserted is True and repr(first) == f"RememberOutcome(id={first.id}, inserted=true)"
    again = mem.remember_if_absent_keyed("r", atom("a"), "k")
    assert (again.id, again.inserted) == (first.id, False)
    with pytest.raises(orvantadb.OrvantaError):
        mem.remember_if_absent_keyed("r", atom("changed"), "k")
    assert stored(mem) == ["a"]
    with pytest.raises(TypeError) as info:
        mem.remember_if_absent_keyed("r", "not a dict", 5)
    assert "while processing 'atom'" in info.value.__notes__
    with pytest.raises(orvantadb.OrvantaError) as info:
        mem.remember_if_absent_keyed("r", atom("e"), "")
    assert "empty idempotency key" in str(info.value)


def test_if_absent_keyed_batch(mem):
    (first,) = mem.remember_if_absent_keyed_batch("r", [(atom("a"), "ka")])
    assert first.inserted is True
    mixed = mem.remember_if_absent_keyed_batch("r", [(atom("b"), "kb"), (atom("a"), "ka")])
    assert [(o.id == first.id, o.inserted) for o in mixed] == [(False, True), (True, False)]
    # A changed atom under a live key rejects the whole batch.
    with pytest.raises(orvantadb.OrvantaError):
        mem.remember_if_absent_keyed_batch("r", [(atom("c"), "kc"), (atom("changed"), "ka")])
    with pytest.raises(orvantadb.OrvantaError) as info:
        mem.remember_if_absent_keyed_batch("r", [(atom("d"), "k"), (atom("e"), "k")])
    assert 'idempotency key "k" appears twice in one batch' in str(info.value)
    with pytest.raises(orvantadb.OrvantaError) as info:
        mem.remember_if_absent_keyed_batch("r", [(atom("d"), "")])
    assert "empty idempotency key" in str(info.value)
    assert stored(mem) == ["a", "b"]


def test_replacing_keyed(mem):
    first = mem.remember_replacing_keyed("r", atom("a"), "k")
    assert type(first) is int
    assert mem.remember_replacing_keyed("r", atom("a"), "k") == first
    second = mem.remember_replacing_keyed("r", atom("b"), "k")
    assert second != first and stored(mem) == ["b"]

    ids = mem.remember_replacing_keyed_batch("r", [(atom("b"), "k"), (atom("c"), "k2")])
    assert ids[0] == second and stored(mem) == ["b", "c"]
    with pytest.raises(orvantadb.OrvantaError) as info:
        mem.remember_replacing_keyed_batch("r", [(atom("x"), "k3"), (atom("y"), "k3")])
    assert 'idempotency key "k3" appears twice in one batch' in str(info.value)
    with pytest.raises(orvantadb.OrvantaError) as info:
        mem.remember_replacing_keyed_batch("r", [(atom("x"), "")])
    assert "empty idempotency key" in str(info.value)
    assert stored(mem) == ["b", "c"]


def test_update_atom_payload(mem):
    (a,) = mem.remember_batch("r", [atom("a", payload={"v": 1})])
    assert mem.update_atom_payload("r", a, {"v": 2}) is True
    assert mem.update_atom_payload("r", a, {"v": 2}) is False
    assert mem.fetch_one("r", a).payload == {"v": 2}
    assert mem.update_atom_payload("r", a, None) is True
    assert mem.fetch_one("r", a).payload is None
    with pytest.raises(OverflowError) as info:
        mem.update_atom_payload("r", 2**63, {})
    assert "while processing 'atom_id'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        mem.update_atom_payload("r", a, object())
    assert not getattr(info.value, "__notes__", None)


def test_remember_batch_releases_the_gil(mem):
    atoms = [atom(f"t{i}", embedding=[1.0] + [0.0] * 7) for i in range(100_000)]
    stop = threading.Event()
    ticks = [0]

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=spin)
    switch = sys.getswitchinterval()
    sys.setswitchinterval(5.0)  # the spinner runs only while the GIL is released
    t.start()
    try:
        start = ticks[0]
        ids = mem.remember_batch("r", atoms)
        advanced = ticks[0] - start
    finally:
        sys.setswitchinterval(switch)
        stop.set()
        t.join(30)
    assert len(ids) == 100_000 and advanced > 0
