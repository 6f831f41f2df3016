"""Sync between two shells of a database holding a table, a materialized
view, a view and a trigger: a run cut off at every record still converges
with a later run, and a materialized view's rows follow the sending side
whole."""
import re

from test_shell_sync import Listener, Relay, make_db, shell, sync_lines
from test_shell_sync_names import cut_run

DEFINITIONS = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
    "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')",
    "CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT)",
    "CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM t WHERE id < 3",
    "CREATE VIEW w AS SELECT id FROM mv",
    "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW "
    "BEGIN INSERT INTO log VALUES (NEW.id, 'new'); END",
]

LOOK = """.schema
SELECT table_name, table_type FROM information_schema.tables ORDER BY table_name;
SELECT matviewname, ispopulated, definition FROM pg_matviews;
SELECT trigger_name, event_object_table, action_statement FROM information_schema.triggers;
SELECT * FROM t ORDER BY id;
SELECT * FROM log ORDER BY id;
SELECT * FROM mv ORDER BY id;
SELECT * FROM w ORDER BY id;
"""


def everything(path):
    """Every definition and row the shell shows, and .verify's verdict."""
    return shell(path, LOOK), shell(path, ".verify\n")[2]


# The refusals a run cut off leaves for the next run, with the names the
# receiving side drops (DROP TABLE, as the README says) to clear them.
LEFT_BY_A_CUT = [
    re.compile(r"tables? ('[^']+'(?:(?:, | and )'[^']+')*) ha(?:s|ve) rows but no definition on "
               r"the receiving side \(left by an interrupted sync; DROP TABLE of "
               r"(?:that name|those names) on that side clears (?:it|them)\); nothing was "
               r"synced\n$"),
    re.compile(r"('mv') is a materialized view on the sending side and a table on the receiving "
               r"side \(a table left there by an interrupted sync is cleared by DROP TABLE of that "
               r"name on the receiving side\); nothing was synced\n$"),
]


def later_sync(a, b):
    """Runs from `a` into `b` until one succeeds, dropping at `b` what each
    refusal names; the refusals seen."""
    seen = []
    for _ in range(3):
        listener = Listener(b)
        out, _, code = sync_lines(a, listener.port)
        listener.finish()
        if code == 0:
            return seen
        match = next(filter(None, (form.search(out) for form in LEFT_BY_A_CUT)), None)
        assert match, out
        seen.append(match.group(0))
        names = re.findall(r"'([^']+)'", match.group(1))
        assert shell(b, "".join(f"DROP TABLE {name};\n" for name in names))[1:] == ("", 0)
    raise AssertionError(f"no run succeeded: {seen}")


def test_a_run_cut_at_every_record_converges_with_a_later_run(tmp_path):
    a = make_db(tmp_path, "a.odb", DEFINITIONS)
    expected = everything(a)
    listener = Listener(make_db(tmp_path, "whole.odb"))
    with Relay(listener.port) as relay:
        assert sync_lines(a, relay.port)[2] == 0
        records = relay.record_count()
    assert listener.finish()[2] == 0
    assert records == 23, "the list, three records for each of 7 trees, Done"
    refusals = set()
    for at in range(records):
        b = make_db(tmp_path, f"b{at}.odb")
        cut_run(a, b, at)
        assert shell(b, ".verify\n")[2] == 0, f"cut at record {at}"
        refusals.update(later_sync(a, b))
        assert everything(b) == expected, f"cut at record {at}"
        # The trigger came too and fires on the receiving side.
        assert shell(b, "INSERT INTO t VALUES (9, 'nine');\nSELECT note FROM log WHERE id = 9;\n") \
            == ("note\nnew\n", "", 0), f"cut at record {at}"
    # Cuts between the trees of the run leave rows of several tables without
    # definitions, named together.
    assert any("tables 'log', 'mv' and 't' have" in text for text in refusals), refusals


def test_a_materialized_view_takes_the_sending_sides_rows_whole(tmp_path):
    base = DEFINITIONS[:3]
    a = make_db(tmp_path, "a.odb", base + ["CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM t "
                                           "WHERE id < 3"])
    b = make_db(tmp_path, "b.odb", base + ["CREATE MATERIALIZED VIEW mv AS SELECT id, v FROM t "
                                           "WHERE id > 1"])
    listener = Listener(b)
    out, err, code = sync_lines(a, listener.port)
    assert (err, code) == ("", 0), out
    assert listener.finish()[2] == 0
    look = "SELECT * FROM mv ORDER BY id;\nSELECT definition FROM pg_matviews;\n"
    assert shell(b, look) == shell(a, look) == (
        'id,v\n1,one\n2,two\ndefinition\n"SELECT id, v FROM t WHERE id < 3"\n', "", 0)
    assert shell(b, ".verify\n")[2] == 0
