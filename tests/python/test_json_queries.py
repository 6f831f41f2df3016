"""JSON documents queried from Python: a dict as the containment needle, member
text and sub-documents coming back as Python values."""
import pytest

import orvantadb
from conftest import requires_select


@pytest.fixture
def atoms(mem_db):
    mem_db.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, payload JSONB)")
    for i, payload in enumerate(['{"kind":"fact","tags":["a"],"w":1.5}',
                                 '{"kind":"note","tags":["a","b"]}',
                                 '{"kind":"fact","tags":[]}'], start=1):
        mem_db.execute("INSERT INTO atoms VALUES ($1, CAST($2 AS JSONB))", [i, payload])
    return mem_db


@requires_select
@pytest.mark.parametrize("needle, ids", [
    ({"kind": "fact"}, [1, 3]),
    ({"tags": ["b"]}, [2]),
    ({"kind": "fact", "tags": ["a"]}, [1]),
    ({}, [1, 2, 3]),
    ({"w": 1}, []),  # an integer never matches the real 1.5, nor 1.0
])
def test_a_dict_parameter_filters_by_containment(atoms, needle, ids):
    rows = atoms.query("SELECT id FROM atoms WHERE payload @> CAST($1 AS JSONB) ORDER BY id", [needle]).rows
    assert [r[0] for r in rows] == ids


@requires_select
def test_members_come_back_as_text_and_documents(atoms):
    rows = atoms.query("SELECT payload ->> 'kind', payload -> 'tags', payload -> 'w' "
                       "FROM atoms ORDER BY id").rows
    assert rows == [("fact", ["a"], 1.5), ("note", ["a", "b"], None), ("fact", [], None)]


@requires_select
def test_a_wrong_operand_type_is_a_data_error(atoms):
    with pytest.raises(orvantadb.DataError, match="expected JSON or JSONB, got INTEGER"):
        atoms.query("SELECT id -> 'a' FROM atoms")
