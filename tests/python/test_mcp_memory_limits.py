"""The MCP server's read limits and JSONB refusals, over raw stdio pipes on an
encrypted and a plaintext region: atoms above the per-item read limit are
refused before they are stored, atoms stored earlier through Python above
that limit (or beyond the whole request budget together) leave summaries,
eviction and forgetting working, and JSON that JSONB cannot hold is refused
as invalid arguments before the engine runs."""
import gc
import json
import os
import re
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


def read_resource(child, atom_id):
    """(the atom read from memory://atom/{id}, or the JSON-RPC error)."""
    answer = json.loads(child.request({"jsonrpc": "2.0", "id": 2, "method": "resources/read",
                                       "params": {"uri": f"memory://atom/{atom_id}"}}))
    if "error" in answer:
        return None, answer["error"]
    return json.loads(answer["result"]["contents"][0]["text"]), None


def exponent_numbers(count):
    """A payload of `count` numbers written as 1e15 (4 bytes each) that a
    JSONB column gives back as 1000000000000000.0 (18 bytes each): the size
    estimate of {"v": [...]} is 34 + 21 x count as written, 34 + 35 x count
    as read back from JSONB."""
    return '{"v":[%s]}' % ",".join(["1e15"] * count)


def test_writes_measure_numbers_as_their_reads_return_them(tmp_path, mode):
    """Of 5242880 bytes an atom of kind "fact" (4) and text "t" (1) leaves
    5242875 for its payload: 149,795 numbers read back from JSONB fit, one
    more does not. A plaintext region's payload and every region's evidence
    live in JSONB; an encrypted region reads its payload back as written, so
    it takes 200,000 such numbers. What is stored comes back through every
    read, and recall beside it answers; what is refused leaves nothing."""
    fitting, over = 149_795, 149_796
    path = tmp_path / "m.odb"
    child = serve(path, mode)
    try:
        kept, other, updated = (outcome(child, "mem_remember", {"text": text})[1]["id"]
                                for text in ["first", "second", "third"])
        big = exponent_numbers(200_000)
        # A refusal is exact for one number past the limit; the estimate of
        # a larger payload stops at the first node past it.
        atom_over = "atom not stored: its kind, text and payload come to "
        evidence_over = "edge evidence not stored: it comes to "
        plaintext = mode == "plaintext"
        writes = [
            ("mem_remember", '{"text":"t","payload":%s}' % exponent_numbers(over),
             atom_over + "%d bytes, above the 5242880 bytes one atom may hold" % (5 + 34 + 35 * over)
             if plaintext else None),
            ("mem_remember", '{"text":"t","payload":%s}' % big, atom_over if plaintext else None),
            ("mem_update", '{"id":%d,"payload":%s}' % (updated, big), atom_over if plaintext else None),
            ("mem_link", '{"src":%d,"dst":%d,"kind":"causes","evidence":%s}' % (kept, other, big),
             evidence_over),
            ("mem_remember", '{"text":"t","sources":[%d],"evidence":%s}' % (kept, big), evidence_over),
        ]
        stored = []
        for name, arguments, refusal in writes:
            failed, answer = outcome(child, name, arguments)
            if refusal is None:
                assert not failed, (name, answer)
                stored.append(answer["id"])
            else:
                assert failed and answer.startswith(refusal), (name, answer)
        assert outcome(child, "mem_edges", {}) == (False, {"edges": [], "next_after": None})
        assert outcome(child, "mem_summarize", {})[1]["total"] == len({kept, other, updated, *stored})
        _, largest = outcome(child, "mem_remember",
                             '{"text":"t","payload":%s}' % exponent_numbers(fitting))
        stored.append(largest["id"])
        link = '{"src":%d,"dst":%d,"kind":"causes","evidence":%s}'
        failed, refusal = outcome(child, "mem_link", link % (kept, other, exponent_numbers(over)))
        assert failed and refusal == evidence_over + "%d bytes, above the 5242880 bytes one item " \
            "may hold" % (34 + 35 * over)
        # A profile returns an edge with the atoms it joins, "first" and
        # "second" (kind, text and null payload: 29 and 30 bytes).
        joined = 149_793
        failed, refusal = outcome(child, "mem_link", link % (kept, other, exponent_numbers(joined + 1)))
        assert failed and refusal == ("edge evidence not stored: with the two atoms it joins it comes "
                                      "to %d bytes, above the 5242880 bytes one answer may hold"
                                      % (59 + 34 + 35 * (joined + 1)))
        assert outcome(child, "mem_link", link % (kept, other, exponent_numbers(joined)))[0] is False
        for atom_id in stored:
            failed, got = outcome(child, "mem_get", {"ids": [atom_id]})
            assert not failed, got
            count = len(got["results"][0]["atom"]["payload"]["v"])
            atom, error = read_resource(child, atom_id)
            assert error is None and len(atom["payload"]["v"]) == count
            window = {"after_id": atom_id - 1, "limit": 1} if atom_id > 1 else {"limit": 1}
            failed, page = outcome(child, "mem_fetch", window)
            assert not failed and len(page["atoms"][0]["payload"]["v"]) == count, page
        for query in ["first", "t", "absent words"]:
            failed, answer = outcome(child, "mem_recall", {"query": query, "k": 1})
            assert not failed, (query, answer)
        failed, edges = outcome(child, "mem_edges", {})
        assert not failed and len(edges["edges"][0]["evidence"]["v"]) == joined
        failed, profile = outcome(child, "mem_profile", {"query": "first", "k": 1})
        assert not failed, profile
        assert len(profile["edges"][0]["evidence"]["v"]) == joined
    finally:
        child.kill()


FRAME = 10 * MiB  # a response frame and its newline


def pages(child, name, arguments, cursor):
    """Every page of a paged read from its start: (pages, the largest
    response frame in bytes); fails on any refused page."""
    got, largest = [], 0
    while True:
        line = child.request(call(1, name, json.dumps(arguments)))
        largest = max(largest, len(line.encode()) + 1)
        result = json.loads(line)["result"]
        assert not result["isError"], result["content"][0]["text"]
        got.append(result["structuredContent"])
        if result["structuredContent"][cursor] is None:
            return got, largest
        arguments = {**arguments, "after_id" if cursor == "next_after_id" else "after":
                     result["structuredContent"][cursor]}


# Atom texts as (count, text): plain ones that a default page of 50 would
# carry past the frame, written twice; and texts of quotes and newlines,
# which take 4 1/3 times their size in an answer, two of them too many for
# one frame.
FETCH_SHAPES = [
    (60, "p" * 104_800),
    (2, 'a"\n' * (MiB // 2)),
]


@pytest.mark.parametrize("count,text", FETCH_SHAPES, ids=["plain", "escaped"])
def test_a_fetch_page_ends_before_the_atom_that_would_pass_the_frame(tmp_path, mode, count, text):
    path = tmp_path / "m.odb"
    ids = store_through_python(path, mode, [{"kind": "fact", "text": text}] * count)
    child = serve(path, mode)
    try:
        got, largest = pages(child, "mem_fetch", {}, "next_after_id")
        assert len(got) > 1 and largest <= FRAME
        assert [a["id"] for page in got for a in page["atoms"]] == ids
        assert all(a["text"] == text for page in got for a in page["atoms"])
        assert [page["next_after_id"] for page in got] == \
            [page["atoms"][-1]["id"] for page in got[:-1]] + [None]
        # A newest window cannot end early: it is refused whole.
        failed, message = outcome(child, "mem_fetch", {"newest": True, "limit": count})
        assert failed and message.endswith("lower `limit` to read fewer atoms at once"), message
    finally:
        child.kill()


def test_a_fetch_page_over_atoms_the_row_budget_cannot_hold_ends_early(tmp_path, mode):
    """24 atoms of 4.5 MiB: a page of 50 reads past the 160 MiB a request may
    read, and ends early with its cursor as a page the frame cannot hold
    does; every atom is reached by paging, with any filter."""
    path = tmp_path / "m.odb"
    text = "g" * (9 * MiB // 2)
    ids = store_through_python(path, mode, [{"kind": "fact", "text": "%d %s" % (n, text)}
                                            for n in range(24)])
    child = serve(path, mode)
    # Each filter pages through 100 MiB of atoms: under a checker, whose
    # copies of such rows cost tens of times more, the first stands for all.
    filters = [{}, {"limit": 30}, {"kind": "fact"}]
    if os.environ.get("ORVANTA_SANITIZER"):
        filters = filters[:1]
    try:
        for arguments in filters:
            got, largest = pages(child, "mem_fetch", arguments, "next_after_id")
            assert largest <= FRAME
            assert [a["id"] for page in got for a in page["atoms"]] == ids, arguments
            assert [page["next_after_id"] for page in got] == \
                [page["atoms"][-1]["id"] for page in got[:-1]] + [None]
        # A newest window has no cursor to end early with: refused whole.
        failed, message = outcome(child, "mem_fetch", {"newest": True})
        assert failed and message.endswith("lower `limit` to read fewer atoms at once"), message
    finally:
        child.kill()


def test_edge_pages_and_profiles_fit_the_frame_and_the_budget(tmp_path, mode):
    """Two edges at the largest evidence a frame leaves room for page one by
    one; evidence between two long atoms is refused unless a profile, which
    returns it with them, can carry all three, and what is stored is
    returned."""
    child = serve(tmp_path / "m.odb", mode)
    try:
        a, b, c = (outcome(child, "mem_remember", {"text": text})[1]["id"]
                   for text in ["osprey nest", "osprey egg", "osprey flight"])
        evidence = "e" * 5_240_828
        for dst in [b, c]:
            assert not outcome(child, "mem_link",
                               {"src": a, "dst": dst, "kind": "causes", "evidence": evidence})[0]
        got, largest = pages(child, "mem_edges", {}, "next_after")
        assert largest <= FRAME
        assert [[(e["src"], e["dst"]) for e in page["edges"]] for page in got] == [[(a, b)], [(a, c)]]
        assert all(e["evidence"] == evidence for page in got for e in page["edges"])
        failed, profile = outcome(child, "mem_profile", {"query": "osprey", "k": 3, "depth": 0})
        assert not failed and len(profile["edges"]) == 1 and profile["edges_truncated"]
        assert not outcome(child, "mem_forget", {"ids": [a, b, c]})[0]

        long_a, long_b = (outcome(child, "mem_remember", {"text": letter * 100_000})[1]["id"]
                          for letter in "xy")
        link = {"src": long_a, "dst": long_b, "kind": "causes"}
        failed, refusal = outcome(child, "mem_link", {**link, "evidence": "e" * 5_100_000})
        prefix = "edge evidence not stored: an edge answer carries it in 10200006 bytes, above the "
        assert failed and refusal.startswith(prefix), refusal
        # A string of n plain bytes takes 2n + 6 bytes in an answer.
        room = int(refusal[len(prefix):].split()[0])
        largest_evidence = "e" * ((room - 6) // 2)
        assert outcome(child, "mem_link", {**link, "evidence": largest_evidence + "e"})[0]
        assert not outcome(child, "mem_link", {**link, "evidence": largest_evidence})[0]
        failed, profile = outcome(child, "mem_profile", {"query": "long", "k": 2, "depth": 0})
        assert not failed, profile
        assert sorted(atom["id"] for atom in profile["atoms"]) == [long_a, long_b]
        assert [e["evidence"] for e in profile["edges"]] == [largest_evidence]
    finally:
        child.kill()


def tool_answer(child, name, arguments):
    """(the bytes of the response frame with its newline, the response)."""
    line = child.request(call(1, name, arguments))
    return len(line.encode()) + 1, json.loads(line)


CUT_NOTE = re.compile(r": (\d+) of (\d+) returned\. Left out: atoms ([\d, ]+); read each as the "
                      r"resource memory://atom/\{id\}\.$")


def test_recall_profile_and_get_answers_end_before_the_atom_that_would_pass_the_frame(tmp_path, mode):
    """Four atoms of 1.5 MiB, each carried twice by an answer, and three
    small ones: a default recall or profile ends before the hit that would
    take its answer past the frame (or the profile past its 5 MiB of atoms),
    and a note after the output names the hits left out, each readable as
    its resource; mem_get ends its rows likewise and is asked again for the
    rest."""
    path = tmp_path / "m.odb"
    big = "heron " * (MiB // 4)
    ids = store_through_python(path, mode, [{"kind": "fact", "text": big}] * 4 +
                               [{"kind": "fact", "text": f"osprey {n}"} for n in range(3)])
    child = serve(path, mode)
    try:
        for name, listed in [("mem_recall", "hits"), ("mem_profile", "atoms")]:
            size, answer = tool_answer(child, name, {"query": "heron", "k": 5})
            assert size <= FRAME and "result" in answer, answer.get("error")
            result = answer["result"]
            assert not result["isError"], result["content"][0]["text"]
            atoms = result["structuredContent"][listed]
            got = [a["id"] for a in atoms]
            assert all(a["text"] == big for a in atoms if a["id"] in ids[:4])
            note = result["content"][-1]
            assert note["type"] == "text", result["content"]
            cut = CUT_NOTE.search(note["text"])
            assert cut and int(cut[1]) == len(got) and int(cut[2]) == 5, note["text"]
            left = [int(i) for i in cut[3].split(", ")]
            assert len(set(got + left)) == 5 and set(got + left) <= set(ids)
            assert set(ids[:4]) <= set(got + left) and len(set(ids[:4]) & set(got)) < 4
            links = [c["uri"] for c in result["content"] if c["type"] == "resource_link"]
            assert links == [f"memory://atom/{i}" for i in got]
            for atom_id in left:
                atom, error = read_resource(child, atom_id)
                assert error is None and atom["id"] == atom_id
            if name == "mem_profile":
                assert result["structuredContent"]["edges"] == []

        answered, asked = [], list(ids)
        while asked:
            size, answer = tool_answer(child, "mem_get", {"ids": asked})
            assert size <= FRAME and not answer["result"]["isError"], answer
            rows = answer["result"]["structuredContent"]["results"]
            assert rows and [r["requested_id"] for r in rows] == asked[:len(rows)]
            answered += rows
            asked = asked[len(rows):]
            note = answer["result"]["content"][-1]
            if asked:
                assert note["text"] == ("results cut to fit the response: %d of %d ids answered; "
                                        "ask mem_get again for ids %s." % (
                                            len(rows), len(rows) + len(asked),
                                            ", ".join(map(str, asked))))
            else:
                assert note["type"] == "resource_link"
        assert [r["atom"]["id"] for r in answered] == ids
        assert [r["atom"]["text"] for r in answered[:4]] == [big] * 4
    finally:
        child.kill()


def refusal_bytes(message):
    return int(re.search(r"would take (\d+) bytes", message)[1])


def test_an_atom_no_read_could_return_is_refused_and_the_largest_stored_reads_back(tmp_path, mode):
    """A resource read, the smallest answer that carries an atom, writes its
    JSON inside a JSON string, where a quote or a backslash takes 4 bytes:
    writes refuse an atom whose resource answer would pass the frame, and
    the largest one stored is read whole by the resource that the tool
    reads, which carry it twice, name."""
    child = serve(tmp_path / "m.odb", mode)
    try:
        refused = "atom not stored: no MCP read could return it: the smallest answer carrying it, " \
                  "a resource read, would take "
        for name, arguments in [
            ("mem_remember", {"text": '"' * (4 * MiB)}),
            ("mem_remember", {"text": "\\" * (4 * MiB)}),
            ("mem_remember", {"text": '"' * (3 * MiB)}),
            ("mem_remember", {"text": "t", "payload": {"p": '"' * (3 * MiB)}}),
            ("mem_remember_batch", {"atoms": [{"text": "fine", "idempotency_key": "a"},
                                              {"text": '"' * (3 * MiB), "idempotency_key": "b"}]}),
        ]:
            failed, message = outcome(child, name, arguments)
            assert failed and message.startswith(refused), (name, str(message)[:200])
        failed, message = outcome(child, "mem_summarize", {})
        assert not failed and message["total"] == 0

        failed, message = outcome(child, "mem_remember", {"text": '"' * (3 * MiB)})
        largest = 3 * MiB - -(-(refusal_bytes(message) - FRAME) // 4)
        assert outcome(child, "mem_remember", {"text": '"' * (largest + 1)})[0]
        failed, stored = outcome(child, "mem_remember", {"text": '"' * largest})
        assert not failed, stored
        atom_id = stored["id"]
        atom, error = read_resource(child, atom_id)
        assert error is None and atom["text"] == '"' * largest
        road = "read it as the resource 'memory://atom/%d'" % atom_id
        for name, arguments in [("mem_fetch", {}), ("mem_get", {"ids": [atom_id]})]:
            failed, message = outcome(child, name, arguments)
            assert failed and road in message, message

        # A payload that would take the atom past the frame is refused too.
        small_id = outcome(child, "mem_remember", {"text": "small"})[1]["id"]
        failed, message = outcome(child, "mem_update", {"id": small_id,
                                                        "payload": {"p": '"' * (3 * MiB)}})
        assert failed and message.startswith(refused), str(message)[:200]
        assert not outcome(child, "mem_update", {"id": small_id, "payload": {"p": '"' * MiB}})[0]
    finally:
        child.kill()


def test_an_atom_stored_through_python_that_no_read_can_carry_is_refused_with_the_python_road(
        tmp_path, mode):
    path = tmp_path / "m.odb"
    atom_id, = store_through_python(path, mode, [{"kind": "fact",
                                                   "text": "heron " + '"' * (3 * MiB)}])
    child = serve(path, mode)
    python = "no MCP read can carry it: read it from Python (Memory.fetch_one) once the server " \
             "has stopped"
    try:
        atom, error = read_resource(child, atom_id)
        assert atom is None and error["code"] == -32603, error
        assert error["message"].endswith(python), error
        for name, arguments in [("mem_fetch", {}), ("mem_get", {"ids": [atom_id]})]:
            failed, message = outcome(child, name, arguments)
            assert failed and python in message and "memory://" not in message, message
        for name, listed in [("mem_recall", "hits"), ("mem_profile", "atoms")]:
            answer = json.loads(child.request(call(1, name, {"query": "heron"})))["result"]
            assert not answer["isError"] and answer["structuredContent"][listed] == []
            assert answer["content"][-1]["text"].endswith(
                ": 0 of 1 returned. Left out: atoms %d, which no MCP read can carry; read them from "
                "Python (Memory.fetch_one) once the server has stopped." % atom_id), answer["content"]
    finally:
        child.kill()
