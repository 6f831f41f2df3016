"""Sync from the shell: .keygen and .nodeid through a pipe, and sync runs
between two real shell processes over loopback."""
import re
import subprocess

from conftest import BUILD_DIR

LAUNCHER = BUILD_DIR / "orvantadb"
HANG_GUARD = 120  # a guard against a hung child, not a measurement


def shell(db_path, script, create=False):
    args = [str(LAUNCHER), "--passphrase", "pw", "--mode", "csv"]
    if create:
        args.append("--create")
    r = subprocess.run(args + [str(db_path)], input=script.encode(), capture_output=True,
                       timeout=HANG_GUARD)
    return r.stdout.decode(), r.stderr.decode(), r.returncode


def test_nodeid_is_created_once_and_kept(db_path):
    first, err, code = shell(db_path, ".nodeid\n.nodeid\n")
    assert (err, code) == ("", 0)
    lines = first.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert re.fullmatch(r"[0-9a-f]{16}", lines[0])
    assert shell(db_path, ".nodeid\n")[0] == first.splitlines()[0] + "\n"


def test_nodeid_beside_an_open_write_transaction(db_path):
    script = "CREATE TABLE t (a INTEGER PRIMARY KEY);\nBEGIN;\nINSERT INTO t VALUES (1);\n.nodeid\n"
    assert shell(db_path, script) == ("Error: a write transaction is already active\n", "", 1)


def test_keygen_prints_two_different_keys(db_path):
    out, err, code = shell(db_path, ".keygen\n.keygen\n")
    assert (err, code) == ("", 0)
    keys = out.splitlines()
    assert len(keys) == 2 and keys[0] != keys[1]
    for key in keys:
        assert re.fullmatch(r"[A-Za-z0-9+/]{43}=", key)
