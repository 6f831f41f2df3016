"""The orvantadb command's dump, report and maintenance dot-commands, the
shell a real child process (piped, and on a pseudo-terminal for .rekey)."""
import os
import re
import subprocess

import pytest

from conftest import BUILD_DIR, connect_file, opts
from test_shell_interactive import PROMPT, Terminal

LAUNCHER = BUILD_DIR / "orvantadb"
HANG_GUARD = 120  # a guard against a hung child, not a measurement
PAGE_AREA, PAGE_SLOT = 512, 8208  # file header; one encrypted page slot


def piped(db_path, script, passphrase="pw", cwd=None):
    r = subprocess.run([str(LAUNCHER), "--passphrase", passphrase, "--mode", "csv", str(db_path)],
                       input=script.encode(), capture_output=True, timeout=HANG_GUARD, cwd=cwd)
    return r.stdout.decode(), r.stderr.decode(), r.returncode


def new_db(path, passphrase="pw"):
    connect_file(path, key=passphrase, create=True, options=opts()).close()
    return path


T_DUMP = """\
BEGIN TRANSACTION;
CREATE TABLE t (
  a INTEGER NOT NULL,
  b TEXT,
  PRIMARY KEY (a)
);
INSERT INTO t (a, b) VALUES (1, 'O''Brien');
INSERT INTO t (a, b) VALUES (2, NULL);
COMMIT;
"""
T_ROWS = ("CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b TEXT);\n"
          "INSERT INTO t VALUES (1, 'O''Brien'), (2, NULL);\n")


# ---- .dump ----

@pytest.mark.parametrize("script, stdout, code", [
    ("", "BEGIN TRANSACTION;\nCOMMIT;\n", 0),
    (T_ROWS, T_DUMP, 0),
    ("", "BEGIN TRANSACTION;\n-- Error: table 'nope' not found\nCOMMIT;\n", 1),
])
def test_dump_texts(db_path, script, stdout, code):
    command = ".dump nope\n" if "nope" in stdout else ".dump\n"
    assert piped(db_path, script + command) == (stdout, "", code)


def test_dump_of_a_table_named_as_typed_and_into_the_output_file(db_path, tmp_path):
    out, err, code = piped(db_path, T_ROWS + "CREATE INDEX tb ON t (b);\n.dump T\n")
    assert (err, code) == ("", 0)
    assert out == T_DUMP.replace("TABLE t", "TABLE T").replace("INTO t", "INTO T").replace(
        "\nCOMMIT", "\nCREATE INDEX tb ON T (b);\nCOMMIT", 1)
    target = tmp_path / "dump.sql"
    out, err, code = piped(db_path, f".output {target}\n.dump t\n")
    assert (out, err, code) == (f"Output: {target}\n", "", 0)
    assert target.read_text().startswith("BEGIN TRANSACTION;\nCREATE TABLE t (")


ODD_ROWS = """\
CREATE TABLE "my tab" ("b c" TEXT PRIMARY KEY, r REAL, v VECTOR(3), ok BOOLEAN, j JSON, d DATE,
  jb JSONB, "x""y" INTEGER);
INSERT INTO "my tab" VALUES ('a', 'NaN'::REAL, '[1,2.5,-3]'::VECTOR(3), TRUE, '{"k": "it''s"}',
  DATE '2024-01-01', '{"z": [1, "q''"]}'::jsonb, 1),
  ('b', 100.0, NULL, FALSE, NULL, NULL, NULL, 2), ('c', 1e-7, NULL, NULL, NULL, NULL, NULL, 3),
  ('d', 'inf'::REAL, NULL, NULL, NULL, NULL, NULL, 4), ('e', '-inf'::REAL, NULL, NULL, NULL, NULL, NULL, 5);
CREATE INDEX "i x" ON "my tab" ("x""y");
CREATE TABLE "select" (x INTEGER PRIMARY KEY);
INSERT INTO "select" VALUES (7);
"""


def test_dump_reads_back_into_the_same_dump(db_path, tmp_path):
    out, err, code = piped(db_path, T_ROWS + ODD_ROWS + ".dump\n")
    assert (err, code) == ("", 0)
    for line in [
            'CREATE TABLE "my tab" (\n  "b c" TEXT NOT NULL,\n  r REAL,',
            'CREATE INDEX "i x" ON "my tab" ("x""y");',
            'INSERT INTO "my tab" ("b c", r, v, ok, j, d, jb, "x""y") VALUES (\'a\', \'NaN\'::REAL, '
            '\'[1,2.5,-3]\'::VECTOR(3), TRUE, \'{"k": "it\'\'s"}\'::json, DATE \'2024-01-01\', '
            '\'{"z":[1,"q\'\'"]}\'::jsonb, 1);',
            "VALUES ('b', 100, NULL, FALSE,", "VALUES ('c', 0.0000001,", "VALUES ('d', 'inf'::REAL,",
            "VALUES ('e', '-inf'::REAL,", 'CREATE TABLE "select" (', 'INSERT INTO "select" (x) VALUES (7);']:
        assert line in out, line
    copy = new_db(tmp_path / "copy.odb")
    assert piped(copy, out)[1:] == ("", 0)
    assert piped(copy, ".dump\n") == (out, "", 0)


TEXTS = ["a\n\nb", "first\n.quit\ntail", ".output owned.txt", "\n.read x\n\n-- no comment;\n",
         "tab\there 'single' \"double\" back\\slash\\", "crlf\r\nline\r", "h\u00e9llo \u2713 \u65e5\u672c \U0001f642", ""]
REALS = [-0.0, float("nan"), float("inf"), float("-inf"), 1e-310, 0.1, 100.0, -2.5]
BLOBS = [b"", bytes(range(256)), b"\x00", b"it's"]


def comparable(rows):
    """Rows with every REAL as its bits (NaN as one value, -0.0 apart from 0.0)."""
    import math
    import struct
    def one(v):
        if isinstance(v, float):
            return "nan" if math.isnan(v) else struct.pack("<d", v)
        if isinstance(v, list):
            return [one(x) for x in v]
        return v
    return [tuple(one(v) for v in row) for row in rows]


def every_type_db(path):
    c = connect_file(path, create=True, options=opts())
    c.execute("CREATE TABLE every (id INTEGER PRIMARY KEY, i INTEGER, r REAL, s TEXT, b BLOB, "
              "o BOOLEAN, d DATE, tm TIME, ts TIMESTAMP, iv INTERVAL, j JSON, jb JSONB, v VECTOR(3), "
              "tv TSVECTOR, tq TSQUERY)")
    c.execute("CREATE TABLE log (n INTEGER PRIMARY KEY)")
    for k in range(len(TEXTS)):
        c.execute("INSERT INTO every (id, r, s, b) VALUES ($1, $2, $3, $4)",
                  [k, REALS[k], TEXTS[k], BLOBS[k % len(BLOBS)]])
    c.execute("""INSERT INTO every VALUES (100, 9223372036854775807, 0.5, 'x', X'00ff', TRUE,
        DATE '2024-02-29', TIME '23:59:59.999999', TIMESTAMP '1970-01-01 00:00:00',
        INTERVAL '1 year 2 mons -3 days 04:05:06.789', '{"a": [1, {"b": null}], "t": "it''s"}',
        '[[1, [2, [3]]], {"k": [true, null]}]'::jsonb, '[1.5,-0,3e-8]'::VECTOR(3),
        setweight(to_tsvector('english', 'The quick fox''s dog, rock''n''roll dogs'' jumps'), 'B')
          || to_tsvector('english', 'a fox jumps again: the fox') || strip(to_tsvector('english', 'lazy')),
        to_tsquery('english', '(fox:A | !dog) & jump:*B <2> quick'))""")
    c.execute("INSERT INTO every (id, tv, tq) VALUES (104, to_tsvector('english', 'the a'), "
              "phraseto_tsquery('english', 'lazy dogs'))")
    c.execute("INSERT INTO every (id, i, o) VALUES (101, -9223372036854775808, FALSE)")
    c.execute("INSERT INTO every (id) VALUES (102)")
    c.execute("CREATE INDEX every_i ON every (i)")
    c.execute("CREATE VIEW texts AS SELECT id, s FROM every")
    c.execute("CREATE TRIGGER logged AFTER INSERT ON every FOR EACH ROW BEGIN "
              "INSERT INTO log VALUES (NEW.id); END")
    c.execute("INSERT INTO every (id) VALUES (103)")
    c.execute("CREATE MATERIALIZED VIEW short AS SELECT id, s FROM every WHERE id < 3")
    c.close()
    return path


def test_dump_loads_into_a_new_database_as_it_was(tmp_path):
    source = every_type_db(tmp_path / "source.odb")
    first, err, code = piped(source, ".dump\n")
    assert (err, code) == ("", 0)
    assert "-0.0, 'a\n\nb', X''" in first and "X'000102" in first
    assert "CREATE INDEX every_i ON every (i);\n" in first
    # The README's restore: the dump piped into the shell on a new database.
    r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--create", str(tmp_path / "copy.odb")],
                       input=first.encode(), capture_output=True, timeout=HANG_GUARD, cwd=tmp_path)
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0)
    assert not (tmp_path / "owned.txt").exists()
    copy = tmp_path / "copy.odb"
    assert piped(copy, ".dump\n") == (first, "", 0)
    # Full-text values compare by their text (the driver gives their bytes).
    texts = "SELECT id, tv::text, tq::text FROM every WHERE tv IS NOT NULL ORDER BY id"
    rows = [connect_file(path).query(texts).rows for path in (source, copy)]
    assert rows[0] == rows[1] and len(rows[0]) == 2
    assert ":2B" in rows[0][0][1] and "'rock''n''rol" in rows[0][0][1], rows[0]
    for table in ("every", "log", "short"):
        query = f"SELECT * FROM {table} ORDER BY id" if table != "log" else "SELECT * FROM log ORDER BY n"
        rows = [comparable(connect_file(path).query(query).rows) for path in (source, copy)]
        assert rows[0] == rows[1], table
    assert connect_file(copy).query("SELECT r FROM every WHERE id = 0").rows[0][0] == -0.0
    import math
    assert math.copysign(1, connect_file(copy).query("SELECT r FROM every WHERE id = 0").rows[0][0]) == -1


# Queries whose text needs brackets or escapes to read back, and documents
# whose lexemes hold quotes, backslashes, spaces and colons (SQL texts).
FULL_TEXT_QUERIES = [
    "CAST('!(a & b)' AS TSQUERY)", "CAST('(a & b) <-> c' AS TSQUERY)", "CAST('a <-> (!b)' AS TSQUERY)",
    "plainto_tsquery('don''t stop')", "to_tsquery('simple', 'a <-> (b <2> c) & !(c | d:*)')",
    r"CAST('(a <-> b) <-> (c <-> d) | ''it''''s'':*A & ''x\\y''' AS TSQUERY)",
    "plainto_tsquery('simple', 'a b c d e')", "CAST('!a <-> b & (!a) <-> b' AS TSQUERY)",
]
FULL_TEXT_DOCUMENTS = [
    "to_tsvector('simple', 'a')", "to_tsvector('simple', 'a b c d')", "to_tsvector('simple', 'x a b x c')",
    "to_tsvector('don''t stop')",
    r"CAST('''it''''s'':1A ''x\\y'':2 ''a'''' ''''b'':3 ''k:1'' ''d'':4' AS TSVECTOR)",
]


def test_dump_keeps_full_text_values_that_need_brackets_or_escapes(tmp_path):
    source = new_db(tmp_path / "source.odb")
    script = "CREATE TABLE q (id INTEGER PRIMARY KEY, tq TSQUERY);\n"
    script += "CREATE TABLE d (id INTEGER PRIMARY KEY, tv TSVECTOR);\n"
    script += "".join(f"INSERT INTO q VALUES ({i}, {e});\n" for i, e in enumerate(FULL_TEXT_QUERIES))
    script += "".join(f"INSERT INTO d VALUES ({i}, {e});\n" for i, e in enumerate(FULL_TEXT_DOCUMENTS))
    assert piped(source, script)[1:] == ("", 0)
    dump, err, code = piped(source, ".dump\n")
    assert (err, code) == ("", 0)
    for written in ["'!(''a'' & ''b'')'::tsquery", "'(''a'' & ''b'') <-> ''c'''::tsquery",
                    "'''a'' <-> (!''b'')'::tsquery", "'''don''''t'' & ''stop'''::tsquery",
                    r"''it''''s'':1A ''k:1'' ''x\\y'':2'::tsvector"]:
        assert written in dump, written
    copy = new_db(tmp_path / "copy.odb")
    assert piped(copy, dump)[1:] == ("", 0)
    assert piped(copy, ".dump\n") == (dump, "", 0)
    # The same stored bytes, and the same matches of every query over every
    # document (but those with AND or NOT inside a phrase, which @@ refuses).
    for query in ("SELECT * FROM q ORDER BY id", "SELECT * FROM d ORDER BY id",
                  "SELECT q.id, d.id, d.tv @@ q.tq FROM q, d WHERE q.id NOT IN (1, 2, 7) ORDER BY 1, 2"):
        rows = [connect_file(path).query(query).rows for path in (source, copy)]
        assert rows[0] == rows[1] and rows[0], query
    # !(a & b) over the document 'a'.
    assert connect_file(copy).query("SELECT d.tv @@ q.tq FROM q, d WHERE q.id = 0 AND d.id = 0").rows == [(True,)]


def test_a_failing_insert_in_a_loaded_dump_fails_the_load(tmp_path):
    source = every_type_db(tmp_path / "source.odb")
    dump = piped(source, ".dump\n")[0]
    line = next(l for l in dump.splitlines(keepends=True) if l.startswith("INSERT INTO log"))
    broken = dump.replace(line, line + line, 1)
    target = new_db(tmp_path / "copy.odb")
    out, err, code = piped(target, broken)
    assert err == "Error: duplicate primary key\n" and code == 1


def dump_into_new_db(source, tmp_path, name="copy.odb"):
    """The source's dump, loaded into a new database through the shell."""
    dump, err, code = piped(source, ".dump\n")
    assert (err, code) == ("", 0), err
    copy = new_db(tmp_path / name)
    assert piped(copy, dump)[1:] == ("", 0), dump
    return dump, copy


def same_rows(source, copy, queries):
    for query in queries:
        rows = [connect_file(path).query(query).rows for path in (source, copy)]
        assert rows[0] == rows[1], query


# Each kind of index over rows that a unique index without its predicate or
# its expressions would refuse, collations among them.
INDEX_KINDS = """CREATE TABLE t (a INTEGER PRIMARY KEY, s TEXT, b INTEGER, n TEXT COLLATE NOCASE, j JSONB, v VECTOR(2),
  body TEXT, u TEXT UNIQUE);
INSERT INTO t VALUES (1, 'x', 5, 'p', '{"k": 1}', '[1,2]'::VECTOR(2), 'the quick fox', 'A'),
  (2, 'X', 1, 'P', '{"k": 2}', '[2,3]'::VECTOR(2), 'lazy dogs', 'a'),
  (3, 'x', 0, 'q', NULL, NULL, NULL, NULL);
CREATE UNIQUE INDEX partial ON t (s) WHERE b > 3;
CREATE UNIQUE INDEX expression ON t (a, lower(s));
CREATE INDEX bare_expression ON t (lower(s));
CREATE UNIQUE INDEX both_kinds ON t ((b * 0), lower(s)) WHERE b >= 5;
CREATE INDEX binary_part ON t (n COLLATE BINARY, s);
CREATE UNIQUE INDEX nocase_part ON t (s COLLATE NOCASE, a);
CREATE INDEX paths ON t USING gin (j) WITH (ops = 'jsonb_path_ops');
CREATE INDEX words ON t USING fts (body) WITH (config = 'simple');
CREATE INDEX near ON t USING ann (v) WITH (metric = 'cosine', filters = 'b');
CREATE MATERIALIZED VIEW m AS SELECT a, b FROM t;
CREATE UNIQUE INDEX m_b ON m (b) WHERE b > 0;
"""


def test_dump_reloads_every_kind_of_index(tmp_path):
    source = new_db(tmp_path / "source.odb")
    assert piped(source, INDEX_KINDS)[1:] == ("", 0)
    dump, copy = dump_into_new_db(source, tmp_path)
    for line in ["CREATE UNIQUE INDEX partial ON t (s) WHERE b > 3;",
                 "CREATE UNIQUE INDEX expression ON t (a, (lower(s)));",
                 "CREATE INDEX bare_expression ON t ((lower(s)));",
                 "CREATE UNIQUE INDEX both_kinds ON t ((b * 0), (lower(s))) WHERE b >= 5;",
                 "CREATE INDEX binary_part ON t (n COLLATE BINARY, s);",
                 "CREATE UNIQUE INDEX nocase_part ON t (s COLLATE NOCASE, a);",
                 "CREATE INDEX paths ON t USING gin (j) WITH (ops = 'jsonb_path_ops');",
                 "CREATE INDEX words ON t USING fts (body) WITH (config = 'simple');",
                 "CREATE INDEX near ON t USING ann (v) WITH (metric = 'cosine', filters = 'b');",
                 "  n TEXT COLLATE NOCASE,", "  UNIQUE (u)\n", "CREATE UNIQUE INDEX m_b ON m (b) WHERE b > 0;"]:
        assert line in dump, line
    # The indexes come after the rows they are built over.
    assert dump.index("INSERT INTO t") < dump.index("CREATE UNIQUE INDEX partial")
    assert piped(copy, ".dump\n") == (dump, "", 0)
    same_rows(source, copy, ["SELECT a, s, b, n, j::text, v::text, body, u FROM t ORDER BY a",
                             "SELECT * FROM m ORDER BY a"])
    # The indexes answer and refuse as in the source.
    answers = [piped(path, "SELECT a FROM t WHERE n = 'P' ORDER BY a;\n"
                           "INSERT INTO t (a, s, b) VALUES (9, 'x', 4);\n"
                           "INSERT INTO t (a, s, b) VALUES (9, 'x', 1);\n") for path in (source, copy)]
    assert answers[0] == answers[1] == ("a\n1\n2\n", "Error: unique constraint violated on index 'partial'\n", 1)


# Names the grammar reads as something else unquoted, and odd ones.
KEYWORD_NAMES = ["current_user", "only", "case", "not", "if", "user", "null", "array", "select", "Current_Date",
                 "my tab", "x\"y", "1a", "\u00e9t\u00e9", "temp", "lateral", "default", "true"]


def test_dump_reloads_tables_columns_and_indexes_named_by_keywords(tmp_path):
    source = new_db(tmp_path / "source.odb")
    script = ""
    for k, name in enumerate(KEYWORD_NAMES):
        q = '"' + name.replace('"', '""') + '"'
        script += (f"CREATE TABLE {q} ({q} TEXT PRIMARY KEY, n INTEGER);\n"
                   f"INSERT INTO {q} VALUES ('a', {k}), ('b', NULL);\n"
                   f"CREATE UNIQUE INDEX {q} ON {q} (n, {q}) WHERE n IS NOT NULL;\n")
    script += 'CREATE MATERIALIZED VIEW "case_mv" AS SELECT "not", n FROM "not";\n'
    assert piped(source, script)[1:] == ("", 0)
    dump, copy = dump_into_new_db(source, tmp_path)
    assert 'CREATE TABLE "current_user" (\n  "current_user" TEXT NOT NULL,' in dump
    assert 'CREATE UNIQUE INDEX "case" ON "case" (n, "case") WHERE n IS NOT NULL;' in dump
    assert piped(copy, ".dump\n") == (dump, "", 0)
    queries = ['SELECT * FROM "{}" ORDER BY 1'.format(n.replace('"', '""')) for n in KEYWORD_NAMES]
    same_rows(source, copy, queries + ['SELECT * FROM case_mv ORDER BY 1'])
    assert connect_file(copy).query('SELECT count(*) FROM "only"').rows == [(2,)]


def test_dump_reloads_every_word_of_the_grammar_as_a_name(tmp_path):
    # Every word the parser compares against, as a table, a column and an
    # index name: a word the grammar gains later is covered too.
    import glob
    import pathlib
    parser_dir = pathlib.Path(__file__).resolve().parents[2] / "src" / "sql" / "parser"
    words = set()
    for path in glob.glob(str(parser_dir / "*.cpp")):
        words |= set(re.findall(r'"([A-Z][A-Z_]*)"', pathlib.Path(path).read_text()))
    assert len(words) > 300
    source = new_db(tmp_path / "source.odb")
    script = "".join(f'CREATE TABLE "{w}" ("{w}" TEXT PRIMARY KEY, k INTEGER);\n'
                     f'INSERT INTO "{w}" VALUES (\'{w}\', 1);\n'
                     f'CREATE INDEX "{w}" ON "{w}" (k, "{w}");\n' for w in sorted(w.lower() for w in words))
    assert piped(source, script)[1:] == ("", 0)
    dump, copy = dump_into_new_db(source, tmp_path)
    assert piped(copy, ".dump\n") == (dump, "", 0)
    assert dump.count("\nINSERT INTO ") == len(words) and dump.count("\nCREATE INDEX ") == len(words)


# ---- reports ----

def test_stats_lines(db_path):
    out, err, code = piped(db_path, T_ROWS + ".stats\n")
    assert (err, code) == ("", 0)
    assert re.fullmatch(r"Tree depth:       \d+\nEntry count:      \d+\nTotal pages:      \d+\n"
                        r"High water mark:  \d+\nMerkle root:      [0-9a-f]{56}\n", out), out


def test_audit_verify_and_its_usage(db_path):
    out, err, code = piped(db_path, ".AUDIT VERIFY\n")
    assert (err, code) == ("", 0)
    assert re.fullmatch(r"data\.odb\.orvanta-audit: valid \((\d+) entries\)\nEntries verified: \1\n"
                        r"HMAC chain: valid\nHeader-count consistency: no mismatch observed "
                        r"\(not an anti-rollback guarantee\)\n", out), out
    for line in (".audit x", ".audit verify now"):
        assert piped(db_path, line + "\n") == ("Usage: .audit [verify]\n", "", 1)


def test_audit_verify_reports_a_log_cut_below_its_header_count(db_path):
    with connect_file(db_path) as db:
        db.integrity_check()
        db.integrity_check()
        audit = db.audit_log_path()
    size = os.path.getsize(audit)
    os.truncate(audit, size - 40)  # into the last entry
    # The shortfall is what the opening found; the next opening starts anew.
    out, err, code = piped(db_path, ".audit verify\n.audit\n")
    assert code == 1
    assert "Header-count consistency: short by 1 entries (count is not authenticated)\n" in out, out
    assert out.endswith("Error verifying audit history: I/O error: audit history was short by 1 "
                        "entries when opened\n"), out


def test_audit_listing(db_path):
    out, err, code = piped(db_path, ".verify\n.audit\n")
    assert (err, code) == ("", 0)
    lines = out.splitlines()[2:]
    assert lines[0] == "-- data.odb.orvanta-audit --"
    assert re.fullmatch(r"\[seq=   1\] +\d{1,20} Database created  \S.*", lines[1]), lines[1]
    assert all(len(line.split("] ")[1].split(" ", 1)[0].strip()) <= 20 for line in lines[1:-1])
    assert lines[-2].endswith(" Integrity check performed  no errors")
    assert lines[-1] == f"Total: {len(lines) - 2} entries"


def test_audit_log_cut_while_the_shell_has_it_open(db_path, tmp_path):
    t = Terminal(["--passphrase", "pw", db_path], tmp_path / "home")
    t.until(PROMPT)
    t.type(b".verify\r", PROMPT)
    audit = str(db_path) + ".orvanta-audit"
    os.truncate(audit, os.path.getsize(audit) - 20)  # into the newest entry
    got = t.type(b".audit verify\r", PROMPT)
    assert b"Header-count consistency: short by 1 entries (count is not authenticated)\r\n" in got
    got = t.type(b".audit\r", PROMPT)
    assert (b"Error verifying audit history: I/O error: audit generation 0 is shorter than its "
            b"header count\r\n") in got
    t.type(b"\x04")
    t.finish()
    assert t.code == 0


def test_audit_log_header_zeroed_while_the_shell_has_it_open(db_path, tmp_path):
    t = Terminal(["--passphrase", "pw", db_path], tmp_path / "home")
    t.until(PROMPT)
    audit = str(db_path) + ".orvanta-audit"
    with open(audit, "r+b") as f:
        f.write(bytes(64))
    damaged = (f"the audit log {audit} is damaged: invalid magic number: expected 0x41554454, "
               "found 0x00000000").encode()
    for command in (b".audit verify\r", b".audit\r"):
        got = t.type(command, PROMPT)
        assert damaged in got, got
    t.type(b"\x04")
    t.finish()


def test_verify_healthy_and_tampered(db_path):
    out, err, code = piped(db_path, T_ROWS + ".verify\n")
    assert (err, code) == ("", 0)
    assert re.fullmatch(r"Pages checked: \d+\nNo errors found\.\n", out), out
    with connect_file(db_path) as db:
        db.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, note TEXT)")
        for i in range(200):
            db.execute("INSERT INTO big VALUES ($1, $2)", [i, "x" * 200])
        pages = db.stats()["total_pages"]
    with open(db_path, "r+b") as f:
        f.seek(PAGE_AREA + (pages - 1) * PAGE_SLOT + PAGE_SLOT // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0xFF]))
    out, err, code = piped(db_path, ".verify\n")
    assert code == 1
    lines = out.splitlines()
    assert lines[0].startswith("Pages checked: ") and lines[1].startswith("Errors found: ")
    issues = int(lines[1].split(": ")[1])
    assert all(line.startswith("  ") for line in lines[2:2 + issues])
    assert re.fullmatch(r"[1-9]\d* of those mean the bytes on disk were altered, not merely unreadable\.",
                        lines[2 + issues]), out


def test_compact(db_path, tmp_path):
    assert piped(db_path, ".compact\n") == ("Usage: .compact PATH\n", "", 1)
    taken = tmp_path / "taken.odb"
    taken.write_bytes(b"keep me")
    out, err, code = piped(db_path, f".compact {taken}\n")
    assert code == 1 and out.startswith("Error: I/O error: ")
    assert taken.read_bytes() == b"keep me"
    out, err, code = piped(db_path, T_ROWS + ".compact c.odb extra\n", cwd=tmp_path)
    assert (out, err, code) == ("Compacted to: c.odb\n", "", 0)
    assert piped(tmp_path / "c.odb", "SELECT b FROM t ORDER BY a;\n") == ("b\nO'Brien\nNULL\n", "", 0)


# ---- .rekey at a terminal ----

@pytest.mark.parametrize("typed, message, new_key", [
    ((b"pw", b"n1", b"n2"), b"Error: passphrases do not match", None),
    ((b"bad", b"n1", b"n1"), b"Error: incorrect passphrase or wrong key file", None),
    ((b"pw", b"fresh-7", b"fresh-7"), b"Passphrase changed successfully.", b"fresh-7"),
])
def test_rekey_prompts_without_echo(db_path, tmp_path, typed, message, new_key):
    t = Terminal(["--passphrase", "pw", db_path], tmp_path / "home")
    t.until(PROMPT)
    t.type(b".rekey\r", b"Current passphrase: ")
    seen = b""
    for answer, prompt in zip(typed, (b"New passphrase: ", b"Confirm new passphrase: ", None)):
        seen += t.type(answer + b"\n", prompt if prompt else message)
    seen += t.until(PROMPT)
    for answer in typed:
        assert answer not in seen.replace(message, b"")
    t.type(b"\x04")
    t.finish()
    assert t.code == 0
    assert piped(db_path, "SELECT 1 AS x;\n", passphrase=(new_key or b"pw").decode())[0] == "x\n1\n"


def test_upgrade_is_repeatable_and_refused_beside_a_writer(db_path):
    keys = str(db_path) + ".orvanta-keys"
    before = open(keys, "rb").read()
    report = re.compile(r"Tables refreshed: (\d+)\nCommit slots: sealed V1, header flag set\n"
                        r"Audit log: already current \(or disabled\)\n")
    out, err, code = piped(db_path, T_ROWS + ".upgrade\n.upgrade\nBEGIN;\nINSERT INTO t VALUES (3, 'c');\n"
                                    ".upgrade\nCOMMIT;\n.upgrade\n.verify\n")
    assert (err, code) == ("", 1), out
    parts = re.split(r"(?=Tables refreshed: )|(?=Error: )|(?=Pages checked: )", out)
    parts = [p for p in parts if p]
    assert [bool(report.fullmatch(p)) for p in parts[:2]] == [True, True], parts
    assert parts[2] == "Error: a write transaction is already active\n"
    assert report.fullmatch(parts[3]), parts  # nothing was left held
    assert int(report.fullmatch(parts[3]).group(1)) >= 2  # the table and the catalog at least
    assert re.fullmatch(r"Pages checked: \d+\nNo errors found\.\n", parts[4])
    assert open(keys, "rb").read() == before  # a current key file is not rewritten
    assert piped(db_path, "SELECT count(*) AS n FROM t;\n")[0] == "n\n3\n"


def test_dump_writes_materialized_views_as_their_definitions(tmp_path):
    source = tmp_path / "source.odb"
    c = connect_file(source, create=True, options=opts())
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    c.execute("INSERT INTO t VALUES (1, 'a'), (2, NULL)")
    # Array columns, which no CREATE TABLE can declare; "amv" sorts before
    # the view it reads; one view is not populated.
    c.execute("CREATE MATERIALIZED VIEW mva AS SELECT id, ARRAY[id, 2] AS ai, ARRAY[v] AS at FROM t")
    c.execute("CREATE MATERIALIZED VIEW amv AS SELECT id, ai FROM mva")
    c.execute("CREATE MATERIALIZED VIEW later AS SELECT id FROM t WITH NO DATA")
    c.close()
    first, err, code = piped(source, ".dump\n")
    assert (err, code) == ("", 0)
    assert "ARRAY," not in first and "CREATE TABLE mva" not in first
    assert first.index("CREATE MATERIALIZED VIEW mva") < first.index("CREATE MATERIALIZED VIEW amv")
    r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--create", str(tmp_path / "copy.odb")],
                       input=first.encode(), capture_output=True, timeout=HANG_GUARD)
    assert (r.stdout, r.stderr, r.returncode) == (b"", b"", 0)
    copy = tmp_path / "copy.odb"
    assert piped(copy, ".dump\n") == (first, "", 0)
    for query in ("SELECT * FROM t ORDER BY id", "SELECT * FROM mva ORDER BY id",
                  "SELECT * FROM amv ORDER BY id"):
        rows = [connect_file(path).query(query).rows for path in (source, copy)]
        assert rows[0] == rows[1] and len(rows[0]) == 2, query
    assert "AS SELECT id FROM t WITH NO DATA;\n" in first
    assert piped(copy, "SELECT * FROM later;\n") == ("id\n", "", 0), "still not populated"
    assert piped(source, ".dump mva\n")[0] == (
        "BEGIN TRANSACTION;\n"
        "CREATE MATERIALIZED VIEW mva AS SELECT id, ARRAY[id, 2] AS ai, ARRAY[v] AS at FROM t;\n"
        "COMMIT;\n")


def test_rekey_without_a_terminal_says_one_is_needed(db_path):
    # A new session: no controlling terminal to fall back on. The lines after
    # the refused .rekey are the passphrases a script meant for its prompts:
    # the script ends there, so none is run as SQL or echoed in a message.
    script = b".rekey\npw\nsecret-new-1\nsecret-new-1\nCREATE TABLE after_rekey (id INTEGER);\n"
    r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", str(db_path)], input=script,
                       capture_output=True, timeout=HANG_GUARD, start_new_session=True)
    assert (r.stdout, r.stderr, r.returncode) == (
        b"Error: .rekey needs a terminal to read the passphrases\n", b"", 1)
    assert piped(db_path, ".tables\n") == ("", "", 0)
    assert piped(db_path, "SELECT 1 AS one;\n") == ("one\n1\n", "", 0)
