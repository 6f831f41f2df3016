"""LLMClient from Python: the request and response dicts, the mock client,
the provider constructors and one provider completion against a loopback
server speaking the OpenAI-compatible wire."""
import contextlib
import gc
import json
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import orvantadb
from conftest import traced_growth
from orvantadb import LLMClient

SERVER = pathlib.Path(__file__).resolve().parents[1] / "support" / "provider_server.py"
MOCK_REPLY = {"content": "mock", "tool_calls": [], "usage": None, "finish_reason": "stop"}
USER = {"role": "user", "content": "hi"}


def complete_fresh(request):
    return LLMClient.mock().complete(request)


# ---- request dicts ----

VALID_REQUESTS = [
    {"messages": []},
    {"messages": (USER,)},  # any sequence but a str
    {"messages": [{"role": "tool", "call_id": "c1"}]},
    {"messages": [{"role": "tool", "call_id": "c1", "is_error": np.bool_(True)}]},
    {"messages": [{"role": "user", "tool_calls": [5]}]},  # not read for users
    {"messages": [{"role": "assistant", "tool_calls": [{"name": "t"}]}]},
    {"messages": [], "tool_choice": "AUTO"},
    {"messages": [], "tool_choice": "Any"},
    {"messages": [], "tool_choice": {"type": "function", "name": "f"}},
    {"messages": [], "effort": "HIGH"},
    {"messages": [], "max_tokens": 2**32 - 1, "seed": 2**64 - 1, "temperature": 2},
    {"messages": [], "tools": None, "tool_choice": None, "effort": None, "stop": None},
    {"messages": [], "model_id": 5, "bogus": object()},
]


@pytest.mark.parametrize("request_dict", VALID_REQUESTS)
def test_valid_requests_complete_on_the_mock(request_dict):
    before = dict(request_dict)
    assert complete_fresh(request_dict) == MOCK_REPLY
    assert request_dict == before  # never modified


BAD_REQUESTS = [
    ({"messages": None}, ValueError, "request missing 'messages'"),
    ({}, ValueError, "request missing 'messages'"),
    ({"messages": "hi"}, TypeError, None),
    ({"messages": 5}, TypeError, None),
    ([{"messages": []}], ValueError, "request must be a dict"),
    ({"messages": [5]}, ValueError, "message must be a dict"),
    ({"messages": [{"content": "x"}]}, ValueError, "message missing 'role'"),
    ({"messages": [{"role": 1}]}, TypeError, None),
    ({"messages": [{"role": "User", "content": "x"}]}, ValueError,
     "unknown message role 'User' (system|user|assistant|tool)"),
    ({"messages": [USER, {"role": "tool", "content": "x"}]}, ValueError,
     "tool message requires 'call_id'"),
    ({"messages": [{"role": "tool", "call_id": "c", "is_error": 1}]}, TypeError, None),
    ({"messages": [{"role": "user", "content": b"x"}]}, TypeError, None),
    ({"messages": [{"role": "assistant", "tool_calls": [{"id": "x"}]}]}, ValueError,
     "tool call missing 'name'"),
    ({"messages": [{"role": "assistant", "tool_calls": [5]}]}, ValueError,
     "tool call must be a dict"),
    ({"messages": [{"role": "assistant", "tool_calls": [{"name": "t", "arguments": {1j}}]}]},
     TypeError, None),
    ({"messages": [], "tools": "t"}, TypeError, None),
    ({"messages": [], "tools": [5]}, ValueError, "tool spec must be a dict"),
    ({"messages": [], "tools": [{"description": "d"}]}, ValueError, "tool spec missing 'name'"),
    ({"messages": [], "tool_choice": "none"}, ValueError,
     "unknown tool_choice 'none' (auto|any|{type:tool,name})"),
    ({"messages": [], "tool_choice": "NONE"}, ValueError,
     "unknown tool_choice 'none' (auto|any|{type:tool,name})"),
    ({"messages": [], "tool_choice": {}}, ValueError, "tool_choice tool requires 'name'"),
    ({"messages": [], "tool_choice": 5}, ValueError, "tool_choice must be a dict"),
    ({"messages": [], "effort": "extreme"}, ValueError,
     "unknown effort 'extreme' (low|medium|high|max)"),
    ({"messages": [], "effort": "EXTREME"}, ValueError,
     "unknown effort 'extreme' (low|medium|high|max)"),
    ({"messages": [], "effort": 1}, TypeError, None),
    ({"messages": [], "max_tokens": -1}, OverflowError, None),
    ({"messages": [], "max_tokens": 2**32}, OverflowError, None),
    ({"messages": [], "max_tokens": "5"}, TypeError, None),
    ({"messages": [], "temperature": "hot"}, TypeError, None),
    ({"messages": [], "output_schema": {1j}}, TypeError, None),
    ({"messages": [], "stop": "x"}, TypeError, None),
    ({"messages": [], "stop": ["x", 1]}, TypeError, None),
    ({"messages": [], "seed": -1}, OverflowError, None),
    ({"messages": [], "seed": 2**64}, OverflowError, None),
]


@pytest.mark.parametrize("request_dict,exc,message", BAD_REQUESTS)
def test_bad_requests_raise_before_the_client_is_called(request_dict, exc, message):
    client = LLMClient.mock()
    with pytest.raises(exc) as info:
        client.complete(request_dict)
    if message is not None:
        assert str(info.value) == message
    # Errors found while reading the dict name no argument.
    assert not getattr(info.value, "__notes__", None)
    # The mock's one scripted response is still there.
    assert client.complete({"messages": [USER]}) == MOCK_REPLY


def test_request_argument_is_bound_by_name_and_required():
    assert LLMClient.mock().complete(request={"messages": []}) == MOCK_REPLY
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'request'"):
        LLMClient.mock().complete()


# ---- mock client ----

def test_mock_client_answers_once_then_fails():
    client = LLMClient.mock()
    first = client.complete({"messages": [USER]})
    assert first == MOCK_REPLY
    assert list(first) == ["content", "tool_calls", "usage", "finish_reason"]
    for _ in range(2):  # a failure leaves the client usable (and failing)
        with pytest.raises(orvantadb.LlmError) as info:
            client.complete({"messages": [USER]})
        assert str(info.value) == "llm backend error: mock: no scripted responses left"
    assert client.model_id == "mock"
    assert client.replay_misses is None
    assert LLMClient.provider("mock", "anything").model_id == "mock"


def test_llm_client_has_no_constructor_and_replay_takes_a_graph():
    with pytest.raises(TypeError):
        LLMClient()
    with pytest.raises(TypeError, match="BeliefGraph"):
        LLMClient.replay(object())


# ---- provider constructors ----

PROVIDER_VARIABLES = ["ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                      "OLLAMA_BASE_URL", "OPENAI_BASE_URL", "T_PROVIDER", "T_MODEL"]


@pytest.fixture
def clean_env(monkeypatch):
    for name in PROVIDER_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.mark.parametrize("provider,model,message", [
    ("Mock", "m", "unknown llm provider 'Mock' (valid: mock, claude, openai, ollama, gemini)"),
    ("", "m", "unknown llm provider '' (valid: mock, claude, openai, ollama, gemini)"),
    ("claude", "m", "llm provider 'claude' requires ANTHROPIC_API_KEY to be set"),
    ("openai", "m", "llm provider 'openai' requires OPENAI_API_KEY to be set"),
    ("gemini", "m", "llm provider 'gemini' requires GEMINI_API_KEY to be set"),
])
def test_provider_refusals(clean_env, provider, model, message):
    with pytest.raises(orvantadb.LlmError) as info:
        LLMClient.provider(provider, model)
    assert str(info.value) == message


def test_provider_keys_come_from_the_environment_and_never_show(clean_env):
    clean_env.setenv("ANTHROPIC_API_KEY", "")  # set, though empty
    assert LLMClient.provider("claude", "claude-x").model_id == "claude-x"
    secret = "sk-very-secret-value"
    clean_env.setenv("OPENAI_API_KEY", secret)
    clean_env.setenv("OPENAI_BASE_URL", "file:///nowhere")  # fails before any network
    client = LLMClient.provider("openai", "gpt-4o")
    assert secret not in repr(client)
    with pytest.raises(orvantadb.LlmError) as info:
        client.complete({"messages": [USER]})
    assert str(info.value).startswith("llm transport error: ")
    assert secret not in str(info.value)
    with pytest.raises(TypeError) as info:
        LLMClient.provider("claude", None)
    assert info.value.__notes__ == ["while processing 'model'"]


def test_from_env(clean_env):
    assert LLMClient.from_env("T", "mock", "m").model_id == "mock"
    clean_env.setenv("T_PROVIDER", "")
    with pytest.raises(orvantadb.LlmError, match="^unknown llm provider '' "):
        LLMClient.from_env("T", "mock", "m")
    clean_env.setenv("T_PROVIDER", "ollama")
    assert LLMClient.from_env("T", "mock", "m").model_id == "m"
    clean_env.setenv("T_MODEL", "x")
    assert LLMClient.from_env("T", "mock", "m").model_id == "x"
    # The prefix is used as given, case included.
    assert LLMClient.from_env("t", "mock", "m").model_id == "mock"


# ---- count_tokens ----

@pytest.mark.parametrize("messages,count", [
    ([], 0),
    ((), 0),
    ([{"role": "user", "content": "abc"}], 1),
    ([{"role": "user", "content": "x" * 40}] * 8, 80),
    ([{"role": "system", "content": "x" * 8}, {"role": "user", "content": "abcd"}], 3),
    ([{"role": "assistant", "content": "", "tool_calls": [
        {"name": "calc", "arguments": {"expr": "2+2"}}]}], 4),  # 4 + len('{"expr":"2+2"}')
])
def test_count_tokens(messages, count):
    assert LLMClient.mock().count_tokens(messages) == count


@pytest.mark.parametrize("messages,exc,message,note", [
    ("abc", TypeError, None, True),
    (5, TypeError, None, True),
    ([{"role": "User"}], ValueError,
     "unknown message role 'User' (system|user|assistant|tool)", False),
    ([{"role": "tool"}], ValueError, "tool message requires 'call_id'", False),
])
def test_count_tokens_refusals(messages, exc, message, note):
    with pytest.raises(exc) as info:
        LLMClient.mock().count_tokens(messages)
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (
        ["while processing 'messages'"] if note else None)


# ---- a provider over the wire ----

OLLAMA_REPLY = {
    "id": "chatcmpl-7", "object": "chat.completion", "created": 1, "model": "llama3.2",
    "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
        "role": "assistant", "content": "Four.", "tool_calls": [{
            "id": "call_1", "type": "function",
            "function": {"name": "calc", "arguments": "{\"expr\": \"2+2\"}"}}]}}],
    "usage": {"prompt_tokens": 26, "completion_tokens": 3, "total_tokens": 29},
}


@contextlib.contextmanager
def provider_server(tmp_path, replies):
    scenario = tmp_path / "scenario.json"
    scenario.write_text(json.dumps({"replies": replies}))
    log = tmp_path / "requests.log"
    proc = subprocess.Popen([sys.executable, str(SERVER), "--scenario", str(scenario),
                             "--log", str(log)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        yield f"http://127.0.0.1:{port}", log
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        proc.stdout.close()


def logged_bodies(log):
    return [json.loads(json.loads(line)["body"]) for line in log.read_text().splitlines()]


def test_ollama_completion_over_the_wire(clean_env, tmp_path):
    replies = [{"body": json.dumps(OLLAMA_REPLY)},
               {"status": 503, "body": "overloaded"}]
    with provider_server(tmp_path, replies) as (url, log):
        clean_env.setenv("OLLAMA_BASE_URL", url + "/v1")
        client = LLMClient.provider("ollama", "llama3.2")
        request = {
            "messages": [{"role": "system", "content": "be brief"}, USER],
            "tools": [{"name": "calc", "description": "Evaluate",
                       "input_schema": {"type": "object"}}],
            "tool_choice": {"type": "function", "name": "calc"},
            "max_tokens": 64, "temperature": 0.5, "stop": ["END"], "seed": 7,
        }
        response = client.complete(request)
        assert response == {
            "content": "Four.",
            "tool_calls": [{"id": "call_1", "name": "calc", "arguments": {"expr": "2+2"}}],
            "usage": {"input_tokens": 26, "output_tokens": 3, "cost_usd": None},
            "finish_reason": "tool_use",
        }
        with pytest.raises(orvantadb.LlmError) as info:
            client.complete({"messages": [USER]})
        assert str(info.value) == "llm http 503: overloaded"
    body = logged_bodies(log)[0]
    assert body["model"] == "llama3.2"
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert body["tool_choice"]["function"]["name"] == "calc"
    assert body["tools"][0]["function"]["parameters"] == {"type": "object"}
    assert (body["max_tokens"], body["temperature"], body["stop"], body["seed"]) == \
        (64, 0.5, ["END"], 7)


def test_complete_releases_the_gil(clean_env, tmp_path):
    replies = [{"body": json.dumps(OLLAMA_REPLY), "head_delay": 1.0}]
    with provider_server(tmp_path, replies) as (url, _):
        clean_env.setenv("OLLAMA_BASE_URL", url + "/v1")
        client = LLMClient.provider("ollama", "llama3.2")
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.01)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            started = time.monotonic()
            client.complete({"messages": [USER]})
            ended = time.monotonic()
        finally:
            stop.set()
            ticker.join(10)
    during = [t for t in ticks if started < t < ended]
    assert ended - started >= 0.9
    assert len(during) >= 20, "another thread could not run during complete()"


# ---- reference counts ----

def test_calls_leave_python_memory_flat():
    request = {"messages": [{"role": "system", "content": "s"}, USER,
                            {"role": "assistant", "tool_calls": [{"name": "t", "arguments": {}}]},
                            {"role": "tool", "call_id": "c", "content": "out"}],
               "tools": [{"name": "t", "input_schema": {"type": "object"}}],
               "temperature": 0.7, "stop": ["x"]}
    messages = request["messages"]

    def run(n):
        for _ in range(n):
            client = LLMClient.mock()
            client.count_tokens(messages)
            client.complete(request)
            with contextlib.suppress(orvantadb.LlmError):
                client.complete(request)

    run(500)
    gc.collect()
    before = [sys.getrefcount(o) for o in (request, messages, USER)]
    grown = traced_growth(lambda: run(1000), lambda: run(100_000))
    assert [sys.getrefcount(o) for o in (request, messages, USER)] == before
    assert grown < 64 * 1024, "Python memory grows with each call"
