"""A Database or Memory in a reference cycle through a Python embedder or
reranker it holds (one that keeps a reference to it) is collected, and the
database file it kept open is closed; a model that something else still
reaches stays whole."""
import gc
import weakref

import pytest

import orvantadb
from agent_script import ScriptedLlm, answer, plan
from conftest import connect_file, opts


class Embedder:
    """A Python embedder; its settings live on the instance, so a clear of
    its attributes by the collector would show."""

    def __init__(self):
        self.dim, self.metric, self.model_id = 4, "cosine", "py-4"

    def embed_with_cancel(self, texts, cancel_token):
        return [[1.0, float(len(t))] + [0.0] * (self.dim - 2) for t in texts]


class Reranker:
    model_id = "py-rerank"

    def rerank_with_cancel(self, query, passages, cancel_token):
        return [float(len(p)) for p in passages]


def open_with_embedder(path, embedder, text):
    """The file database at `path`, its Memory, and a region "r" bound to
    `embedder` holding one atom of `text`."""
    db = connect_file(path, options=opts())
    mem = db.memory()
    mem.create_region("r", embedder)
    mem.remember("r", {"kind": "fact", "text": text})
    return db, mem


def assert_closed(path):
    """Nothing holds the file open in this process any more: a connect may
    set its options again."""
    connect_file(path, options=opts()).close()


@pytest.mark.parametrize("model", ["embedder", "reranker"])
@pytest.mark.parametrize("keeps", ["database", "memory"])
def test_a_database_held_by_its_own_model_is_collected_and_closed(db_path, model, keeps):
    embedder, reranker = Embedder(), Reranker()
    db, mem = open_with_embedder(db_path, embedder, "one")
    mem.set_reranker(reranker)
    assert mem.recall("r", text="one", k=1)[0].text == "one"
    holder = embedder if model == "embedder" else reranker
    holder.kept = db if keeps == "database" else mem
    gone = weakref.ref(holder)
    del db, mem, embedder, reranker, holder
    gc.collect()
    assert gone() is None
    assert not [o for o in gc.get_objects() if type(o) in (orvantadb.Database, orvantadb.Memory)]
    assert_closed(db_path)


def test_an_embedder_held_by_its_memory_is_collected_with_the_agents_over_it(db_path):
    """The Agent, its memory tool, its graph and a registry never given to
    an agent all hold the engine beside the Memory."""
    embedder = Embedder()
    db, mem = open_with_embedder(db_path, embedder, "one")
    tools = orvantadb.ToolRegistry()
    tools.add_mem_recall(mem, "r")
    llm = ScriptedLlm(planner=[plan("a")], execute=[answer("done")])
    agent = orvantadb.Agent(mem, "r", llm, tools=tools)
    assert agent.run("p").terminated_by == "success"
    embedder.kept, llm.agent = mem, agent
    spare = orvantadb.ToolRegistry()  # a registry whose tool is never given to an agent
    spare.add_mem_remember(mem, "r")
    embedder.spare, embedder.graph = spare, agent.graph()
    gone = weakref.ref(embedder)
    del db, mem, embedder, tools, llm, agent, spare
    gc.collect()
    assert gone() is None
    assert_closed(db_path)


def test_a_model_still_reached_through_another_owner_of_the_engine_stays_whole(db_path):
    embedder = Embedder()
    first, mem = open_with_embedder(db_path, embedder, "kept")
    embedder.kept = mem
    # A second Database of the file shares the engine, and with it the region
    # and its embedder, through a Memory object of its own.
    second = connect_file(db_path)
    other = second.memory()
    first.close()
    del first, mem, embedder
    gc.collect()
    assert other.recall("r", text="kept", k=1)[0].text == "kept"
    second.close()


def test_a_collection_inside_a_call_leaves_the_memory_whole(mem_db):
    class Collecting(Embedder):
        def embed_with_cancel(self, texts, cancel_token):
            gc.collect()
            return super().embed_with_cancel(texts, cancel_token)

    mem = mem_db.memory()
    embedder = Collecting()
    mem.create_region("r", embedder)
    embedder.kept = mem
    remember, recall = mem.remember, mem.recall
    mem_db.close()
    del mem_db, mem, embedder
    remember("r", {"kind": "fact", "text": "during"})
    assert recall("r", text="during", k=1)[0].text == "during"
