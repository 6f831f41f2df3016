"""The orvantadb command as a real child process: options, passphrase,
opening, one-shot SQL and the five result layouts; cli_main, and the argument
binding and docstrings of cli_main and mcp_main (the MCP server itself is
tested in test_mcp_startup.py and test_mcp_stdio.py)."""
import os
import pty
import re
import select
import signal
import subprocess
import sys
import termios
import textwrap

import pytest

from conftest import BUILD_DIR, connect_file, dangling_link, key_files_only, opts
from orvantadb import _core

LAUNCHER = BUILD_DIR / "orvantadb"
USAGE = "Usage: orvanta [OPTIONS] <DATABASE> [SQL]\n"
NO_PASSPHRASE = "Error: passphrase required (use --passphrase in non-interactive mode)\n"
# A guard against a hung child, not a measurement.
HANG_GUARD = 120


def shell(*args, stdin=subprocess.DEVNULL):
    return subprocess.run([str(LAUNCHER), *map(str, args)], stdin=stdin, capture_output=True,
                          text=True, timeout=HANG_GUARD)


def sql(db_path, statement, *options):
    return shell("--passphrase", "pw", *options, db_path, statement)


# ---- options and exit codes ----

def test_missing_database_path_is_the_shells_own_error():
    r = shell()
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "Error: database path is required\n" + USAGE


def test_help_lists_every_option_with_value_name_default_and_help():
    r = shell("--help")
    assert r.returncode == 0 and r.stderr == ""
    for text in ["Interactive SQL shell for Orvanta encrypted database",
                 "DATABASE", "Path to database file",
                 "SQL", "SQL to execute (non-interactive mode)",
                 "--create", "Create a new database",
                 "--passphrase <PASSPHRASE>", "Passphrase (prompted if omitted)",
                 "--mode <MODE>", "Output mode: box, table, csv, json, line", "box",
                 "--header <HEADER>", "Show column headers", "on",
                 "--null-value <NULL_VALUE>", "NULL display string", "NULL",
                 "--no-color", "Disable colors",
                 "--init <INIT>", "Read/execute commands from FILE on startup",
                 "--cmd <CMD>", "Execute TEXT before interactive input",
                 "-V,--version"]:
        assert text in r.stdout, text


@pytest.mark.parametrize("args, code, where, text", [
    (["--version"], 0, "stdout", "2.7.0"),
    (["-V"], 0, "stdout", "2.7.0"),
    (["--bogus"], 2, "stderr", "--bogus"),
    (["--passphrase"], 2, "stderr", "--passphrase"),
    (["a.odb", "SELECT 1", "extra"], 2, "stderr", "extra"),
])
def test_parser_outcomes(args, code, where, text):
    r = shell(*args)
    assert r.returncode == code
    assert text in getattr(r, where)


# ---- passphrase ----

@pytest.mark.parametrize("statement", [[], ["SELECT 1"]])
def test_piped_run_without_passphrase_fails_without_reading_stdin(db_path, tmp_path, statement):
    script = tmp_path / "input.sql"
    script.write_text("SELECT 1;\n")
    with open(script, "rb") as stdin:
        r = shell(db_path, *statement, stdin=stdin)
        # The child shared this open file: its offset shows what it read.
        assert os.lseek(stdin.fileno(), 0, os.SEEK_CUR) == 0
    assert (r.returncode, r.stdout, r.stderr) == (1, "", NO_PASSPHRASE)


def read_pty(fd, until=None):
    out = b""
    while until is None or until not in out:
        ready, _, _ = select.select([fd], [], [], HANG_GUARD)
        assert ready, f"no output from the shell; so far: {out!r}"
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the child closed the terminal
            break
        if not chunk:
            break
        out += chunk
    return out


def on_terminal(args, typed):
    """Runs the shell on a new pseudo-terminal (its controlling terminal and
    standard streams) and types `typed` at the passphrase prompt (None: no
    prompt is expected). Answers the whole terminal output, the exit code,
    and whether the terminal echoed while the prompt waited and after the
    shell ended."""
    pid, fd = pty.fork()
    if pid == 0:
        # A test runner started in the background ignores Ctrl-C, and the
        # interpreter keeps an inherited ignore: give the shell the default.
        try:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.execv(str(LAUNCHER), [str(LAUNCHER), *map(str, args)])
        finally:
            os._exit(127)  # never back into the test runner
    try:
        before, echo_during = b"", None
        if typed is not None:
            before = read_pty(fd, until=b"Enter passphrase: ")
            echo_during = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
            os.write(fd, typed)
        after = read_pty(fd)
        _, status = os.waitpid(pid, 0)
        echo_after = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
    finally:
        os.close(fd)
    output = (before + after).replace(b"\r\n", b"\n").decode()
    return output, os.waitstatus_to_exitcode(status), echo_during, echo_after


def test_terminal_prompt_reads_the_passphrase_without_echo(tmp_path):
    path = tmp_path / "secret.odb"
    connect_file(path, key="hidden-passphrase-7", create=True, options=opts()).close()
    output, code, echo_during, echo_after = on_terminal(
        ["--mode", "csv", path, "SELECT 41 + 1 AS answer"], b"hidden-passphrase-7\n")
    assert (code, echo_during, echo_after) == (0, False, True), output
    assert "hidden-passphrase-7" not in output
    assert output == "Enter passphrase: \nanswer\n42\n"


def test_ctrl_c_at_the_prompt_ends_the_shell_and_restores_echo(db_path):
    output, code, echo_during, echo_after = on_terminal([db_path, "SELECT 1"], b"\x03")
    assert (code, echo_during, echo_after) == (130, False, True), output
    assert output == "Enter passphrase: \nError reading passphrase: Interrupted system call\n"


# ---- opening ----

def test_wrong_passphrase(db_path):
    r = shell("--passphrase", "wrong", db_path, "SELECT 1")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "Error opening database: incorrect passphrase or wrong key file\n"


def test_a_file_open_elsewhere_is_refused(db_path):
    db = connect_file(db_path)
    try:
        r = sql(db_path, "SELECT 1")
    finally:
        db.close()
    assert r.returncode == 1
    assert r.stderr == "Error opening database: database file is locked by another process\n"


@pytest.mark.parametrize("piped", [False, True], ids=["one-shot", "piped"])
def test_a_file_whose_catalog_cannot_be_read_is_refused_and_left_as_it_was(db_path, piped):
    db = connect_file(db_path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.close()
    data = bytearray(db_path.read_bytes())
    for offset in range(512 + 100, len(data), 8208):
        data[offset] ^= 0x01
    db_path.write_bytes(bytes(data))
    before = {f.name: f.read_bytes() for f in db_path.parent.iterdir()}
    if piped:
        r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", str(db_path)], input="SELECT 1;\n",
                           capture_output=True, text=True, timeout=HANG_GUARD)
    else:
        r = sql(db_path, "SELECT 1")
    assert r.returncode == 1
    assert "failed MAC verification" in r.stderr
    assert {f.name: f.read_bytes() for f in db_path.parent.iterdir()} == before


def test_unknown_mode_is_reported_after_create(tmp_path):
    path = tmp_path / "new.odb"
    r = shell("--create", "--passphrase", "pw", "--mode", "BOX", path, "SELECT 1")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "Error: unknown output mode 'BOX'. Use: box, table, csv, json, line\n"
    assert path.exists()
    assert sql(path, "SELECT 7 AS x", "--mode", "csv").stdout == "x\n7\n"


def test_create_over_an_existing_database_says_it_exists(db_path):
    before = db_path.read_bytes()
    r = shell("--create", "--passphrase", "pw", db_path, "SELECT 1")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"Error creating database: I/O error: database already exists at {db_path}\n"
    assert db_path.read_bytes() == before


@pytest.mark.parametrize("setup, create, words", [
    (lambda p: None, False, "Error opening database: I/O error: no database exists at {p}"),
    (key_files_only, False, "Error opening database: I/O error: no database exists at {p}"),
    (dangling_link, False, "Error opening database: I/O error: {p} is a symbolic link; database "
                            "files are not opened through links: name the file it points to"),
    (dangling_link, True, "Error creating database: I/O error: {p} is a symbolic link; database "
                           "files are not created through links: name the file it points to"),
], ids=["missing", "only key files", "link open", "link create"])
def test_a_path_without_a_database_is_named_with_what_is_there(tmp_path, setup, create, words):
    path = tmp_path / "d.odb"
    setup(path)
    before = sorted(os.listdir(tmp_path))
    r = shell(*(["--create"] if create else []), "--passphrase", "pw", path, "SELECT 1")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == words.format(p=path) + "\n"
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("header, shown", [("on", True), ("OFF", True), ("no", True),
                                           ("off", False)])
def test_only_header_off_hides_headers(db_path, header, shown):
    r = sql(db_path, "SELECT 1 AS a", "--mode", "csv", "--header", header)
    assert r.stdout == ("a\n1\n" if shown else "1\n")


# ---- one-shot statements ----

TWO_ROWS = "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'"


@pytest.mark.parametrize("mode, expected", [
    ("box", """\
        ┌───┬───┐
        │ a ┆ b │
        ╞═══╪═══╡
        │ 1 ┆ x │
        ├╌╌╌┼╌╌╌┤
        │ 2 ┆ y │
        └───┴───┘
        (2 rows)
        """),
    ("table", """\
        +---+---+
        | a | b |
        +=======+
        | 1 | x |
        |---+---|
        | 2 | y |
        +---+---+
        (2 rows)
        """),
    ("csv", "a,b\n1,x\n2,y\n"),
    ("line", "a = 1\nb = x\n\na = 2\nb = y\n"),
])
def test_two_rows_in_each_grid_and_text_mode(db_path, mode, expected):
    r = sql(db_path, TWO_ROWS, "--mode", mode)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == textwrap.dedent(expected)


# Three rows with a quoted field, a NULL, a real and a nested JSON value: the
# bytes each streaming mode writes, pinned whole.
MIXED_ROWS = ("SELECT 1 AS id, 'a,b' AS t, NULL AS n, 2.5 AS r, CAST('[1, {\"k\": 2.50}]' AS JSON) AS j "
              "UNION ALL SELECT 2, 'say \"hi\"', 'x', -0.0, CAST('{}' AS JSON) "
              "UNION ALL SELECT 3, '', 'é', 1e21, CAST('\"s\"' AS JSON)")


@pytest.mark.parametrize("mode, expected", [
    ("csv", 'id,t,n,r,j\n1,"a,b",NULL,2.5,"[1, {""k"": 2.50}]"\n2,"say ""hi""",x,-0,{}\n'
            '3,,é,1000000000000000000000,"""s"""\n'),
    ("json", '[\n  {\n    "id": 1,\n    "j": [\n      1,\n      {\n        "k": 2.50\n      }\n    ],\n'
             '    "n": null,\n    "r": 2.5,\n    "t": "a,b"\n  },\n  {\n    "id": 2,\n    "j": {},\n'
             '    "n": "x",\n    "r": -0.0,\n    "t": "say \\"hi\\""\n  },\n  {\n    "id": 3,\n'
             '    "j": "s",\n    "n": "é",\n    "r": 1e21,\n    "t": ""\n  }\n]\n'),
    ("line", "id = 1\n t = a,b\n n = NULL\n r = 2.5\n j = [1, {\"k\": 2.50}]\n\n"
             "id = 2\n t = say \"hi\"\n n = x\n r = -0\n j = {}\n\n"
             "id = 3\n t = \n n = é\n r = 1000000000000000000000\n j = \"s\"\n"),
])
def test_rows_in_each_streaming_mode_byte_for_byte(db_path, mode, expected):
    r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--mode", mode, db_path, MIXED_ROWS],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == expected.encode()


def fill_wide_table(db_path, rows=6000, pad=0):
    with connect_file(db_path) as db:
        db.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, t TEXT, r REAL, j JSON)")
        db.execute("BEGIN")
        for n in range(rows):
            text = None if n % 7 == 0 else ('say "hi", %d' % n if n % 5 == 0 else "name%06d" % n) + "x" * pad
            json_text = '{"k": [%d, 2.50]}' % n if n % 11 == 0 else None
            db.execute("INSERT INTO w VALUES ($1, $2, $3, CAST($4 AS JSON))", [n, text, n / 4, json_text])
        db.execute("COMMIT")


# A one-table SELECT prints its rows as the scan reads them, several flushes
# long here; ORDER BY makes the engine run it whole first. Both print the
# same bytes.
@pytest.mark.parametrize("mode", ["csv", "json", "line", "box", "table"])
def test_streamed_rows_print_as_a_whole_result_does(db_path, mode):
    fill_wide_table(db_path)
    outputs = []
    for statement in ["SELECT * FROM w", "SELECT * FROM w ORDER BY id",
                      "SELECT id, t FROM w WHERE id >= 0", "SELECT id, t FROM w WHERE id >= 0 ORDER BY id"]:
        r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--mode", mode, db_path, statement],
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD)
        assert (r.returncode, r.stderr) == (0, b"")
        outputs.append(r.stdout)
    assert len(outputs[0]) > 2 * 65536  # past the 64 KiB a write carries
    assert outputs[0] == outputs[1]
    assert outputs[2] == outputs[3]


@pytest.fixture(scope="module")
def large_table_path(tmp_path_factory):
    """A file whose table w spans some 1400 leaves (rows of wide texts): a
    whole-table read of it is formatted on the pool."""
    path = tmp_path_factory.mktemp("large") / "data.odb"
    connect_file(path, create=True, options=opts()).close()
    fill_wide_table(path, rows=28000, pad=400)
    return path


# A whole-table SELECT of a large table is formatted on the pool in runs of
# rows, written in key order: the bytes of the same rows run whole first
# (ORDER BY), in each mode that writes rows as they come, with the options
# that change the first row and the cells.
@pytest.mark.parametrize("mode, options", [
    ("csv", []), ("csv", ["--header", "off", "--null-value", "-"]), ("json", []), ("line", ["--null-value", ""]),
])
def test_rows_formatted_on_the_pool_print_as_a_whole_result_does(large_table_path, mode, options):
    for columns in ["*", "j, id, t, id"]:
        outputs = []
        for statement in ["SELECT %s FROM w" % columns, "SELECT %s FROM w ORDER BY id" % columns]:
            r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--mode", mode, *options,
                                str(large_table_path), statement],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD)
            assert (r.returncode, r.stderr) == (0, b"")
            outputs.append(r.stdout)
        assert outputs[0] == outputs[1], (mode, options, columns)


# A statement that fails after its first rows: the rows before the failure
# are printed (a json array closed), then the error, and the exit code says
# it failed; a grid and a statement run whole first print nothing.
@pytest.mark.parametrize("mode, printed", [
    ("csv", "id,q\n0,-1\n1,-2\n"),
    ("json", '[\n  {\n    "id": 0,\n    "q": -1\n  },\n  {\n    "id": 1,\n    "q": -2\n  }\n]\n'),
    ("line", "id = 0\n q = -1\n\nid = 1\n q = -2\n"),
    ("box", ""),
])
def test_a_statement_failing_midway_prints_the_rows_before_it(db_path, mode, printed):
    fill_wide_table(db_path, rows=5)
    for statement, expected in [("SELECT id, 2 / (id - 2) AS q FROM w", printed),
                                ("SELECT id, 2 / (id - 2) AS q FROM w ORDER BY id", "")]:
        r = sql(db_path, statement, "--mode", mode)
        assert (r.returncode, r.stdout, r.stderr) == (1, expected, "Error: division by zero\n")
    script = "SELECT id, 2 / (id - 2) AS q FROM w;\nSELECT 7 AS seven;\n"
    r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--mode", mode, db_path], input=script,
                       capture_output=True, text=True, timeout=HANG_GUARD)
    assert r.returncode == 1 and r.stderr == "Error: division by zero\n"
    assert r.stdout.startswith(printed) and "7" in r.stdout[len(printed):]


def test_csv_quoting_and_null_text(db_path):
    r = sql(db_path, """SELECT 'a,b' AS t, 'say "hi"' AS u, NULL AS n, ' pad ' AS p""",
            "--mode", "csv")
    assert r.stdout == 't,u,n,p\n"a,b","say ""hi""",NULL, pad \n'
    r = sql(db_path, "SELECT NULL AS n", "--mode", "csv", "--null-value", "<none>")
    assert r.stdout == "n\n<none>\n"


def test_json_members_in_key_order_with_pretty_layout(db_path):
    r = sql(db_path, "SELECT 1 AS b, 1.0 AS a, NULL AS c", "--mode", "json")
    assert r.stdout == '[\n  {\n    "a": 1.0,\n    "b": 1,\n    "c": null\n  }\n]\n'


def test_line_mode_aligns_names(db_path):
    r = sql(db_path, "SELECT 1 AS id, 'x' AS name UNION ALL SELECT 2, 'y'", "--mode", "line")
    assert r.stdout == "  id = 1\nname = x\n\n  id = 2\nname = y\n"


@pytest.mark.parametrize("mode, expected", [
    ("box", "┌───┬───┐\n│ a ┆ b │\n╞═══╪═══╡\n└───┴───┘\n(0 rows)\n"),
    ("csv", "a,b\n"),
    ("json", "[]\n"),
    ("line", ""),
])
def test_no_rows(db_path, mode, expected):
    r = sql(db_path, "SELECT 1 AS a, 2 AS b WHERE 1 = 0", "--mode", mode)
    assert (r.returncode, r.stdout) == (0, expected)


def compact(json_text):
    return re.sub(r"\n\s*", "", json_text)


@pytest.mark.parametrize("expr, text, json_form", [
    ("3.0", "3", "3.0"),
    ("1e21", "1" + "0" * 21, "1e21"),
    ("0.000001", "0.000001", "1e-6"),
    ("0.00000015", "0.00000015", "1.5e-7"),
    ("1e15", "1000000000000000", "1000000000000000.0"),
    ("1e16", "10000000000000000", "1e16"),
    ("-0.0", "-0", "-0.0"),
    ("CAST('NaN' AS REAL)", "NaN", "null"),
    ("-42", "-42", "-42"),
    ("CAST('ab' AS BLOB)", "X'6162'", '{"$blob": "6162"}'),
    ("CAST('' AS BLOB)", "X''", '{"$blob": ""}'),
    ("TRUE", "true", "true"),
    ("'[0.1]'::VECTOR(1)", "[0.1]", "[0.10000000149011612]"),
    ("CAST('{\"n\": 1.50}' AS JSON)", '{"n": 1.50}', '{"n": 1.50}'),
    ("DATE '2024-03-09'", "2024-03-09", '"2024-03-09"'),
    ("'é\"'", 'é"', '"é\\""'),
])
def test_one_value_in_text_and_json_modes(db_path, expr, text, json_form):
    r = sql(db_path, f"SELECT {expr} AS v", "--mode", "line")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"v = {text}\n"
    r = sql(db_path, f"SELECT {expr} AS v", "--mode", "json")
    assert compact(r.stdout) == f'[{{"v": {json_form}}}]'


def test_statements_without_rows_print_nothing_and_errors_fail(db_path):
    for statement in ["CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)",
                      "INSERT INTO t VALUES (1, 'x')"]:
        r = sql(db_path, statement)
        assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = sql(db_path, "SELECT * FROM nope")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "Error: table 'nope' not found\n")
    r = sql(db_path, "SELECT name FROM t", "--mode", "csv")
    assert r.stdout == "name\nx\n"


def test_python_m_runs_the_shell(db_path):
    # Run from the database's folder: -m puts the working folder first on the
    # path, and the checkout's own orvantadb folder has no built module.
    r = subprocess.run([sys.executable, "-m", "orvantadb", "--passphrase", "pw", "--mode", "csv",
                        db_path.name, "SELECT 5 AS five"], capture_output=True, text=True,
                       timeout=HANG_GUARD, cwd=db_path.parent,
                       env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "python")})
    assert (r.returncode, r.stdout) == (0, "five\n5\n")


# ---- the module functions ----

def test_cli_main_releases_the_gil_while_the_shell_writes(db_path):
    # The shell writes a result larger than a shrunk pipe on standard output
    # from a worker thread; only a main thread that runs meanwhile can drain it.
    script = textwrap.dedent(f"""
        import fcntl, os, sys, threading
        sys.path.insert(0, {str(BUILD_DIR / "python")!r})
        from orvantadb import _core
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, 1031, 4096)  # F_SETPIPE_SZ
        saved = os.dup(1)
        os.dup2(write_end, 1)
        os.close(write_end)
        result = {{}}
        argv = ["orvantadb", "--passphrase", "pw", "--mode", "csv", "--header", "off",
                {str(db_path)!r}, "SELECT '" + "x" * 20000 + "' AS v"]
        worker = threading.Thread(target=lambda: result.update(code=_core.cli_main(argv)))
        worker.start()
        data = b""
        while len(data) < 20001:
            data += os.read(read_end, 65536)
        worker.join()
        os.dup2(saved, 1)
        print(result["code"], data == b"x" * 20000 + b"\\n")
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                       timeout=HANG_GUARD)
    assert (r.stdout, r.stderr) == ("0 True\n", "")


@pytest.mark.parametrize("argv, message", [
    ("x", "a str cannot be extracted as a sequence of values"),
    (5, "'int' object is not an instance of 'Sequence'"),
    (["orvantadb", 1], "'int' object cannot be converted to 'str'"),
])
@pytest.mark.parametrize("function", ["cli_main", "mcp_main"])
def test_argv_must_be_a_sequence_of_str(function, argv, message):
    with pytest.raises(TypeError) as info:
        getattr(_core, function)(argv)
    assert str(info.value) == message
    assert info.value.__notes__ == ["while processing 'argv'"]


def test_cli_main_in_process_reports_through_its_exit_code(capfd):
    assert _core.cli_main(argv=["orvantadb"]) == 1
    assert capfd.readouterr().err == "Error: database path is required\n" + USAGE


@pytest.mark.parametrize("function, doc", [
    ("cli_main", "Run the Orvanta CLI with the given argv; returns the process exit code. Backs\n"
                 "the `orvantadb` console-script."),
    ("mcp_main", "Run the MCP CLI with `argv`; returns the exit code. Serving blocks until the\n"
                 "client closes stdin. Passphrase from `ORVANTA_KEY`."),
])
def test_entry_point_signatures_and_docstrings(function, doc):
    f = getattr(_core, function)
    assert f.__text_signature__ == "(argv)"
    assert f.__doc__ == doc
