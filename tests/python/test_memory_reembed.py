"""Memory.reembed_region from Python: the no-op, the refusal of atoms without
text, an interrupted run resumed, table moves, encrypted regions and the GIL
while a slow Python embedder runs."""
import json
import threading
import time

import pytest

import orvantadb

BATCH = 256  # atoms the engine re-embeds per embedder call


class Model:
    """An embedder of the Python protocol: a fixed model id and shape, one
    vector per text derived from its length; `on_call(n)` runs on the n-th
    call (from 1)."""

    def __init__(self, model_id="m2", dim=4, metric="cosine", on_call=None):
        self.model_id, self.dim, self.metric = model_id, dim, metric
        self.on_call = on_call
        self.calls = 0

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        if self.on_call:
            self.on_call(self.calls)
        return [[1.0 + len(t) % 7] + [0.5] * (self.dim - 1) for t in texts]


def metadata(db, region):
    (text,), = db.query("SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE name = $1",
                        [region]).rows
    return None if text is None else json.loads(text)


def tables(db):
    return set(db.tables())


def region_with(mem, name, embedder, count):
    mem.create_region(name, embedder)
    mem.remember_batch(name, [{"kind": "k", "text": f"text {i}"} for i in range(count)])


def test_the_stored_provenance_makes_a_no_op(mem_db):
    mem = mem_db.memory()
    region_with(mem, "r", Model("m1"), 3)
    before = mem_db.query("SELECT * FROM memory_atoms_d4_cosine ORDER BY id").rows
    report = mem.reembed_region("R", Model(" m1 "))
    assert (report.model_id, report.atoms_migrated, report.ann_rebuilt,
            report.similarity_edges_rewoven, report.similarity_edges_cleared) == (
        "m1", 0, False, 0, 0)
    assert repr(report) == ('ReembedReport(atoms_migrated=0, model_id="m1", ann_rebuilt=false, '
                            'similarity_edges_rewoven=0, similarity_edges_cleared=0)')
    assert mem_db.query("SELECT * FROM memory_atoms_d4_cosine ORDER BY id").rows == before
    assert metadata(mem_db, "r") is None


def test_a_model_change_keeps_the_table_and_a_shape_change_moves_atoms(mem_db):
    mem = mem_db.memory()
    region_with(mem, "same", Model("m1"), 5)
    region_with(mem, "moved", Model("m1"), 4)
    report = mem.reembed_region("same", Model("m2"))
    assert (report.model_id, report.atoms_migrated, report.ann_rebuilt) == ("m2", 5, True)
    assert mem.region("same").model_id == "m2" and metadata(mem_db, "same") is None
    assert mem.count("same", "k") == 5  # attached to the new embedder by the call

    report = mem.reembed_region("moved", Model("m3", dim=6, metric="l2"))
    assert report.atoms_migrated == 4
    ident = mem.region("moved")
    assert (ident.dim, ident.metric, ident.model_id) == (6, "l2", "m3")
    assert "memory_atoms_d6_l2" in tables(mem_db)
    assert mem_db.query("SELECT COUNT(*) FROM memory_atoms_d6_l2").rows == [(4,)]
    assert mem_db.query("SELECT COUNT(*) FROM memory_atoms_d4_cosine").rows == [(5,)]
    assert [h.text for h in mem.recall("moved", text="text 2", k=4)]


def test_atoms_without_text_are_refused_and_nothing_changes(mem_db):
    mem = mem_db.memory()
    region_with(mem, "r", Model("m1"), 2)
    mem.remember("r", {"kind": "k", "text": "", "embedding": [1.0, 0.0, 0.0, 0.0]})
    with pytest.raises(orvantadb.DataError) as info:
        mem.reembed_region("r", Model("m2"))
    assert str(info.value).startswith(
        "region 'r' has 1 atom(s) stored with a vector but no text, so no new vector")
    assert metadata(mem_db, "r") is None and mem.region("r").model_id == "m1"


def test_an_interrupted_run_resumes_after_its_mark(mem_db):
    mem = mem_db.memory()
    region_with(mem, "r", Model("m1"), BATCH + 100)
    token = orvantadb.CancelToken()

    def trip_on_second_call(n):
        if n == 2:
            token.cancel()

    mem_db.set_cancel(token)
    with pytest.raises(orvantadb.OperationalError, match="^the operation was cancelled$"):
        mem.reembed_region("r", Model("m2", on_call=trip_on_second_call))
    mem_db.set_cancel(None)
    mark = metadata(mem_db, "r")
    assert (mark["reembed_to_model"], mark["reembed_phase"]) == ("m2", "vectors")
    assert mark["reembed_done_through"] == BATCH  # ids start at 1: the first batch is stored

    with pytest.raises(orvantadb.DataError, match="part-way through a re-embed to model 'm2'"):
        mem.reembed_region("r", Model("m3"))
    with pytest.raises(orvantadb.DataError) as info:
        mem.attach_existing_region("r", Model("m1"))
    assert str(info.value) == (
        "region 'r' stopped during re-embedding to 'm2'; resume reembed_region before using it")

    resumed = Model("m2")
    report = mem.reembed_region("r", resumed)
    assert report.atoms_migrated == 100 and resumed.calls == 1
    assert metadata(mem_db, "r") is None and mem.region("r").model_id == "m2"


def test_an_encrypted_region_is_re_embedded_without_a_persisted_index(keyed):
    mem = keyed.memory()
    mem.create_encrypted_region("sec", Model("m1"))
    mem.remember_batch("sec", [{"kind": "k", "text": f"secret {i}"} for i in range(3)])
    report = mem.reembed_region("sec", Model("m2"))
    assert (report.atoms_migrated, report.ann_rebuilt) == (3, False)
    assert [h.text for h in mem.fetch("sec", "k")] == ["secret 0", "secret 1", "secret 2"]


def test_a_slow_embedder_lets_other_threads_count(mem_db):
    mem = mem_db.memory()
    region_with(mem, "r", Model("m1"), 3)
    region_with(mem, "other", Model("m1"), 2)
    inside = threading.Event()
    counted = []

    def slow(n):
        inside.set()
        time.sleep(0.3)

    def count_meanwhile():
        assert inside.wait(10)
        counted.append(mem.count("other", "k"))

    counter = threading.Thread(target=count_meanwhile)
    counter.start()
    report = mem.reembed_region("r", Model("m2", on_call=slow))
    counter.join(30)
    assert not counter.is_alive() and counted == [2] and report.atoms_migrated == 3


@pytest.mark.parametrize("encrypted", [False, True], ids=["plaintext", "encrypted"])
def test_remembers_into_another_region_take_turns_with_a_re_embed(keyed, encrypted):
    # Every write step of the re-embed (its batches, the switch, a plaintext
    # region's persisted index, the re-weave) waits for the writers' turn.
    mem = keyed.memory()
    create = mem.create_encrypted_region if encrypted else mem.create_region
    create("r", Model("m1"))
    mem.remember_batch("r", [{"kind": "k", "text": f"text {i}"} for i in range(2000)])
    mem.create_region("busy", Model("m1"))
    stop = threading.Event()
    outcomes = {"stored": 0, "failed": []}

    def writer():
        while not stop.is_set():
            try:
                mem.remember("busy", {"kind": "k", "text": "beside"})
                outcomes["stored"] += 1
            except orvantadb.OrvantaError as e:
                outcomes["failed"].append(str(e))

    t = threading.Thread(target=writer)
    t.start()
    try:
        for model in ("m2", "m3", "m4"):
            report = mem.reembed_region("r", Model(model, dim=8))
            assert report.atoms_migrated == 2000
            assert report.ann_rebuilt is not encrypted
    finally:
        stop.set()
        t.join(60)
    assert outcomes["failed"] == []
    assert outcomes["stored"] > 0
    assert mem.count("busy", "k") == outcomes["stored"]
