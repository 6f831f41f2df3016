"""Another database's files kept under names shaped like the temporaries of a
database (path + ".tmp.<pid>.<n>", beside its key file and audit log too),
whose process is gone, and a copy of the database's own data file saved so:
creating the database there, opening it, backing up to its path and the MCP
server's start leave every one as it was."""
import subprocess
import sys

import pytest

import orvantadb

from conftest import connect_file, opts, strace_env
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


def _strace_runs():
    try:
        return subprocess.run(["strace", "-qq", "-e", "trace=getdents64", "true"],
                              capture_output=True, timeout=30, env=strace_env()).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def directory_readings(tmp_path, folder, statements):
    """How many times a child running `statements` read `folder` to its end
    (the getdents64 calls that return 0), under strace."""
    log = tmp_path / "strace.log"
    child = f"import sys; sys.path[:0] = {sys.path!r}; import orvantadb; {statements}"
    run = subprocess.run(["strace", "-f", "-qq", "-y", "-o", str(log), "-e", "trace=getdents64",
                          sys.executable, "-c", child], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120, env=strace_env())
    assert run.returncode == 0, run.stderr
    reads = [line for line in log.read_text().splitlines() if f"<{folder}>" in line]
    return len([line for line in reads if line.endswith("= 0")])


@pytest.mark.skipif(not _strace_runs(), reason="needs strace")
def test_an_open_reads_the_database_directory_once(tmp_path):
    """The sweep of temporaries looks for those of every file beside the
    database in one reading of the directory, however many files it holds."""
    folder = tmp_path / "db"
    folder.mkdir()
    path = folder / "d.odb"
    connect_file(path, create=True, options=opts()).close()
    for i in range(3000):
        (folder / f"other-{i}").touch()
    assert directory_readings(tmp_path, folder, f"orvantadb.connect({str(path)!r}, key='pw').close()") == 1


@pytest.mark.skipif(not _strace_runs(), reason="needs strace")
def test_a_backup_reads_its_destination_directory_once(tmp_path):
    """A backup's checks of its destination (audit generations, its own
    remains, the temporaries of a copy killed there) share one reading of the
    destination's directory, however many files it holds."""
    source = tmp_path / "s.odb"
    connect_file(source, create=True, options=opts()).close()
    folder = tmp_path / "dest"
    folder.mkdir()
    for i in range(3000):
        (folder / f"other-{i}").touch()
    backup = f"db = orvantadb.connect({str(source)!r}, key='pw'); " \
             f"db.backup({str(folder / 'copy.odb')!r}); db.close()"
    assert directory_readings(tmp_path, folder, backup) == 1
    connect_file(folder / "copy.odb", options=opts()).close()
