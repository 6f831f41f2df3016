"""Another database's files kept under names shaped like the temporaries of a
database (path + ".tmp.<pid>.<n>", beside its key file and audit log too),
whose process is gone, and a copy of the database's own data file saved so:
creating the database there, opening it, backing up to its path and the MCP
server's start leave every one as it was."""
import subprocess
import sys

import pytest

import orvantadb

from conftest import connect_file, opts
from mcp_child import run


def _gone_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def _others_files_under_temporary_names(folder, path):
    other = folder / "other.odb"
    db = connect_file(other, create=True, options=opts())
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'kept')")
    db.close()
    pid = _gone_pid()
    for n, suffix in enumerate(["", ".orvanta-keys", ".orvanta-audit"]):
        saved = folder / f"{path.name}{suffix}.tmp.{pid}.{n}"
        saved.write_bytes((folder / f"other.odb{suffix}").read_bytes())
    return {f.name: f.read_bytes() for f in folder.iterdir() if ".tmp." in f.name}


def _create(folder, path):
    connect_file(path, create=True, options=opts()).close()


def _open(folder, path):
    connect_file(path, options=opts()).close()


def _backup_to(folder, path):
    source = connect_file(folder / "source.odb", create=True, options=opts())
    source.backup(str(path))
    source.close()


def _mcp_start(folder, path):
    status, _, err = run(["--db", str(path), "--embedder", "mock"], key="pw")
    assert status == 0, err


@pytest.mark.parametrize("road", [_create, _open, _backup_to, _mcp_start],
                         ids=["create", "open", "backup", "mcp"])
def test_another_databases_files_under_temporary_names_stay(tmp_path, road):
    path = tmp_path / "d.odb"
    if road is _open:
        connect_file(path, create=True, options=opts()).close()
    saved = _others_files_under_temporary_names(tmp_path, path)
    if road is _open:
        snapshot = tmp_path / f"d.odb.tmp.{_gone_pid()}.9"
        snapshot.write_bytes(path.read_bytes())
        saved[snapshot.name] = snapshot.read_bytes()
    road(tmp_path, path)
    assert {f.name: f.read_bytes() for f in tmp_path.iterdir() if ".tmp." in f.name} == saved
    db = connect_file(path, options=opts())
    db.close()


def test_a_backup_refused_onto_its_own_path_removes_nothing(tmp_path):
    """A backup onto the source's own path is refused by its checks before
    anything is judged: a snapshot of the source kept under a temporary's
    name, and copies of its side files, stay."""
    path = tmp_path / "d.odb"
    db = connect_file(path, create=True, options=opts())
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    pid = _gone_pid()
    for n, suffix in enumerate(["", ".orvanta-keys", ".orvanta-audit"]):
        (tmp_path / f"d.odb{suffix}.tmp.{pid}.{n}").write_bytes((tmp_path / f"d.odb{suffix}").read_bytes())
    saved = {f.name: f.read_bytes() for f in tmp_path.iterdir() if ".tmp." in f.name}
    with pytest.raises(orvantadb.OrvantaError, match=f"database already exists at {path}"):
        db.backup(str(path))
    db.close()
    assert {f.name: f.read_bytes() for f in tmp_path.iterdir() if ".tmp." in f.name} == saved
