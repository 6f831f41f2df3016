"""Database objects: thread binding, close, context manager, cancellation token."""
import gc

import pytest

import orvantadb
from conftest import run_in_thread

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
