"""The memory tools over raw stdio pipes, on an encrypted and a plaintext
region: the exact result lines, refusals as isError results, and the atoms
a restarted server reads back."""
import json

import pytest

from mcp_child import McpChild


def call(id, name, arguments):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call",
            "params": {"name": name, "arguments": arguments}}


def result_line(id, structured, links=()):
    text = json.dumps(json.dumps(structured, separators=(",", ":")))
    content = ",".join([f'{{"text":{text},"type":"text"}}', *links])
    return (f'{{"id":{id},"jsonrpc":"2.0","result":{{"content":[{content}],"isError":false,'
            f'"structuredContent":{json.dumps(structured, separators=(",", ":"))}}}}}')


def error_result(id, message):
    return (f'{{"id":{id},"jsonrpc":"2.0","result":{{"content":[{{"text":{json.dumps(message)},'
            f'"type":"text"}}],"isError":true}}}}')


@pytest.fixture(params=["encrypted", "plaintext"])
def served(request, tmp_path):
    db = tmp_path / "m.odb"
    child = McpChild(db, "--region-mode", request.param, "--tool-rate-limit", 4294967295)
    child.initialize()
    yield child, db, request.param
    child.kill()


def test_remember_and_get_answer_exact_lines(served):
    child, _, _ = served
    assert child.request(call(1, "mem_remember", {"text": "alpha"})) == \
        result_line(1, {"id": 1, "inserted": True, "status": "stored"})
    assert child.request(call(2, "mem_remember", {"text": "alpha", "idempotency_key": "k"})) == \
        result_line(2, {"id": 2, "inserted": True, "status": "stored"})
    assert child.request(call(3, "mem_remember", {"text": "alpha", "idempotency_key": "k"})) == \
        result_line(3, {"id": 2, "inserted": False, "status": "stored"})
    answer = json.loads(child.request(call(4, "mem_get", {"ids": [3, 1]})))["result"]
    assert answer["isError"] is False
    assert answer["structuredContent"]["results"][0] == {"atom": None, "found": False, "requested_id": 3}
    assert answer["content"][0]["text"].startswith(
        '{"results":[{"atom":null,"found":false,"requested_id":3},{"atom":{"confidence":1.0,"created_at":')
    assert answer["content"][1:] == [{"mimeType": "application/json", "name": "atom 1",
                                      "type": "resource_link", "uri": "memory://atom/1"}]


@pytest.mark.parametrize("name,arguments,message", [
    ("mem_remember", {"text": " \n"}, "text must not be empty"),
    ("mem_remember", {"text": "t", "importance": 1e39}, "importance must be finite"),
    ("mem_remember", {"text": "t", "created_at": 9007199254740992}, "expected an integer or null"),
    ("mem_get", {"ids": [9007199254740993]}, "expected an integer"),
    ("mem_get", {"ids": [1], "region": "x"}, "unknown field `region`, expected `ids`"),
    ("mem_update", {"id": 7, "payload": None}, "atom 7 is not live and mutable in region 'default'"),
    ("mem_link", {"src": 1, "dst": 2, "kind": "Causes", "weight": 1e39}, "weight must be finite"),
    ("mem_unlink", {"src": 1, "dst": 2, "kind": "causes "}, "unknown edge kind 'causes '"),
])
def test_refusals_are_error_results(served, name, arguments, message):
    child, _, _ = served
    assert child.request(call(9, name, arguments)) == error_result(9, message)


def test_acknowledged_atoms_survive_the_end_of_input(served):
    child, db, mode = served
    for n in range(50):
        assert '"isError":false' in child.request(call(n, "mem_remember", {"text": f"atom {n}"}))
    status, rest, _ = child.close()
    assert (status, rest) == (0, "")
    again = McpChild(db, "--region-mode", mode)
    try:
        again.initialize()
        rows = json.loads(again.request(call(1, "mem_get", {"ids": list(range(1, 51))})))
        texts = [row["atom"]["text"] for row in rows["result"]["structuredContent"]["results"]]
        assert texts == [f"atom {n}" for n in range(50)]
    finally:
        again.kill()
