"""Full-text values as Python sees them: their stored bytes."""
import pytest

from conftest import requires_select


@requires_select
@pytest.mark.parametrize("sql, expected", [
    ("SELECT to_tsvector('simple', 'b a b')",
     "00 02 00 00 00 01 00 61 01 00 02 00 01 00 62 02 00 01 00 03 00"),
    ("SELECT to_tsquery('simple', 'cat & !dog:*')",
     "01 00 03 00 63 61 74 00 00 03 00 03 00 64 6f 67 00 01"),
])
def test_stored_forms(mem_db, sql, expected):
    value = mem_db.query(sql).rows[0][0]
    assert isinstance(value, bytes)
    assert value.hex(" ") == expected
