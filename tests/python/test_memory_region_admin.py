"""Memory's region administration from Python: encrypted regions (and
Memory.count over them), attaching a stored region, relabelling a region's
model id."""
import threading
import time

import pytest

import orvantadb

DAY = 86_400_000_000
PENDING_MARK = ('{"reembed_to_model": "m2", "reembed_to_dim": 4, "reembed_to_metric": "cosine", '
                '"reembed_done_through": 0, "reembed_phase": "vectors"}')


class ModelEmbedder:
    """An embedder of the Python protocol with a chosen model id."""

    def __init__(self, model_id, dim=4, on_embed=None):
        self.dim, self.metric, self.model_id = dim, "cosine", model_id
        self.on_embed = on_embed

    def embed_with_cancel(self, texts, cancel_token):
        if self.on_embed:
            self.on_embed(texts)
        return [[1.0] + [0.0] * (self.dim - 1) for _ in texts]


def test_encrypted_region_count_skips_erased_and_expired_atoms(keyed):
    mem = keyed.memory()
    assert mem.create_encrypted_region("Sec", orvantadb.MockEmbedder(4)) == 1
    assert mem.create_encrypted_region("sec", orvantadb.MockEmbedder(4)) == 1  # same shape: same id
    now = int(time.time() * 1e6)
    a = mem.remember("sec", {"kind": "fact", "text": "a"})
    mem.remember("sec", {"kind": "fact", "text": "b"})
    mem.remember("sec", {"kind": "fact", "text": "old", "expires_at": now - DAY})
    mem.remember("sec", {"kind": "note", "text": "n"})
    assert (mem.count("SEC", "fact"), mem.count("sec", "note"), mem.count("sec", "x")) == (2, 1, 0)
    assert mem.forget("sec", [a]).cryptographic_erasure is True
    assert mem.count("sec", "fact") == 1
    ident = mem.region("sec")
    assert (ident.encrypted, ident.dim) == (True, 4)
    assert "memory_atoms_d4_cosine_enc" in keyed.tables()


def test_create_encrypted_region_needs_region_keys(mem_db):
    def tables():
        return sorted(mem_db.tables())

    mem = mem_db.memory()
    before = tables()
    with pytest.raises(orvantadb.ProgrammingError) as info:
        mem.create_encrypted_region("sec", orvantadb.MockEmbedder(4))
    assert str(info.value) == "per-region cryptographic erasure is not enabled for this database"
    assert mem.regions() == [] and tables() == before


@pytest.mark.parametrize("method", ["create_encrypted_region", "attach_existing_region"])
def test_embedder_refusals_are_raised_unchanged(mem_db, method):
    mem = mem_db.memory()
    with pytest.raises(ValueError) as info:
        getattr(mem, method)("r", ModelEmbedder("unknown"))
    assert str(info.value) == (
        "embedder model_id must be a nonblank string other than 'unknown' or 'default'")
    assert not getattr(info.value, "__notes__", None)
    with pytest.raises(TypeError) as info:
        getattr(mem, method)(5, orvantadb.MockEmbedder(4))
    assert "while processing 'name'" in info.value.__notes__


def test_attach_existing_region(mem_db):
    mem = mem_db.memory()
    region_id = mem.create_region("r", ModelEmbedder("m1"))
    assert mem.attach_existing_region("R", ModelEmbedder("m1")) == region_id
    with pytest.raises(orvantadb.ProgrammingError, match="^region 'nope' not found"):
        mem.attach_existing_region("nope", ModelEmbedder("m1"))
    with pytest.raises(orvantadb.DataError, match="reclassify_region"):
        mem.attach_existing_region("r", ModelEmbedder("m2"))
    token = orvantadb.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    with pytest.raises(orvantadb.OperationalError, match="^the operation was cancelled$"):
        mem.attach_existing_region("r", ModelEmbedder("m1"))
    mem_db.set_cancel(None)
    mem_db.execute("UPDATE memory_regions SET metadata = CAST($1 AS JSONB)", [PENDING_MARK])
    with pytest.raises(orvantadb.DataError) as info:
        mem.attach_existing_region("r", ModelEmbedder("m1"))
    assert str(info.value) == (
        "region 'r' stopped during re-embedding to 'm2'; resume reembed_region before using it")


def test_reclassify_region_relabels_and_detaches(mem_db):
    mem = mem_db.memory()
    mem.create_region("r", ModelEmbedder("m1"))
    mem.remember("r", {"kind": "k", "text": "a"})
    assert mem.reclassify_region("R", " m1 ") is None  # unchanged: nothing detached
    mem.remember("r", {"kind": "k", "text": "b"})
    assert mem.reclassify_region("r", " m2 ") is None
    assert mem.region("r").model_id == "m2"
    with pytest.raises(orvantadb.ProgrammingError, match="call attach_existing_region first"):
        mem.remember("r", {"kind": "k", "text": "c"})
    with pytest.raises(orvantadb.DataError):
        mem.attach_existing_region("r", ModelEmbedder("m1"))  # the old label no longer fits
    mem.attach_existing_region("r", ModelEmbedder("m2"))
    mem.remember("r", {"kind": "k", "text": "c"})
    assert mem.count("r", "k") == 3
    vectors = mem_db.query("SELECT COUNT(*) FROM memory_atoms_d4_cosine").rows
    assert vectors == [(3,)]  # the vectors were never touched


@pytest.mark.parametrize("model_id, error, message", [
    ("", orvantadb.DataError, "model id must not be empty"),
    ("  ", orvantadb.DataError, "model id must not be empty"),
    (" unknown ", orvantadb.DataError,
     "model id 'unknown' is a placeholder; supply the embedder's stable model id"),
    (None, TypeError, None),
])
def test_reclassify_region_refusals(mem_db, model_id, error, message):
    mem = mem_db.memory()
    mem.create_region("r", ModelEmbedder("m1"))
    with pytest.raises(error) as info:
        mem.reclassify_region("r", model_id)
    if message:
        assert str(info.value) == message
    else:
        assert "while processing 'model_id'" in info.value.__notes__
    assert mem.region("r").model_id == "m1"


def test_reclassify_region_refuses_a_marked_an_unknown_and_a_busy_region(mem_db):
    started, release = threading.Event(), threading.Event()

    def hold(texts):
        if texts == ["held"]:
            started.set()
            release.wait(10)

    mem = mem_db.memory()
    region_id = mem.create_region("r", ModelEmbedder("m1", on_embed=hold))
    with pytest.raises(orvantadb.ProgrammingError, match="^region 'nope' not found"):
        mem.reclassify_region("NOPE", "m2")
    worker = threading.Thread(target=mem.remember, args=("r", {"kind": "k", "text": "held"}))
    worker.start()
    try:
        assert started.wait(10)
        with pytest.raises(orvantadb.OperationalError) as info:
            mem.reclassify_region("r", "m2")
        assert str(info.value) == f"memory region {region_id} is in use by another operation"
    finally:
        release.set()
        worker.join(30)
    assert not worker.is_alive()
    mem_db.execute("UPDATE memory_regions SET metadata = CAST($1 AS JSONB)", [PENDING_MARK])
    with pytest.raises(orvantadb.DataError) as info:
        mem.reclassify_region("r", "m3")
    assert str(info.value) == ("region 'r' is part-way through a re-embed to 'm2'; finish or "
                               "resume that with reembed_region before relabelling it")
    assert mem.region("r").model_id == "m1"
