"""ORDER BY <vector distance> LIMIT k through SQL: the streaming top-k shape
against the plain road (the same ORDER BY written so that the shape does not
apply) and against a NumPy brute force."""
import math

import pytest

np = pytest.importorskip("numpy")

import orvantadb  # noqa: E402

DIM = 4
OPS = {"<->": "l2", "<#>": "inner", "<=>": "cosine"}


@pytest.fixture(scope="module")
def db():
    db = orvantadb.connect(None, key="k")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(4), w REAL, u VECTOR(4))")
    rng = np.random.default_rng(5)
    rows = {}
    for key in list(range(-20, 0)) + list(range(1, 41)):
        if key % 13 == 0:
            v = None
        elif key % 11 == 0:
            v = np.zeros(DIM, np.float32)  # NULL distance under <=>
        elif key % 7 == 0:
            v = np.array([1, 2, 3, 4], np.float32)  # equal vectors: key order
        else:
            v = rng.standard_normal(DIM).astype(np.float32)
        rows[key] = v
        db.execute("INSERT INTO t VALUES ($1, $2, $3, $4)",
                   [key, v, float(rng.random()), rng.standard_normal(DIM).astype(np.float32)])
    return db, rows


def brute_force(rows, q, metric, limit, offset, nulls_last=False):
    """Keys in the order the engine must return them: distance ascending in
    float64, NULL distances first (or last), ties by ascending key."""
    def distance(v):
        if v is None:
            return None
        a, b = v.astype(np.float64), q.astype(np.float64)
        if metric == "l2":
            return math.sqrt(sum((x - y) ** 2 for x, y in zip(a, b)))
        dot = sum(x * y for x, y in zip(a, b))
        if metric == "inner":
            return -dot
        na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(y * y for y in b))
        return None if na == 0 or nb == 0 else 1 - dot / (na * nb)
    scored = [(distance(v), k) for k, v in rows.items()]
    nulls = sorted(k for d, k in scored if d is None)
    ranked = [k for d, k in sorted((d, k) for d, k in scored if d is not None)]
    ordered = ranked + nulls if nulls_last else nulls + ranked
    return ordered[offset:offset + limit]


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("limit, offset", [(3, 2), (5, 0), (10, 55), (200, 0), (4, 100)])
@pytest.mark.parametrize("nulls", ["", " NULLS FIRST", " NULLS LAST"])
def test_shape_equals_brute_force_and_plain_road(db, op, limit, offset, nulls):
    db, rows = db
    q = np.array([0.5, -1.0, 0.25, 2.0], np.float32)
    sql = f"SELECT id FROM t ORDER BY v {op} $1{nulls} LIMIT {limit} OFFSET {offset}"
    plain = f"SELECT id FROM t ORDER BY (v {op} $1) + 0.0{nulls} LIMIT {limit} OFFSET {offset}"
    assert db.query(f"EXPLAIN {sql}", [q]).rows[0][0].startswith("VECTOR TOP-K (exact, streaming)")
    got = [r[0] for r in db.query(sql, [q]).rows]
    assert got == [r[0] for r in db.query(plain, [q]).rows]
    assert got == brute_force(rows, q, OPS[op], limit, offset, nulls == " NULLS LAST")


@pytest.mark.parametrize("where", ["w > 0.5", "NULL", "2", "w IS NULL", "id BETWEEN -5 AND 5"])
@pytest.mark.parametrize("op", list(OPS))
def test_filters_agree_with_the_plain_road(db, where, op):
    db, _ = db
    q = np.array([1, 0, 0, 1], np.float32)
    sql = f"SELECT id, v {op} $1 AS d FROM t WHERE {where} ORDER BY v {op} $1 LIMIT 7"
    plain = f"SELECT id, v {op} $1 AS d FROM t WHERE {where} ORDER BY (v {op} $1) + 0.0 LIMIT 7"
    assert db.query(sql, [q]).rows == db.query(plain, [q]).rows


def test_a_column_on_the_right_is_evaluated_per_row(db):
    db, _ = db
    sql = "SELECT id FROM t ORDER BY v <-> u LIMIT 6"
    assert db.query(f"EXPLAIN {sql}").rows[0][0].startswith("VECTOR TOP-K")
    assert db.query(sql).rows == db.query("SELECT id FROM t ORDER BY (v <-> u) + 0.0 LIMIT 6").rows


def test_explain_lines_and_the_shapes_not_taken():
    db = orvantadb.connect(None, key="k")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(3))")
    for i in range(10):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, np.array([i, 0, 1], np.float32)])
    q = [np.array([1, 0, 0], np.float32)]
    assert db.query("EXPLAIN SELECT id FROM t ORDER BY v <-> $1 LIMIT 5", q).rows == [
        ("VECTOR TOP-K (exact, streaming) over SCAN TABLE t rows=10",), ("LIMIT",)]
    for sql in [
        "SELECT id FROM t ORDER BY v <-> $1 DESC LIMIT 5",
        "SELECT id FROM t GROUP BY id ORDER BY v <-> $1 LIMIT 5",
        "SELECT DISTINCT id FROM t ORDER BY v <-> $1 LIMIT 5",
        "SELECT COUNT(*) FROM t ORDER BY v <-> $1 LIMIT 5",
        "SELECT id FROM t ORDER BY v <-> $1 LIMIT 0",
        "SELECT id FROM t ORDER BY v <-> $1",
        "SELECT id, v <-> $1 AS d FROM t ORDER BY d LIMIT 5",
    ]:
        lines = [r[0] for r in db.query(f"EXPLAIN {sql}", q).rows]
        assert not any("VECTOR TOP-K" in line for line in lines), sql


def test_query_dimension_is_checked_before_any_row():
    db = orvantadb.connect(None, key="k")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(3))")
    for rows in (0, 2):
        if rows:
            db.execute("INSERT INTO t VALUES (1, '[1,2,3]'::VECTOR(3)), (2, NULL)")
        with pytest.raises(orvantadb.DataError) as info:
            db.query("SELECT id FROM t ORDER BY v <-> $1 LIMIT 5", [np.array([1, 2], np.float32)])
        assert str(info.value) == "invalid value: ANN query vector dim 2 does not match column dim 3"


def test_own_inserts_inside_a_transaction():
    db = orvantadb.connect(None, key="k")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v VECTOR(2))")
    db.execute("INSERT INTO t VALUES (1, '[5,5]'::VECTOR(2))")
    db.execute("BEGIN")
    db.execute("INSERT INTO t VALUES (2, '[0,1]'::VECTOR(2))")
    assert db.query("SELECT id FROM t ORDER BY v <-> '[0,0]'::VECTOR(2) LIMIT 1").rows == [(2,)]
    db.execute("ROLLBACK")
    assert db.query("SELECT id FROM t ORDER BY v <-> '[0,0]'::VECTOR(2) LIMIT 1").rows == [(1,)]
