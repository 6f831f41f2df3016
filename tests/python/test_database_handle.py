"""Database objects: thread binding, close, context manager, cancellation token."""
import gc
import threading
import time

import pytest

import orvantadb
from conftest import SLOWDOWN, run_in_thread

WRONG_THREAD = ("Database operations must run on the thread that opened the handle; pass its "
                "Memory or MemoryMaintenance capability across threads instead")


def test_close_is_idempotent(mem_db):
    assert mem_db.close() is None
    assert mem_db.close() is None
    assert mem_db.is_closed
    assert repr(mem_db) == "Database(closed)"


@pytest.mark.parametrize("call", [
    lambda db: db.execute("SELECT 1"),
    lambda db: db.query("SELECT 1"),
    lambda db: db.execute_script("SELECT 1"),
    lambda db: db.tables(),
    lambda db: db.in_transaction(),
    lambda db: db.set_cancel(None),
    lambda db: db.memory(),
])
def test_checked_methods_after_close_and_from_another_thread(mem_db, call):
    out = run_in_thread(lambda: call(mem_db))
    assert isinstance(out["error"], orvantadb.ProgrammingError)
    assert str(out["error"]) == WRONG_THREAD
    mem_db.close()
    with pytest.raises(orvantadb.ProgrammingError) as info:
        call(mem_db)
    assert str(info.value) == "operation on a closed Database"
    # The thread test comes first, also on a closed object.
    assert str(run_in_thread(lambda: call(mem_db))["error"]) == WRONG_THREAD


def test_close_repr_and_is_closed_work_from_any_thread(mem_db):
    assert run_in_thread(lambda: repr(mem_db))["result"] == "Database(open)"
    assert run_in_thread(mem_db.close)["result"] is None
    assert mem_db.is_closed


def test_with_block_closes_and_lets_exceptions_through(mem_db):
    with pytest.raises(KeyError):
        with mem_db as entered:
            assert entered is mem_db
            raise KeyError("inside")
    assert mem_db.is_closed
    # Entering a closed database works; its first use then fails.
    with mem_db as again:
        with pytest.raises(orvantadb.ProgrammingError, match="operation on a closed Database"):
            again.tables()
    assert mem_db.__exit__(None, None, None) is False


def test_enter_from_another_thread_is_refused(mem_db):
    out = run_in_thread(mem_db.__enter__)
    assert str(out["error"]) == WRONG_THREAD


def test_database_dropped_on_another_thread(tmp_path):
    from conftest import FAST_KDF
    path = str(tmp_path / "d.odb")
    holder = [orvantadb.connect(path, key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))]
    out = run_in_thread(lambda: (holder.clear(), gc.collect()))
    assert "error" not in out
    # The engine closed with its last handle: the file can be opened again.
    orvantadb.connect(path, key="k").close()


def test_memory_maintenance_is_refused_on_another_thread(mem_db):
    mem_db.memory()
    out = run_in_thread(mem_db.memory_maintenance)
    assert str(out["error"]) == WRONG_THREAD


def test_in_transaction_is_false_without_begin(mem_db):
    assert mem_db.in_transaction() is False


def test_cancel_token_states():
    token = orvantadb.CancelToken()
    assert token.check() is None
    assert token.is_cancelled is False
    assert repr(token) == "CancelToken(cancelled=false)"
    assert token.cancel() is None
    assert token.cancel() is None
    assert token.is_cancelled is True
    assert repr(token) == "CancelToken(cancelled=true)"
    with pytest.raises(InterruptedError) as info:
        token.check()
    assert str(info.value) == "operation interrupted"
    assert orvantadb.CancelToken().is_cancelled is False


def test_cancel_token_tripped_from_another_thread():
    token = orvantadb.CancelToken()
    run_in_thread(token.cancel)
    assert token.is_cancelled


def test_set_cancel_accepts_tokens_and_none(mem_db):
    token = orvantadb.CancelToken()
    assert mem_db.set_cancel(token) is None
    del token
    gc.collect()
    assert mem_db.set_cancel() is None


def test_close_from_another_thread_while_the_owner_is_inside_a_call():
    # The owner runs a statement that only its token ends; meanwhile the
    # handle is in use and cannot be closed from here.
    opened, returned, closed = threading.Event(), threading.Event(), threading.Event()
    box = {}

    def owner():
        db = orvantadb.connect(":memory:", key="k", options=orvantadb.DatabaseOptions(argon2_profile="iot"))
        db.execute("CREATE TABLE a (id INTEGER PRIMARY KEY)")
        db.execute("INSERT INTO a WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c "
                   "WHERE n < 2000) SELECT n FROM c")
        token = orvantadb.CancelToken()
        db.set_cancel(token)
        box.update(db=db, token=token)
        opened.set()
        try:
            db.query("SELECT count(*) FROM a x, a y, a z")
        except orvantadb.OrvantaError as e:
            box["ended"] = str(e)
        db.set_cancel(None)
        box["after"] = db.query("SELECT count(*) FROM a").rows
        returned.set()
        closed.wait(60)
        try:
            db.query("SELECT 1")
        except orvantadb.ProgrammingError as e:
            box["closed"] = str(e)

    t = threading.Thread(target=owner)
    t.start()
    assert opened.wait(60)
    time.sleep(0.2 * SLOWDOWN)  # the owner is inside its statement by then
    try:
        with pytest.raises(orvantadb.ProgrammingError) as info:
            box["db"].close()
        assert str(info.value) == "cannot close a Database while another call uses it"
    finally:
        box["token"].cancel()
        returned.wait(60)
        box["db"].close()
        closed.set()
        t.join(60)
    assert "cancelled" in box["ended"]
    assert box["after"] == [(2000,)]
    assert box["closed"] == "operation on a closed Database"
