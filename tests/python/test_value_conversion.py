"""Python values as SQL parameters and SQL values as Python objects."""
import datetime as dt
import decimal
import enum
import fractions
import math

import pytest

import orvantadb
from conftest import requires_sql

try:
    import numpy as np  # noqa: F811
except ImportError:  # NumPy cases are skipped without it
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy is not installed")

UNSUPPORTED = ("unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/"
               "date/time/list/dict)")


class Offset(dt.tzinfo):
    def __init__(self, result):
        self.result = result

    def utcoffset(self, _):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


class Color(enum.IntEnum):
    RED = 7


class OddDatetime(dt.datetime):
    def utcoffset(self):
        return 5


def nested_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def self_containing_list():
    value = [1]
    value.append(value)
    return value


# Parameter refusals happen before the engine is touched, so a closed
# database shows them as well as an open one.
REFUSALS = [
    (2**63, OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
    (-(2**63) - 1, OverflowError, "integer parameter out of range for a 64-bit INTEGER column"),
    (dt.timedelta(1), ValueError, UNSUPPORTED),
    ((1, 2), ValueError, UNSUPPORTED),
    ({1}, ValueError, UNSUPPORTED),
    (bytearray(b"x"), ValueError, UNSUPPORTED),
    (memoryview(b"x"), ValueError, UNSUPPORTED),
    (object(), ValueError, UNSUPPORTED),
    ("\ud800", ValueError, UNSUPPORTED),
    ([1, (2,)], ValueError, UNSUPPORTED),
    ({"a": float("nan")}, ValueError, "dict parameter contains non-finite values (NaN or inf)"),
    ({"a": [1, float("-inf")]}, ValueError,
     "dict parameter contains non-finite values (NaN or inf)"),
    ([1.0, float("inf")], ValueError, "list parameter contains non-finite values (NaN or inf)"),
    ([[float("nan")]], ValueError, "list parameter contains non-finite values (NaN or inf)"),
    (nested_list(500), ValueError, "list parameter nested too deeply"),
    (self_containing_list(), ValueError, "list parameter nested too deeply"),
    (OddDatetime(2024, 1, 1), ValueError, "datetime utcoffset must be a timedelta"),
    # The interpreter's own check of a tzinfo's result passes through unchanged.
    (dt.datetime(2024, 1, 1, tzinfo=Offset(5)), TypeError, None),
    (dt.datetime(2024, 1, 1, tzinfo=Offset(KeyError("tz"))), KeyError, None),
    ({"k": object()}, TypeError, None),  # json.dumps refuses; its error passes through
]


@pytest.mark.parametrize("closed", [False, True])
@pytest.mark.parametrize("value, exc, message", REFUSALS)
def test_parameter_refusals(mem_db, closed, value, exc, message):
    if closed:
        mem_db.close()
    with pytest.raises(exc) as info:
        mem_db.execute("SELECT $1", ["ok", value])
    if message is not None:
        assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


@needs_numpy
@pytest.mark.parametrize("make, message", [
    (lambda: np.arange(4, dtype=np.float32)[::2], "vector parameter must be C-contiguous"),
    (lambda: np.arange(4, dtype=np.float32)[::-1], "vector parameter must be C-contiguous"),
    (lambda: np.array([1, np.nan], np.float32),
     "vector parameter contains non-finite values (NaN or inf)"),
    (lambda: np.array([np.inf], np.float32),
     "vector parameter contains non-finite values (NaN or inf)"),
    (lambda: np.array([1.5, 2.5]), UNSUPPORTED),                    # float64
    (lambda: np.array([1.5]), UNSUPPORTED),                         # size 1, not a REAL
    (lambda: np.array([[1.5]], np.float32), UNSUPPORTED),           # two dimensions
    (lambda: np.array(1.5, np.float32), UNSUPPORTED),               # zero dimensions
    (lambda: np.array([3], np.int64), UNSUPPORTED),                 # size 1, not an INTEGER
    (lambda: np.array([1, 2], dtype=">f4"), UNSUPPORTED),           # other byte order
])
def test_numpy_array_refusals(mem_db, make, message):
    with pytest.raises(ValueError) as info:
        mem_db.execute("SELECT $1", [make()])
    assert str(info.value) == message


def test_params_none_is_like_omitting_them(mem_db):
    mem_db.close()
    for call in (lambda: mem_db.execute("SELECT 1", None), lambda: mem_db.execute("SELECT 1"),
                 lambda: mem_db.query("SELECT 1", params=None)):
        with pytest.raises(orvantadb.ProgrammingError, match="closed"):
            call()


def test_params_accept_any_sequence_but_str(mem_db):
    mem_db.close()
    for params in ([1], (1,), range(3), [], ()):
        with pytest.raises(orvantadb.ProgrammingError):
            mem_db.execute("SELECT 1", params)


# ---- round trips through the SQL engine ----

ROUND_TRIPS = [
    (None, None),
    (True, True),
    (1, 1),
    (Color.RED, 7),
    (2**63 - 1, 2**63 - 1),
    (-(2**63), -(2**63)),
    (3.5, 3.5),
    (decimal.Decimal("1.5"), 1.5),
    (fractions.Fraction(1, 4), 0.25),
    ("text ü", "text ü"),
    (b"\x00\x01", b"\x00\x01"),
    (dt.date(2024, 2, 29), dt.date(2024, 2, 29)),
    (dt.time(13, 14, 15, 16), dt.time(13, 14, 15, 16)),
    (dt.time(13, 14, tzinfo=dt.timezone(dt.timedelta(hours=5))), dt.time(13, 14)),
    (dt.datetime(2024, 1, 1, 12), dt.datetime(2024, 1, 1, 12)),
    (dt.datetime(2024, 1, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))),
     dt.datetime(2024, 1, 1, 10)),
    (dt.datetime(2024, 1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-3))),
     dt.datetime(2024, 1, 1, 4)),
    ([1, "a", None, [2.5]], [1, "a", None, [2.5]]),
    ({"b": 1, "a": [True, None]}, {"a": [True, None], "b": 1}),
]


@requires_sql
@pytest.mark.parametrize("value, expected", ROUND_TRIPS)
def test_parameters_round_trip(echo, value, expected):
    got = echo(value)
    assert got == expected and type(got) is type(expected)


@requires_sql
def test_dict_keys_come_back_in_key_order(echo):
    assert list(echo({"b": 1, "a": 2})) == ["a", "b"]


@requires_sql
def test_dict_parameter_is_stored_as_the_json_dumps_text(echo):
    assert echo({"b": 1, "a": [1.5]}, expr="CAST(CAST($2 AS TEXT) AS TEXT)") == \
        '{"b": 1, "a": [1.5]}'


@requires_sql
def test_a_nan_real_parameter_stays_a_real(echo):
    assert math.isnan(echo(math.nan))


@requires_sql
def test_a_nan_parameter_into_an_integer_column_is_refused(mem_db):
    """How pandas writes a missing integer: refused, never stored as 0."""
    mem_db.execute("CREATE TABLE n (id INTEGER PRIMARY KEY, i INTEGER)")
    for sql in ("INSERT INTO n VALUES ($1, $2)", "INSERT INTO n (i, id) VALUES ($2, $1)"):
        with pytest.raises(orvantadb.DataError, match="integer out of range for column 'i'"):
            mem_db.execute(sql, [1, float("nan")])
    mem_db.execute("INSERT INTO n VALUES ($1, $2)", [1, 4])
    with pytest.raises(orvantadb.DataError, match="integer out of range for column 'i'"):
        mem_db.execute("UPDATE n SET i = $1 WHERE id = 1", [float("nan")])
    mem_db.execute("INSERT INTO n VALUES ($1, $2)", [2, float("inf")])
    assert mem_db.query("SELECT id, i FROM n ORDER BY id").rows == [(1, 4), (2, 9223372036854775807)]


@requires_sql
@needs_numpy
def test_numpy_values(echo):
    cases = [
        (np.bool_(True), True),
        (np.int32(5), 5),
        (np.float64(2.5), 2.5),
        (np.array([1.5, -2.0], np.float32), [1.5, -2.0]),
        (np.array([], np.float32), []),
        (np.array([0.25], np.float32), [0.25]),
    ]
    for value, expected in cases:
        got = echo(value)
        assert got == expected and type(got) is type(expected), value


@requires_sql
@pytest.mark.parametrize("expr, expected", [
    ("CAST('24:00:00' AS TIME)", "24:00:00"),
    ("CAST('23:59:59.999999' AS TIME)", dt.time(23, 59, 59, 999999)),
    ("CAST('infinity' AS DATE)", "infinity"),
    ("CAST('-infinity' AS DATE)", "-infinity"),
    ("CAST('0044-03-15 BC' AS DATE)", "0044-03-15 BC"),
    ("CAST('0001-01-01' AS DATE)", dt.date(1, 1, 1)),
    ("CAST('infinity' AS TIMESTAMP)", "infinity"),
    ("CAST('-infinity' AS TIMESTAMP)", "-infinity"),
    ("CAST('9999-12-31 23:00:00' AS TIMESTAMP) + CAST('2 hours' AS INTERVAL)",
     "10000-01-01 01:00:00"),
    ("CAST('1969-12-31 23:59:59.5' AS TIMESTAMP)", dt.datetime(1969, 12, 31, 23, 59, 59, 500000)),
    ("CAST('1 month 2 days 0.000003 seconds' AS INTERVAL)",
     {"months": 1, "days": 2, "micros": 3}),
    ("CAST('{\"b\": 1, \"a\": 2}' AS JSONB)", {"a": 2, "b": 1}),
    ("CAST('[1, 2.5, \"x\", 123456789012345678901234567890]' AS JSON)",
     [1, 2.5, "x", 123456789012345678901234567890]),
    ("CAST('null' AS JSON)", None),
    ("1.5 = 1.5", True),
    ("CAST('[1, 2]' AS VECTOR(2))", [1.0, 2.0]),
])
def test_result_conversions(echo, expr, expected):
    got = echo(expr=expr)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)


@requires_sql
@needs_numpy
def test_float32_arrays_fill_vector_columns(mem_db):
    mem_db.execute("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(3))")
    r = mem_db.execute("INSERT INTO v VALUES (1, $1) RETURNING e",
                       [np.array([0.5, 1.0, -2.0], np.float32)])
    (got,), = r.rows
    assert got == [0.5, 1.0, -2.0] and all(type(x) is float for x in got)
    with pytest.raises(orvantadb.DataError):  # a list is an ARRAY, never a VECTOR
        mem_db.execute("INSERT INTO v VALUES (2, $1)", [[0.5, 1.0, -2.0]])
