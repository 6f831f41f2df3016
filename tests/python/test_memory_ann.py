"""Memory.ann_cache_status and Memory.persist_ann_index: the status of a
region's ANN index (the shared SQL index of a plaintext region's atom table,
the sealed cache of an encrypted region) and persisting it."""
import random
import threading

import pytest

import orvantadb
from conftest import connect_file, opts, wait_for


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
    mem.recall("a", text="atom number 1")  # answered exactly, the cache built beside it
    status = wait_for(lambda: mem.ann_cache_status("A"))
    assert list(status) == ["source", "refusal"] and status["source"] == "built"
    fill(mem, "a", 1, start=5)  # the region's own write keeps its cache fresh
    assert mem.ann_cache_status("a") == status
    fill(mem, "b", 1, start=2)  # another sealed region's write makes it stale
    assert mem.ann_cache_status("a") is None
    mem.recall("a", text="atom number 1")
    assert wait_for(lambda: mem.ann_cache_status("a")) == status


def test_plaintext_regions_report_their_shared_table_index(mem_db):
    mem = mem_db.memory()
    mem.create_region("one", orvantadb.MockEmbedder(4))
    mem.create_region("two", orvantadb.MockEmbedder(4))
    fill(mem, "one", 3)
    fill(mem, "two", 3)
    assert mem.ann_cache_status("one") is None and mem.ann_cache_status("two") is None
    mem.recall("one", text="atom number 2")
    status = wait_for(lambda: mem.ann_cache_status("one"))
    assert status is not None and "generation" not in status
    assert mem.ann_cache_status("TWO") == status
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


def test_persisting_a_sealed_region(keyed):
    mem = keyed.memory()
    mem.create_encrypted_region("sec", orvantadb.MockEmbedder(4))
    with pytest.raises(orvantadb.DataError) as info:
        mem.persist_ann_index("sec")
    assert str(info.value) == "nothing to persist: the sealed region has no live atoms"
    fill(mem, "sec", 6)
    first, second = mem.persist_ann_index("SEC"), mem.persist_ann_index("sec")
    # A fresh key and nonce for every seal; the same content.
    assert first["segment_b3"] != second["segment_b3"]
    assert first["content_fingerprint"] == second["content_fingerprint"]
    assert (second["n"], second["dim"], second["metric_tag"], second["chunk_count"]) == (6, 4, 2, 1)


@pytest.mark.parametrize("metric, tag", [("cosine", 2), ("l2", 0), ("inner", 1)])
def test_sealed_metric_tags(keyed, metric, tag):
    mem = keyed.memory()
    mem.create_encrypted_region("sec", orvantadb.MockEmbedder(3, metric))
    fill(mem, "sec", 2)
    assert mem.persist_ann_index("sec")["metric_tag"] == tag


def test_a_persisted_sealed_segment_is_loaded_after_a_reopen(tmp_path):
    path = tmp_path / "s.odb"
    db = connect_file(path, create=True, region_keys=True, options=opts())
    mem = db.memory()
    mem.create_encrypted_region("sec", orvantadb.MockEmbedder(4))
    fill(mem, "sec", 20)
    manifest = mem.persist_ann_index("sec")
    del mem
    db.close()

    db = connect_file(path, region_keys=True)
    mem = db.memory()
    mem.attach_existing_region("sec", orvantadb.MockEmbedder(4))
    assert mem.ann_cache_status("sec") is None
    assert mem.recall("sec", text="atom number 7", k=1)[0].text == "atom number 7"
    assert mem.ann_cache_status("sec") == {"source": "loaded", "segment_b3": manifest["segment_b3"]}
    del mem
    db.close()


def test_a_stale_sealed_segment_is_retired_by_a_recall_beside_a_writer(tmp_path):
    """A write after the persist makes the segment stale: the first recall
    after a reopen refuses it and retires it, which writes; beside a thread
    writing through the same Memory, that write takes its turn."""
    path = tmp_path / "s.odb"
    db = connect_file(path, create=True, region_keys=True, options=opts())
    mem = db.memory()
    mem.create_encrypted_region("sec", orvantadb.MockEmbedder(4))
    mem.create_region("busy", orvantadb.MockEmbedder(4))
    fill(mem, "sec", 5)
    recalled = []
    for round in range(20):
        mem.persist_ann_index("sec")
        fill(mem, "sec", 1, start=5 + round)
        db.close()
        db = connect_file(path, region_keys=True)
        mem = db.memory()
        mem.attach_existing_region("sec", orvantadb.MockEmbedder(4))
        mem.attach_existing_region("busy", orvantadb.MockEmbedder(4))
        stop = threading.Event()

        def writer():
            while not stop.is_set():
                mem.remember_batch("busy", [{"kind": "k", "text": "busy"}] * 20)

        t = threading.Thread(target=writer)
        t.start()
        try:
            recalled.append(mem.recall("sec", text="atom number 1", k=1)[0].text)
        finally:
            stop.set()
            t.join(60)
    assert recalled == ["atom number 1"] * 20
    db.close()


def test_sealed_segments_are_stored_in_chunks_of_one_mebibyte(keyed):
    # 700 vectors of 512 floats alone exceed 1,048,576 bytes; 20 stay below.
    mem = keyed.memory()
    for name, count in (("small", 20), ("large", 700)):
        mem.create_encrypted_region(name, orvantadb.MockEmbedder(512))
        mem.remember_batch(name, [{"kind": "k", "text": f"atom number {i}"} for i in range(count)])
    assert mem.persist_ann_index("small")["chunk_count"] == 1
    assert mem.persist_ann_index("large")["chunk_count"] == 2


@pytest.mark.parametrize("encrypted", [False, True])
def test_first_recall_after_open_is_exact_and_the_index_follows(tmp_path, encrypted):
    # 300 atoms of 8 dimensions: the first recall after opening finds no
    # index, answers from every stored vector (the exact top-k) and the index
    # built beside it then serves the same answer.
    rng = random.Random(7)
    vectors = [[rng.uniform(-1, 1) for _ in range(8)] for _ in range(300)]
    path = tmp_path / "r.odb"
    db = connect_file(path, create=True, region_keys=True, options=opts())
    mem = db.memory()
    create = mem.create_encrypted_region if encrypted else mem.create_region
    create("r", orvantadb.MockEmbedder(8, "l2"))
    ids = mem.remember_batch("r", [{"kind": "k", "text": f"atom {i}", "embedding": v}
                                   for i, v in enumerate(vectors)])
    del create, mem
    db.close()

    db = connect_file(path, region_keys=True)
    mem = db.memory()
    mem.attach_existing_region("r", orvantadb.MockEmbedder(8, "l2"))
    query = [0.3] * 8
    nearest = sorted(range(300), key=lambda i: sum((a - b) ** 2 for a, b in zip(vectors[i], query)))
    exact = [ids[i] for i in nearest[:10]]
    options = orvantadb.RecallOptions(weights=(1, 0, 0, 0))
    assert mem.ann_cache_status("r") is None
    assert [h.id for h in mem.recall("r", embedding=query, k=10, options=options)] == exact
    wait_for(lambda: mem.ann_cache_status("r"))
    assert [h.id for h in mem.recall("r", embedding=query, k=10, options=options)] == exact
    del mem
    db.close()


def test_recalls_between_remembers_and_forgets_follow_the_exact_top_ten(tmp_path):
    # A reopened plaintext region: the first recall answers from a copy of the
    # stored vectors and starts the index build beside it. Each step then
    # remembers one atom, every third one forgets an older one, and recalls at
    # the new atom's vector, during the build and after it. The new atom is
    # always found and a forgotten one never returned; the top ten match a
    # NumPy exact top ten (every one on the exact road, nearly every one on
    # the index). Once built, the index keeps serving across the forgets:
    # the same cached index answers every later recall, none goes back to the
    # exact road.
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(11)
    n, dim = 3000, 48
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    path = tmp_path / "r.odb"
    db = connect_file(path, create=True, options=opts())
    mem = db.memory()
    mem.create_region("r", orvantadb.MockEmbedder(dim, "cosine"))
    ids = mem.remember_batch("r", [{"kind": "k", "text": f"atom {i}", "embedding": v.tolist()}
                                   for i, v in enumerate(vectors)])
    del mem
    db.close()

    db = connect_file(path)
    mem = db.memory()
    mem.attach_existing_region("r", orvantadb.MockEmbedder(dim, "cosine"))
    live = dict(zip(ids, vectors))
    options = orvantadb.RecallOptions(weights=(1, 0, 0, 0))
    table = f"memory_atoms_d{dim}_cosine"

    def index_generation():
        status = db.ann_cache_status(table, "embedding")
        return None if status is None else status["generation"]

    def exact_top_ten(query):
        keys = np.fromiter(live, dtype=np.int64)
        rows = np.stack([live[k] for k in keys]).astype(np.float64)
        scores = rows @ query / np.linalg.norm(rows, axis=1)
        return set(keys[np.argsort(-scores)[:10]].tolist())

    assert mem.ann_cache_status("r") is None
    assert {h.id for h in mem.recall("r", embedding=vectors[0].tolist(), k=10, options=options)} == \
        exact_top_ten(vectors[0].astype(np.float64))
    forgotten = set()
    agreed = asked = indexed_steps = 0
    built = None  # the generation of the index once it serves
    step = 0
    while indexed_steps < 30:
        assert step < 2000, "the index build never finished"
        vector = rng.standard_normal(dim).astype(np.float32)
        new_id = mem.remember("r", {"kind": "k", "text": f"new {step}", "embedding": vector.tolist()})
        live[new_id] = vector
        if step % 3 == 0:
            victim = ids[1 + step // 3]
            mem.forget("r", [victim])
            del live[victim]
            forgotten.add(victim)
            if built is not None:
                assert index_generation() == built, step  # the forget left the index in place
        got = [h.id for h in mem.recall("r", embedding=vector.tolist(), k=10, options=options)]
        generation = index_generation()  # still none after the recall: it had no index
        want = exact_top_ten(vector.astype(np.float64))
        assert new_id in got and not forgotten & set(got), (step, generation)
        if built is not None:
            assert generation == built, step
        if generation is None:
            assert set(got) == want, step
        else:
            built = generation
            indexed_steps += 1
            agreed += len(want & set(got))
            asked += 10
        step += 1
    assert agreed >= 0.95 * asked
    del mem
    db.close()

    db = connect_file(path)
    mem = db.memory()
    mem.attach_existing_region("r", orvantadb.MockEmbedder(dim, "cosine"))
    live = dict(zip(ids, vectors))
    options = orvantadb.RecallOptions(weights=(1, 0, 0, 0))

    def exact_top_ten(query):
        keys = np.fromiter(live, dtype=np.int64)
        rows = np.stack([live[k] for k in keys]).astype(np.float64)
        scores = rows @ query / np.linalg.norm(rows, axis=1)
        return set(keys[np.argsort(-scores)[:10]].tolist())

    assert mem.ann_cache_status("r") is None
    assert {h.id for h in mem.recall("r", embedding=vectors[0].tolist(), k=10, options=options)} == \
        exact_top_ten(vectors[0].astype(np.float64))
    forgotten = set()
    agreed = asked = indexed_steps = 0
    step = 0
    while indexed_steps < 20:
        assert step < 2000, "the index build never finished"
        vector = rng.standard_normal(dim).astype(np.float32)
        new_id = mem.remember("r", {"kind": "k", "text": f"new {step}", "embedding": vector.tolist()})
        live[new_id] = vector
        victim = ids[1 + step]
        mem.forget("r", [victim])
        del live[victim]
        forgotten.add(victim)
        got = [h.id for h in mem.recall("r", embedding=vector.tolist(), k=10, options=options)]
        exact_road = mem.ann_cache_status("r") is None  # still so after the recall: it had no index
        want = exact_top_ten(vector.astype(np.float64))
        assert new_id in got and not forgotten & set(got), (step, exact_road)
        if exact_road:
            assert set(got) == want, step
        else:
            indexed_steps += 1
            agreed += len(want & set(got))
            asked += 10
        step += 1
    assert agreed >= 0.95 * asked
    del mem
    db.close()
