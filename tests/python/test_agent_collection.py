"""An Agent in a reference cycle through the Python model or tool it holds
(one that keeps a reference to its Agent) is collected, and with it goes the
database it kept open."""
import gc
import weakref

import pytest

import orvantadb
from agent_script import ScriptedLlm, answer, plan
from conftest import connect_file, opts


class Holder:
    """A Python tool; the model is a ScriptedLlm."""
    name = "holder"
    description = "holds its agent"
    input_schema = {"type": "object"}

    def call(self, arguments):
        return "held"


@pytest.mark.parametrize("holder", ["model", "tool"])
def test_an_agent_held_by_its_own_model_or_tool_is_collected(db_path, holder):
    db = connect_file(db_path, options=opts())
    mem = db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    llm, tool = ScriptedLlm(planner=[plan("a")], execute=[answer("done")]), Holder()
    registry = orvantadb.ToolRegistry()
    registry.register(tool)
    agent = orvantadb.Agent(mem, "agent", llm, tools=registry)
    (llm if holder == "model" else tool).agent = agent
    assert agent.run("p").terminated_by == "success"
    gone = weakref.ref(llm if holder == "model" else tool)
    db.close()
    del db, mem, llm, tool, registry, agent
    gc.collect()
    assert gone() is None
    # Nothing holds the database open in this process any more: a connect
    # may set its options again.
    connect_file(db_path, options=opts()).close()


def test_a_collection_during_a_run_leaves_the_running_agent_whole(mem_db):
    mem = mem_db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))

    def collect_then(reply):
        def respond(request):
            gc.collect()
            return reply
        return respond

    llm = ScriptedLlm(planner=[collect_then(plan("a"))], execute=[collect_then(answer("done"))])
    agent = orvantadb.Agent(mem, "agent", llm)
    llm.agent = agent
    run = agent.run
    del agent
    assert run("p").terminated_by == "success"


class Verifier:
    """A Python verifier; the proposer below shares it."""
    def verify(self, event):
        return True

    def propose(self, context, llm):
        return []

    def repair(self, context, rejected, llm):
        return []


@pytest.mark.parametrize("holder", ["verifier", "proposer"])
def test_an_agent_held_by_its_own_verifier_or_proposer_is_collected(db_path, holder):
    db = connect_file(db_path, options=opts())
    mem = db.memory()
    mem.create_region("agent", orvantadb.MockEmbedder(8))
    held = Verifier()
    config = orvantadb.AgentConfig()
    if holder == "verifier":
        config.set_verifier(held)
    else:
        config.set_proposal_operator(held)
    llm = ScriptedLlm(planner=[plan("a")], execute=[answer("done")])
    agent = orvantadb.Agent(mem, "agent", llm, config=config)
    held.agent, held.config = agent, config
    assert agent.run("p").terminated_by == "success"
    gone = weakref.ref(held)
    db.close()
    del db, mem, llm, config, agent, held
    gc.collect()
    assert gone() is None
    connect_file(db_path, options=opts()).close()


def test_a_tool_registry_held_by_its_own_tool_is_collected():
    registry, tool = orvantadb.ToolRegistry(), Holder()
    registry.register(tool)
    tool.registry = registry
    gone = weakref.ref(tool)
    del registry, tool
    gc.collect()
    assert gone() is None
