"""KeyboardInterrupt and SystemExit raised inside Python code the module
calls back (a model, an embedder, a tool) end the call and reach the caller
unchanged; they are not turned into error text."""
import signal

import pytest

import orvantadb
from agent_script import USAGE, ScriptedLlm, answer, plan
from test_memory_adapters import make_embedder


def sigint():
    # Python runs its handler, which raises KeyboardInterrupt, in the
    # callback's own code: the callback runs on the main thread.
    signal.raise_signal(signal.SIGINT)
    raise AssertionError("the interrupt did not arrive")


@pytest.fixture(autouse=True)
def python_handles_sigint():
    # A process started in the background by a script begins with SIGINT
    # ignored, and Python then installs no handler of its own: the tests
    # need the one an interactive program has.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def mem(mem_db):
    memory = mem_db.memory()
    memory.create_region("agent", orvantadb.MockEmbedder(8))
    return memory


def tool_call(name):
    return {"tool_calls": [{"id": "c", "name": name, "arguments": {}}], "usage": USAGE}


class Stopper:
    name = "stopper"
    description = "stops the program"
    input_schema = {"type": "object"}

    def __init__(self, exc):
        self.exc = exc

    def call(self, arguments):
        raise self.exc


def test_sigint_during_a_python_model_call_ends_the_run(mem):
    llm = ScriptedLlm(planner=[lambda request: sigint()])
    agent = orvantadb.Agent(mem, "agent", llm)
    with pytest.raises(KeyboardInterrupt):
        agent.run("p")
    assert len(llm.requests) == 1
    # Nothing stays kept: the next run of the same agent goes its own way.
    llm.script = {"planner": [plan("a")], "execute": [answer("done")]}
    assert agent.run("p").terminated_by == "success"


# Each test makes its exception: one made at collection would keep its last
# traceback, and through it the test's database, until the process exits.
@pytest.mark.parametrize("make_exc", [lambda: KeyboardInterrupt("from a tool"), lambda: SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_raised_by_a_tool_reaches_the_caller_unchanged(mem, make_exc):
    exc = make_exc()
    registry = orvantadb.ToolRegistry()
    registry.register(Stopper(exc))
    # Were the interrupt text for the model, it would be asked again.
    llm = ScriptedLlm(planner=[plan("a")], execute=[tool_call("stopper"), answer("done")])
    with pytest.raises(type(exc)) as info:
        orvantadb.Agent(mem, "agent", llm, tools=registry).run("p")
    assert info.value is exc
    assert len(llm.of("execute")) == 1


def test_sigint_during_a_python_embedder_call_ends_remember(mem_db):
    memory = mem_db.memory()
    calls = []

    def embed(texts):
        calls.append(texts)
        if len(calls) == 1:
            sigint()
        return [[1.0, 0.0, 0.0, 0.0] for _ in texts]

    memory.create_region("r", make_embedder(result=embed))
    with pytest.raises(KeyboardInterrupt):
        memory.remember("r", {"kind": "k", "text": "one"})
    assert memory.count("r", "k") == 0
    assert memory.remember("r", {"kind": "k", "text": "two"}) == 1


def test_an_interrupt_inside_a_nested_call_reaches_each_caller(mem):
    # The tool calls back into the module (remember, whose embedder exits):
    # the inner call raises SystemExit into the tool, and the run raises it.
    exc = SystemExit("nested")

    def exiting(texts):
        raise exc

    mem.create_region("r", make_embedder(result=exiting))

    class Remembering(Stopper):
        def call(self, arguments):
            mem.remember("r", {"kind": "k", "text": "t"})

    registry = orvantadb.ToolRegistry()
    registry.register(Remembering(None))
    llm = ScriptedLlm(planner=[plan("a")], execute=[tool_call("stopper"), answer("done")])
    with pytest.raises(SystemExit) as info:
        orvantadb.Agent(mem, "agent", llm, tools=registry).run("p")
    assert info.value is exc
    # The embedder holds the exception, whose traceback holds the tool's
    # frame and through it `mem`: a cycle through the Memory that the
    # collector cannot see (the README says so). Broken here, so the
    # database is freed with the test.
    exc.__traceback__ = None
    del info


# Python code that the module runs while it reads an argument (a conversion
# hook, a property) may be interrupted too; where a failure there makes the
# module fall back (to the next conversion, to a default), the interrupt
# still reaches the caller unchanged.
class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __get__(self, instance, owner):
        raise self.exc


def interrupt_cases():
    return [lambda: KeyboardInterrupt("stop"), lambda: SystemExit(4)]


@pytest.mark.parametrize("make_exc", interrupt_cases(), ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("hook", ["__index__", "__float__"])
def test_an_interrupt_in_a_parameters_conversion_reaches_the_caller(mem_db, make_exc, hook):
    exc = make_exc()

    def raise_it(self):
        raise exc

    parameter = type("Parameter", (), {hook: raise_it})()
    with pytest.raises(type(exc)) as info:
        mem_db.query("SELECT $1", [parameter])
    assert info.value is exc


@pytest.mark.parametrize("make_exc", interrupt_cases(), ids=["KeyboardInterrupt", "SystemExit"])
def test_an_interrupt_from_a_tools_input_schema_reaches_the_caller(make_exc):
    exc = make_exc()
    tool = type("Tool", (), {"name": "t", "description": "d", "input_schema": Raising(exc),
                             "call": lambda self, arguments: ""})()
    with pytest.raises(type(exc)) as info:
        orvantadb.ToolRegistry().register(tool)
    assert info.value is exc


class Proposing:
    def propose(self, ctx, llm):
        return [{"x": 1}]


@pytest.mark.parametrize("make_exc", interrupt_cases(), ids=["KeyboardInterrupt", "SystemExit"])
@pytest.mark.parametrize("attribute", ["score", "cross_check", "checker_id"])
def test_an_interrupt_from_a_verifiers_attribute_reaches_the_caller(mem, make_exc, attribute):
    exc = make_exc()
    methods = {"checker_id": "c", "checker_version": "1", "verify": lambda self, event: True,
               attribute: Raising(exc)}
    verifier = type("Verifier", (), methods)()
    config = orvantadb.AgentConfig()
    config.set_proposal_operator(Proposing())
    with pytest.raises(type(exc)) as info:
        config.set_verifier(verifier)
        agent = orvantadb.Agent(mem, "agent", ScriptedLlm(), config=config)
        agent.run_discovery(orvantadb.DiscoveryGoal(orvantadb.Goal("find x"), max_idle_rounds=1))
    assert info.value is exc
