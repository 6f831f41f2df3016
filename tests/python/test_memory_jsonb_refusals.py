"""Valid JSON that a JSONB column cannot hold (U+0000 in a string or key, a
number beyond the 64-bit float range) given to a plaintext region: a DataError
naming the value's problem, raised before anything is stored. An encrypted
region seals payloads as text and keeps storing them."""
import pytest

import orvantadb
from conftest import connect_file, opts

NUL = "unsupported Unicode escape sequence \\u0000"
HUGE = int("9" * 400)

BAD = [
    ({"s": "a\x00b"}, NUL),
    ({"a\x00": 1}, NUL),
    ({"n": [1, HUGE]}, "unsupported number: " + "9" * 400),
]


@pytest.fixture
def mem(tmp_path):
    db = connect_file(tmp_path / "j.odb", create=True, region_keys=True, options=opts())
    m = db.memory()
    m.create_region("p", orvantadb.MockEmbedder(8))
    m.create_encrypted_region("e", orvantadb.MockEmbedder(8))
    yield m
    db.close()


def atom(payload, text="t"):
    return {"kind": "k", "text": text, "payload": payload}


@pytest.mark.parametrize("value,reason", BAD)
def test_plaintext_region_refuses_what_jsonb_cannot_hold(mem, value, reason):
    kept = mem.remember("p", atom({"ok": 1}))
    policy = orvantadb.EvictionPolicy
    cases = [
        ("payload", lambda: mem.remember("p", atom(value))),
        ("payload", lambda: mem.remember_batch("p", [atom({"ok": 2}), atom(value)])),
        ("payload", lambda: mem.remember_if_absent_keyed("p", atom(value), "key")),
        ("payload", lambda: mem.update_atom_payload("p", kept, value)),
        ("payload_filter", lambda: mem.fetch("p", "k", payload_filter=value)),
        ("payload_filter", lambda: mem.recall(
            "p", text="t", options=orvantadb.RecallOptions(payload_filter=value))),
        ("predicate", lambda: mem.evict("p", policy.predicate_match(value))),
    ]
    for what, call in cases:
        with pytest.raises(orvantadb.DataError) as info:
            call()
        assert str(info.value) == f"{what} cannot be represented as JSONB: {reason}"
    assert [(a.id, a.payload) for a in mem.fetch("p", "k")] == [(kept, {"ok": 1})]


@pytest.mark.parametrize("value,reason", BAD)
def test_encrypted_region_stores_what_jsonb_cannot_hold(mem, value, reason):
    stored = mem.remember("e", atom(value))
    assert [a.payload for a in mem.fetch_by_ids("e", [stored])] == [value]
    assert [a.id for a in mem.fetch("e", "k", payload_filter=value)] == [stored]
    assert mem.evict("e", orvantadb.EvictionPolicy.predicate_match(value)) == 1
