"""The process-wide spill settings as the module exposes them: their checks,
and that a tiny budget sends sorts to a spill file with the same answers."""
import os
import subprocess
import sys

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
    ("SELECT DISTINCT s, v FROM t", True),
    ("SELECT DISTINCT v * 0, s FROM t WHERE id >= 0 ORDER BY 1 DESC", True),
    ("SELECT id, sum(v) OVER (PARTITION BY s ORDER BY id), LAG(v) OVER (PARTITION BY s ORDER BY id) FROM t "
     "ORDER BY v, id", True),
    ("SELECT id, count(*) OVER (), max(s) OVER () FROM t", False),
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


CHILD = """
import json, sys, threading
import orvantadb
folder = sys.argv[1]
sql = "SELECT id, v, s FROM t ORDER BY v DESC, s, id"
def table():
    db = orvantadb.connect(None, key="k")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v DOUBLE PRECISION, s TEXT)")
    db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
               "SELECT x, (x * 7919) % 1000, 'r' || ((x * 31) % 400) FROM c")
    return db
want = table().query(sql).rows
orvantadb.set_spill_directory(folder)
orvantadb.set_statement_memory_budget(4096)
sys.stdout.write("ready\\n"); sys.stdout.flush()
sys.stdin.readline()
answers = []
def sort():
    # A handle serves the thread that opened it: each thread sorts its own.
    answers.append(table().query(sql).rows == want)
threads = [threading.Thread(target=sort) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(answers))
"""


def test_processes_spilling_into_one_folder_at_once_keep_their_own_files(tmp_path):
    # Each process, and each thread of it, spills into the same folder at the
    # same moment: no statement reads another's file, and none is left.
    folder = tmp_path / "shared"
    folder.mkdir()
    # The module this test imported, whatever the search path's form.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvantadb.__file__)))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(folder)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                                 env=env)
                for _ in range(3)]
    for child in children:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
    for child in children:  # released together
        child.stdin.write("go\n")
        child.stdin.flush()
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert out.split("\n")[0] == "[true, true, true, true]", out + err
    assert os.listdir(folder) == []


CLOSED_OUTPUT_CHILD = """
import os, sys, threading
import orvantadb
db = orvantadb.connect(None, key="k")
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v DOUBLE PRECISION, s TEXT)")
db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000) "
           "SELECT x, (x * 7919) % 1000, 'r' || ((x * 31) % 400) FROM c")
sql = "SELECT id, v, s FROM t ORDER BY v DESC, s, id"
want = db.query(sql).rows
os.close(1)
os.close(2)
orvantadb.set_spill_directory(sys.argv[1])
orvantadb.set_statement_memory_budget(4096)
# A thread writes to the standard numbers while the spills run: its bytes
# must reach no spill file, whichever number that file's descriptor took.
done = threading.Event()
def write():
    while not done.is_set():
        for fd in (1, 2):
            try:
                os.write(fd, b"output that belongs to no file of the engine" * 100)
            except OSError:
                pass
writer = threading.Thread(target=write)
writer.start()
same = all(db.query(f"{sql} -- {n}").rows == want for n in range(5))
done.set()
writer.join()
os._exit(0 if same else 3)
"""


# The thread checker reports the writer's write to a closed number beside the
# open that takes that number, which is the very race this test provokes.
@pytest.mark.skipif(os.environ.get("ORVANTA_SANITIZER") == "thread",
                    reason="the test races writes to closed descriptors on purpose")
def test_a_spill_file_never_takes_a_closed_standard_descriptor(tmp_path):
    folder = tmp_path / "spill"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvantadb.__file__)))
    child = subprocess.run([sys.executable, "-c", CLOSED_OUTPUT_CHILD, str(folder)], cwd=tmp_path, env=env,
                           stdin=subprocess.DEVNULL, timeout=120)
    assert child.returncode == 0
    assert os.listdir(folder) == []
