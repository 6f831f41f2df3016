"""Database administration: statistics, integrity check, copies, passphrase
and key-backup operations, audit verification, and the GIL around them."""
import gc
import os
import sys
import threading
import time

import pytest

import orvantadb
from conftest import connect_file, opts, requires_select, requires_sql

PAGE_AREA = 512          # file header before the first page slot
PAGE_SLOT = 8208         # encrypted page slot size


def fill(db, rows=50):
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)")
    for i in range(rows):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, "x" * 200])


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0xFF]))


def test_stats_and_a_sound_integrity_check(db_path):
    with connect_file(db_path) as db:
        stats = db.stats()
        assert list(stats) == ["tree_depth", "entry_count", "total_pages", "high_water_mark", "merkle_root"]
        assert isinstance(stats["merkle_root"], bytes) and len(stats["merkle_root"]) == 28
        report = db.integrity_check()
        assert report == {"ok": True, "pages_checked": report["pages_checked"], "error_count": 0,
                          "tampered_count": 0, "errors": []}
        assert db.verify_audit_log()["chain_valid"] is True
        before = db.verify_audit_log()["entries_verified"]
        db.integrity_check(quiet=True)
        assert db.verify_audit_log()["entries_verified"] == before
        db.integrity_check()
        assert db.verify_audit_log()["entries_verified"] == before + 1


def test_one_table_made_and_dropped_per_open_keeps_the_file_size(db_path):
    # As separate processes would: each open writes once, and the pages an
    # earlier open's drop freed are used again.
    sizes = []
    for _ in range(10):
        with connect_file(db_path) as db:
            fill(db, rows=120)
        with connect_file(db_path) as db:
            db.execute("DROP TABLE t")
            assert db.integrity_check(quiet=True)["ok"]
        sizes.append(os.path.getsize(db_path))
    assert sizes[-1] == sizes[3], sizes


def test_in_memory_database_has_no_key_file_or_audit_log(mem_db):
    assert mem_db.integrity_check()["ok"] is True
    assert mem_db.audit_log_path() is None
    with pytest.raises(orvantadb.OperationalError, match="audit logging is not enabled"):
        mem_db.verify_audit_log()
    with pytest.raises(orvantadb.OperationalError, match="no key file to verify against"):
        mem_db.verify_passphrase("k")


def test_audit_log_path_is_the_path_as_opened(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with orvantadb.connect("rel.odb", key="pw", create=True, options=opts()) as db:
        assert db.audit_log_path() == "rel.odb.orvanta-audit"


def test_passphrase_change_replaces_the_old_passphrase(db_path):
    with connect_file(db_path) as db:
        with pytest.raises(orvantadb.EncryptionError):
            db.change_passphrase("wrong", "new")
        db.change_passphrase("pw", "new")
        assert db.verify_passphrase("new") is True
        assert db.verify_passphrase("pw") is False
        # The open engine is shared under the new passphrase only.
        connect_file(db_path, key="new").close()
        with pytest.raises(orvantadb.EncryptionError):
            connect_file(db_path, key="pw")
    with pytest.raises(orvantadb.EncryptionError):
        connect_file(db_path, key="pw")
    connect_file(db_path, key="new").close()


def test_key_backup_restores_a_lost_passphrase(db_path, tmp_path):
    backup = tmp_path / "keys.bak"
    with connect_file(db_path) as db:
        with pytest.raises(orvantadb.EncryptionError):
            db.export_key_backup("wrong", "escrow", str(backup))
        db.export_key_backup("pw", "escrow", str(backup))
        # Restoring over a database this process holds open is refused.
        with pytest.raises(orvantadb.OperationalError, match="locked"):
            orvantadb.Database.restore_key_from_backup(str(backup), "escrow", "fresh", str(db_path))
    assert os.path.getsize(backup) == 124
    orvantadb.Database.restore_key_from_backup(str(backup), "escrow", "fresh", str(db_path))
    with pytest.raises(orvantadb.EncryptionError):
        connect_file(db_path, key="pw")
    with connect_file(db_path, key="fresh") as db:
        assert db.integrity_check()["ok"] is True
    # A lost key file is recreated the same way.
    os.remove(str(db_path) + ".orvanta-keys")
    orvantadb.Database.restore_key_from_backup(str(backup), "escrow", "again", str(db_path))
    with connect_file(db_path, key="again") as db:
        assert db.verify_passphrase("again") is True


def test_restore_failures_leave_the_key_file_alone(db_path, tmp_path):
    backup = tmp_path / "keys.bak"
    with connect_file(db_path) as db:
        db.export_key_backup("pw", "escrow", str(backup))
    other = tmp_path / "other.odb"
    other_backup = tmp_path / "other.bak"
    with connect_file(other, create=True, options=opts()) as db:
        db.export_key_backup("pw", "escrow", str(other_backup))
    data = backup.read_bytes()
    short, long = tmp_path / "short.bak", tmp_path / "long.bak"
    short.write_bytes(data[:123])
    long.write_bytes(data + b"\0")
    key_file = str(db_path) + ".orvanta-keys"
    original = open(key_file, "rb").read()
    cases = [
        (short, "escrow", orvantadb.OperationalError, "has incorrect size: expected 124 bytes, found 123"),
        (long, "escrow", orvantadb.OperationalError, "has incorrect size: expected 124 bytes, found 125"),
        (backup, "not-the-escrow", orvantadb.EncryptionError, None),
        (other_backup, "escrow", orvantadb.EncryptionError, None),
    ]
    for path, secret, exc, message in cases:
        with pytest.raises(exc, match=message):
            orvantadb.Database.restore_key_from_backup(str(path), secret, "fresh", str(db_path))
        assert open(key_file, "rb").read() == original, path
    connect_file(db_path, key="pw").close()


@requires_sql
@pytest.mark.parametrize("method", ["backup", "compact"])
def test_copies_open_with_the_same_passphrase_and_pass_the_check(db_path, tmp_path, method):
    dest = tmp_path / f"{method}.odb"
    with connect_file(db_path) as db:
        fill(db)
        db.execute("CREATE TABLE gone (id INTEGER PRIMARY KEY)")
        getattr(db, method)(str(dest))
        # The destination's side files exist now: a second copy is refused.
        with pytest.raises(orvantadb.OrvantaError):
            getattr(db, method)(str(dest))
    assert os.path.exists(str(dest) + ".orvanta-keys")
    with connect_file(dest) as copy:
        report = copy.integrity_check()
        assert report["ok"] is True and report["error_count"] == 0
        assert sorted(copy.tables()) == ["gone", "t"]


@requires_sql
@pytest.mark.parametrize("method", ["backup", "compact"])
def test_a_tripped_cancel_token_stops_a_copy(db_path, tmp_path, method):
    dest = tmp_path / f"{method}.odb"
    with connect_file(db_path) as db:
        fill(db)
        token = orvantadb.CancelToken()
        token.cancel()
        db.set_cancel(token)
        with pytest.raises(orvantadb.OperationalError, match="^the operation was cancelled$"):
            getattr(db, method)(str(dest))
        db.set_cancel(None)
        getattr(db, method)(str(dest))  # nothing of the stopped copy is in the way
    with connect_file(dest) as copy:
        assert copy.integrity_check()["ok"] is True


@requires_sql
def test_a_tampered_byte_is_reported_as_tampering(db_path):
    with connect_file(db_path) as db:
        fill(db, rows=200)
        pages = db.stats()["total_pages"]
    assert pages > 2
    # Somewhere inside the last page slot's ciphertext.
    flip_byte(db_path, PAGE_AREA + (pages - 1) * PAGE_SLOT + PAGE_SLOT // 2)
    with connect_file(db_path) as db:
        report = db.integrity_check()
    assert report["ok"] is False
    assert report["error_count"] >= 1 and report["tampered_count"] >= 1
    finding = report["errors"][0]
    assert set(finding) == {"kind", "message", "tampered"}
    assert finding["kind"] in ("page_tampered", "checksum_mismatch") and finding["tampered"] is True
    assert isinstance(finding["message"], str) and finding["message"]


def test_a_broken_audit_chain_is_reported(db_path):
    with connect_file(db_path) as db:
        for _ in range(3):
            db.integrity_check()
        audit = db.audit_log_path()
        good = db.verify_audit_log()
    assert good["chain_valid"] is True and good["chain_break_at"] is None
    size = os.path.getsize(audit)
    flip_byte(audit, size - 10)  # inside the last entry
    with connect_file(db_path) as db:
        report = db.verify_audit_log()
    assert report["chain_valid"] is False
    assert report["entries_verified"] < good["entries_verified"] + 1
    assert isinstance(report["chain_break_at"], int)


@requires_select
def test_information_schema_through_python(mem_db):
    mem_db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT NOT NULL DEFAULT 'n/a')")
    mem_db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY)")
    tables = mem_db.query("SELECT * FROM information_schema.tables")
    assert tables.columns == ["table_catalog", "table_schema", "table_name", "table_type"]
    assert [tuple(r) for r in tables.rows] == [
        ("orvanta", "public", "items", "BASE TABLE"),
        ("orvanta", "public", "orders", "BASE TABLE"),
    ]
    columns = mem_db.query("SELECT * FROM information_schema.columns")
    assert [tuple(r) for r in columns.rows] == [
        ("orvanta", "public", "items", "id", 1, None, "NO", "INTEGER"),
        ("orvanta", "public", "orders", "id", 1, None, "NO", "INTEGER"),
        ("orvanta", "public", "orders", "note", 2, "'n/a'", "NO", "TEXT"),
    ]
    constraints = mem_db.query(
        "SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints").rows
    assert [tuple(r) for r in constraints] == [("items", "items_pkey", "PRIMARY KEY"),
                                               ("orders", "orders_pkey", "PRIMARY KEY")]
    hour = 3_600_000_000
    (paris,) = mem_db.query("SELECT * FROM timezone_names WHERE name = 'Europe/Paris'").rows
    name, offset, is_dst = paris
    assert name == "Europe/Paris"
    # Central European Time at the moment of the read: +01:00, or +02:00 in summer.
    assert offset == {"months": 0, "days": 0, "micros": 2 * hour if is_dst else hour}
    abbrevs = {r[0]: (r[1]["micros"], r[2]) for r in mem_db.query("SELECT * FROM pg_timezone_abbrevs").rows}
    assert abbrevs.get("CEST" if is_dst else "CET") == (offset["micros"], is_dst)
    assert mem_db.query("SELECT * FROM pg_matviews").rows == []
    assert mem_db.query("SELECT * FROM orvanta_triggers_status").rows == []


# ---- the GIL ----

def _releases_gil(call, attempts=50):
    """Whether another Python thread ran while `call` was inside the engine.
    With a huge switch interval the interpreter never takes the GIL from the
    caller by force, so the other thread only runs if the call released it.
    The collector stays off meanwhile: a collection inside the call could
    free an earlier test's database, whose close releases the GIL. For the
    same reason one call runs first, unmeasured: a call's entry frees what
    the engine's threads left for release (an earlier test's objects)."""
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    t = threading.Thread(target=spin)
    t.start()
    gc.collect()
    gc.disable()
    sys.setswitchinterval(100)
    try:
        call()
        for _ in range(attempts):
            before = counter[0]
            call()
            if counter[0] != before:
                return True
        return False
    finally:
        sys.setswitchinterval(old)
        gc.enable()
        stop.set()
        t.join()


@requires_sql
def test_administration_methods_release_the_gil(db_path, tmp_path):
    backup = tmp_path / "k.bak"
    copies = iter(range(1000))
    with connect_file(db_path) as db:
        # Enough pages and audit entries that each call lasts well beyond a
        # thread wake-up.
        db.execute("BEGIN")
        fill(db, rows=2000)
        db.execute("COMMIT")
        for _ in range(300):
            db.integrity_check()
        # Methods that keep the GIL show as such: the probe can tell. A
        # release queued by an engine thread of earlier work may still land
        # inside one probe (the checkers slow those threads down), never in
        # each of three.
        assert not all(_releases_gil(db.stats) for _ in range(3))
        calls = {
            "integrity_check": lambda: db.integrity_check(quiet=True),
            "backup": lambda: db.backup(str(tmp_path / f"b{next(copies)}.odb")),
            "compact": lambda: db.compact(str(tmp_path / f"c{next(copies)}.odb")),
            "change_passphrase": lambda: db.change_passphrase("pw", "pw"),
            "export_key_backup": lambda: db.export_key_backup("pw", "e", str(backup)),
            "verify_passphrase": lambda: db.verify_passphrase("pw"),
            "verify_audit_log": db.verify_audit_log,
        }
        for name, call in calls.items():
            assert _releases_gil(call), name
    assert _releases_gil(
        lambda: orvantadb.Database.restore_key_from_backup(str(backup), "e", "pw", str(db_path)))


def test_argument_types_are_checked(mem_db):
    for call in (lambda: mem_db.backup(3), lambda: mem_db.change_passphrase("a", None),
                 lambda: mem_db.integrity_check(quiet=1)):
        with pytest.raises(TypeError):
            call()


@requires_sql
def test_integrity_check_refusals(db_path):
    with connect_file(db_path) as db:
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
        db.execute("BEGIN")
        db.execute("INSERT INTO t VALUES (1)")
        with pytest.raises(orvantadb.ProgrammingError, match="a write transaction is already active"):
            db.integrity_check()
        db.execute("ROLLBACK")
        token = orvantadb.CancelToken()
        token.cancel()
        db.set_cancel(token)
        with pytest.raises(orvantadb.OperationalError, match="the operation was cancelled"):
            db.integrity_check()
        db.set_cancel(None)
        assert db.integrity_check()["ok"] is True


def test_closed_database_and_other_threads_are_refused(db_path):
    db = connect_file(db_path)
    errors = []
    t = threading.Thread(target=lambda: errors.append(pytest.raises(orvantadb.ProgrammingError, db.stats)))
    t.start()
    t.join()
    assert errors
    db.close()
    for call in (db.stats, db.integrity_check, db.verify_audit_log, lambda: db.backup("x")):
        with pytest.raises(orvantadb.ProgrammingError):
            call()
