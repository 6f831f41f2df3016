"""Database.memory(): one engine per open file shared by every Memory object,
its lifetime beyond the Database, regions, remember and the reranker slot."""
import gc
import threading
import weakref

import pytest

import orvantadb
from conftest import connect_file, opts, run_in_thread

CLOSED = "operation on a closed Database"


class PyEmbedder:
    """A minimal embedder of the Python protocol: one fixed vector per text."""

    def __init__(self, dim=4, model_id="py-embedder", metric="cosine"):
        self.dim = dim
        self.metric = metric
        self.model_id = model_id
        self.calls = []

    def embed_with_cancel(self, texts, cancel_token):
        self.calls.append(list(texts))
        return [[1.0] + [0.0] * (self.dim - 1) for _ in texts]


class PyReranker:
    model_id = "py-reranker"

    def rerank_with_cancel(self, query, passages, cancel_token):
        return [0.0 for _ in passages]


def released(obj):
    """A flag set once `obj` is freed (a weakref callback)."""
    flag = threading.Event()
    ref = weakref.ref(obj, lambda _: flag.set())
    return flag, ref


def drain():
    """Gives queued releases a chance to run: any module entry drains them."""
    orvantadb.CancelToken()
    gc.collect()


@pytest.fixture
def file_db(tmp_path):
    path = tmp_path / "mem.odb"
    db = connect_file(path, create=True, options=opts())
    yield path, db
    db.close()


# ---- sharing and lifetime ----

def test_memory_objects_of_one_database_share_attachments(mem_db):
    # One Memory object per Database, the engine's one owner there.
    first, second = mem_db.memory(), mem_db.memory()
    assert first is second
    first.create_region("notes", orvantadb.MockEmbedder(8))
    assert second.remember("notes", {"kind": "fact", "text": "shared"}) == 1


def test_in_memory_database_returns_the_same_engine_every_call(mem_db):
    emb = PyEmbedder()
    mem_db.memory().create_region("r", emb)
    flag, _ = released(emb)
    del emb
    drain()
    # Every object came from the Database's cache, which still holds the
    # engine and with it the attachment.
    assert not flag.is_set()
    assert mem_db.memory().remember("r", {"kind": "k", "text": "t"}) == 1


def test_two_databases_of_one_file_on_one_thread_share_the_engine(file_db):
    path, db = file_db
    other = connect_file(path)
    try:
        db.memory().create_region("notes", orvantadb.MockEmbedder(8))
        assert other.memory().remember("notes", {"kind": "k", "text": "t"}) == 1
        reranker = PyReranker()
        flag, _ = released(reranker)
        db.memory().set_reranker(reranker)
        del reranker
        other.memory().clear_reranker()  # the one slot, cleared through the other
        drain()
        assert flag.is_set()
    finally:
        other.close()


def test_memory_outlives_its_database_and_crosses_threads(file_db):
    path, db = file_db
    mem = db.memory()
    mem.create_region("notes", orvantadb.MockEmbedder(8))
    db.close()
    with pytest.raises(orvantadb.ProgrammingError) as info:
        db.memory()
    assert str(info.value) == CLOSED
    assert mem.remember("notes", {"kind": "k", "text": "after close"}) == 1
    out = run_in_thread(lambda: mem.remember("notes", {"kind": "k", "text": "other thread"}))
    assert out.get("result") == 2, out

    # A Database opened on another thread (the first handle is closed) gets
    # the engine the Memory object still holds: the attachment is there.
    def reopen():
        other = connect_file(path)
        try:
            return other.memory().remember("notes", {"kind": "k", "text": "reopened"})
        finally:
            other.close()

    out = run_in_thread(reopen)
    assert out.get("result") == 3, out


def test_a_fresh_engine_once_every_holder_is_gone(file_db):
    path, db = file_db
    emb = PyEmbedder()
    flag, _ = released(emb)
    mem = db.memory()
    mem.create_region("r", emb)
    del emb
    db.close()  # empties the Database's cache; `mem` still holds the engine
    drain()
    assert not flag.is_set()
    # The last holder goes on a thread of its own.
    holder = [mem]
    del mem
    out = run_in_thread(lambda: holder.clear())
    assert "error" not in out
    drain()
    assert flag.is_set(), "the engine did not release its embedder"

    db = connect_file(path)
    try:
        fresh = db.memory()
        assert [r.name for r in fresh.regions()] == ["r"]  # the rows stay
        with pytest.raises(orvantadb.ProgrammingError, match="not attached"):
            fresh.remember("r", {"kind": "k", "text": "t"})
    finally:
        db.close()


# ---- regions ----

def test_region_lookup_and_listing(mem_db):
    mem = mem_db.memory()
    assert mem.regions() == []
    assert mem.region("nope") is None
    for name in ["zeta", "Beta", "alpha", "_x"]:
        mem.create_region(name, orvantadb.MockEmbedder(4, "l2"))
    names = [r.name for r in mem.regions()]
    assert names == sorted(names, key=lambda n: n.encode()) == ["_x", "alpha", "beta", "zeta"]
    ident = mem.region("BETA")
    assert (ident.name, ident.dim, ident.metric, ident.encrypted, ident.model_id) == (
        "beta", 4, "l2", False, "mock-fnv1a-bow-v1")
    assert repr(ident) == ('RegionIdentity(name="beta", dim=4, metric="l2", encrypted=false, '
                           'model_id="mock-fnv1a-bow-v1")')


def test_create_region_is_idempotent_and_checks_the_shape(mem_db):
    mem = mem_db.memory()
    rid = mem.create_region("r", orvantadb.MockEmbedder(8))
    assert mem.create_region("R", orvantadb.MockEmbedder(8)) == rid
    with pytest.raises(orvantadb.DataError, match="dim 8, embedder has dim 16"):
        mem.create_region("r", orvantadb.MockEmbedder(16))


def test_engine_errors_map_to_their_classes(mem_db):
    mem = mem_db.memory()
    with pytest.raises(orvantadb.ProgrammingError, match="region 'ghost' not found"):
        mem.remember("Ghost", {"kind": "k", "text": "t"})
    mem.create_region("r", orvantadb.MockEmbedder(4))
    with pytest.raises(orvantadb.DataError):
        mem.remember("r", {"kind": "k", "text": "t", "embedding": [1.0, 2.0]})
    token = orvantadb.CancelToken()
    mem_db.set_cancel(token)
    token.cancel()
    with pytest.raises(orvantadb.OperationalError, match="the operation was cancelled"):
        mem.regions()
    mem_db.set_cancel(None)
    assert [r.name for r in mem.regions()] == ["r"]


MEMORY_TABLES = ["memory_regions", "memory_atoms_d4_cosine", "memory_edges",
                 "memory_idempotency", "memory_similarity_policies", "memory_similarity_edges"]


def table_rows(db):
    return {table: db.query(f"SELECT * FROM {table}").rows for table in MEMORY_TABLES}


def test_drop_region_removes_every_row_of_the_region(mem_db):
    mem = mem_db.memory()
    mem.create_region("mixed", orvantadb.MockEmbedder(4))
    mem.create_region("kept", orvantadb.MockEmbedder(4))
    a = mem.remember("mixed", {"kind": "k", "text": "a"})
    b = mem.remember("mixed", {"kind": "k", "text": "b"})
    c = mem.remember("kept", {"kind": "k", "text": "c"})
    mem_db.execute("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ($1, $2, 'causes'), "
                   "($3, $1, 'causes')", [a, b, c])
    assert mem.drop_region("nope") is None
    assert mem.drop_region("MiXed") is None
    assert [r.name for r in mem.regions()] == ["kept"]
    rows = table_rows(mem_db)
    assert [row[0] for row in rows["memory_atoms_d4_cosine"]] == [c]
    assert rows["memory_edges"] == []  # an edge from the kept region goes too
    with pytest.raises(orvantadb.ProgrammingError, match="region 'mixed' not found"):
        mem.remember("mixed", {"kind": "k", "text": "again"})
    # The name can be used again.
    mem.create_region("mixed", orvantadb.MockEmbedder(4))


def test_a_refused_drop_changes_nothing(mem_db):
    started, release = threading.Event(), threading.Event()

    class Holding(PyEmbedder):
        """Keeps the region in use while a remember waits inside it."""

        def embed_with_cancel(self, texts, cancel_token):
            if texts == ["held"]:
                started.set()
                release.wait(10)
            return super().embed_with_cancel(texts, cancel_token)

    mem = mem_db.memory()
    mem.create_region("r", Holding())
    mem.remember("r", {"kind": "k", "text": "first"})
    before = table_rows(mem_db)
    worker = threading.Thread(target=mem.remember, args=("r", {"kind": "k", "text": "held"}))
    worker.start()
    try:
        assert started.wait(10)
        with pytest.raises(orvantadb.OperationalError, match="is in use by another operation"):
            mem.drop_region("r")
        assert table_rows(mem_db) == before
    finally:
        release.set()
        worker.join(10)
    token = orvantadb.CancelToken()
    mem_db.set_cancel(token)
    token.cancel()
    with pytest.raises(orvantadb.OperationalError, match="the operation was cancelled"):
        mem.drop_region("r")
    mem_db.set_cancel(None)
    assert len(table_rows(mem_db)["memory_atoms_d4_cosine"]) == 2
    assert mem.drop_region("r") is None
    assert table_rows(mem_db)["memory_regions"] == []


def test_remember_stores_the_atom_row(mem_db):
    mem = mem_db.memory()
    mem.create_region("r", orvantadb.MockEmbedder(2))
    atom_id = mem.remember("r", {"kind": "fact", "text": "hello", "payload": {"a": [1, None]},
                                 "importance": 0.5, "confidence": 0.25, "immutable": True,
                                 "embedding": [1, 2.5], "ignored": object()})
    row = mem_db.query("SELECT kind, text_content, payload, score, confidence, immutable, "
                       "embedding FROM memory_atoms_d2_cosine WHERE id = $1",
                       [atom_id]).rows[0]
    kind, text, payload, score, confidence, immutable, embedding = row
    assert (kind, text, payload, score, confidence) == ("fact", "hello", {"a": [1, None]}, 0.5,
                                                       0.25)
    assert immutable in (True, 1)
    assert list(embedding) == [1.0, 2.5]


# ---- threads ----

def test_a_slow_python_embedder_releases_the_gil(mem_db):
    class Slow(PyEmbedder):
        def embed_with_cancel(self, texts, cancel_token):
            import time
            time.sleep(0.2)
            return super().embed_with_cancel(texts, cancel_token)

    mem = mem_db.memory()
    mem.create_region("r", Slow())
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        mem.remember("r", {"kind": "k", "text": "t"})
    finally:
        stop.set()
        t.join(10)
    assert len(ticks) >= 5


def test_two_threads_remember_through_one_engine(mem_db):
    mem = mem_db.memory()
    mem.create_region("a", PyEmbedder(model_id="ea"))
    mem.create_region("b", PyEmbedder(model_id="eb"))
    errors = []

    def work(region):
        try:
            for i in range(50):
                mem.remember(region, {"kind": "k", "text": f"{region}{i}"})
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(r,)) for r in ("a", "b", "a")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    assert mem_db.query("SELECT COUNT(*) FROM memory_atoms_d4_cosine").rows[0][0] == 150


def test_the_callback_token_shares_the_engine_flag(mem_db):
    seen = {}

    class Polling(PyEmbedder):
        def embed_with_cancel(self, texts, cancel_token):
            seen["token"] = cancel_token
            started.set()
            for _ in range(1000):
                cancel_token.check()  # raises InterruptedError once tripped
                threading.Event().wait(0.01)
            return super().embed_with_cancel(texts, cancel_token)

    started = threading.Event()
    mem = mem_db.memory()
    mem.create_region("r", Polling())
    token = orvantadb.CancelToken()
    mem_db.set_cancel(token)

    def trip():
        started.wait(10)
        token.cancel()

    t = threading.Thread(target=trip)
    t.start()
    with pytest.raises(orvantadb.OperationalError, match="the operation was cancelled"):
        mem.remember("r", {"kind": "k", "text": "t"})
    t.join(10)
    # The token the callback kept stays tripped after the call.
    assert seen["token"].is_cancelled is True
    assert seen["token"] is not token


@pytest.mark.parametrize("sql, row, table", [
    ("UPDATE memory_meta SET value = 1 WHERE key = 'next_atom_id'", "next_atom_id", "memory_atoms_d8_cosine"),
    # The schema puts a deleted counter back at 1.
    ("DELETE FROM memory_meta WHERE key = 'next_atom_id'", "next_atom_id", "memory_atoms_d8_cosine"),
    ("UPDATE memory_meta SET value = 1 WHERE key = 'next_region_id'", "next_region_id", "memory_regions"),
    ("INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, created_at) "
     "VALUES (2, 'typed', 8, 'cosine', 'm', TIMESTAMP '2020-01-01 00:00:00')", "next_region_id", "memory_regions"),
])
def test_an_id_counter_written_back_through_sql_is_named_at_the_write_it_blocks(tmp_path, sql, row, table):
    path = tmp_path / "counters.odb"
    with connect_file(path, create=True, options=opts()) as db:
        memory = db.memory()
        memory.create_region("r", orvantadb.MockEmbedder(8))
        memory.remember("r", {"kind": "k", "text": "one"})
        memory.remember("r", {"kind": "k", "text": "two"})
        db.execute(sql)
        del memory
        gc.collect()
    with connect_file(path, options=opts()) as db:
        memory = db.memory()
        memory.attach_existing_region("r", orvantadb.MockEmbedder(8))

        def write():
            if row == "next_atom_id":
                return memory.remember("r", {"kind": "k", "text": "three"})
            return memory.create_region("s", orvantadb.MockEmbedder(8))
        # Each write the counter would make collide says which row to mend,
        # and changes nothing.
        for _ in range(2):
            with pytest.raises(orvantadb.DataError, match=f"memory table 'memory_meta' row '{row}' holds \\d+, an id "
                                                          f"that '{table}' already holds"):
                write()
        db.execute(f"UPDATE memory_meta SET value = 100 WHERE key = '{row}'")
        write()
        assert memory.remember("r", {"kind": "k", "text": "four"}) > 2


def test_a_region_row_written_through_sql_is_named_when_the_engine_opens(tmp_path):
    path = tmp_path / "regions.odb"
    with connect_file(path, create=True, options=opts()) as db:
        memory = db.memory()
        memory.create_region("r", orvantadb.MockEmbedder(8))
        db.execute("UPDATE memory_regions SET embedding_metric = 'manhattan' WHERE name = 'r'")
        del memory
        gc.collect()
    with connect_file(path, options=opts()) as db:
        with pytest.raises(orvantadb.DataError,
                           match="^memory table 'memory_regions' row 1: unknown stored metric 'manhattan'$"):
            db.memory()
        db.execute("UPDATE memory_regions SET embedding_metric = 'cosine' WHERE name = 'r'")
        db.memory().attach_existing_region("r", orvantadb.MockEmbedder(8))
