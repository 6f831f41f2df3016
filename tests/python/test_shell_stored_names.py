"""Stored names that hold control characters (a table named with the
sequence that retitles a terminal window) never reach the terminal raw from
the shell: listings show them escaped as the result grid does (in the text
layouts), and messages naming them (errors, both sides' sync reports) always
do."""
import subprocess

import pytest

from conftest import connect_file, opts
from test_shell_sync import HANG_GUARD, LAUNCHER, Listener, make_db, sync_lines

RETITLE = "\x1b]0;pwned\x07"
SHOWN = "\\x1b]0;pwned\\x07"


def run(db_path, script, mode):
    r = subprocess.run([str(LAUNCHER), "--passphrase", "pw", "--mode", mode, str(db_path)],
                       input=script.encode(), capture_output=True, timeout=HANG_GUARD)
    return r.stdout.decode(), r.stderr.decode(), r.returncode


@pytest.fixture
def hostile(tmp_path):
    path = tmp_path / "h.odb"
    with connect_file(path, create=True, options=opts()) as db:
        db.execute(f'CREATE TABLE "t{RETITLE}" (id INTEGER PRIMARY KEY, "c{RETITLE}" TEXT, n INTEGER)')
        db.execute(f'CREATE UNIQUE INDEX "i{RETITLE}" ON "t{RETITLE}" (n)')
        db.execute(f'CREATE VIEW "v{RETITLE}" AS SELECT id FROM "t{RETITLE}"')
        db.execute(f"INSERT INTO \"t{RETITLE}\" VALUES (1, 'a', 1)")
    return path


@pytest.mark.parametrize("mode, escaped", [
    ("box", True), ("table", True), ("line", True), ("csv", False), ("json", False),
])
def test_listings_escape_stored_names_where_the_grid_does(hostile, mode, escaped):
    name = SHOWN if escaped else RETITLE
    out, err, code = run(hostile, ".tables\n.schema\n.indexes\n", mode)
    assert (err, code) == ("", 0)
    assert ("\x1b" not in out) == escaped
    assert out.startswith(f"t{name}\n")
    assert f"  c{name} TEXT,\n" in out and f"i{name} UNIQUE ON t{name} (n)\n" in out
    # The grid beside them follows the same rule (json writes its own escapes).
    grid, _, _ = run(hostile, f'SELECT "c{RETITLE}" FROM "t{RETITLE}";\n', mode)
    assert ("\x1b" not in grid) == (escaped or mode == "json")


@pytest.mark.parametrize("mode", ["box", "csv"])
def test_errors_naming_stored_objects_are_escaped_in_every_mode(hostile, mode):
    out, err, code = run(hostile, f"INSERT INTO \"t{RETITLE}\" VALUES (2, 'b', 1);\n"
                                  f".schema nosuch{RETITLE}\n", mode)
    assert err == f"Error: unique constraint violated on index 'i{SHOWN}'\n"
    assert out == f"Error: table 'nosuch{SHOWN}' not found\n" and code == 1


def test_both_sides_sync_reports_escape_the_peers_names(tmp_path):
    a = make_db(tmp_path, "a.odb", [f'CREATE TABLE "t{RETITLE}" (id INTEGER PRIMARY KEY)',
                                     f'INSERT INTO "t{RETITLE}" VALUES (1), (2)'])
    b = make_db(tmp_path, "b.odb")
    listener = Listener(b)
    out, err, code = sync_lines(a, listener.port)
    r_out, r_err, r_code = listener.finish()
    assert (err, code, r_err, r_code) == ("", 0, "", 0)
    for said in (out, r_out):
        assert "\x1b" not in said and f"  t{SHOWN}: 2 entries\n" in said
