"""Memory.ann_cache_status and Memory.persist_ann_index: the status of a
region's ANN index (the shared SQL index of a plaintext region's atom table,
the sealed cache of an encrypted region) and persisting it."""
import pytest

import orvantadb


def fill(mem, region, count, start=0):
    for i in range(start, start + count):
        mem.remember(region, {"kind": "k", "text": f"atom number {i}"})


def test_sealed_cache_status_follows_recall_and_writes(keyed):
    mem = keyed.memory()
    mem.create_encrypted_region("a", orvantadb.MockEmbedder(4))
    mem.create_encrypted_region("b", orvantadb.MockEmbedder(4))
    fill(mem, "a", 5)
    fill(mem, "b", 2)
    assert mem.ann_cache_status("a") is None  # never recalled
    mem.recall("a", text="atom number 1")
    status = mem.ann_cache_status("A")
    assert list(status) == ["source", "refusal"] and status["source"] == "built"
    fill(mem, "a", 1, start=5)  # the region's own write keeps its cache fresh
    assert mem.ann_cache_status("a") == status
    fill(mem, "b", 1, start=2)  # another sealed region's write makes it stale
    assert mem.ann_cache_status("a") is None
    mem.recall("a", text="atom number 1")
    assert mem.ann_cache_status("a") == status


def test_plaintext_regions_report_their_shared_table_index(mem_db):
    mem = mem_db.memory()
    mem.create_region("one", orvantadb.MockEmbedder(4))
    mem.create_region("two", orvantadb.MockEmbedder(4))
    fill(mem, "one", 3)
    fill(mem, "two", 3)
    assert mem.ann_cache_status("one") is None and mem.ann_cache_status("two") is None
    mem.recall("one", text="atom number 2")
    status = mem.ann_cache_status("one")
    assert status is not None and "generation" not in status
    assert mem.ann_cache_status("TWO") == status
    mem_db.query("SELECT 1")  # brings the session's catalog up to date
    assert mem_db.ann_cache_status("memory_atoms_d4_cosine", "embedding")["source"] == status["source"]


@pytest.mark.parametrize("metric, tag", [("cosine", 2), ("l2", 0), ("inner", 1)])
def test_persisting_a_plaintext_region_gives_the_table_manifest(mem_db, metric, tag):
    mem = mem_db.memory()
    mem.create_region("r", orvantadb.MockEmbedder(3, metric))
    mem.create_region("s", orvantadb.MockEmbedder(3, metric))
    fill(mem, "r", 4)
    fill(mem, "s", 2)
    manifest = mem.persist_ann_index("R")
    assert list(manifest) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag",
                              "chunk_count"]
    assert (manifest["n"], manifest["dim"], manifest["metric_tag"], manifest["chunk_count"]) == (
        6, 3, tag, 1)  # both regions share the atom table and its index
    assert len(manifest["segment_b3"]) == len(manifest["content_fingerprint"]) == 32
    again = mem_db.persist_ann_index(f"memory_atoms_d3_{metric}", "embedding")
    assert again["content_fingerprint"] == manifest["content_fingerprint"]


def test_errors(mem_db):
    mem = mem_db.memory()
    mem.create_region("empty", orvantadb.MockEmbedder(4))
    with pytest.raises(orvantadb.OrvantaError, match="nothing to persist"):
        mem.persist_ann_index("empty")
    for method in (mem.ann_cache_status, mem.persist_ann_index):
        with pytest.raises(orvantadb.ProgrammingError, match="^region 'nope' not found"):
            method("nope")
        with pytest.raises(TypeError) as info:
            method(None)
        assert "while processing 'region'" in info.value.__notes__
    token = orvantadb.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    with pytest.raises(orvantadb.OperationalError, match="^the operation was cancelled$"):
        mem.ann_cache_status("empty")
    mem_db.set_cancel(None)
