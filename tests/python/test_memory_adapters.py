"""Python objects as embedder and reranker: acceptance, callbacks from engine
threads, reference counts; the reranker slot's settings."""
import gc
import sys
import threading

import pytest

import orvantadb
from conftest import traced_growth

DIM_MSG = "embedder dim must be a positive integer no greater than 65535"
MODEL_MSG = "embedder model_id must be a nonblank string other than 'unknown' or 'default'"
EMBED_METHOD_MSG = "embedder must provide a callable embed_with_cancel(texts, cancel_token) method"
QUERY_METHOD_MSG = "embedder embed_queries_with_cancel attribute must be callable"
RERANK_METHOD_MSG = ("reranker must provide a callable rerank_with_cancel(query, passages, "
                     "cancel_token) method")


def make_embedder(dim=4, metric="cosine", model_id="m", result=None, **attrs):
    """An embedder object; `result(texts)` gives the callback's answer."""
    ns = {"dim": dim, "metric": metric, "model_id": model_id}
    answer = result or (lambda texts: [[1.0] + [0.0] * (dim - 1) for _ in texts])
    ns["embed_with_cancel"] = lambda self, texts, token: answer(texts)
    ns.update(attrs)
    for key in [k for k, v in ns.items() if v is _MISSING]:
        del ns[key]
    return type("Emb", (), ns)()


_MISSING = object()


@pytest.fixture
def mem(mem_db):
    return mem_db.memory()


# ---- acceptance ----

@pytest.mark.parametrize("kw, exc, message", [
    (dict(dim=True), ValueError, DIM_MSG),
    (dict(dim=0), ValueError, DIM_MSG),
    (dict(dim=65536), ValueError, DIM_MSG),
    (dict(dim=65535), None, None),
    (dict(dim="4"), TypeError, None),
    (dict(metric="Euclidean"), None, None),
    (dict(metric="manhattan"), ValueError, "unknown embedding metric 'manhattan' (cosine|l2|inner)"),
    (dict(metric=None), TypeError, None),
    (dict(model_id=" Default "), ValueError, MODEL_MSG),
    (dict(model_id="UNKNOWN"), ValueError, MODEL_MSG),
    (dict(model_id="  "), ValueError, MODEL_MSG),
    (dict(embed_with_cancel=_MISSING), TypeError, EMBED_METHOD_MSG),
    (dict(embed_with_cancel=5), TypeError, EMBED_METHOD_MSG),
    (dict(embed_queries_with_cancel=5), TypeError, QUERY_METHOD_MSG),
    (dict(dim=_MISSING), AttributeError, None),
])
def test_embedder_acceptance(mem, kw, exc, message):
    emb = make_embedder(**kw)
    if exc is None:
        mem.create_region("r", emb)
        return
    with pytest.raises(exc) as info:
        mem.create_region("r", emb)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert mem.regions() == []  # refused before any engine work


def test_embedder_attributes_are_read_once_and_trimmed(mem):
    emb = make_embedder(dim=3, metric="L2", model_id=" My-Model ")
    mem.create_region("r", emb)
    emb.dim, emb.model_id = 99, "changed"
    ident = mem.region("r")
    assert (ident.dim, ident.metric, ident.model_id) == (3, "l2", "My-Model")


@pytest.mark.parametrize("model_id, exc, message", [
    (" Default ", None, None),
    ("", ValueError, "reranker model_id must be a nonblank string"),
    (5, TypeError, None),
])
def test_reranker_acceptance(mem, model_id, exc, message):
    reranker = type("R", (), {"model_id": model_id,
                              "rerank_with_cancel": lambda self, q, p, t: [0.0] * len(p)})()
    if exc is None:
        mem.set_reranker(reranker)
        return
    with pytest.raises(exc) as info:
        mem.set_reranker(reranker)
    if message:
        assert str(info.value) == message


def test_reranker_without_callable_method(mem):
    with pytest.raises(TypeError) as info:
        mem.set_reranker(type("R", (), {"model_id": "r"})())
    assert str(info.value) == RERANK_METHOD_MSG


def test_mock_embedder_is_used_without_callbacks(mem):
    mem.create_region("r", orvantadb.MockEmbedder(8, "dot"))
    assert mem.region("r").model_id == "mock-fnv1a-bow-v1"
    assert mem.region("r").metric == "inner"
    mem.set_reranker(orvantadb.MockReranker())


# ---- callbacks ----

class Boom:
    def __str__(self):
        raise RuntimeError("no str")


class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no str")


def raising(exc):
    def answer(texts):
        raise exc
    return answer


@pytest.mark.parametrize("result, exc, message", [
    (lambda t: [[0.0] * 4, [0.0] * 4], orvantadb.OperationalError,
     "embedding backend error: embed_with_cancel returned 2 vectors for 1 texts"),
    (lambda t: [[0.0] * 3 for _ in t], orvantadb.OperationalError,
     "embedding backend error: embed_with_cancel returned dim 3 != declared dim 4"),
    (lambda t: "abcd", orvantadb.OperationalError,
     "embedding backend error: TypeError: a str cannot be extracted as a sequence of values"),
    (lambda t: [["a"] * 4 for _ in t], orvantadb.OperationalError, None),
    (raising(ValueError("boom")), orvantadb.OperationalError,
     "embedding backend error: ValueError: boom"),
    (raising(BadStr()), orvantadb.OperationalError,
     "embedding backend error: BadStr: <exception str() failed>"),
    # The engine reports an interrupted embedding as the cancellation itself.
    (raising(InterruptedError()), orvantadb.OperationalError, "the operation was cancelled"),
])
def test_embedder_callback_failures(mem, result, exc, message):
    mem.create_region("r", make_embedder(result=result))
    with pytest.raises(exc) as info:
        mem.remember("r", {"kind": "k", "text": "one two three"})
    if message is not None:
        assert str(info.value) == message
    # Nothing stays pending: the next unrelated call works.
    assert mem.region("r").name == "r"


def test_numpy_result_is_accepted(mem):
    np = pytest.importorskip("numpy")
    mem.create_region("r", make_embedder(
        result=lambda t: np.ones((len(t), 4), dtype=np.float32)))
    assert mem.remember("r", {"kind": "k", "text": "t"}) == 1


def test_supplied_embedding_skips_the_callback(mem):
    calls = []
    mem.create_region("r", make_embedder(result=lambda t: calls.append(t) or [[1.0] * 4]))
    mem.remember("r", {"kind": "k", "text": "t", "embedding": [0.5] * 4})
    assert calls == []
    mem.remember("r", {"kind": "k", "text": "t"})
    assert calls == [["t"]]


# ---- reference counts ----

def test_remember_leaves_reference_counts_and_memory_flat(mem):
    emb = make_embedder()
    mock = orvantadb.MockEmbedder(4)
    mem.create_region("py", emb)
    mem.create_region("mock", mock)
    atom = {"kind": "k", "text": "words here", "payload": None, "importance": 0.5}

    def run(n):
        for _ in range(n):
            mem.remember("py", atom)
            mem.remember("mock", atom)

    run(200)  # warm caches
    gc.collect()
    before = [sys.getrefcount(o) for o in (emb, mock, atom, None)]
    grown = traced_growth(lambda: run(100), lambda: run(1500))
    after = [sys.getrefcount(o) for o in (emb, mock, atom, None)]
    assert after[:3] == before[:3]
    # None is shared by the whole interpreter: objects of earlier tests that
    # other threads free meanwhile take references away; a leak adds them.
    assert after[3] - before[3] < 50
    assert grown < 64 * 1024, "Python memory grows with each remember"


def test_dropping_the_last_memory_without_the_gil_releases_the_embedder(mem_db):
    emb = make_embedder()
    fired = threading.Event()
    import weakref
    ref = weakref.ref(emb, lambda _: fired.set())
    mem = mem_db.memory()
    mem.create_region("r", emb)
    del emb
    mem_db.close()
    holder = [mem]
    del mem
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join(30)
    orvantadb.CancelToken()  # any entry drains releases queued without the GIL
    gc.collect()
    assert fired.is_set() and ref() is None


# ---- the reranker slot ----

@pytest.mark.parametrize("strategy, rrf_k, ok", [
    ("RRF", 20.0, True),
    ("replace", 0.0, True),
    ("Replace", float("inf"), True),
    ("rrf", 0.0, False),
    ("rrf", -1.0, False),
    ("rrf", float("inf"), False),
    ("rrf", float("nan"), False),
    ("rrf", 1e39, False),
    ("rrf", 3, True),
])
def test_set_reranker_settings(mem, strategy, rrf_k, ok):
    if ok:
        assert mem.set_reranker(orvantadb.MockReranker(), strategy=strategy, rrf_k=rrf_k) is None
        return
    with pytest.raises(ValueError) as info:
        mem.set_reranker(orvantadb.MockReranker(), strategy=strategy, rrf_k=rrf_k)
    assert str(info.value) == "rrf_k must be finite and greater than zero"


def test_set_reranker_argument_errors(mem):
    with pytest.raises(ValueError) as info:
        mem.set_reranker(orvantadb.MockReranker(), strategy=" Foo")
    assert str(info.value) == "unknown rerank strategy ' foo' (replace|rrf)"
    with pytest.raises(TypeError) as info:
        mem.set_reranker(orvantadb.MockReranker(), rrf_k="1")
    assert "while processing 'rrf_k'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError):
        mem.set_reranker(orvantadb.MockReranker(), "rrf")  # strategy is keyword-only
    assert mem.clear_reranker() is None
    assert mem.clear_reranker() is None


def test_set_reranker_replaces_and_releases_the_previous(mem):
    import weakref
    first = type("R", (), {"model_id": "r1", "rerank_with_cancel": lambda s, q, p, t: []})()
    fired = threading.Event()
    ref = weakref.ref(first, lambda _: fired.set())
    mem.set_reranker(first)
    del first
    gc.collect()
    assert not fired.is_set()
    mem.set_reranker(orvantadb.MockReranker(), strategy="replace")
    gc.collect()
    assert fired.is_set() and ref() is None
