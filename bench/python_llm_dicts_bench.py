"""The LLM request dict reader as a Python user reaches it, beside the
standard library's JSON round trip of the same dict, and the binding cost of
one completion on the mock client.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_llm_dicts_bench.py [seconds]

The request holds 20 messages (a system prompt, then user, assistant and tool
turns; the assistant turns carry one tool call each) and one tool spec.
Rows, each in calls per second:
  json round trip      json.loads(json.dumps(request))
  count_tokens         the 20 message dicts read, then the token estimate
  request reader       complete() on a spent mock: the whole request read,
                       the GIL released, the client's refusal raised
  mock complete        LLMClient.mock() then one complete() answered "mock"
Target: the request reader at most 2x the JSON round trip.
"""
import json
import sys
import time

from orvantadb import LLMClient, LlmError


def make_request():
    messages = [{"role": "system", "content": "You are a careful assistant. " * 4}]
    for i in range(19):
        if i % 3 == 0:
            messages.append({"role": "user", "content": f"question {i}: " + "words " * 12})
        elif i % 3 == 1:
            messages.append({"role": "assistant", "content": "",
                             "tool_calls": [{"id": f"call_{i}", "name": "calc",
                                             "arguments": {"expr": f"{i}+{i}"}}]})
        else:
            messages.append({"role": "tool", "call_id": f"call_{i - 1}",
                             "content": str(2 * i), "is_error": False})
    return {"messages": messages,
            "tools": [{"name": "calc", "description": "Evaluate an expression",
                       "input_schema": {"type": "object",
                                        "properties": {"expr": {"type": "string"}}}}],
            "tool_choice": "auto", "max_tokens": 256, "temperature": 0.2, "stop": ["END"]}


def rate(fn, seconds):
    fn()  # warm
    n = 0
    start = time.perf_counter()
    while True:
        for _ in range(100):
            fn()
        n += 100
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return n / elapsed


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    request = make_request()
    messages = request["messages"]
    spent = LLMClient.mock()
    spent.complete({"messages": []})
    counter = LLMClient.mock()

    def spent_complete():
        try:
            spent.complete(request)
        except LlmError:
            pass

    def mock_complete():
        LLMClient.mock().complete({"messages": [{"role": "user", "content": "hi"}]})

    rows = [
        ("json round trip", lambda: json.loads(json.dumps(request))),
        ("count_tokens", lambda: counter.count_tokens(messages)),
        ("request reader", spent_complete),
        ("mock complete", mock_complete),
    ]
    rates = {name: rate(fn, seconds) for name, fn in rows}
    base = rates["json round trip"]
    print(f"{'':20}{'calls/s':>12}{'us/call':>10}{'time vs json':>14}")
    for name, per_second in rates.items():
        print(f"{name:20}{per_second:12.0f}{1e6 / per_second:10.2f}{base / per_second:14.2f}")
    ratio = base / rates["request reader"]
    print(f"request reader / json round trip: {ratio:.2f}x (target <= 2x)")


if __name__ == "__main__":
    main()
