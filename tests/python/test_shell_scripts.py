"""The orvantadb command fed by a pipe: scripts, dot-commands, .read, .output
and .width, the shell always a real child process."""
import os
import re
import stat
import subprocess

import pytest

import orvantadb
from conftest import BUILD_DIR, connect_file, opts

LAUNCHER = BUILD_DIR / "orvantadb"
HANG_GUARD = 120  # a guard against a hung child, not a measurement
TABLE = "CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b TEXT);\n"


def piped(db_path, script, mode="csv", cwd=None):
    data = script if isinstance(script, bytes) else script.encode()
    return subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--mode", mode, str(db_path)], input=data, capture_output=True, timeout=HANG_GUARD,
                          cwd=cwd)


def out(r):
    return r.stdout.decode(), r.stderr.decode(), r.returncode


# ---- scripts ----

@pytest.mark.parametrize("script, stdout, stderr, code", [
    ("", "", "", 0),
    ("SELECT 1 AS x", "x\n1\n", "", 0),
    ("SELECT 1 AS x;\nSELECT nope;\nSELECT 3 AS z;\n", "x\n1\nz\n3\n",
     "Error: column 'nope' not found\n", 1),
    ("SELECT 4 AS v;\n.quit\nSELECT 9;\n", "v\n4\n", "", 0),
    ("SELECT 1 AS x;\n.open x\nSELECT 2 AS y;\n", "x\n1\ny\n2\n",
     "Error: .open is unavailable in piped input (x)\n", 1),
    ("SELECT 1\r\n;\r\nSELECT 'a' AS y;\r\n", "1\n1\ny\na\n", "", 0),
    # Statements end as the engine reads them: a ";" in a comment ends
    # nothing, a comment line does not swallow the next line, and a
    # backslash does not escape a quote.
    ("-- note;\nSELECT 2 AS x;\n", "x\n2\n", "", 0),
    ("SELECT 'a\\' AS s;\n.mode line\nSELECT 1 AS t;\n", "s\na\\\nt = 1\n", "", 0),
    ("SELECT 1 AS x; -- done\n.mode line\nSELECT 2 AS y\n", "x\n1\ny = 2\n", "", 0),
    # Inside an unfinished statement a line is SQL, whatever it begins with.
    ("SELECT 'a\n.mode line\n\n  b' AS s;\n", 's\n"a\n.mode line\n\n  b"\n', "", 0),
    ("SELECT /* open\n.quit\n*/ 5 AS v;\nSELECT 6 AS w;\n", "v\n5\nw\n6\n", "", 0),
    ("SELECT 4 AS v\n.quit\n", "",
     "Error: parse error: sql parser error: Expected: end of statement, found: . at Line: 2, Column: 1\n", 1),
    ("SELECT\n.mode line\n7 AS v;\n", "",
     "Error: parse error: sql parser error: Expected: an expression, found: . at Line: 2, Column: 1\n", 1),
])
def test_scripts(db_path, script, stdout, stderr, code):
    assert out(piped(db_path, script)) == (stdout, stderr, code)


def test_invalid_utf8_line_stops_reading(db_path):
    r = piped(db_path, b"SELECT 1 AS x;\nSELECT '\xff';\nSELECT 3 AS z;\n")
    assert out(r) == ("x\n1\n", "Error reading stdin: stream did not contain valid UTF-8\n", 1)


# ---- help and command words ----

@pytest.mark.parametrize("line, stdout, code", [
    (".help mode", ".mode MODE  -- Set output mode (box/table/csv/json/line)\n", 0),
    (".help .mode", ".mode MODE  -- Set output mode (box/table/csv/json/line)\n", 0),
    (".help quit", ".quit   -- Exit the shell\n", 0),
    (".help MODE", "Unknown command: .MODE\n", 1),
    (".Foo", "Unknown command: .foo. Use .help for available commands.\n", 1),
    (".QUIT now\nSELECT 1;", "", 0),
    (".DUMP", "BEGIN TRANSACTION;\nCOMMIT;\n", 0),
    (".Audit verify now", "Usage: .audit [verify]\n", 1),
])
def test_dot_command_lines(db_path, line, stdout, code):
    assert out(piped(db_path, line)) == (stdout, "", code)


def test_help_table(db_path):
    lines = out(piped(db_path, ".help"))[0].splitlines()
    assert len(lines) == 27
    assert lines[0] == ".help            [CMD]        Show help for dot-commands"
    assert lines[1] == ".quit                         Exit the shell"
    assert ".sync            HOST:PORT KEY Push tables to a remote peer" in lines


# ---- listings ----

def test_tables_schema_and_indexes(db_path):
    script = (TABLE + "CREATE TABLE u (k INTEGER PRIMARY KEY, v TEXT UNIQUE);\n"
              ".TABLES\n.schema T\n.indexes u\n.indexes t\n")
    stdout, stderr, code = out(piped(db_path, script))
    assert (stderr, code) == ("", 0)
    lines = stdout.splitlines()
    assert lines[:7] == ["t", "u", "CREATE TABLE T (", "  a INTEGER NOT NULL,", "  b TEXT,",
                         "  PRIMARY KEY (a)", ");"]
    assert len(lines) == 8 and lines[7].endswith(" UNIQUE ON u (v)")


def test_listings_name_a_temp_table_as_its_session_does(db_path):
    script = ("CREATE TEMP TABLE Scratch (k INTEGER PRIMARY KEY, v TEXT UNIQUE);\n"
              "CREATE TABLE kept (id INTEGER PRIMARY KEY);\n.tables\n.schema\n.indexes\n")
    stdout, stderr, code = out(piped(db_path, script))
    assert (stderr, code) == ("", 0)
    lines = stdout.splitlines()
    assert lines[:2] == ["kept", "scratch"]
    assert "CREATE TABLE scratch (" in lines and any(line.endswith(" UNIQUE ON scratch (v)") for line in lines)
    assert not any(line.startswith("__temp") or "TABLE __temp" in line or "ON __temp" in line for line in lines)


TEMP_WITH_KEYS = ("CREATE TEMP TABLE Scratch (k TEXT COLLATE NOCASE PRIMARY KEY, v TEXT UNIQUE, "
                  "up TEXT REFERENCES scratch(k));\n"
                  "CREATE INDEX scratch_v ON scratch (v);\nINSERT INTO scratch VALUES ('a', 'b', NULL);\n")


@pytest.mark.parametrize("line, stdout", [
    # The engine names a table's automatic indexes after it: under the name
    # the session gives the table.
    (".indexes scratch", "__uq_scratch_0 UNIQUE ON scratch (v)\n__pk_scratch UNIQUE ON scratch (k)\n"
                         "__fk_scratch_0 ON scratch (up)\nscratch_v ON scratch (v)\n"),
    (".indexes", "__uq_scratch_0 UNIQUE ON scratch (v)\n__pk_scratch UNIQUE ON scratch (k)\n"
                 "__fk_scratch_0 ON scratch (up)\nscratch_v ON scratch (v)\n"),
    # Named or not, a dump leaves a session's TEMP table out.
    (".dump scratch", "BEGIN TRANSACTION;\nCOMMIT;\n"),
    (".dump SCRATCH", "BEGIN TRANSACTION;\nCOMMIT;\n"),
])
def test_a_temp_tables_internal_name_never_shows(db_path, line, stdout):
    assert out(piped(db_path, TEMP_WITH_KEYS + line)) == (stdout, "", 0)


@pytest.mark.parametrize("line, stdout, code", [
    (".schema nope", "Error: table 'nope' not found\n", 1),
    (".indexes nope", "Error: table 'nope' not found\n", 1),
    (".schema", "", 0),
    (".tables", "", 0),
])
def test_listings_of_missing_tables(db_path, line, stdout, code):
    assert out(piped(db_path, line)) == (stdout, "", code)


# ---- settings ----

@pytest.mark.parametrize("script, stdout, code", [
    (".mode BOX", "Unknown mode: BOX. Use: box, table, csv, json, line\n", 1),
    (".mode", "Current mode: csv\n", 0),
    (".mode json\n.mode", "Current mode: json\n", 0),
    (".headers", "Usage: .headers on|off\n", 1),
    (".headers ON", "Usage: .headers on|off\n", 1),
    (".timer maybe", "Usage: .timer on|off\n", 1),
    (".changes", "Usage: .changes on|off\n", 1),
    (".nullvalue", 'Current null display: "NULL"\n', 0),
    (".nullvalue - x\n.nullvalue\nSELECT NULL AS n;", 'Current null display: "-"\nn\n-\n', 0),
    (".headers off\nSELECT 1 AS a;", "1\n", 0),
    (TABLE + ".changes on\nINSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c');\n"
     ".changes off\nINSERT INTO t VALUES (4, 'd');", "3 row(s) affected\n", 0),
])
def test_settings(db_path, script, stdout, code):
    assert out(piped(db_path, script)) == (stdout, "", code)


def test_timer_line_after_each_successful_statement(db_path):
    stdout, stderr, code = out(piped(db_path, ".timer on\nSELECT 1 AS x;\nSELECT nope;\n"
                                     + TABLE))
    lines = stdout.splitlines()
    assert lines[:2] == ["x", "1"] and len(lines) == 4
    assert all(re.fullmatch(r"Run Time: \d+\.\d{3}s", line) for line in lines[2:])
    assert (stderr, code) == ("Error: column 'nope' not found\n", 1)


# ---- .open and .backup ----

def test_backup_copy_opens_with_the_same_passphrase(db_path, tmp_path):
    r = piped(db_path, TABLE + "INSERT INTO t VALUES (1, 'kept');\n.backup b.odb\n.backup\n"
              ".backup nodir/c.odb\n", cwd=tmp_path)
    stdout, stderr, code = out(r)
    assert stdout.startswith("Backup created: b.odb\nUsage: .backup PATH\nError: I/O error: ")
    assert (stderr, code) == ("", 1)
    with connect_file(tmp_path / "b.odb") as db:
        assert db.execute("SELECT b FROM t").rows == [("kept",)]


@pytest.mark.parametrize("line, stdout", [
    (".backup b\0c", "Error: path contains a NUL byte\n"),
    (".output b\0c", "Error opening output file: path contains a NUL byte\n"),
    (".read b\0c", "Error resolving file: path contains a NUL byte\n"),
])
def test_paths_with_nul_bytes_are_refused(db_path, tmp_path, line, stdout):
    work = tmp_path / "work"
    work.mkdir()
    assert out(piped(db_path, line, cwd=work)) == (stdout, "", 1)
    assert os.listdir(work) == []


def test_open_inside_a_transaction(db_path):
    r = piped(db_path, "BEGIN;\n.open x\nCOMMIT;\n.open x\n.open\n")
    assert out(r) == ("Error: COMMIT or ROLLBACK first\nUsage: .open PATH\n",
                      "Error: .open is unavailable in piped input (x)\n", 1)


# ---- .read ----

def test_read_runs_files_and_reports_their_failures(db_path, tmp_path):
    (tmp_path / "split.sql").write_text("-- a comment\nSELECT\n1 AS one;\n\n"
                                        "SELECT 'x;\ny' AS q;\n")
    (tmp_path / "self.sql").write_text("SELECT 1 AS before;\n.read self.sql\nSELECT 2 AS after;\n")
    (tmp_path / "tail.sql").write_text("SELECT 1 AS one;\nSELECT 2")
    (tmp_path / "bad.sql").write_bytes(b"SELECT '\xff';\n")
    canonical = os.path.realpath(tmp_path / "self.sql")
    r = piped(db_path, ".read split.sql\n.read self.sql\n.read tail.sql\n.read bad.sql\n"
              ".read missing.sql\n.read\n", cwd=tmp_path)
    stdout, stderr, code = out(r)
    assert stdout.split("\n") == [
        "one", "1", "q", '"x;', 'y"',
        "before", "1", f"Error: recursive .read detected: {canonical}", "after", "2",
        "one", "1", "Error: incomplete SQL at end of .read input",
        "Error reading file: stream did not contain valid UTF-8",
        "Error resolving file: No such file or directory",
        "Usage: .read FILE", ""]
    assert (stderr, code) == ("", 1)


def test_read_takes_regular_files_of_at_most_a_gibibyte(db_path, tmp_path):
    os.mkfifo(tmp_path / "fifo")  # no writer: opening it must not wait for one
    with open(tmp_path / "huge.sql", "wb") as f:
        f.truncate((1 << 30) + 1)  # sparse
    r = piped(db_path, ".read /dev/zero\n.read fifo\n.read .\n.read huge.sql\nSELECT 1 AS x;\n",
              cwd=tmp_path)
    assert out(r) == ("Error reading file: not a regular file\n" * 3
                      + "Error reading file: the file is 1073741825 bytes; at most 1 GiB is read\n"
                      "x\n1\n", "", 1)


def test_read_nesting_limit(db_path, tmp_path):
    for i in range(33):
        (tmp_path / f"f{i}.sql").write_text(f".read f{i + 1}.sql\n" if i < 32 else "SELECT 1;\n")
    stdout, stderr, code = out(piped(db_path, ".read f0.sql\n", cwd=tmp_path))
    assert (stdout, stderr, code) == ("Error: .read nesting exceeds 32 files\n", "", 1)


@pytest.mark.parametrize("file_text, stdout, code", [
    ("SELECT 1 AS x;\n.quit\nSELECT 2 AS y;\n", "x\n1\n", 0),
    ("SELECT nope;\n.quit\nSELECT 2 AS y;\n", "Error: column 'nope' not found\n", 1),
    (".read inner.sql\nSELECT 2 AS y;\n", "Error: column 'nope' not found\n", 1),
    (".open other.odb\nSELECT 2 AS y;\n",
     "Error: .open is unavailable inside .read (other.odb)\ny\n2\nafter\n3\n", 1),
])
def test_read_quit_and_open(db_path, tmp_path, file_text, stdout, code):
    (tmp_path / "inner.sql").write_text("SELECT nope;\n.exit\n")
    (tmp_path / "s.sql").write_text(file_text)
    r = piped(db_path, ".read s.sql\nSELECT 3 AS after;\n", cwd=tmp_path)
    assert out(r) == (stdout, "", code)


# ---- .output ----

def test_output_to_a_new_file_is_private(db_path, tmp_path):
    os.umask(0o022)
    r = piped(db_path, ".output out.txt\nSELECT 1 AS x;\n.output\nSELECT 2 AS y;\n",
              cwd=tmp_path)
    assert out(r) == ("Output: out.txt\nOutput: stdout\ny\n2\n", "", 0)
    target = tmp_path / "out.txt"
    assert target.read_text() == "x\n1\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o600


def test_output_truncates_an_existing_file_and_keeps_its_mode(db_path, tmp_path):
    target = tmp_path / "out.txt"
    target.write_text("old content that is longer\n")
    target.chmod(0o640)
    r = piped(db_path, ".output out.txt\n.timer on\nSELECT 1 AS x;\n", cwd=tmp_path)
    assert out(r) == ("Output: out.txt\n", "", 0)
    assert target.read_text().splitlines()[:2] == ["x", "1"]
    assert stat.S_IMODE(target.stat().st_mode) == 0o640


def test_output_to_a_directory_keeps_the_old_target(db_path, tmp_path):
    (tmp_path / "dir").mkdir()
    r = piped(db_path, ".output out.txt\n.output dir\nSELECT 1 AS x;\n", cwd=tmp_path)
    stdout, stderr, code = out(r)
    assert stdout.startswith("Output: out.txt\nError opening output file: ")
    assert "directory" in stdout and (stderr, code) == ("", 1)
    assert (tmp_path / "out.txt").read_text() == "x\n1\n"


def test_read_results_follow_output(db_path, tmp_path):
    (tmp_path / "s.sql").write_text("SELECT 1 AS x;\nSELECT nope;\n")
    r = piped(db_path, ".output out.txt\n.read s.sql\n", cwd=tmp_path)
    assert out(r) == ("Output: out.txt\nError: column 'nope' not found\n", "", 1)
    assert (tmp_path / "out.txt").read_text() == "x\n1\n"


# ---- .width ----

WIDE = "SELECT 'abcdefghijkl' AS a, 'b' AS b, 'c' AS c;\n"


def test_widths_fix_grid_columns(db_path):
    r = piped(db_path, ".width 10 0 5\n" + WIDE, mode="table")
    assert out(r) == ("+----------+---+-----+\n"
                      "| a        | b | c   |\n"
                      "+====================+\n"
                      "| abcdefgh | b | c   |\n"
                      "| ijkl     |   |     |\n"
                      "+----------+---+-----+\n"
                      "(1 row)\n", "", 0)


@pytest.mark.parametrize("lines, message, code", [
    (".width 10 0 5\n.width 10 x 5\n", "Error: 'x' is not a valid width\n", 1),
    (".width 10 0 5\n.width -1\n", "Error: '-1' is not a valid width\n", 1),
    (".width 10 0 5\n.width 1.5\n", "Error: '1.5' is not a valid width\n", 1),
])
def test_bad_widths_keep_the_old_ones(db_path, lines, message, code):
    r = piped(db_path, lines + WIDE, mode="table")
    stdout, stderr, rc = out(r)
    assert stdout.startswith(message) and "| abcdefgh | b | c   |" in stdout
    assert (stderr, rc) == ("", code)


@pytest.mark.parametrize("lines, first_row", [
    (".width 10 0 5\n.width\n", "| abcdefghijkl | b | c |"),
    (".width +6\n", "| abcd | b | c |"),
])
def test_width_reset_and_plus_sign(db_path, lines, first_row):
    stdout, stderr, code = out(piped(db_path, lines + WIDE, mode="table"))
    assert first_row in stdout and (stderr, code) == ("", 0)
    assert stdout.startswith("Column widths reset.\n") == lines.endswith(".width\n")


# ---- .output onto the open database's own files ----

@pytest.fixture
def region_db(tmp_path):
    """A database with every side file: key file, audit log and key stores."""
    path = tmp_path / "o.db"
    with connect_file(path, create=True, region_keys=True, options=opts()) as db:
        db.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)")
        db.execute("INSERT INTO t VALUES (1, 'kept')")
        m = db.memory()
        m.create_encrypted_region("enc", orvantadb.MockEmbedder(8))
        m.remember_batch("enc", [{"kind": "k", "text": "note", "payload": {}}])
        del m
    return path


def _second_name(target, how, tmp_path):
    if how == "name":
        return target.name
    other = tmp_path / "sub" / "other-name"
    other.parent.mkdir(exist_ok=True)
    if how == "hard link":
        os.link(target, other)
    else:
        other.symlink_to(target)
    return "sub/other-name"


@pytest.mark.parametrize("suffix, label", [
    ("", "data file"), (".orvanta-keys", "key file"), (".orvanta-audit", "audit log"),
    (".orvanta-regions", "region key store"), (".orvanta-atomkeys", "atom key store"),
])
@pytest.mark.parametrize("how", ["name", "hard link", "symbolic link"])
def test_output_onto_a_file_of_the_open_database_is_refused(region_db, tmp_path, suffix, label, how):
    target = tmp_path / (region_db.name + suffix)
    assert target.exists(), sorted(p.name for p in tmp_path.iterdir())
    name = _second_name(target, how, tmp_path)
    before = target.read_bytes()
    r = piped(region_db, f".output out.txt\n.output {name}\nSELECT 'oops' AS x;\n"
                         ".output\nSELECT b FROM t;\n", cwd=tmp_path)
    assert out(r) == (f"Output: out.txt\nError opening output file: '{name}' is the open "
                      f"database's {label}\nOutput: stdout\nb\nkept\n", "", 1)
    # Output stayed where it was; the target was not cut short.
    assert (tmp_path / "out.txt").read_text() == "x\noops\n"
    after = target.read_bytes()
    assert b"oops" not in after and len(after) >= len(before)
    r = piped(region_db, ".verify\n.audit verify\nSELECT b FROM t;\n")
    assert r.returncode == 0 and r.stdout.endswith(b"b\nkept\n"), r


def test_output_onto_another_databases_file_is_allowed(region_db, tmp_path):
    other = tmp_path / "other.db"
    connect_file(other, create=True, options=opts()).close()
    r = piped(region_db, ".output other.db\nSELECT 1 AS x;\n", cwd=tmp_path)
    assert out(r) == ("Output: other.db\n", "", 0)
    assert other.read_text() == "x\n1\n"
