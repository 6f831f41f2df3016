"""Sync between two shells over loopback when a name means different things
on the two sides: rows left without their definition by a run cut off
between a table's rows and the catalog, a table against a view, and a table
past the entry limit."""
import re
import subprocess

import pytest

from test_shell_sync import (CATALOG_PATCH, HANG_GUARD, HOLD, KEY, LAUNCHER, Listener, Relay,
                             make_db, rows_sql, shell, sync_lines, table_db)


def everything(path):
    """Every table, view and row a shell shows for the database."""
    out, err, code = shell(path, ".tables\n")
    assert (err, code) == ("", 0)
    script = "".join(f"SELECT * FROM {name};\n" for name in out.split())
    rows = shell(path, script)[0] if script else ""
    return out, rows, shell(path, ".schema\n")[0]


def cut_run(a, b, at=CATALOG_PATCH):
    """A run from `a` into `b`, held by the relay at the initiator's record
    `at` (by default once t's rows were acknowledged and before the
    catalog's patch): the initiator is killed."""
    listener = Listener(b)
    relay = Relay(listener.port, on_record=lambda i, r: HOLD if i == at else r)
    initiator = subprocess.Popen([str(LAUNCHER), "--passphrase", "pw", str(a)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    initiator.stdin.write(f".sync 127.0.0.1:{relay.port} {KEY}\n".encode())
    initiator.stdin.close()
    initiator.stdin = None
    assert relay.held.wait(HANG_GUARD)
    initiator.kill()
    initiator.wait()
    relay.close()
    assert listener.finish()[2] == 1


def refused(source, target, text):
    listener = Listener(target)
    out, _, code = sync_lines(source, listener.port)
    r_out, _, r_code = listener.finish()
    assert (out, code) == (f"Syncing to 127.0.0.1:{listener.port}...\n"
                           f"Error: sync error: database error: sync error: {text}\n", 1)
    assert r_out.endswith(f"Error: sync error: remote error: {text}\n") and r_code == 1


def synced(source, target):
    listener = Listener(target)
    out, err, code = sync_lines(source, listener.port)
    assert (err, code) == ("", 0), out
    assert listener.finish()[2] == 0


ORPHAN_AT_RECEIVER = ("table 't' has rows but no definition on the receiving side (left by an "
                      "interrupted sync; DROP TABLE of that name on that side clears it); "
                      "nothing was synced")


def test_rows_left_without_definition_refuse_a_redefined_table_until_dropped(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    cut_run(a, b)
    assert shell(b, ".tables\n")[0] == ""
    # The initiator redefines t: its rows must never land among the old ones.
    assert shell(a, "DROP TABLE t;\nCREATE TABLE t (id INTEGER PRIMARY KEY, price REAL);\n"
                    "INSERT INTO t VALUES (1, 1.5), (2, 2.5);\n")[2] == 0
    before = (everything(a), everything(b), b.read_bytes())
    refused(a, b, ORPHAN_AT_RECEIVER)
    assert (everything(a), everything(b), b.read_bytes()) == before
    # The name is not stuck: DROP TABLE removes the rows nothing describes.
    assert shell(b, "DROP TABLE t;\n") == ("", "", 0)
    synced(a, b)
    assert everything(b) == everything(a)
    assert shell(b, "SELECT * FROM t ORDER BY id;\n")[0] == "id,price\n1,1.5\n2,2.5\n"
    assert shell(b, ".verify\n")[2] == 0


@pytest.mark.parametrize("make_t", [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, w INTEGER);\n",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, w INTEGER);\nALTER TABLE u RENAME TO t;\n",
], ids=["created", "renamed onto"])
def test_rows_left_without_definition_give_way_to_a_new_table(tmp_path, make_t):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    cut_run(a, b)
    assert shell(b, make_t + "INSERT INTO t VALUES (7, 70);\nSELECT * FROM t;\n") == ("id,w\n7,70\n", "", 0)
    assert shell(b, ".verify\n")[2] == 0


def test_rows_left_without_definition_on_the_sending_side_are_refused(tmp_path):
    a = table_db(tmp_path, "a.odb")
    b = make_db(tmp_path, "b.odb")
    cut_run(a, b)
    c = make_db(tmp_path, "c.odb", ["CREATE TABLE t (id INTEGER PRIMARY KEY, z INTEGER)",
                                    "INSERT INTO t VALUES (1, 10)"])
    before = everything(c)
    refused(b, c, "table 't' has rows but no definition on the sending side (left by an "
                  "interrupted sync; DROP TABLE of that name on that side clears it); nothing "
                  "was synced")
    assert everything(c) == before


BASE = ["CREATE TABLE q (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO q VALUES (1, 'one')"]


@pytest.mark.parametrize("sender, receiver, text", [
    (["CREATE TABLE p (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO p VALUES (5, 'five')"],
     ["CREATE VIEW p AS SELECT * FROM q"],
     "'p' is a table on the sending side and a view on the receiving side"),
    (["CREATE VIEW p AS SELECT * FROM q"],
     ["CREATE TABLE p (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO p VALUES (5, 'five')"],
     "'p' is a view on the sending side and a table on the receiving side"),
    (["CREATE MATERIALIZED VIEW p AS SELECT id, v FROM q"],
     ["CREATE TABLE p (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO p VALUES (5, 'five')"],
     "'p' is a materialized view on the sending side and a table on the receiving side (a table "
     "left there by an interrupted sync is cleared by DROP TABLE of that name on the receiving "
     "side)"),
    (["CREATE TABLE p (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO p VALUES (5, 'five')"],
     ["CREATE MATERIALIZED VIEW p AS SELECT id, v FROM q"],
     "'p' is a table on the sending side and a materialized view on the receiving side"),
], ids=["table-view", "view-table", "matview-table", "table-matview"])
def test_a_table_and_a_view_of_one_name_refuse_the_run(tmp_path, sender, receiver, text):
    a = make_db(tmp_path, "a.odb", BASE + sender)
    b = make_db(tmp_path, "b.odb", BASE + receiver)
    before = (everything(a), everything(b))
    refused(a, b, text + "; nothing was synced")
    assert (everything(a), everything(b)) == before


def test_views_and_triggers_of_one_name_follow_the_sending_side(tmp_path):
    a = make_db(tmp_path, "a.odb", BASE + [
        "CREATE VIEW w AS SELECT id FROM q",
        "CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT)",
        "CREATE TRIGGER tr AFTER INSERT ON q FOR EACH ROW "
        "BEGIN INSERT INTO log VALUES (NEW.id, 'from a'); END"])
    b = make_db(tmp_path, "b.odb", BASE + [
        "CREATE VIEW w AS SELECT v FROM q",
        "CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT)",
        "CREATE TRIGGER tr AFTER INSERT ON q FOR EACH ROW "
        "BEGIN INSERT INTO log VALUES (NEW.id, 'from b'); END"])
    synced(a, b)
    assert shell(b, "SELECT * FROM w;\n")[0] == "id\n1\n"
    assert shell(b, "INSERT INTO q VALUES (2, 'two');\nSELECT * FROM log;\n")[0] == \
        "id,note\n2,from a\n"


def test_a_table_past_the_entry_limit_says_which_limit(tmp_path):
    rows = 1_000_001
    digits = ", ".join(f"({i})" for i in range(1000))
    a = make_db(tmp_path, "a.odb", ["CREATE TABLE d (x INTEGER PRIMARY KEY)",
                                    f"INSERT INTO d VALUES {digits}",
                                    "CREATE TABLE h (id INTEGER PRIMARY KEY)",
                                    "INSERT INTO h SELECT a.x * 1000 + b.x FROM d a, d b",
                                    f"INSERT INTO h VALUES ({rows - 1})"])
    b = make_db(tmp_path, "b.odb")
    before = everything(b)
    text = ("table 'h' has more than 1,000,000 entries to send; sync is limited to 1,000,000 "
            "per table")
    listener = Listener(b)
    out, _, code = sync_lines(a, listener.port)
    r_out, _, r_code = listener.finish()
    assert (out, code) == (f"Syncing to 127.0.0.1:{listener.port}...\n"
                           f"Error: sync error: database error: {text}\n", 1)
    assert r_out.endswith(f"Error: sync error: remote error: {text}\n") and r_code == 1
    assert everything(b) == before
    assert shell(a, "SELECT count(*) AS n FROM h;\n")[0] == f"n\n{rows}\n"
