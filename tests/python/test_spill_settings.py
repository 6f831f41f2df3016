"""The process-wide spill settings as the module exposes them: their checks,
and that a tiny budget sends sorts to a spill file with the same answers."""
import os

import pytest

import orvantadb

TINY = 4096
MISSING = "/nonexistent-orvanta-spill-folder"

# Statements whose sort, grouping or window spills past a tiny budget, and
# whether their own ORDER BY fixes the order (the others are compared
# sorted by their first column).
SPILLING = [
    ("SELECT id, v, s FROM t ORDER BY v DESC, s, id", True),
    ("SELECT s, count(*), sum(v) FROM t GROUP BY s", False),
    ("SELECT s, count(*) FROM t GROUP BY s ORDER BY count(*) DESC LIMIT 10", True),
    ("SELECT id, ROW_NUMBER() OVER (ORDER BY v, id) FROM t", False),
]


@pytest.fixture
def restored():
    """Puts both settings back, whatever the test left."""
    budget = orvantadb.statement_memory_budget()
    yield
    orvantadb.set_statement_memory_budget(budget)
    orvantadb.set_spill_directory(None)


@pytest.fixture
def db():
    d = orvantadb.connect(None, key="k")
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v DOUBLE PRECISION, s TEXT)")
    d.execute("BEGIN")
    for i in range(1500):
        v = float("nan") if i % 17 == 0 else None if i % 29 == 0 else ((i * 7919) % 1000) / 3
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, v, f"r{(i * 31) % 400}"])
    d.execute("COMMIT")
    yield d
    d.close()


def rows(db, case, tag):
    sql, ordered = case
    # A comment makes each text its own, past the statement's result cache.
    out = db.query(f"{sql} -- {tag}").rows
    return out if ordered else sorted(out, key=lambda r: r[0])


def same(a, b):
    return len(a) == len(b) and all(
        len(x) == len(y) and all(p == q or (p != p and q != q) for p, q in zip(x, y))
        for x, y in zip(a, b))


def test_budget_checks(restored):
    assert orvantadb.statement_memory_budget() == 64 << 20
    assert orvantadb.set_statement_memory_budget(TINY) == 64 << 20
    assert orvantadb.statement_memory_budget() == TINY
    assert orvantadb.set_statement_memory_budget(None) == TINY
    assert orvantadb.statement_memory_budget() == 64 << 20
    for bad in [0, -1, TINY - 1, (1 << 40) + 1, 1 << 70, -(1 << 70)]:
        with pytest.raises(ValueError, match="statement memory budget must be between 4096 and"):
            orvantadb.set_statement_memory_budget(bad)
    for bad in [True, "4096", 4096.0]:
        with pytest.raises(TypeError):
            orvantadb.set_statement_memory_budget(bad)
    assert orvantadb.statement_memory_budget() == 64 << 20


def test_directory_checks(restored, tmp_path, monkeypatch):
    assert orvantadb.set_spill_directory(str(tmp_path)) is None
    assert orvantadb.spill_directory() == str(tmp_path)
    assert orvantadb.set_spill_directory(tmp_path / "sub") == str(tmp_path)  # a path object
    assert orvantadb.set_spill_directory(None) == str(tmp_path / "sub")
    cases = [("", "must be an absolute path"), ("spill", "must be an absolute path"),
             ("/tmp/a\0b", "must not contain a NUL")]
    for bad, message in cases:
        with pytest.raises(ValueError, match=message):
            orvantadb.set_spill_directory(bad)
    with pytest.raises(TypeError):
        orvantadb.set_spill_directory(3)
    assert orvantadb.set_spill_directory(None) is None  # the refusals kept the default


def test_tiny_budget_spills_with_equal_answers(restored, db, tmp_path):
    expected = [rows(db, case, "default") for case in SPILLING]
    orvantadb.set_statement_memory_budget(TINY)
    # A missing folder fails each statement at its first spill file: proof
    # that the tiny budget spills, through the message that names the folder.
    orvantadb.set_spill_directory(MISSING)
    for case in SPILLING:
        with pytest.raises(orvantadb.OperationalError, match=f"spill file in '{MISSING}'"):
            rows(db, case, "missing")
    # A file where the folder should be fails the same way.
    not_a_folder = tmp_path / "file"
    not_a_folder.write_text("")
    orvantadb.set_spill_directory(str(not_a_folder))
    for case in SPILLING:
        with pytest.raises(orvantadb.OperationalError, match=f"spill file in '{not_a_folder}'"):
            rows(db, case, "file")
    # A real folder: the answers of the default budget, and no file left.
    folder = tmp_path / "spill"
    folder.mkdir()
    orvantadb.set_spill_directory(str(folder))
    for case, want in zip(SPILLING, expected):
        assert same(rows(db, case, "tiny"), want), case
    assert os.listdir(folder) == []
    # Back to the default budget, the missing folder is never touched.
    orvantadb.set_statement_memory_budget(None)
    orvantadb.set_spill_directory(MISSING)
    for case, want in zip(SPILLING, expected):
        assert same(rows(db, case, "default again"), want), case
