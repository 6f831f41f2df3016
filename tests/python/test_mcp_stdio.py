"""The MCP server's stdio connection over raw pipes: frames and their exact
answers, the legacy and modern handshakes, frame limits, a stalled client
(busy refusals, cancellation, ids in flight) and the end of a connection."""
import json
import subprocess
import threading
import time

import pytest

from conftest import BUILD_DIR
from mcp_child import HANG_GUARD, INITIALIZED, KEY, LEGACY_INIT, QUIET, McpChild

LIMIT = 10485760
MODERN_META = {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
               "io.modelcontextprotocol/clientCapabilities": {}}


def error_line(code, message, id="null"):
    return f'{{"error":{{"code":{code},"message":"{message}"}},"id":{id},"jsonrpc":"2.0"}}'


def ping(id, **params):
    message = {"jsonrpc": "2.0", "id": id, "method": "ping"}
    if params:
        message["params"] = params
    return message


def modern(method, id=1, **params):
    return {"jsonrpc": "2.0", "id": id, "method": method, "params": {**params, "_meta": MODERN_META}}


@pytest.fixture
def child(tmp_path):
    c = McpChild(tmp_path / "m.odb")
    yield c
    c.kill()


@pytest.fixture
def legacy(child):
    child.initialize()
    return child


def padded_ping(id, size):
    """A ping whose frame is exactly `size` bytes, the padding inside params."""
    head = json.dumps({"jsonrpc": "2.0", "id": id, "method": "ping", "params": {"pad": ""}},
                      separators=(",", ":"))
    cut = head.index('""') + 1
    return (head[:cut] + "x" * (size - len(head)) + head[cut:]).encode()


def long_method(id, size):
    return {"jsonrpc": "2.0", "id": id, "method": "m" * size}


# ---- frames and their answers ----

ID_256 = "a" * 254
ID_257 = "a" * 255
FRAME_CASES = [
    (b'{"a":', error_line(-32700, "parse error: invalid JSON")),
    (b'"\xff"', error_line(-32700, "parse error: invalid JSON")),
    (b"", None),
    (b"   ", None),
    (b"[1]", error_line(-32600, "invalid request: expected an object")),
    (b'{"jsonrpc":"2.0","id":true,"method":"ping"}',
     error_line(-32600, "invalid request: id must be a string or integer")),
    (b'{"jsonrpc":"1.0","id":5,"method":"ping"}',
     error_line(-32600, "invalid request: jsonrpc must be 2.0", id="5")),
    (b'{"jsonrpc":"2.0","method":"ping"}', None),
    (b'{"jsonrpc":"2.0","id":1.0,"method":"ping"}', '{"id":1.0,"jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"2.0","id":1.5,"method":"ping"}',
     error_line(-32600, "invalid request: id must be a string or integer")),
    (b'{"jsonrpc":"2.0","id":9007199254740993.0,"method":"ping"}',
     error_line(-32600, "invalid request: id must be a string or integer")),
    (b'{"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"}',
     '{"id":18446744073709551615,"jsonrpc":"2.0","result":{}}'),
    (f'{{"jsonrpc":"2.0","id":"{ID_256}","method":"ping"}}'.encode(),
     f'{{"id":"{ID_256}","jsonrpc":"2.0","result":{{}}}}'),
    (f'{{"jsonrpc":"2.0","id":"{ID_257}","method":"ping"}}'.encode(),
     error_line(-32600, "invalid request: serialized id exceeds 256 bytes")),
    (b'{"jsonrpc":"2.0","id":"cr","method":"ping"}\r', '{"id":"cr","jsonrpc":"2.0","result":{}}'),
    (b'{"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}}',
     error_line(-32602, "this list does not accept a cursor", id="2")),
    (b'{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{}}',
     error_line(-32602, "resources/read requires a uri", id="3")),
    (b'{"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":5}}',
     error_line(-32602, "resources/read requires a uri", id="3")),
    (b'{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"mem_get","arguments":[]}}',
     error_line(-32602, "tools/call arguments must be an object", id="4")),
    (b'{"jsonrpc":"2.0","id":5,"method":"no/such"}',
     error_line(-32601, "method not found: no/such", id="5")),
]


def test_frames_get_their_exact_answers(legacy):
    for n, (data, expected) in enumerate(FRAME_CASES):
        legacy.send_raw(data + b"\n")
        if expected is None:
            # Nothing comes back: the next answer is that of a marker ping.
            legacy.send(ping(f"marker{n}"))
            expected = f'{{"id":"marker{n}","jsonrpc":"2.0","result":{{}}}}'
        assert legacy.line() == expected, data


def test_nesting_of_128_levels_is_read_and_129_refused(legacy):
    def nested(depth):
        return {"jsonrpc": "2.0", "id": depth, "method": "ping",
                "params": {"deep": json.loads("[" * (depth - 2) + "]" * (depth - 2))}}
    assert legacy.request(nested(128)) == '{"id":128,"jsonrpc":"2.0","result":{}}'
    assert legacy.request(nested(129)) == error_line(-32700, "parse error: invalid JSON")


# ---- handshakes ----

INIT_PARAMS = LEGACY_INIT["params"]


def initialize(id="i", **params):
    return {"jsonrpc": "2.0", "id": id, "method": "initialize", "params": {**INIT_PARAMS, **params}}


HANDSHAKES = {
    "ping before initialize": [
        (ping(1), error_line(-32600, "legacy stdio connections must initialize before other requests", "1"))],
    "awaiting initialized": [
        (initialize(), None),
        (ping(1), '{"id":1,"jsonrpc":"2.0","result":{}}'),
        ({"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
         error_line(-32600, "legacy initialization is incomplete: send notifications/initialized first", "2")),
        (INITIALIZED, None),
        ({"jsonrpc": "2.0", "id": 3, "method": "tools/list"},
         '"id":3,"jsonrpc":"2.0","result":{"tools":[{"annotations":'),
        (initialize(id=4), error_line(-32600, "legacy initialization has already completed", "4")),
        (ping(5, _meta=MODERN_META),
         error_line(-32600, "modern request metadata is not valid on a legacy stdio connection", "5"))],
    "failed initialize may be retried": [
        ({"jsonrpc": "2.0", "id": 1, "method": "initialize"},
         error_line(-32602, "initialize params must be an object", "1")),
        (initialize(id=2, clientInfo={"name": "c", "version": 1}),
         error_line(-32602, "initialize requires client info with string name and version fields", "2")),
        (initialize(id=3, clientInfo={"name": "c", "version": "1", "icons": [{"src": "a", "theme": "dim"}]}),
         error_line(-32602, "initialize requires client info with string name and version fields", "3")),
        (initialize(id=4, clientInfo={"name": "c", "version": "1", "icons": []}), "2025-11-25")],
    "version 2025-06-18": [(initialize(protocolVersion="2025-06-18"), '"protocolVersion":"2025-06-18"')],
    "older version": [(initialize(protocolVersion="2024-01-01"), '"protocolVersion":"2025-11-25"')],
    "modern version in initialize": [(initialize(protocolVersion="2026-07-28"), '"protocolVersion":"2025-11-25"')],
    "discover then legacy": [
        (modern("server/discover"), '"supportedVersions":["2026-07-28","2025-11-25","2025-06-18"]'),
        (initialize(id=2), '"serverInfo":{"name":"orvanta-mem","version":"2.7.0"}')],
    "modern": [
        (modern("tools/list"), '"cacheScope":"public"'),
        (ping(2), error_line(-32600, "modern stdio requests require per-request protocol metadata", "2")),
        (modern("ping", id=3), error_line(-32601, "method not found: ping", "3")),
        (modern("initialize", id=4), error_line(-32601, "method not found: initialize", "4"))],
    "unsupported modern version": [
        ({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"_meta": {
            **MODERN_META, "io.modelcontextprotocol/protocolVersion": "2025-11-25"}}},
         '{"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},'
         '"message":"unsupported protocol version"},"id":1,"jsonrpc":"2.0"}'),
        (ping(2), error_line(-32600, "legacy stdio connections must initialize before other requests", "2"))],
    "bad log level": [
        ({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"_meta": {
            **MODERN_META, "io.modelcontextprotocol/logLevel": "Warning"}}},
         error_line(-32602, "request metadata contains an invalid log level", "1"))],
    "malformed capabilities": [
        ({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"_meta": {
            **MODERN_META, "io.modelcontextprotocol/clientCapabilities": {"extensions": {"a..b/x": {}}}}}},
         error_line(-32602, "request metadata contains malformed client capabilities", "1"))],
}


@pytest.mark.parametrize("name", HANDSHAKES)
def test_handshake(child, name):
    for message, expected in HANDSHAKES[name]:
        child.send(message)
        if expected is None:
            if "id" in message and message.get("method") == "initialize":
                assert '"result"' in child.line()
            continue
        answer = child.line()
        if expected.startswith("{"):
            assert answer == expected
        else:
            assert expected in answer


def test_discover_result_carries_instructions_and_cache_metadata(child):
    answer = child.request(modern("server/discover"))
    result = json.loads(answer)["result"]
    assert len(result["instructions"]) == 222
    assert (result["resultType"], result["ttlMs"], result["cacheScope"]) == ("complete", 3600000, "public")
    assert result["_meta"] == {"io.modelcontextprotocol/serverInfo": {"name": "orvanta-mem", "version": "2.7.0"}}


# ---- frame limits ----

def test_frame_of_exactly_the_limit_is_served_and_one_more_ends_the_connection(legacy):
    legacy.send_raw(padded_ping("big", LIMIT) + b"\n")
    assert legacy.line() == '{"id":"big","jsonrpc":"2.0","result":{}}'
    legacy.send(ping("before"))
    legacy.send_raw(padded_ping("over", LIMIT + 1) + b"\n")
    status, out, err = legacy.close()
    assert (status, out) == (1, '{"id":"before","jsonrpc":"2.0","result":{}}\n')
    assert err.endswith("orvantadb-mcp: serve: stdio frame exceeds 10485760 bytes\n")


def test_response_beyond_the_limit_becomes_the_oversize_error(legacy):
    assert legacy.request(long_method(7, LIMIT - 60)) == (
        '{"error":{"code":-32603,"data":{"hint":"narrow the query or lower its limit",'
        '"maxFrameBytes":10485760},"message":"response exceeds stdio frame limit"},"id":7,"jsonrpc":"2.0"}')


# ---- a client that stops reading ----

def write_in_background(child, frames, wait_for=None):
    """Writes the frames from a second thread (the server stops reading while
    its writer is stalled, so the test's own writes may block) and waits until
    the server has read the first `wait_for` of them (all by default)."""
    since = child.bytes_read()
    def write():
        for f in frames:
            child.send_raw(f + b"\n")
    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    count = len(frames) if wait_for is None else wait_for
    child.wait_until_read(sum(len(f) + 1 for f in frames[:count]), since)
    time.sleep(1.0)  # for the last frame read to be handled
    return thread


def read_answers(child, ids):
    """Reads until every id has been answered; answers by id."""
    answers = {}
    while not set(ids) <= set(answers):
        answer = child.response()
        assert answer["id"] not in answers, f"second answer for {answer['id']}"
        answers[answer["id"]] = answer
    return answers


def stall_frames(count=3, size=100_000):
    """Requests whose answers (about `size` bytes each) fill the pipe to the test."""
    return [json.dumps(long_method(f"stall{n}", size)).encode() for n in range(count)]


def test_full_queue_answers_busy_and_every_request_is_answered_once(legacy):
    frames = [json.dumps(long_method(n, 100_000)).encode() for n in range(40)]
    # Past 16 queued, one in the worker and two with the writer, the queue is full.
    writer = write_in_background(legacy, frames, wait_for=20)
    answers = read_answers(legacy, range(40))
    writer.join(HANG_GUARD)
    busy = [a["error"] for a in answers.values() if a["error"]["code"] == -31998]
    assert busy and all(b == {"code": -31998, "message": "server is busy", "data": {
        "maxPendingBytes": 33554432, "maxPendingRequests": 16, "reason": "request queue is full"}}
        for b in busy)
    assert legacy.line(QUIET) is None


def test_pending_byte_budget_refuses_large_frames_while_the_writer_stalls(legacy):
    big = [padded_ping(f"big{n}", 9 * 1024 * 1024) for n in range(8)]
    # Three 9 MiB frames fit the budget, the fourth does not.
    writer = write_in_background(legacy, stall_frames() + big, wait_for=3 + 4)
    answers = read_answers(legacy, [f"stall{n}" for n in range(3)] + [f"big{n}" for n in range(8)])
    writer.join(HANG_GUARD)
    reasons = [a["error"]["data"]["reason"] for a in answers.values() if "error" in a and a["error"]["code"] == -31998]
    assert "pending byte budget exceeded" in reasons
    # Once the backlog is written the budget is free again.
    assert legacy.request(padded_ping("after", 9 * 1024 * 1024)) == '{"id":"after","jsonrpc":"2.0","result":{}}'


def cancel(id):
    return {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": id}}


def test_cancelled_queued_request_gets_no_answer(legacy):
    frames = stall_frames() + [json.dumps(ping("doomed")).encode(), json.dumps(cancel("doomed")).encode(),
                               json.dumps(cancel("nobody")).encode(), json.dumps(ping("kept")).encode()]
    writer = write_in_background(legacy, frames)
    answers = read_answers(legacy, ["stall0", "stall1", "stall2", "kept"])
    writer.join(HANG_GUARD)
    assert "doomed" not in answers
    assert legacy.line(QUIET) is None
    # Cancelling an answered request or an initialize changes nothing.
    legacy.send(cancel("kept"), cancel("init"))
    assert legacy.request(ping("kept")) == '{"id":"kept","jsonrpc":"2.0","result":{}}'


def test_ids_in_flight(legacy):
    frames = stall_frames() + [json.dumps(ping(7)).encode(), json.dumps(ping("7")).encode(),
                               json.dumps(ping(7)).encode()]
    writer = write_in_background(legacy, frames)
    lines = [legacy.line() for _ in range(6)]
    writer.join(HANG_GUARD)
    assert lines.count('{"id":7,"jsonrpc":"2.0","result":{}}') == 1
    assert lines.count('{"id":"7","jsonrpc":"2.0","result":{}}') == 1
    assert error_line(-32600, "invalid request: duplicate in-flight id") in lines
    # Answered, the id is free again.
    assert legacy.request(ping(7)) == '{"id":7,"jsonrpc":"2.0","result":{}}'


def listing(method, id, **params):
    message = {"jsonrpc": "2.0", "id": id, "method": method}
    if params:
        message["params"] = params
    return message


# The requests the reader answers itself while the worker is idle.
AT_ONCE_FORMS = [
    ping("p"),
    ping(7, pad="x"),
    ping(1.0),
    {"jsonrpc": "2.0", "id": "m", "method": "ping", "params": {"_meta": {"progressToken": 3}}},
    {"jsonrpc": "2.0", "id": "bad-meta", "method": "ping", "params": {"_meta": 5}},
    listing("tools/list", "t"),
    listing("tools/list", "t-cursor", cursor="x"),
    listing("resources/list", "r", _meta={"progressToken": "x"}),
    listing("resources/list", "r-bad-meta", _meta=[]),
    listing("resources/templates/list", "rt"),
]


@pytest.mark.parametrize("message", AT_ONCE_FORMS,
                         ids=lambda m: m["method"] + json.dumps(m.get("params", {})))
def test_ping_answered_at_once_matches_the_answer_after_queued_work(legacy, message):
    # Idle, the reader answers a ping or a list itself; behind queued work,
    # the worker does.
    at_once = legacy.request(message)
    writer = write_in_background(legacy, stall_frames() + [json.dumps(message).encode()])
    lines = [legacy.line() for _ in range(4)]
    writer.join(HANG_GUARD)
    assert lines[-1] == at_once
    assert legacy.line(QUIET) is None


def tools_call(id):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": "nope"}}


def mem_get(id, ids):
    return {"jsonrpc": "2.0", "id": id, "method": "tools/call",
            "params": {"name": "mem_get", "arguments": {"ids": ids}}}


def test_interleaved_requests_in_one_write_get_their_answers_in_order(legacy):
    # Requests the reader answers, requests queued for the worker, refusals
    # and notifications, written at once: each answer is the one the request
    # gets alone, and they come in the order asked.
    seed = {"jsonrpc": "2.0", "id": "seed", "method": "tools/call",
            "params": {"name": "mem_remember", "arguments": {"text": "an atom"}}}
    assert '"isError":false' in legacy.request(seed)
    kinds = [
        lambda id: ping(id),
        lambda id: mem_get(id, [1]),
        lambda id: listing("tools/list", id),
        lambda id: ping(id, pad="x"),
        lambda id: mem_get(id, [2, 1]),
        lambda id: listing("resources/list", id),
        lambda id: {"jsonrpc": "2.0", "id": id, "method": "no/such"},
        lambda id: listing("resources/templates/list", id),
        lambda id: listing("tools/list", id, cursor="x"),
        lambda id: {"jsonrpc": "2.0", "id": id, "method": "tools/call", "params": {"name": "nope"}},
    ]
    alone = [legacy.request(make(f"alone{n}")).replace(f'"alone{n}"', '"ID"')
             for n, make in enumerate(kinds)]
    # Each burst stays within the 16 requests the queue takes.
    for round_ in range(3):
        burst, expected = [], []
        for n, make in enumerate(kinds[round_:] + kinds[:round_]):
            id = f"b{round_}-{n}"
            burst.append(make(id))
            expected.append(alone[(n + round_) % len(kinds)].replace('"ID"', json.dumps(id)))
            if n % 3 == 0:
                burst.append({"jsonrpc": "2.0", "method": "notifications/progress"})
        legacy.send(*burst)
        assert [legacy.line() for _ in expected] == expected
    assert legacy.line(QUIET) is None


# ---- the end of a connection ----

def test_end_of_input_ends_the_connection_and_closes_the_database(tmp_path, legacy):
    for n in range(3):
        assert legacy.request(ping(n)) == f'{{"id":{n},"jsonrpc":"2.0","result":{{}}}}'
    started = time.monotonic()
    status, out, _ = legacy.close(timeout=2)
    assert (status, out) == (0, "")
    assert time.monotonic() - started < 2
    # The shell opens the file after it; the audit log shows the server closed it.
    shell = subprocess.run([str(BUILD_DIR / "orvantadb"), "--passphrase", KEY, str(tmp_path / "m.odb")],
                           input=".audit\n", capture_output=True, text=True, timeout=HANG_GUARD)
    events = [line.split(maxsplit=3)[-1] for line in shell.stdout.splitlines() if line.startswith("[seq")]
    assert events[-2:] == ["Database closed", "Database opened"]


def test_input_ending_inside_a_frame_is_an_error(legacy):
    legacy.send_raw(json.dumps(ping("partial")).encode())
    status, out, err = legacy.close()
    assert (status, out) == (1, "")
    assert err.endswith("orvantadb-mcp: serve: stdio frame ended before newline delimiter\n")


CLOSED_PIPE_WRITES = {
    "one ping": [ping(1)],
    "pings answered together": [ping(n) for n in range(1, 50)],
    "pings and a tool call": [ping(1), ping(2), tools_call(3), ping(4)],
}


@pytest.mark.parametrize("name", CLOSED_PIPE_WRITES)
def test_client_closing_its_read_end_ends_the_server_quietly(legacy, name):
    legacy.proc.stdout.close()
    legacy.send(*CLOSED_PIPE_WRITES[name])
    time.sleep(QUIET)
    try:
        # The server may already have ended after its failed write.
        legacy.send(ping("after"))
        legacy.proc.stdin.close()
    except BrokenPipeError:
        pass
    assert legacy.proc.wait(timeout=HANG_GUARD) == 0


# ---- the tool rate limit ----


def test_tool_calls_without_a_valid_id_cost_no_token(tmp_path):
    # 20 a minute: the burst of 20 refills one token per 3 s, so a slow run
    # (sanitizers, a loaded machine) does not earn the 21st call its token.
    legacy = McpChild(tmp_path / "m.odb", "--tool-rate-limit", "20")
    try:
        legacy.initialize()
        check_invalid_ids_cost_no_token(legacy)
    finally:
        legacy.kill()


def check_invalid_ids_cost_no_token(legacy):
    for _ in range(25):
        answer = json.loads(legacy.request({**tools_call(0), "id": True}))
        assert answer["error"]["message"] == "invalid request: id must be a string or integer"
    codes = []
    for n in range(21):
        codes.append(json.loads(legacy.request(tools_call(n)))["error"]["code"])
        assert legacy.request(ping(f"p{n}")) == f'{{"id":"p{n}","jsonrpc":"2.0","result":{{}}}}'
    assert codes == [-32602] * 20 + [-31999]


def test_rate_limit_option_sets_the_burst(tmp_path):
    child = McpChild(tmp_path / "m.odb", "--tool-rate-limit", "5")
    try:
        child.initialize()
        codes = [json.loads(child.request(tools_call(n)))["error"] for n in range(6)]
        assert [c["code"] for c in codes] == [-32602] * 5 + [-31999]
        assert (codes[-1]["data"]["burst"], codes[-1]["data"]["limitPerMinute"]) == (5, 5)
        assert 10000 < codes[-1]["data"]["retryAfterMs"] <= 12000
    finally:
        child.kill()
