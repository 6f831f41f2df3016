"""A change to a table's schema under what depends on it (materialized views
with and without *, over the table and over a view; a trigger with WHEN):
refused naming the dependent, or followed; after each, the database reopens,
every materialized view refreshes, and a dump loads into a new database
equal to the source row for row and column for column."""
import pytest

from conftest import connect_file, opts
from test_shell_maintenance import dump_into_new_db, new_db, piped

BASE = """\
CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, qty INTEGER);
INSERT INTO t VALUES (1, 'x', 5), (2, 'y', -1), (3, 'z', 0);
CREATE TABLE log (n INTEGER PRIMARY KEY);
"""

DEPENDENTS = {
    "matview": "CREATE MATERIALIZED VIEW m AS SELECT id, a FROM t;\n",
    "matview_star": "CREATE MATERIALIZED VIEW m AS SELECT * FROM t WHERE qty <= 5;\n",
    "matview_over_view": "CREATE VIEW v AS SELECT id, a, qty FROM t;\n"
                         "CREATE MATERIALIZED VIEW m AS SELECT id, a FROM v;\n",
    "matview_star_over_view": "CREATE VIEW v AS SELECT * FROM t;\n"
                              "CREATE MATERIALIZED VIEW m AS SELECT * FROM v;\n",
    "trigger_when": "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW WHEN (NEW.a <> 'skip') "
                    "BEGIN INSERT INTO log VALUES (NEW.id); END;\n",
}

CHANGES = {
    "rename_column": "ALTER TABLE t RENAME COLUMN a TO a2;\n",
    "rename_table": "ALTER TABLE t RENAME TO t_new;\n",
    "drop_column": "ALTER TABLE t DROP COLUMN a;\n",
    "drop_table": "DROP TABLE t;\n",
    "add_column": "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7;\n",
    "add_check": "ALTER TABLE t ADD COLUMN note TEXT CHECK (qty >= 0);\n",
}

REFUSED_FOR_MATVIEW = {
    "rename_column": "cannot rename column 'a' of 't'",
    "rename_table": "cannot rename table 't'",
    "drop_column": "cannot drop column 'a' of 't'",
    "drop_table": "cannot drop table 't'",
}
CHECK_REFUSAL = "Error: unsupported: cannot add column 'note' to 't': a row there fails its CHECK (qty >= 0)\n"


def expected_refusal(change, dependent):
    if change == "add_check":
        return CHECK_REFUSAL  # whatever depends on t: a row there has qty < 0
    if dependent == "trigger_when" and change == "drop_column":
        return "Error: unsupported: column 'a' is used in the WHEN of trigger 'tr'\n"
    if dependent.startswith("matview") and change in REFUSED_FOR_MATVIEW:
        return f"Error: unsupported: {REFUSED_FOR_MATVIEW[change]}: materialized view 'm' depends on it\n"
    return ""


def contents(path, names):
    out = {}
    with connect_file(path) as db:
        for name in names:
            r = db.query(f'SELECT * FROM "{name}" ORDER BY 1')
            out[name] = (r.columns, r.rows)
    return out


@pytest.mark.parametrize("dependent", sorted(DEPENDENTS))
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_schema_change_under_a_dependent(tmp_path, change, dependent):
    source = new_db(tmp_path / "source.odb")
    assert piped(source, BASE + DEPENDENTS[dependent])[1:] == ("", 0)
    out, err, code = piped(source, CHANGES[change])
    refusal = expected_refusal(change, dependent)
    assert (err, code) == (refusal, 1 if refusal else 0), out
    # Reopened: the trigger fires on what the table is now, the
    # materialized view refreshes.
    table = "t_new" if change == "rename_table" and not refusal else "t"
    has_table = not (change == "drop_table" and not refusal)
    has_matview = dependent.startswith("matview")
    script = ""
    has_a = not (change == "drop_column" and not refusal)
    if has_table:
        a = "a2" if change == "rename_column" and not refusal else "a"
        script += (f"INSERT INTO {table} (id, {a}, qty) VALUES (10, 'fire', 4), (11, 'skip', 4);\n" if has_a
                   else f"INSERT INTO {table} (id, qty) VALUES (10, 4);\n")
    if has_matview:
        script += "REFRESH MATERIALIZED VIEW m;\n"
    assert piped(source, script)[1:] == ("", 0), script
    names = (["t_new"] if change == "rename_table" and not refusal else ["t"] if has_table else []) + ["log"]
    names += ["m"] if has_matview else []
    before = contents(source, names)
    if dependent == "trigger_when" and has_table:
        assert before["log"][1] == [(10,)], before["log"]
    # The dump: refused while a materialized view reads a view, else it
    # loads into a new database equal to the source.
    dump, err, code = piped(source, ".dump\n")
    if dependent.endswith("over_view"):
        assert (dump, err, code) == ("Error: cannot dump materialized view 'm': it reads view 'v', which a dump "
                                     "does not hold; drop it or dump the tables one at a time\n", "", 1)
        return
    assert (err, code) == ("", 0), err
    copy = new_db(tmp_path / "copy.odb")
    assert piped(copy, dump)[1:] == ("", 0), dump
    assert contents(copy, names) == before


def test_a_star_is_fixed_to_the_columns_it_stood_for(tmp_path):
    source = new_db(tmp_path / "source.odb")
    assert piped(source, BASE + "CREATE MATERIALIZED VIEW m AS SELECT * FROM t;\n"
                                "CREATE MATERIALIZED VIEW mq AS SELECT q.id * 10 AS k, * FROM t AS q WHERE q.id > 1;\n"
                                "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7;\n"
                                "REFRESH MATERIALIZED VIEW m;\nREFRESH MATERIALIZED VIEW mq;\n")[1:] == ("", 0)
    dump = piped(source, ".dump\n")[0]
    assert 'CREATE MATERIALIZED VIEW m AS SELECT "id", "a", "qty" FROM t;' in dump
    assert 'CREATE MATERIALIZED VIEW mq AS SELECT q.id * 10 AS k, "id", "a", "qty" FROM t AS q WHERE q.id > 1;' in dump
    copy = new_db(tmp_path / "copy.odb")
    assert piped(copy, dump)[1:] == ("", 0)
    assert contents(copy, ["m", "mq"]) == contents(source, ["m", "mq"])
    assert contents(copy, ["m"])["m"][0] == ["id", "a", "qty"]


def test_a_star_that_cannot_be_fixed_refuses_a_wider_source(tmp_path):
    # Two sides of a UNION: the width of each * is not known from the text.
    source = new_db(tmp_path / "source.odb")
    assert piped(source, BASE + "CREATE MATERIALIZED VIEW m AS SELECT * FROM t UNION SELECT * FROM t;\n")[1:] == ("", 0)
    assert piped(source, "ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7;\n")[1:] == (
        "Error: unsupported: cannot add column 'c' to 't': materialized view 'm' depends on it\n", 1)
    assert piped(source, "REFRESH MATERIALIZED VIEW m;\nSELECT count(*) AS n FROM m;\n") == ("n\n3\n", "", 0)


def test_a_trigger_when_follows_a_renamed_column_after_reopen(tmp_path):
    source = new_db(tmp_path / "source.odb")
    script = BASE + ("CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW WHEN (NEW.qty > 3 AND new.\"qty\" < 100) "
                     "BEGIN INSERT INTO log VALUES (NEW.id); END;\n"
                     "CREATE TRIGGER tu AFTER UPDATE OF qty ON t FOR EACH ROW WHEN (NEW.qty <> OLD.qty) "
                     "BEGIN INSERT INTO log VALUES (-NEW.id); END;\n"
                     'ALTER TABLE t RENAME COLUMN qty TO "select";\n')
    assert piped(source, script)[1:] == ("", 0)
    out, err, code = piped(source, "INSERT INTO t VALUES (4, 'w', 9), (5, 'v', 1);\n"
                                   'UPDATE t SET "select" = 2 WHERE id = 5;\n'
                                   'UPDATE t SET "select" = 2 WHERE id = 5;\n'
                                   "SELECT n FROM log ORDER BY n;\n")
    assert (out, err, code) == ("n\n-5\n4\n", "", 0)


def test_a_check_added_with_a_column_holds_for_the_rows_there(tmp_path):
    source = new_db(tmp_path / "source.odb")
    assert piped(source, BASE)[1:] == ("", 0)
    # A DEFAULT the new CHECK refuses is the same: every row would hold it.
    for change in ("ALTER TABLE t ADD COLUMN note TEXT CHECK (qty >= 0);\n",
                   "ALTER TABLE t ADD COLUMN n INTEGER DEFAULT 3 CHECK (n > 5);\n"):
        assert piped(source, change)[1:][1] == 1, change
    assert piped(source, "UPDATE t SET qty = 0 WHERE qty < 0;\n"
                         "ALTER TABLE t ADD COLUMN note TEXT CHECK (qty >= 0);\n"
                         "ALTER TABLE t ADD COLUMN n INTEGER DEFAULT 3 CHECK (n > 0);\n"
                         "SELECT id, qty, note, n FROM t ORDER BY id;\n") == (
        "id,qty,note,n\n1,5,NULL,3\n2,0,NULL,3\n3,0,NULL,3\n", "", 0)
    # An empty table takes any CHECK.
    assert piped(source, "CREATE TABLE e (id INTEGER PRIMARY KEY);\n"
                         "ALTER TABLE e ADD COLUMN k INTEGER DEFAULT 0 CHECK (k > 1);\n")[1:] == ("", 0)


def test_a_column_named_like_a_keyword_is_renamed_in_every_stored_text(tmp_path):
    # The old name also stands unquoted as the keyword in IS NOT NULL.
    source = new_db(tmp_path / "source.odb")
    assert piped(source, 'CREATE TABLE k (id INTEGER PRIMARY KEY, "not" TEXT, CHECK ("not" IS NOT NULL OR id > 0));\n'
                         "CREATE TABLE log (n INTEGER PRIMARY KEY);\n"
                         'CREATE TRIGGER tr AFTER INSERT ON k FOR EACH ROW WHEN (NEW."not" IS NOT NULL) '
                         "BEGIN INSERT INTO log VALUES (NEW.id); END;\n"
                         'CREATE INDEX kn ON k ("not") WHERE "not" IS NOT NULL;\n'
                         'ALTER TABLE k RENAME COLUMN "not" TO renamed;\n')[1:] == ("", 0)
    assert piped(source, "INSERT INTO k VALUES (1, 'a'), (2, NULL);\nSELECT n FROM log;\n") == ("n\n1\n", "", 0)
    dump, copy = dump_into_new_db(source, tmp_path)
    assert "CREATE INDEX kn ON k (renamed) WHERE renamed IS NOT NULL;" in dump
    assert contents(copy, ["k"]) == contents(source, ["k"])


# What a materialized view reads, changed or named where it may not be: each
# refused naming what stands in the way, the database left as it was.
VIEW_BASE = BASE + ("CREATE VIEW v AS SELECT id, a FROM t;\nCREATE VIEW w AS SELECT id, a FROM v;\n"
                    "CREATE MATERIALIZED VIEW m AS SELECT id, a FROM w;\n")
MATVIEW_READS = {
    "drop_view": ("DROP VIEW v;\n", "cannot drop view 'v': materialized view 'm' depends on it"),
    "drop_inner_view": ("DROP VIEW w;\n", "cannot drop view 'w': materialized view 'm' depends on it"),
    "replace_dropping_a_column": ("CREATE OR REPLACE VIEW v AS SELECT id FROM t;\n",
                                  "cannot replace view 'v': materialized view 'm' depends on it"),
    "replace_retyping_a_column": ("CREATE OR REPLACE VIEW v AS SELECT id, qty AS a FROM t;\n",
                                  "cannot replace view 'v': materialized view 'm' depends on it"),
    "replace_keeping_the_types": ("CREATE OR REPLACE VIEW v AS SELECT id, a || '!' AS a FROM t;\n", None),
    "matview_over_temp": ("CREATE TEMP TABLE tt (id INTEGER PRIMARY KEY);\n"
                          "CREATE MATERIALIZED VIEW m2 AS SELECT id FROM tt;\n",
                          "materialized views must not use temporary tables or views"),
    "matview_over_a_view_of_temp": ("CREATE TEMP TABLE tt (id INTEGER PRIMARY KEY);\n"
                                    "CREATE VIEW tv AS SELECT id FROM tt;\n"
                                    "CREATE MATERIALIZED VIEW m2 AS SELECT id FROM tv;\n",
                                    "materialized views must not use temporary tables or views"),
    "foreign_key_to_matview": ("CREATE TABLE c (id INTEGER PRIMARY KEY, q INTEGER REFERENCES m(id));\n",
                               "referenced relation 'm' is not a table"),
    "added_foreign_key_to_matview": ("ALTER TABLE log ADD COLUMN q INTEGER REFERENCES m(id);\n",
                                     "referenced relation 'm' is not a table"),
    "union_of_text_and_integer": ("CREATE MATERIALIZED VIEW mu AS SELECT id, a AS x FROM t "
                                  "UNION ALL SELECT id + 10, qty FROM t;\n",
                                  "plan error: UNION types text and integer cannot be matched"),
    "case_of_text_and_integer": ("CREATE MATERIALIZED VIEW mc AS SELECT id, CASE WHEN id = 1 THEN a ELSE qty END "
                                 "AS x FROM t;\n",
                                 "plan error: CASE types integer and text cannot be matched"),
}


def matview_contents(path):
    with connect_file(path) as db:
        names = [r[0] for r in db.query("SELECT table_name FROM information_schema.tables "
                                        "WHERE table_type <> 'VIEW' ORDER BY 1").rows]
    return contents(path, names)


@pytest.mark.parametrize("case", sorted(MATVIEW_READS))
def test_what_a_matview_reads_stays_under_it(tmp_path, case):
    source = new_db(tmp_path / "source.odb")
    assert piped(source, VIEW_BASE)[1:] == ("", 0)
    script, refusal = MATVIEW_READS[case]
    out, err, code = piped(source, script)
    if refusal is None:
        assert (err, code) == ("", 0)
    else:
        assert err.splitlines()[-1] == "Error: " + (refusal if refusal.startswith("plan error")
                                                    else "unsupported: " + refusal), err
    # A new process: every materialized view refreshes, m's rows are TEXT
    # where its catalog says TEXT.
    assert piped(source, "INSERT INTO t VALUES (4, 'w', 1);\nREFRESH MATERIALIZED VIEW m;\n")[1:] == ("", 0)
    out, err, code = piped(source, "SELECT typeof(a) AS k, count(*) AS n FROM m GROUP BY 1;\n")
    assert (out, err, code) == ("k,n\ntext,4\n", "", 0)
    assert sorted(matview_contents(source)) == ["log", "m", "t"]


def test_a_refresh_refuses_a_row_of_another_type_and_changes_nothing(tmp_path):
    # Which branch a row takes is the data's: a function's result is not
    # typed before the query runs, so a column typed at CREATE by the rows
    # then refuses a later row of the other type at REFRESH.
    source = new_db(tmp_path / "source.odb")
    assert piped(source, BASE + "CREATE MATERIALIZED VIEW mc AS SELECT id, CASE WHEN qty > 100 THEN qty "
                                "ELSE lower('7') END AS x FROM t;\n"
                                "CREATE MATERIALIZED VIEW mu AS SELECT id, qty AS x FROM t WHERE qty > 100 "
                                "UNION ALL SELECT id + 10, lower('7') FROM t;\n"
                                "CREATE MATERIALIZED VIEW mr AS SELECT id, CASE WHEN id > 1 THEN qty ELSE 2.5 END "
                                "AS x FROM t;\n"
                                "CREATE INDEX mci ON mc (x);\nCREATE UNIQUE INDEX mcu ON mc (id);\n")[1:] == ("", 0)
    before = matview_contents(source)
    assert piped(source, "INSERT INTO t VALUES (4, 's5', 200);\n"
                         "REFRESH MATERIALIZED VIEW mc;\nREFRESH MATERIALIZED VIEW CONCURRENTLY mc;\n"
                         "REFRESH MATERIALIZED VIEW mu;\nREFRESH MATERIALIZED VIEW mr;\n")[1:] == (
        "Error: unsupported: materialized view 'mc' column 'x' is TEXT, but its query gives INTEGER\n" * 2 +
        "Error: plan error: UNION types integer and text cannot be matched\n", 1)
    after = matview_contents(source)
    assert {k: after[k] for k in ("mc", "mu")} == {k: before[k] for k in ("mc", "mu")}
    # INTEGER with REAL is REAL in every row, DATE with TIMESTAMP TIMESTAMP
    assert after["mr"][1] == [(1, 2.5), (2, -1.0), (3, 0.0), (4, 200.0)]
    assert piped(source, "CREATE MATERIALIZED VIEW md AS SELECT id, DATE '2024-01-02' + id AS x FROM t "
                         "UNION ALL SELECT id + 10, TIMESTAMP '2024-01-03 04:05:06' FROM t WHERE id = 1;\n"
                         "SELECT typeof(x) AS k, count(*) AS n FROM md GROUP BY 1;\n") == (
        "k,n\ntimestamp,5\n", "", 0)
    assert piped(source, "SELECT count(*) AS n FROM mc WHERE x >= '7';\n") == ("n\n3\n", "", 0)


CONSTRAINED = """\
CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE);
INSERT INTO p VALUES (1, 'A'), (2, 'b');
CREATE TABLE "order" (id INTEGER PRIMARY KEY, status TEXT NOT NULL DEFAULT 'open', qty INTEGER CHECK (qty >= 0),
  pid INTEGER REFERENCES p(id) ON DELETE CASCADE ON UPDATE SET NULL,
  g INTEGER GENERATED ALWAYS AS (qty * 2) STORED,
  CONSTRAINT small CHECK (qty < 100),
  CONSTRAINT by_code FOREIGN KEY (status) REFERENCES p (code) DEFERRABLE INITIALLY DEFERRED);
CREATE TABLE tree (id INTEGER PRIMARY KEY, up INTEGER REFERENCES tree(id) ON DELETE SET NULL,
  name TEXT CONSTRAINT named CHECK (name <> ''));
INSERT INTO tree VALUES (5, NULL, 'root'), (3, 5, 'mid'), (1, 3, 'leaf');
INSERT INTO "order" (id, qty, pid, status) VALUES (1, 3, 1, 'a');
"""
# Each accepted or refused alike by the source and by its reloaded copy.
PROBES = [
    "INSERT INTO \"order\" (id, qty, pid, status) VALUES (2, 4, 1, 'B')",
    "INSERT INTO \"order\" (id, qty, pid) VALUES (3, 4, 1)",  # status takes its DEFAULT, which p lacks
    "INSERT INTO \"order\" (id, qty, pid, status) VALUES (4, -1, 1, 'a')",
    "INSERT INTO \"order\" (id, qty, pid, status) VALUES (5, 100, 1, 'a')",
    "INSERT INTO \"order\" (id, qty, pid, status) VALUES (6, 1, 9, 'a')",
    "INSERT INTO \"order\" (id, qty, pid, status, g) VALUES (7, 1, 1, 'a', 2)",
    "INSERT INTO tree VALUES (7, 99, 'x')",
    "INSERT INTO tree VALUES (8, 1, '')",
    "DELETE FROM p WHERE id = 1",
    "DELETE FROM tree WHERE id = 3",
]


def probe(path):
    outcomes = []
    for statement in PROBES:
        out, err, code = piped(path, statement + ";\n")
        outcomes.append((statement, err, code))
    return outcomes, matview_contents(path)


def test_a_dump_restores_every_clause_and_a_dump_of_the_copy_is_the_same(tmp_path):
    source = new_db(tmp_path / "source.odb")
    # The session's TEMP table is its own: left out of its dump.
    dump, err, code = piped(source, CONSTRAINED + "CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY);\n"
                                                  "INSERT INTO scratch VALUES (1);\n.dump\n")
    assert (err, code) == ("", 0)
    assert "scratch" not in dump and "__temp" not in dump
    # parents first, rows that reference rows after them
    assert dump.index("CREATE TABLE p ") < dump.index('CREATE TABLE "order" ')
    assert dump.index("VALUES (5, NULL, 'root')") < dump.index("VALUES (3, 5, 'mid')")
    assert "  status TEXT NOT NULL DEFAULT 'open',\n" in dump
    assert "  g INTEGER GENERATED ALWAYS AS (qty * 2) STORED,\n" in dump
    assert ("  FOREIGN KEY (pid) REFERENCES p (id) ON DELETE CASCADE ON UPDATE SET NULL,\n"
            "  CONSTRAINT by_code FOREIGN KEY (status) REFERENCES p (code) DEFERRABLE INITIALLY DEFERRED\n") in dump
    copy = new_db(tmp_path / "copy.odb")
    assert piped(copy, dump)[1:] == ("", 0), dump
    assert piped(copy, ".dump\n") == (dump, "", 0)
    assert "  name TEXT CONSTRAINT named CHECK (name <> ''),\n" in piped(copy, ".schema tree\n")[0]
    # reopened in new processes, the two accept and refuse the same
    assert probe(copy) == probe(source)


def test_a_dump_of_tables_whose_keys_form_a_cycle_is_refused_naming_them(tmp_path):
    source = new_db(tmp_path / "source.odb")
    assert piped(source, "CREATE TABLE a (id INTEGER PRIMARY KEY);\n"
                         "CREATE TABLE b (id INTEGER PRIMARY KEY, a_id INTEGER REFERENCES a(id));\n"
                         "CREATE TABLE c (id INTEGER PRIMARY KEY, b_id INTEGER REFERENCES b(id));\n"
                         "ALTER TABLE a ADD COLUMN b_id INTEGER REFERENCES b(id);\n")[1:] == ("", 0)
    assert piped(source, ".dump\n") == (
        "Error: cannot dump tables 'a', 'b': their foreign keys reference each other in a cycle, "
        "which no order of CREATE TABLE loads\n", "", 1)
