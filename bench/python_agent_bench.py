"""Agent.run with a Python LLM beside the engine's own mock client, and the
cost of each Python stand-in's callback beside a direct Python call of the
same function.

    PYTHONPATH=build/python /usr/bin/python3 -P bench/python_agent_bench.py [seconds]

Rows:
  mock run (C++)      a run whose planner gets LLMClient.mock()'s one answer
                      ("mock", no plan: one step)
  same run (Python)   the same one-step run, the answer given by a Python
                      object's complete()
  two-task run        plan, two answered tasks and convergence (7 steps) with
                      a Python LLM; steps per second
  llm / tool / verifier callback
                      the extra time per callback: a run or search with N
                      more callbacks than its baseline, divided by N, beside
                      a direct call of the same Python function
Target: the Python-driven one-step run at most 1.10x the mock run.
"""
import sys
import time

import orvantadb

USAGE = {"input_tokens": 10, "output_tokens": 5, "cost_usd": 0.001}
PLAN = {"goal": {"prompt": "p"}, "tasks": [{"description": "a"}, {"description": "b"}]}


class Llm:
    model_id = "bench"

    def __init__(self, tool_turns=0):
        self.tool_turns = tool_turns

    def complete(self, request):
        names = [t["name"] for t in request["tools"] or []]
        if "submit_plan" in names:
            return {"tool_calls": [{"id": "p", "name": "submit_plan", "arguments": PLAN}], "usage": USAGE}
        if self.tool_turns and not any(m["role"] == "tool" for m in request["messages"][-1:]):
            turns = sum(1 for m in request["messages"] if m["role"] == "tool")
            if turns < self.tool_turns:
                return {"tool_calls": [{"id": "t", "name": "echo", "arguments": {"x": 1}}], "usage": USAGE}
        return {"content": "done", "usage": USAGE}


class MockLike:
    model_id = "mock"

    def complete(self, request):
        return "mock"


class Tool:
    name = "echo"
    description = "echo"

    def call(self, args):
        return "ok"


class Verifier:
    checker_id = "bench"
    checker_version = "1"

    def verify(self, event):
        return True


class Proposer:
    def __init__(self, n):
        self.batch = [{"i": i} for i in range(n)]

    def propose(self, ctx, llm):
        return self.batch


def timed(fn, seconds):
    fn()  # warm
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn()
        n += 1
    return (time.perf_counter() - start) / n


def direct(fn, arg, seconds):
    return timed(lambda: [fn(arg) for _ in range(1000)], seconds) / 1000


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 2.0
    db = orvantadb.connect(":memory:", key="k", options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    counter = [0]

    def region():
        counter[0] += 1
        name = f"r{counter[0]}"
        memory.create_region(name, orvantadb.MockEmbedder(8))
        return name

    def run(llm, tools=None, where=None):
        registry = None
        if tools:
            registry = orvantadb.ToolRegistry()
            registry.register(tools)
        return orvantadb.Agent(memory, where or region(), llm, tools=registry).run("p")

    # Interleaved on fresh regions made beforehand, medians compared: a
    # region's audit chain grows with every run, so neither side may run on
    # an older region than the other.
    pairs = max(20, int(seconds * 100))
    regions = [region() for _ in range(2 * pairs)]
    mock_times, same_times = [], []
    for i in range(pairs):
        for client, times, where in ((orvantadb.LLMClient.mock(), mock_times, regions[2 * i]),
                                     (MockLike(), same_times, regions[2 * i + 1])):
            start = time.perf_counter()
            run(client, where=where)
            times.append(time.perf_counter() - start)
    mock = sorted(mock_times)[pairs // 2]
    same = sorted(same_times)[pairs // 2]
    two = timed(lambda: run(Llm()), seconds)
    print(f"mock run (C++)      {1 / mock:10.0f} runs/s")
    print(f"same run (Python)   {1 / same:10.0f} runs/s   ratio {same / mock:.2f}x")
    print(f"two-task run        {7 / two:10.0f} steps/s")

    request = {"messages": [{"role": "user", "content": "go"}], "tools": None}
    llm_cost = same - mock
    print(f"llm callback        {llm_cost * 1e6:10.1f} us      direct {direct(MockLike().complete, request, seconds) * 1e6:.2f} us")

    turns = 4
    with_tools = timed(lambda: run(Llm(turns), Tool()), seconds)
    without = timed(lambda: run(Llm(), Tool()), seconds)
    per_tool = (with_tools - without) / (2 * turns)
    print(f"tool callback       {per_tool * 1e6:10.1f} us      (includes the model turn asking for it) "
          f"direct {direct(Tool().call, {'x': 1}, seconds) * 1e6:.2f} us")

    def search(n):
        config = orvantadb.AgentConfig()
        config.set_verifier(Verifier())
        config.set_proposal_operator(Proposer(n))
        agent = orvantadb.Agent(memory, region(), Llm(), config=config)
        return agent.run_discovery(orvantadb.DiscoveryGoal(orvantadb.Goal("g"), max_idle_rounds=1,
                                                           max_mints=0))

    many, none = timed(lambda: search(50), seconds), timed(lambda: search(0), seconds)
    event = {"kind": "rank", "goal": {}, "tool_calls": [], "evidence": [("candidate", "{}")]}
    print(f"verifier callback   {(many - none) / 50 * 1e6:10.1f} us      (includes the candidate's "
          f"archive write) direct {direct(Verifier().verify, event, seconds) * 1e6:.2f} us")
    db.close()


if __name__ == "__main__":
    main()
