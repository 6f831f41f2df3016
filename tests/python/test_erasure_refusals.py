"""An erasure that is refused has destroyed nothing: in a process forked
while the database is open every inherited memory object is refused, reads
included, and beside another session's open write transaction forget, evict
and drop_region are refused before any key goes. The parent's atoms then all
verify authentic and it goes on writing without a reopen."""
import multiprocessing
import os

import pytest

import orvantadb
from conftest import attempt_into, connect_file, opts

DIM = 8
FORKED = "this process is a fork of it"


def atoms(tag, count):
    return [{"kind": "k", "text": f"{tag} note {i}"} for i in range(count)]


@pytest.fixture
def two_regions(tmp_path):
    """An open database with encrypted regions "e" (6 atoms) and "e2" (4)."""
    db = connect_file(tmp_path / "k.odb", create=True, region_keys=True, options=opts())
    m = db.memory()
    ids = {}
    for name, count in (("e", 6), ("e2", 4)):
        m.create_encrypted_region(name, orvantadb.MockEmbedder(DIM))
        ids[name] = m.remember_batch(name, atoms(name, count))
    yield db, m, ids
    del m
    db.close()


def assert_untouched(db, m, ids):
    mm = db.memory_maintenance()
    for name, kept in ids.items():
        assert mm.count(name) == len(kept)
        assert {v.verdict for v in mm.verify(name, kept)} == {"authentic"}, name
    assert {r.name for r in m.regions()} >= {"e", "e2"}
    # No store was swapped or damaged under the engine: it writes on.
    m.remember("e", {"kind": "k", "text": "after the refusals"})


def _fork_child(m, mm, ids, results):
    attempt = attempt_into(results)
    policy = orvantadb.EvictionPolicy
    attempt("maintenance forget", lambda: mm.forget("e", ids["e"][:1]))
    attempt("forget", lambda: m.forget("e", ids["e"][1:2]))
    attempt("drop_region", lambda: m.drop_region("e2"))
    attempt("evict", lambda: m.evict("e", policy.purge_region()))
    attempt("remember", lambda: m.remember("e", {"kind": "k", "text": "from the child"}))
    attempt("recall", lambda: m.recall("e", text="e note 1"))
    attempt("count", lambda: m.count("e", "k"))
    attempt("fetch", lambda: mm.fetch("e", limit=3))


CHILD_CALLS = 8


# The thread checker keeps the parent's threads in a forked child: a thread
# the child starts may take the id of one of them, which stops the checker.
@pytest.mark.skipif(os.environ.get("ORVANTA_SANITIZER") == "thread",
                    reason="the thread checker does not follow a fork of a process with threads")
def test_a_forked_child_erases_nothing_through_inherited_objects(two_regions):
    db, m, ids = two_regions
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    child = ctx.Process(target=_fork_child,
                        args=(m, db.memory_maintenance(), ids, results))
    child.start()
    outcomes = dict((name, (kind, text)) for name, kind, text in
                    (results.get(timeout=60) for _ in range(CHILD_CALLS)))
    child.join(timeout=60)
    assert child.exitcode == 0
    assert_untouched(db, m, ids)
    for name, (kind, text) in outcomes.items():
        assert kind == "OperationalError" and FORKED in text, (name, kind, text)


@pytest.mark.parametrize("erase", [
    pytest.param(lambda db, m, ids: m.forget("e", ids["e"][:1]), id="forget one"),
    pytest.param(lambda db, m, ids: m.forget("e", ids["e"][:4]), id="forget several"),
    pytest.param(lambda db, m, ids: db.memory_maintenance().forget("e", ids["e"][:2]),
                 id="maintenance forget"),
    pytest.param(lambda db, m, ids: m.evict("e", orvantadb.EvictionPolicy.purge_region()),
                 id="evict"),
    pytest.param(lambda db, m, ids: m.drop_region("e2"), id="drop_region"),
])
def test_an_erasure_beside_an_open_write_transaction_erases_nothing(two_regions, erase):
    db, m, ids = two_regions
    db.execute("CREATE TABLE other (id INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    db.execute("INSERT INTO other VALUES (1)")
    with pytest.raises(orvantadb.OrvantaError, match="a write transaction is already active"):
        erase(db, m, ids)
    db.execute("ROLLBACK")
    assert_untouched(db, m, ids)
    # With the writer free the same erasure runs to its end.
    erase(db, m, ids)


WRITES_BESIDE_A_TRANSACTION = [
    pytest.param(lambda m, ids: m.forget("e", ids[:1]), id="forget"),
    pytest.param(lambda m, ids: m.evict("e", orvantadb.EvictionPolicy.predicate_match({"g": 1})),
                 id="evict by predicate"),
    pytest.param(lambda m, ids: m.evict("e", orvantadb.EvictionPolicy.purge_region()),
                 id="evict by policy"),
    pytest.param(lambda m, ids: m.update_atom_payload("e", ids[1], {"g": 2}),
                 id="update_atom_payload"),
    pytest.param(lambda m, ids: m.remember_replacing_keyed(
        "e", {"kind": "k", "text": "replacing"}, "key"), id="remember_replacing_keyed"),
    pytest.param(lambda m, ids: m.evolve("e", ids[2], 3, 10.0), id="evolve"),
    pytest.param(lambda m, ids: m.drop_region("e"), id="drop_region"),
]


@pytest.mark.parametrize("write", WRITES_BESIDE_A_TRANSACTION)
def test_a_write_refused_beside_an_open_transaction_keeps_the_persisted_index(tmp_path, write):
    path = tmp_path / "p.odb"
    db = connect_file(path, create=True, region_keys=True, options=opts())
    m = db.memory()
    m.create_encrypted_region("e", orvantadb.MockEmbedder(DIM))
    ids = m.remember_batch("e", [{"kind": "k", "text": f"e note {i}", "payload": {"g": 1}}
                                 for i in range(6)])
    m.remember_replacing_keyed("e", {"kind": "k", "text": "keyed"}, "key")
    manifest = m.persist_ann_index("e")
    db.execute("CREATE TABLE other (id INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    db.execute("INSERT INTO other VALUES (1)")
    with pytest.raises(orvantadb.OrvantaError, match="a write transaction is already active"):
        write(m, ids)
    db.execute("ROLLBACK")
    del m
    db.close()

    db = connect_file(path, region_keys=True)
    m = db.memory()
    m.attach_existing_region("e", orvantadb.MockEmbedder(DIM))
    assert m.recall("e", text="e note 3", k=1)[0].text == "e note 3"
    assert m.ann_cache_status("e") == {"source": "loaded", "segment_b3": manifest["segment_b3"]}
    assert db.memory_maintenance().count("e") == 7
    # With the writer free the write lands and the stale segment goes.
    write(m, ids)
    del m
    db.close()
    db = connect_file(path, region_keys=True)
    m = db.memory()
    if "e" in {r.name for r in m.regions()}:
        m.attach_existing_region("e", orvantadb.MockEmbedder(DIM))
        m.recall("e", text="e note 3", k=1)
        assert m.ann_cache_status("e") != {"source": "loaded",
                                           "segment_b3": manifest["segment_b3"]}
    del m
    db.close()
