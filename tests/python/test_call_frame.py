"""Argument binding messages, conversion notes and borrow rules of every entry."""
import threading

import pytest

import orvantadb
from conftest import FAST_KDF


@pytest.mark.parametrize("call, message", [
    (lambda db: db.execute(),
     "Database.execute() missing 1 required positional argument: 'sql'"),
    (lambda db: orvantadb.connect(),
     "connect() missing 1 required keyword argument: 'key'"),
    (lambda db: db.execute(sq="x"),
     "Database.execute() got an unexpected keyword argument 'sq'"),
    (lambda db: db.execute("x", sql="y"),
     "Database.execute() got multiple values for argument 'sql'"),
    (lambda db: db.execute("a", None, 3),
     "Database.execute() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda db: db.execute_script("a", "b"),
     "Database.execute_script() takes 1 positional arguments but 2 were given"),
    (lambda db: db.tables(1), None),
    (lambda db: orvantadb.connect(None, "k"),
     "connect() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda db: orvantadb.DatabaseOptions(False),
     "DatabaseOptions.__new__() takes 0 positional arguments but 1 was given"),
    (lambda db: orvantadb.CancelToken(x=1),
     "CancelToken.__new__() got an unexpected keyword argument 'x'"),
    (lambda db: db.ann_cache_status("t"),
     "Database.ann_cache_status() missing 1 required positional argument: 'column'"),
])
def test_binding_errors(mem_db, call, message):
    with pytest.raises(TypeError) as info:
        call(mem_db)
    if message is not None:
        assert str(info.value) == message


def test_binding_checks_run_in_order(mem_db):
    # Too many positionals is reported before a bad keyword.
    with pytest.raises(TypeError, match="positional arguments but 3 were given"):
        mem_db.execute("a", None, 3, sq=1)
    # Keywords are checked in the order given, before missing parameters.
    with pytest.raises(TypeError, match="unexpected keyword argument 'zz'"):
        orvantadb.connect(zz=1)


@pytest.mark.parametrize("call, exc, note", [
    (lambda db: db.execute(1), TypeError, "sql"),
    (lambda db: db.execute("x", params="abc"), TypeError, "params"),
    (lambda db: db.execute("x", params=5), TypeError, "params"),
    (lambda db: db.set_cancel(token=1), TypeError, "token"),
    (lambda db: orvantadb.connect(None, key=5), TypeError, "key"),
    (lambda db: orvantadb.connect(b"p", key="k"), TypeError, "path"),
    (lambda db: orvantadb.connect(None, key="k", create=1), TypeError, "create"),
    (lambda db: orvantadb.connect(None, key="k", region_keys=None), TypeError, "region_keys"),
    (lambda db: orvantadb.connect(None, key="k", options={}), TypeError, "options"),
    (lambda db: orvantadb.connect("a\0b", key="k"), ValueError, "path"),
])
def test_conversion_errors_carry_the_parameter_note(mem_db, call, exc, note):
    with pytest.raises(exc) as info:
        call(mem_db)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_own_class_arguments_name_the_expected_class(mem_db):
    with pytest.raises(TypeError) as info:
        mem_db.set_cancel(token={})
    assert str(info.value) == "'dict' object is not an instance of 'CancelToken'"
    with pytest.raises(TypeError) as info:
        orvantadb.connect(None, key="k", options=[])
    assert str(info.value) == "'list' object is not an instance of 'DatabaseOptions'"
    with pytest.raises(TypeError) as info:
        mem_db.execute("x", params=5)
    assert str(info.value) == "'int' object is not an instance of 'Sequence'"


def test_every_parameter_can_be_given_by_keyword():
    db = orvantadb.connect(path=None, key="k", options=orvantadb.DatabaseOptions(**FAST_KDF))
    db.set_cancel(token=None)
    db.close()
    with pytest.raises(orvantadb.ProgrammingError):
        db.execute(sql="SELECT 1", params=None)


def test_argument_errors_come_before_the_closed_and_thread_checks(mem_db):
    mem_db.close()
    with pytest.raises(OverflowError):
        mem_db.execute("SELECT $1", [2**63])
    errors = []

    def other():
        try:
            mem_db.execute("SELECT $1", [object()])
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert isinstance(errors[0], ValueError)


def test_exclusive_entry_while_a_borrow_is_held_fails_at_once(mem_db):
    # A dict subclass whose json.dumps walk closes the database in the middle of
    # execute's argument conversion: the shared borrow of execute refuses it.
    seen = []

    class Sneaky(dict):
        def items(self):
            try:
                mem_db.close()
            except orvantadb.ProgrammingError as e:
                seen.append(str(e))
            return super().items()

    import json
    real_dumps = json.dumps

    def dumps(obj, *a, **k):
        if isinstance(obj, Sneaky):
            obj.items()
        return real_dumps(obj, *a, **k)
    json.dumps = dumps
    try:
        # The statement itself runs: only the close inside it was refused.
        mem_db.execute("SELECT $1", [Sneaky(a=1)])
    finally:
        json.dumps = real_dumps
    assert seen and set(seen) == {"cannot close a Database while another call uses it"}
    assert not mem_db.is_closed
