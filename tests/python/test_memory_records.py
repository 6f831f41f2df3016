"""The memory record classes, MockEmbedder and MockReranker, the atom dict
conversion and the binding of every Memory method."""
import pytest

import orvantadb

DIM_MSG = "embedder dim must be a positive integer no greater than 65535"


@pytest.fixture
def mem(mem_db):
    m = mem_db.memory()
    m.create_region("r", orvantadb.MockEmbedder(2))
    return m


# ---- records ----

@pytest.mark.parametrize("name", ["Memory", "RememberOutcome", "ErasureReceipt",
                                  "AtomAttestation", "RegionIdentity", "SlotErasure",
                                  "MemoryMaintenance", "MemoryRegionInfo",
                                  "MemoryRegionInventory", "ReembedReport"])
def test_record_classes_cannot_be_called(name):
    with pytest.raises(TypeError):
        getattr(orvantadb, name)()


@pytest.mark.parametrize("cls, props", [
    ("RememberOutcome", ["id", "inserted"]),
    ("ErasureReceipt", ["cryptographic_erasure", "rows_deleted", "erased_count",
                        "immutable_skipped", "algorithm", "readback_confirmed", "scope_caveat",
                        "slots_erased", "wrapped_key_size", "fsync"]),
    ("AtomAttestation", ["atom_id", "verdict", "aad_bound", "key_slot", "key_gen"]),
    ("SlotErasure", ["slot", "atom_id", "old_gen", "new_gen"]),
    ("RegionIdentity", ["name", "dim", "metric", "encrypted", "model_id"]),
    ("MemoryRegionInfo", ["name", "dim", "metric", "encrypted", "model_id"]),
    ("MemoryRegionInventory", ["region", "live_atoms", "unavailable"]),
    ("ReembedReport", ["model_id", "atoms_migrated", "ann_rebuilt", "similarity_edges_rewoven",
                       "similarity_edges_cleared"]),
])
def test_record_properties(cls, props):
    klass = getattr(orvantadb, cls)
    getters = sorted(k for k, v in vars(klass).items() if type(v).__name__ == "getset_descriptor")
    assert getters == sorted(props)


def test_region_identity_is_a_snapshot_with_quoted_repr(mem):
    name = 'a"b\n\u00e9\x07e\u0301'  # a control character and a combining accent
    mem.create_region(name.upper().replace("\u00c9", "\u00e9"), orvantadb.MockEmbedder(3, "ip"))
    ident = mem.region(name)
    with pytest.raises(AttributeError):
        ident.name = "other"
    assert ident.name == name
    assert repr(ident) == ('RegionIdentity(name="a\\"b\\n\u00e9\\u{7}e\\u{301}", dim=3, '
                           'metric="inner", encrypted=false, model_id="mock-fnv1a-bow-v1")')
    assert mem.region(name) is not ident


def test_region_info_and_inventory_records(mem_db, mem):
    mem.create_region("Notes", orvantadb.MockEmbedder(5, "l2"))
    mem.remember("notes", {"kind": "k", "text": "x"})
    maintenance = mem_db.memory_maintenance()
    info = maintenance.regions()[0]
    assert repr(info) == ('MemoryRegionInfo(name="notes", dim=5, metric="l2", encrypted=false, '
                          'model_id="mock-fnv1a-bow-v1")')
    entry = maintenance.inventory()[0]
    assert repr(entry) == 'MemoryRegionInventory(region="notes", live_atoms=Some(1), unavailable=None)'
    first, second = entry.region, entry.region
    assert first is not second and repr(first) == repr(second) == repr(info)
    for record, attribute in ((info, "dim"), (entry, "live_atoms"), (entry, "region")):
        with pytest.raises(AttributeError):
            setattr(record, attribute, 1)
    assert isinstance(first, orvantadb.MemoryRegionInfo)
    assert type(maintenance).__doc__ == (
        "Model-free inventory, verification, and erasure over existing memory data.")


# ---- mocks ----

def test_mock_embedder_properties_and_embeddings():
    emb = orvantadb.MockEmbedder(8)
    assert (emb.dim, emb.metric, emb.model_id) == (8, "cosine", "mock-fnv1a-bow-v1")
    assert orvantadb.MockEmbedder(8, "DOT").metric == "inner"
    assert orvantadb.MockEmbedder(65535, "Euclidean").metric == "l2"
    assert emb.embed([]) == []
    assert emb.embed([""]) == [[0.0] * 8]
    texts = ["alpha beta", "beta beta"]
    assert emb.embed(texts) == emb.embed_queries(texts) == emb.embed_with_cancel(texts, None)
    assert all(len(v) == 8 for v in emb.embed(texts))
    assert sum(emb.embed(["beta beta"])[0]) == 2.0


@pytest.mark.parametrize("args, exc, message", [
    ((0, "bogus"), ValueError, DIM_MSG),        # dim is checked before the metric name
    ((0, 5), TypeError, None),                  # but the metric's type first
    ((True,), ValueError, DIM_MSG),
    ((65536,), ValueError, DIM_MSG),
    ((-1,), ValueError, DIM_MSG),
    ((8.0,), TypeError, None),
    ((2 ** 64,), OverflowError, None),
    ((8, "manhattan"), ValueError, "unknown embedding metric 'manhattan' (cosine|l2|inner)"),
    ((8, ""), ValueError, "unknown embedding metric '' (cosine|l2|inner)"),
])
def test_mock_embedder_constructor_errors(args, exc, message):
    with pytest.raises(exc) as info:
        orvantadb.MockEmbedder(*args)
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message
    notes = getattr(info.value, "__notes__", [])
    assert notes == (["while processing 'metric'"] if args[1:] == (5,) else [])


def test_mock_cancellation_and_argument_errors():
    emb, rer = orvantadb.MockEmbedder(4), orvantadb.MockReranker()
    token = orvantadb.CancelToken()
    token.cancel()
    for call in (lambda: emb.embed_with_cancel([], token),
                 lambda: emb.embed_queries_with_cancel(["a"], token),
                 lambda: rer.rerank_with_cancel("q", ["a"], token)):
        with pytest.raises(orvantadb.OperationalError) as info:
            call()
        assert str(info.value) == "embedding operation interrupted"
    with pytest.raises(TypeError) as info:
        rer.rerank_with_cancel("q", ["a"], 5)
    assert info.value.__notes__ == ["while processing 'cancel_token'"]
    with pytest.raises(TypeError) as info:
        emb.embed("one text")
    assert info.value.__notes__ == ["while processing 'texts'"]


def test_mock_reranker():
    rer = orvantadb.MockReranker()
    assert rer.model_id == "mock-reranker"
    assert rer.rerank("q", []) == []
    assert rer.rerank("a b", ["a a b", "c", "b"]) == [3.0, 0.0, 1.0]
    assert rer.rerank_with_cancel("a", ["a"], None) == [1.0]


# ---- atom dicts ----

@pytest.mark.parametrize("atom, exc, message", [
    ({}, ValueError, "atom dict missing 'kind'"),
    ({"text": "x"}, ValueError, "atom dict missing 'kind'"),
    ({"kind": "k"}, ValueError, "atom dict missing 'text'"),
    ({"kind": None, "text": "x"}, TypeError, None),
    ({"kind": "k", "text": 5}, TypeError, None),
    ({"kind": "k", "text": "x", "immutable": 1}, TypeError, None),
    ({"kind": "k", "text": "x", "embedding": "ab"}, TypeError, None),
    ({"kind": "k", "text": "x", "embedding": [1, "a"]}, TypeError, None),
    ({"kind": "k", "text": "x", "created_at": 2 ** 63}, OverflowError, None),
    ({"kind": "k", "text": "x", "expires_at": 1.5}, TypeError, None),
    ({"kind": "k", "text": "x", "importance": "high"}, TypeError, None),
    ({"kind": "k", "text": "x", "payload": {1j}}, TypeError, None),
])
def test_atom_dict_refusals(mem, mem_db, atom, exc, message):
    with pytest.raises(exc) as info:
        mem.remember("r", atom)
    assert type(info.value) is exc
    if message:
        assert str(info.value) == message
    assert "while processing" not in " ".join(getattr(info.value, "__notes__", []))
    assert mem_db.query("SELECT COUNT(*) FROM memory_atoms_d2_cosine").rows[0][0] == 0


def test_atom_argument_must_be_a_dict(mem):
    with pytest.raises(TypeError) as info:
        mem.remember("r", [("kind", "k")])
    assert info.value.__notes__ == ["while processing 'atom'"]

    class Sub(dict):
        pass

    assert mem.remember("r", Sub(kind="k", text="t")) == 1


def test_none_values_read_as_absent(mem, mem_db):
    np = pytest.importorskip("numpy")
    plain = mem.remember("r", {"kind": "k", "text": "t"})
    nones = mem.remember("r", {"kind": "k", "text": "t", "payload": None, "importance": None,
                               "confidence": None, "immutable": None, "created_at": None,
                               "expires_at": None, "embedding": None, "other": 1})
    flagged = mem.remember("r", {"kind": "k", "text": "t", "immutable": np.bool_(True)})
    rows = mem_db.query("SELECT id, payload, score, confidence, immutable, expires_at "
                        "FROM memory_atoms_d2_cosine ORDER BY id").rows
    by_id = {row[0]: row[1:] for row in rows}
    assert by_id[plain] == by_id[nones]
    assert by_id[plain][:3] == (None, 0.0, 1.0)
    assert not by_id[plain][3] and by_id[plain][4] is None
    assert by_id[flagged][3]


# ---- region administration and the ANN cache are bound ----

FORMERLY_UNBUILT = ["create_encrypted_region", "attach_existing_region", "reclassify_region",
                    "reembed_region", "persist_ann_index", "ann_cache_status"]


@pytest.mark.parametrize("method", FORMERLY_UNBUILT)
def test_every_memory_method_binds_its_arguments(mem, method):
    with pytest.raises(TypeError):  # argument binding, never NotSupportedError
        getattr(mem, method)("r", 1, 2)
    assert getattr(orvantadb.Memory, method).__text_signature__.startswith("($self")
