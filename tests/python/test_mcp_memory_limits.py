"""The MCP server's read limits and JSONB refusals, over raw stdio pipes on an
encrypted and a plaintext region: atoms above the per-item read limit are
refused before they are stored, atoms stored earlier through Python above
that limit (or beyond the whole request budget together) leave summaries,
eviction and forgetting working, and JSON that JSONB cannot hold is refused
as invalid arguments before the engine runs."""
import gc
import json
import time

import pytest

import orvantadb
from conftest import connect_file, opts
from mcp_child import KEY, McpChild

MiB = 1 << 20
LIMIT = "per-item limit is 5242880 bytes"


def call(id, name, arguments):
    """A tools/call frame; `arguments` as a dict or as raw JSON text."""
    if not isinstance(arguments, str):
        arguments = json.dumps(arguments)
    return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"%s","arguments":%s}}'
            % (id, name, arguments))


def outcome(child, name, arguments):
    """(isError, structured content or the error text) of one call."""
    answer = json.loads(child.request(call(1, name, arguments)))
    result = answer["result"]
    if result["isError"]:
        return True, result["content"][0]["text"]
    return False, result["structuredContent"]


def store_through_python(path, mode, atoms):
    """Creates the database and its default region and remembers `atoms`
    without any read limit; every handle is released before returning."""
    db = connect_file(path, key=KEY, create=True, region_keys=mode == "encrypted", options=opts())
    memory = db.memory()
    create = memory.create_encrypted_region if mode == "encrypted" else memory.create_region
    create("default", orvantadb.MockEmbedder(256))
    ids = memory.remember_batch("default", atoms)
    db.close()
    del memory
    gc.collect()
    return ids


@pytest.fixture(params=["encrypted", "plaintext"])
def mode(request):
    return request.param


def serve(path, mode):
    child = McpChild(path, "--region-mode", mode, "--tool-rate-limit", 4294967295)
    child.initialize()
    return child


def test_an_atom_above_the_item_limit_is_refused_and_one_stored_earlier_is_manageable(tmp_path, mode):
    path = tmp_path / "m.odb"
    big_id, = store_through_python(path, mode, [{"kind": "fact", "text": "b" * (6 * MiB)}])
    child = serve(path, mode)
    try:
        for name, arguments in [
            ("mem_remember", {"text": "r" * (6 * MiB)}),
            ("mem_remember", {"text": "t", "payload": {"p": "q" * (6 * MiB)}}),
            ("mem_remember_batch", {"atoms": [{"text": "fine", "idempotency_key": "a"},
                                              {"text": "r" * (6 * MiB), "idempotency_key": "b"}]}),
        ]:
            failed, message = outcome(child, name, arguments)
            assert failed and message.startswith(
                "atom not stored: its kind, text and payload come to ")
            assert message.endswith(" bytes, above the 5242880 bytes one atom may hold")
        failed, summary = outcome(child, "mem_summarize", {})
        assert not failed and [(k["kind"], k["count"]) for k in summary["kinds"]] == [("fact", 1)]
        for policy in [{"policy": "expired"}, {"policy": "stale", "older_than_micros": 10 ** 12},
                       {"policy": "low_importance", "importance_threshold": -1,
                        "confidence_threshold": 0},
                       {"policy": "lru", "keep_fraction": 1},
                       {"policy": "predicate_match", "predicate": {"p": 1}}]:
            assert outcome(child, "mem_evict", policy) == (False, {"removed": 0}), policy
        failed, refused = outcome(child, "mem_get", {"ids": [big_id]})
        assert failed and LIMIT in refused
        failed, receipt = outcome(child, "mem_forget", {"ids": [big_id]})
        assert not failed and receipt["rowsDeleted"] == 1
        assert outcome(child, "mem_summarize", {})[1]["kinds"] == []
        # The limit itself: kind "fact" (4 bytes), a null payload (20) and
        # the text fill it exactly; such an atom is stored and reads back.
        fitting = "w" * (5 * MiB - 24)
        assert outcome(child, "mem_remember", {"text": fitting + "w"})[0]
        failed, stored = outcome(child, "mem_remember", {"text": fitting})
        assert not failed
        read = json.loads(child.request({"jsonrpc": "2.0", "id": 2, "method": "resources/read",
                                         "params": {"uri": f"memory://atom/{stored['id']}"}}))
        assert json.loads(read["result"]["contents"][0]["text"])["text"] == fitting
    finally:
        child.kill()


def test_regions_beyond_the_request_budget_still_summarize_and_evict(tmp_path, mode):
    path = tmp_path / "m.odb"
    text = "f" * (4 * MiB)  # 45 of them: 180 MiB, beyond the 160 MiB a request may read
    store_through_python(path, mode, [{"kind": "note", "text": text}] * 44 +
                         [{"kind": "fact", "text": text, "expires_at": 1}])
    child = serve(path, mode)
    try:
        failed, summary = outcome(child, "mem_summarize", {})
        assert not failed and [(k["kind"], k["count"]) for k in summary["kinds"]] == [("note", 44)]
        assert outcome(child, "mem_evict", {"policy": "expired"}) == (False, {"removed": 1})
    finally:
        child.kill()


def recall_ids(child, arguments):
    failed, answer = outcome(child, "mem_recall", arguments)
    assert not failed, answer
    return [hit["id"] for hit in answer["hits"]]


def test_a_recall_beside_large_atoms_of_other_kinds_answers_while_the_index_is_built(tmp_path, mode):
    """45 atoms of 4 MiB of a kind recall does not read hold more than the
    160 MiB a request may read: the first recall after opening (answered by
    ranking every row while the index is built), the later ones (from the
    built index) and the first after a restart (from the stored index) are
    charged alike, and all answer."""
    path = tmp_path / "m.odb"
    fact, *_ = store_through_python(
        path, mode, [{"kind": "fact", "text": "lisbon lies on the tagus"}] +
        [{"kind": "chunk", "text": "chunk %d %s" % (n, "c" * (4 * MiB))} for n in range(45)])
    for run in range(2):
        child = serve(path, mode)
        try:
            for _ in range(4):  # the build lands meanwhile
                assert recall_ids(child, {"query": "lisbon"}) == [fact]
                time.sleep(1)
        finally:
            assert child.close()[0] == 0


def test_a_recall_whose_window_passes_the_read_budget_says_so(tmp_path, mode):
    """The window (4 x k, at least 4,096 atoms) is read whole under the
    request's 160 MiB, texts included: 1,800 facts of 100 KB pass it, and
    every recall over them says that it is the window that does, before and
    after the index is built; a recall narrowed to other kinds answers."""
    path = tmp_path / "m.odb"
    store_through_python(path, mode, [{"kind": "fact", "text": "fact %d %s" % (n, "f" * 100_000)}
                                      for n in range(1800)] +
                         [{"kind": "note", "text": "a short note on lisbon"}])
    child = serve(path, mode)
    try:
        for _ in range(3):  # the build lands meanwhile
            failed, message = outcome(child, "mem_recall", {"query": "fact 7", "k": 3})
            assert failed and message.startswith(
                "recall window texts exceed the request's read budget: item is "), message
            assert len(recall_ids(child, {"query": "lisbon", "kinds": ["note"]})) == 1
            time.sleep(1)
    finally:
        child.kill()


# Frames written by hand: 1e400 has no Python float.
HUGE = "9" * 400
UNHOLDABLE = [
    ('{"s":"a\\u0000b"}', "unsupported Unicode escape sequence \\u0000"),
    ('{"n":1e400}', "unsupported number: 1e400"),
    ('{"n":[1,%s]}' % HUGE, "unsupported number: " + HUGE),
]


@pytest.mark.parametrize("value,reason", UNHOLDABLE)
def test_json_that_jsonb_cannot_hold_is_refused_as_invalid_arguments(tmp_path, mode, value, reason):
    child = serve(tmp_path / "m.odb", mode)
    try:
        _, first = outcome(child, "mem_remember", {"text": "first"})
        kept = first["id"]
        plaintext_only = [
            ("payload", "mem_remember", '{"text":"t","payload":%s}' % value),
            ("payload", "mem_remember_batch",
             '{"atoms":[{"text":"t","idempotency_key":"k","payload":%s}]}' % value),
            ("payload", "mem_update", '{"id":%d,"payload":%s}' % (kept, value)),
            ("payload_filter", "mem_fetch", '{"payload_filter":%s}' % value),
            ("payload_filter", "mem_recall", '{"query":"t","payload_filter":%s}' % value),
            ("predicate", "mem_evict", '{"policy":"predicate_match","predicate":%s}' % value),
        ]
        every_region = [
            ("evidence", "mem_remember", '{"text":"t","sources":[%d],"evidence":%s}' % (kept, value)),
            ("evidence", "mem_link",
             '{"src":%d,"dst":%d,"kind":"causes","evidence":%s}' % (kept, kept, value)),
        ]
        expected = [(True, f"{what} cannot be represented as JSONB: {reason}")
                    for what, _, _ in plaintext_only + every_region]
        answers = [outcome(child, name, arguments) for _, name, arguments in plaintext_only + every_region]
        if mode == "plaintext":
            assert answers == expected
        else:
            assert [a[0] for a in answers[:len(plaintext_only)]] == [False] * len(plaintext_only)
            assert answers[len(plaintext_only):] == expected[len(plaintext_only):]
        kinds = outcome(child, "mem_summarize", {})[1]["kinds"]
        # Plaintext: only the first atom was stored; encrypted: the predicate
        # took every atom whose payload matched, the updated first one too.
        assert [k["count"] for k in kinds] == ([1] if mode == "plaintext" else [])
    finally:
        child.kill()
