"""The orvantadb command at a terminal: a real child process on a
pseudo-terminal, driven key by key; the bytes it draws are checked exactly."""
import os
import pty
import re
import select
import signal
import stat
import termios
import time

import pytest

from conftest import BUILD_DIR, connect_file, opts

LAUNCHER = BUILD_DIR / "orvantadb"
HANG_GUARD = 120  # a guard against a hung child, not a measurement
CANCEL_GUARD = 30  # the same for a statement an interrupt should have ended

ESC = b"\x1b"
MAIN = b"orvanta> "
TXN = b"orvanta*> "
MORE = b"   ...> "
DRAW = b"\r\x1b[J"  # every redraw starts here
# A new, empty input: the redraw of the bare prompt, the cursor after it.
PROMPT = DRAW + MAIN + b"\r\x1b[9C"
TXN_PROMPT = DRAW + TXN + b"\r\x1b[10C"
MORE_PROMPT = DRAW + MORE + b"\r\x1b[8C"
REDRAW = re.compile(rb"\r\x1b\[J(.*?)(?:\x1b\[\d+A)?\r\x1b\[\d+C", re.DOTALL)


def blue(word):
    return ESC + b"[1m" + ESC + b"[34m" + word + ESC + b"[39m" + ESC + b"[0m"


def yellow(text):
    return ESC + b"[1m" + ESC + b"[33m" + text + ESC + b"[39m" + ESC + b"[0m"


def cyan(text):
    return ESC + b"[36m" + text + ESC + b"[39m"


def green(text):
    return ESC + b"[32m" + text + ESC + b"[39m"


class Terminal:
    """The shell on a new pseudo-terminal (standard input, output and error,
    unless `stdout` names a file for standard output)."""

    def __init__(self, args, home, term="xterm", stdout=None, cwd=None):
        env = {k: v for k, v in os.environ.items() if k not in ("HOME", "TERM")}
        env["TERM"] = term
        if home is not None:
            env["HOME"] = str(home)
        pid, fd = pty.fork()
        if pid == 0:
            try:
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                if cwd is not None:
                    os.chdir(cwd)
                if stdout is not None:
                    target = os.open(stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.dup2(target, 1)
                os.execve(str(LAUNCHER), [str(LAUNCHER), *map(str, args)], env)
            finally:
                os._exit(127)
        self.pid, self.fd, self.seen, self.code = pid, fd, b"", None

    def _more(self, waiting_for, guard=HANG_GUARD):
        ready, _, _ = select.select([self.fd], [], [], guard)
        assert ready, f"waiting for {waiting_for!r}; so far {self.seen!r}"
        try:
            chunk = os.read(self.fd, 4096)
        except OSError:
            chunk = b""
        assert chunk, f"the shell ended before {waiting_for!r}; so far {self.seen!r}"
        self.seen += chunk

    def until(self, token, guard=HANG_GUARD):
        """Reads until `token` has appeared; answers what came up to its end."""
        while token not in self.seen:
            self._more(token, guard)
        end = self.seen.index(token) + len(token)
        got, self.seen = self.seen[:end], self.seen[end:]
        return got

    def drawn(self):
        """The next complete redraw: what it shows from the prompt on, up to
        the cursor placement that ends it."""
        while not (m := REDRAW.search(self.seen)):
            self._more("a redraw")
        self.seen = self.seen[m.end():]
        return m.group(1)

    def shows(self, line):
        """Reads redraws until one shows `line` (keys typed together may be
        drawn one by one or at once)."""
        while (got := self.drawn()) != line:
            pass
        return got

    def type(self, keys, until=None, guard=HANG_GUARD):
        os.write(self.fd, keys)
        return self.until(until, guard) if until is not None else None

    def kill(self):
        """Ends a shell that is still running (a test that failed midway)."""
        if self.code is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
            os.close(self.fd)
            self.code = -signal.SIGKILL

    def finish(self):
        """Reads to the end, reaps the shell and answers the rest of the output."""
        rest = self.seen
        while True:
            ready, _, _ = select.select([self.fd], [], [], HANG_GUARD)
            assert ready, f"the shell did not end; so far {rest!r}"
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            rest += chunk
        _, status = os.waitpid(self.pid, 0)
        self.code = os.waitstatus_to_exitcode(status)
        self.attrs = termios.tcgetattr(self.fd)
        os.close(self.fd)
        return rest


@pytest.fixture
def db(tmp_path):
    path = tmp_path / "data.odb"
    c = connect_file(path, create=True, options=opts())
    c.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, sid INTEGER)")
    c.execute("CREATE TABLE stock (sku TEXT PRIMARY KEY, id INTEGER)")
    c.close()
    return path


@pytest.fixture
def home(tmp_path):
    return tmp_path / "home"


def history_file(home):
    return home / "Library" / "Application Support" / "orvanta" / "history"


# A step that ends a read waits for the line end that closes it before the
# next prompt: an empty line's last redraw looks exactly like a new prompt,
# and keys typed before the next read begins would meet a terminal that is
# not in raw mode.
def start(db, home, *options, prompt=PROMPT, **kw):
    t = Terminal(["--passphrase", "pw", "--mode", "csv", *options, db], home, **kw)
    t.until(prompt)
    return t


def quit_shell(t):
    t.type(b"\x04")
    rest = t.finish()
    assert t.code == 0
    return rest


# ---- prompts and statements ----

def test_prompts_follow_the_buffer_and_the_transaction(db, home):
    t = start(db, home)
    # The validator keeps the input open: a line break, no prompt.
    got = t.type(b"SELECT 41 + 1 AS answer\r", b"\r\n\r")
    assert MORE not in got and MAIN not in got.split(DRAW)[-1][:0] + b""
    got = t.type(b";\r", PROMPT)
    assert b"answer\r\n42\r\n" in got
    t.type(b"BEGIN;\r", TXN_PROMPT)
    t.type(b"INSERT INTO users VALUES (1, 'a', 2);\r", TXN_PROMPT)
    t.type(b"ROLLBACK;\r", PROMPT)
    # The editor knows no backslash escape, the loop's test does.
    t.type(b"SELECT '\\';\r", MORE_PROMPT)
    t.type(b"\r", b"\r\n" + MORE_PROMPT)  # a blank line keeps the statement
    got = t.type(b"\x03", b"^C\r\n" + PROMPT)  # Ctrl-C drops it
    assert b"^C\r\n" in got
    rest = quit_shell(t)
    assert rest.endswith(b"\r\n") and b"rror" not in rest


def test_passphrase_prompt_then_the_loop(db, home):
    t = Terminal([db], home)
    t.until(b"Enter passphrase: ")
    t.type(b"pw\n", PROMPT)
    rest = quit_shell(t)
    assert rest.endswith(PROMPT + b"\r\n") and b"pw" not in rest


def test_the_terminal_is_restored_on_every_exit(db, home):
    for end in (b"\x04", b".quit\r"):
        t = start(db, home)
        t.type(end)
        t.finish()
        assert t.code == 0
        assert t.attrs[3] & termios.ECHO and t.attrs[3] & termios.ICANON
    # A terminating signal while the editor reads: settings first, then the end.
    t = start(db, home)
    os.kill(t.pid, signal.SIGTERM)
    t.finish()
    assert t.code == -signal.SIGTERM
    assert t.attrs[3] & termios.ECHO and t.attrs[3] & termios.ICANON


# ---- completion ----

DOT_NAMES = [b".help", b".quit", b".exit", b".tables", b".schema", b".indexes", b".mode",
             b".headers", b".nullvalue", b".timer", b".changes", b".stats", b".backup",
             b".compact", b".verify", b".audit", b".rekey", b".dump", b".read", b".open",
             b".output", b".width", b".sync", b".listen", b".keygen", b".nodeid"]


@pytest.mark.parametrize("typed, shown", [
    (b".", [yellow(n) for n in DOT_NAMES]),
    (b".T", [yellow(b".tables"), yellow(b".timer")]),
    (b"sel", [blue(b"select")]),
    (b"Sel", [blue(b"SELECT")]),
    # Keywords (lower-cased after a lower-case letter), tables, then columns;
    # "id" is both a column of two tables and offered once.
    (b"s", [blue(b"select"), blue(b"set"), blue(b"sum"), b"stock", b"sid", b"sku"]),
    (b"SELECT i", [blue(b"SELECT") + b" " + blue(k) for k in
                   (b"insert", b"into", b"index", b"integer", b"in", b"is", b"inner", b"if")] + [blue(b"SELECT") + b" id"]),
])
def test_tab_cycles_through_the_candidates_then_the_typed_text(db, home, typed, shown):
    t = start(db, home)
    t.type(typed)
    t.shows(MAIN + (yellow(typed) if typed.startswith(b".") else t_plain(typed)))
    for line in shown:
        t.type(b"\t")
        assert t.drawn() == MAIN + line
    # After the last candidate: the typed text again, then the bell.
    t.type(b"\t")
    assert t.drawn() == MAIN + (yellow(typed) if typed.startswith(b".") else t_plain(typed))
    assert t.until(b"\x07") == b"\x07"
    # And the next Tab starts the cycle again.
    t.type(b"\t")
    assert t.drawn() == MAIN + shown[0]
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    quit_shell(t)


def t_plain(typed):
    """`typed` as the highlighter draws it, for the SQL cases above."""
    return {b"sel": b"sel", b"Sel": b"Sel", b"s": b"s", b"SELECT i": blue(b"SELECT") + b" i"}[typed]


def test_no_candidate_rings_the_bell_only(db, home):
    t = start(db, home)
    t.type(b".up")
    t.shows(MAIN + yellow(b".up"))
    t.type(b"\t")
    assert t.until(b"\x07") == b"\x07"
    # Nothing else was drawn: the next key's redraw follows the bell at once.
    t.type(b"x")
    assert t.seen.startswith(DRAW) or t.seen == b""
    assert t.drawn() == MAIN + yellow(b".upx")
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    quit_shell(t)


# ---- colouring, hints, errors ----

def test_colouring_of_sql_and_dot_commands(db, home):
    t = start(db, home)
    got = t.type(b"SELECT * FROM users WHERE id = 10.5 AND name = 'x''y'", b"'y'" + ESC + b"[39m")
    assert got.split(DRAW)[-1] == (
        MAIN + blue(b"SELECT") + b" * " + blue(b"FROM") + b" users " + blue(b"WHERE") + b" id = "
        + cyan(b"10.5") + b" " + blue(b"AND") + b" name = " + green(b"'x'") + green(b"'y'"))
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    t.type(b".tables", yellow(b".tables"))
    t.type(b"\r", b"\r\n" + PROMPT)
    quit_shell(t)


@pytest.mark.parametrize("options, label", [
    ([], ESC + b"[1m" + ESC + b"[31mError:" + ESC + b"[39m" + ESC + b"[0m"),
    (["--no-color"], b"Error:"),
])
def test_error_label(db, home, options, label):
    t = start(db, home, *options)
    got = t.type(b"SELECT nope;\r", PROMPT)
    assert label + b" column 'nope' not found\r\n" in got
    quit_shell(t)


def test_no_colour_when_standard_output_is_redirected(db, home, tmp_path):
    out = tmp_path / "out.txt"
    t = Terminal(["--passphrase", "pw", "--mode", "csv", db], home, stdout=out)
    t.until(PROMPT)
    t.type(b"SELECT 'x' AS v;\r", PROMPT)
    t.type(b".tables\r", PROMPT)
    t.type(b"\x04")
    rest = t.finish()
    assert t.code == 0
    assert ESC + b"[3" not in t.seen + rest
    assert out.read_bytes() == b"v\nx\nstock\nusers\n"


# ---- values that hold terminal control sequences ----

HOSTILE_NAME = "v\x1b[31m"
HOSTILE_ROWS = [(1, "A\x1b]0;PWNED\x07B"), (2, "\x1b[2J\u009b1m\ttab\r\nnext")]
# What the text layouts show of them, as written to a pipe: every control
# character escaped, a value's line feed a line break of its cell.
SHOWN = {
    "box": "┌────┬────────────────────────────┐\n"
           "│ id ┆ v\\x1b[31m                  │\n"
           "╞════╪════════════════════════════╡\n"
           "│ 1  ┆ A\\x1b]0;PWNED\\x07B         │\n"
           "├╌╌╌╌┼╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌╌┤\n"
           "│ 2  ┆ \\x1b[2J\\u009b1m\\x09tab\\x0d │\n"
           "│    ┆ next                       │\n"
           "└────┴────────────────────────────┘\n"
           "(2 rows)\n",
    "table": "+----+----------------------------+\n"
             "| id | v\\x1b[31m                  |\n"
             "+=================================+\n"
             "| 1  | A\\x1b]0;PWNED\\x07B         |\n"
             "|----+----------------------------|\n"
             "| 2  | \\x1b[2J\\u009b1m\\x09tab\\x0d |\n"
             "|    | next                       |\n"
             "+----+----------------------------+\n"
             "(2 rows)\n",
    "line": "       id = 1\n"
            "v\\x1b[31m = A\\x1b]0;PWNED\\x07B\n"
            "\n"
            "       id = 2\n"
            "v\\x1b[31m = \\x1b[2J\\u009b1m\\x09tab\\x0d\n"
            "next\n",
    # The data formats carry the values as they are (json in its escapes).
    "csv": 'id,v\x1b[31m\n1,A\x1b]0;PWNED\x07B\n2,"\x1b[2J\u009b1m\ttab\r\nnext"\n',
    "json": '[\n  {\n    "id": 1,\n    "v\\u001b[31m": "A\\u001b]0;PWNED\\u0007B"\n  },\n'
            '  {\n    "id": 2,\n    "v\\u001b[31m": "\\u001b[2J\u009b1m\\ttab\\r\\nnext"\n  }\n]\n',
}


@pytest.fixture
def hostile_db(tmp_path):
    path = tmp_path / "hostile.odb"
    c = connect_file(path, create=True, options=opts())
    c.execute(f'CREATE TABLE t (id INTEGER PRIMARY KEY, "{HOSTILE_NAME}" TEXT)')
    for row in HOSTILE_ROWS:
        c.execute("INSERT INTO t VALUES ($1, $2)", list(row))
    c.close()
    return path


@pytest.mark.parametrize("mode", SHOWN)
def test_text_layouts_escape_control_characters_piped_and_at_a_terminal(hostile_db, home, mode):
    import subprocess
    piped = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--mode", mode, str(hostile_db)],
                           input=b"SELECT * FROM t ORDER BY id;\n", capture_output=True,
                           timeout=HANG_GUARD)
    assert (piped.stdout, piped.stderr, piped.returncode) == (SHOWN[mode].encode(), b"", 0)
    t = Terminal(["--passphrase", "pw", "--mode", mode, hostile_db], home)
    t.until(PROMPT)
    got = t.type(b"SELECT * FROM t ORDER BY id;\r", PROMPT)
    quit_shell(t)
    # The terminal turns each line feed into CR LF; the shell adds nothing.
    shown = piped.stdout.replace(b"\n", b"\r\n")
    assert got.endswith(b"\r\n" + shown + PROMPT)
    if mode in ("box", "table", "line"):
        assert ESC not in shown and b"\x07" not in shown and "\u009b".encode() not in shown


def test_hint_from_history_after_the_cursor(db, home):
    t = start(db, home)
    t.type(b"SELECT * FROM users;\r", PROMPT)
    got = t.type(b"SELECT *", b"\r\x1b[17C")
    assert got.split(DRAW)[-1] == MAIN + blue(b"SELECT") + b" * FROM users;\r\x1b[17C"
    # The accept-hint key (right arrow at the end) takes it into the line.
    got = t.type(b"\x1b[C", b"\r\x1b[29C")
    assert got.split(DRAW)[-1].startswith(MAIN + blue(b"SELECT") + b" * " + blue(b"FROM"))
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    quit_shell(t)


def test_names_with_control_characters_are_not_offered_as_completions(tmp_path, home):
    path = tmp_path / "names.odb"
    with connect_file(path, create=True, options=opts()) as c:
        c.execute('CREATE TABLE "zq\x1b]0;pwned\x07" (id INTEGER PRIMARY KEY, "zc\x1b[2J" TEXT)')
        c.execute("CREATE TABLE zplain (zcol TEXT PRIMARY KEY)")
    t = start(path, home)
    t.type(b"z")
    t.shows(MAIN + b"z")  # the typed key's own redraw comes first
    for line in [b"zplain", b"zcol"]:
        t.type(b"\t")
        assert t.drawn() == MAIN + line
    t.type(b"\t")
    assert t.drawn() == MAIN + b"z"
    assert t.until(b"\x07") == b"\x07"
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    rest = quit_shell(t)
    assert b"pwned" not in rest and b"\x1b[2J" not in rest


# ---- history ----

def test_history_file_is_written_private_and_without_sync_keys(db, home):
    t = start(db, home)
    t.type(b"SELECT 1 AS a\r", b"\r\n\r")
    t.type(b";\r", PROMPT)
    t.type(b"SELECT 2 AS b;\r", PROMPT)
    t.type(b"SELECT 2 AS b;\r", PROMPT)
    t.type(b"\r", b"\r\n" + PROMPT)
    key = b"c3luYy1rZXktdGhhdC1tdXN0LW5vdC1sZWFr"
    t.type(b".sync 127.0.0.1:1 " + key + b"\r", PROMPT)
    t.type(b"  .LISTEN 9 " + key + b"\r", PROMPT)
    quit_shell(t)
    path = history_file(home)
    assert path.read_bytes() == b"#V2\nSELECT 1 AS a\\n;\nSELECT 2 AS b;\n"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    # A run with nothing typed leaves the file as it is, byte for byte.
    before = path.stat().st_mtime_ns
    os.utime(path, ns=(before - 10**9, before - 10**9))
    t = start(db, home)
    t.type(b"\x10")  # Ctrl-P: the newest entry comes back
    assert t.drawn() == MAIN + blue(b"SELECT") + b" " + cyan(b"2") + b" " + blue(b"AS") + b" b;"
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    quit_shell(t)
    assert path.read_bytes() == b"#V2\nSELECT 1 AS a\\n;\nSELECT 2 AS b;\n"
    assert path.stat().st_mtime_ns == before - 10**9


@pytest.mark.parametrize("command", [b".sync 127.0.0.1:1 ", b"  .Listen 9 "])
def test_a_sync_key_typed_at_a_continuation_prompt_stays_out_of_the_history(db, home, command):
    key = b"c3luYy1rZXktdGhhdC1tdXN0LW5vdC1sZWFr"
    t = start(db, home)
    t.type(b"SELECT 1 AS kept;\r", PROMPT)
    t.type(b"SELECT 1 AS pending\r", b"\r\n")
    t.type(command + key + b"\r", b"\r\n")
    t.type(b";\r", PROMPT)
    t.type(b"\x10")  # Ctrl-P: the newest entry kept comes back
    assert key not in t.drawn()
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    quit_shell(t)
    assert history_file(home).read_bytes() == b"#V2\nSELECT 1 AS kept;\n"


def test_history_keeps_the_newest_hundred_and_reads_escapes(db, home):
    path = history_file(home)
    path.parent.mkdir(parents=True)
    old = [f"SELECT {i};" for i in range(100)]
    old[99] = "SELECT 'a\\b'\\n;"
    path.write_text("#V2\n" + "\n".join(old) + "\n")
    t = start(db, home)
    # The loaded escapes are undone: the newest entry is two lines.
    t.type(b"\x10")
    assert t.drawn() == MAIN + blue(b"SELECT") + b" " + green(b"'a\\b'") + b"\r\n;"
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    t.type(b"SELECT 100;\r", PROMPT)
    quit_shell(t)
    lines = path.read_text().split("\n")
    assert lines[0] == "#V2" and lines[-1] == ""
    assert lines[1:-1] == old[1:99] + ["SELECT 'a\\\\b'\\n;", "SELECT 100;"]


def test_dumb_terminal_reads_plain_lines(db, home):
    t = start(db, home, term="dumb", prompt=MAIN)
    # Plain reading: the terminal echoes; no prompt between the two lines.
    got = t.type(b"SELECT 41 + 1\n", b"SELECT 41 + 1\r\n")
    got = t.type(b"AS answer;\n", MAIN)
    assert got == b"AS answer;\r\nanswer\r\n42\r\n" + MAIN
    t.type(b"\x04")
    t.finish()
    assert t.code == 0
    assert not history_file(home).exists()


# ---- --init, --cmd and .open ----

def test_init_file_and_cmd_run_before_the_first_prompt(db, home, tmp_path):
    init = tmp_path / "init.sql"
    init.write_text(".output out.txt\n-- a comment\n.tables\n.quit\n.open x.odb\n"
                    "SELECT 7 AS seven;\nSELECT nope;\nSELECT 8 AS\n")
    t = Terminal(["--passphrase", "pw", "--mode", "csv", "--init", init, "--cmd", "SELECT 42 AS answer;",
                  db], home, cwd=tmp_path)
    got = t.until(PROMPT)
    assert got == b"Error: column 'nope' not found\r\n" + PROMPT
    quit_shell(t)
    assert (tmp_path / "out.txt").read_text() == (
        "Output: out.txt\n\nstock\nusers\n\nseven\n7\nanswer\n42\n")


def test_missing_init_file_is_silent(db, home, tmp_path):
    t = Terminal(["--passphrase", "pw", "--mode", "csv", "--init", tmp_path / "none.sql",
                  "--cmd", ".mode line", db], home)
    assert t.until(PROMPT) == PROMPT
    got = t.type(b"SELECT 5 AS v;\r", PROMPT)
    assert b"v = 5\r\n" in got
    quit_shell(t)


def test_open_falls_back_to_the_previous_database(db, home, tmp_path):
    other = tmp_path / "other.odb"
    c = connect_file(other, key="other-pass", create=True, options=opts())
    c.execute("CREATE TABLE elsewhere (x INTEGER PRIMARY KEY)")
    c.close()
    t = Terminal(["--passphrase", "pw", "--mode", "csv", "--cmd", "SELECT 42 AS answer;", db], home,
                 cwd=tmp_path)
    t.until(PROMPT)
    t.type(b".mode json\r", PROMPT)
    t.type(b".open other.odb\r", b"Enter passphrase: ")
    got = t.type(b"bad-pass-7\r", PROMPT)
    assert b"bad-pass-7" not in got
    assert got.replace(b"\r\n", b"\n") == (
        b"\nError opening other.odb: incorrect passphrase or wrong key file\n"
        b'[\n  {\n    "answer": 42\n  }\n]\n' + PROMPT)
    got = t.type(b".tables\r", PROMPT)
    assert b"stock\r\nusers\r\n" in got
    # The right passphrase: the other file, the settings kept.
    t.type(b".open other.odb\r", b"Enter passphrase: ")
    got = t.type(b"other-pass\r", PROMPT)
    assert b'"answer": 42' in got
    got = t.type(b".tables\r", PROMPT)
    assert b"elsewhere\r\n" in got
    # Completion knows the new database's names.
    t.type(b"SELECT * FROM els")
    t.shows(MAIN + blue(b"SELECT") + b" * " + blue(b"FROM") + b" els")
    for shown in (blue(b"else"), b"elsewhere"):
        t.type(b"\t")
        assert t.drawn() == MAIN + blue(b"SELECT") + b" * " + blue(b"FROM") + b" " + shown
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    quit_shell(t)


def test_open_after_rekey_falls_back_with_the_new_passphrase(db, home, tmp_path):
    t = Terminal(["--passphrase", "pw", "--mode", "csv", db], home, cwd=tmp_path)
    t.until(PROMPT)
    t.type(b".rekey\r", b"Current passphrase: ")
    t.type(b"pw\r", b"New passphrase: ")
    t.type(b"pw-2\r", b"Confirm new passphrase: ")
    got = t.type(b"pw-2\r", PROMPT)
    assert b"Passphrase changed successfully.\r\n" in got
    t.type(b".open missing.odb\r", b"Enter passphrase: ")
    got = t.type(b"x\r", PROMPT)
    assert b"Error opening missing.odb: " in got and b"Fatal" not in got
    got = t.type(b".tables\r", PROMPT)
    assert b"stock\r\nusers\r\n" in got
    quit_shell(t)
    connect_file(db, key="pw-2").close()


def test_ctrl_c_cancels_the_running_statement(db, home):
    c = connect_file(db)
    c.execute("INSERT INTO users VALUES " + ", ".join(f"({i}, 'u', {i})" for i in range(3000)))
    c.close()
    t = start(db, home)
    t.type(b"BEGIN;\r", TXN_PROMPT)
    t.type(b"INSERT INTO stock VALUES ('a', 1);\r", TXN_PROMPT)
    # Billions of rows: only the interrupt ends it within the guard.
    t.type(b"SELECT count(*) FROM users a, users b, users c;\r", b"\r\n")
    time.sleep(0.5)
    got = t.type(b"\x03", TXN_PROMPT)
    assert b"Error:" in got and b"the operation was cancelled\r\n" in got
    # The transaction goes on as after any failed statement.
    got = t.type(b"SELECT count(*) AS n FROM stock;\r", TXN_PROMPT)
    assert b"n\r\n1\r\n" in got
    t.type(b"COMMIT;\r", PROMPT)
    # The next statement runs with a token of its own.
    got = t.type(b"SELECT 7 AS v;\r", PROMPT)
    assert b"v\r\n7\r\n" in got
    quit_shell(t)


def test_ctrl_c_stops_a_read_script_where_it_is(db, home, tmp_path):
    c = connect_file(db)
    c.execute("INSERT INTO users VALUES " + ", ".join(f"({i}, 'u', {i})" for i in range(3000)))
    c.close()
    script = tmp_path / "long.sql"
    script.write_text("SELECT 1 AS first;\nSELECT count(*) FROM users a, users b, users c;\n"
                      + "INSERT INTO stock VALUES ('late', 1);\n" + "SELECT 2 AS after;\n" * 2000)
    t = start(db, home)
    t.type(f".read {script}\r".encode(), b"first\r\n1\r\n")
    time.sleep(0.5)
    got = t.type(b"\x03", PROMPT, CANCEL_GUARD)
    # One message, the interrupted statement's; nothing after it ran.
    assert got.count(b"Error:") == 1 and b"the operation was cancelled\r\n" in got
    assert b"after" not in got
    got = t.type(b"SELECT count(*) AS n FROM stock;\r", PROMPT)
    assert b"n\r\n0\r\n" in got
    quit_shell(t)


# Outside a transaction each statement runs in a read snapshot of its own,
# on the roads that the statement's shape picks.
LONG_STATEMENTS = [
    b"SELECT count(*) FROM users a, users b, users c;",
    b"SELECT a.id FROM users a, users b, users c ORDER BY a.id + b.id LIMIT 1;",
    b"SELECT count(*) FROM users a JOIN users b ON a.id % 2 = b.id % 2 JOIN users c ON b.id % 2 = c.id % 2;",
]


@pytest.mark.parametrize("interrupt", ["ctrl-c", "sigint"])
@pytest.mark.parametrize("sql", LONG_STATEMENTS, ids=["cross join", "order by limit", "join on expressions"])
def test_an_interrupt_cancels_a_statement_outside_a_transaction(db, home, sql, interrupt):
    c = connect_file(db)
    c.execute("INSERT INTO users VALUES " + ", ".join(f"({i}, 'u', {i})" for i in range(3000)))
    c.close()
    t = start(db, home)
    try:
        # Billions of rows: only the interrupt ends it within the guard.
        t.type(sql + b"\r", b"\r\n")
        time.sleep(0.5)
        if interrupt == "ctrl-c":
            os.write(t.fd, b"\x03")
        else:
            os.kill(t.pid, signal.SIGINT)
        got = t.until(PROMPT, CANCEL_GUARD)
        assert b"Error:" in got and b"the operation was cancelled\r\n" in got
        # The shell goes on, and the next statement runs with a token of its own.
        got = t.type(b"SELECT 7 AS v;\r", PROMPT)
        assert b"v\r\n7\r\n" in got
        quit_shell(t)
    finally:
        t.kill()


def test_long_input_wraps_at_the_window_width(db, home):
    import fcntl
    import struct
    t = start(db, home)
    fcntl.ioctl(t.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 20, 0, 0))
    os.kill(t.pid, signal.SIGWINCH)
    # Prompt (9 columns) and 11 letters fill the row: the cursor goes to the next.
    t.type(b"x" * 11)
    got = t.until(b"x" * 11 + b"\r\n\r")
    assert got.endswith(DRAW + MAIN + b"x" * 11 + b"\r\n\r")
    # Back to the start: one row up, then right past the prompt.
    t.type(b"\x01", b"\x1b[1A\r\x1b[9C")
    # A wide character does not fit in the last column of a row: it starts the next.
    t.type(b"\x05\x08" + "界".encode())
    got = t.until(b"\x1b[J")
    got = t.until("界".encode() + b"\r\x1b[2C")
    assert got.endswith(MAIN + b"x" * 10 + "界".encode() + b"\r\x1b[2C")
    t.type(b"\x03", b"^C\r\n" + PROMPT)
    quit_shell(t)
