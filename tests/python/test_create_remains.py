"""What the creating roads never take for the remains of an unfinished create:
connect(create=True), a connect() that creates a missing file, and the MCP
server's start each refuse these paths and leave every file as it was."""
import os
import subprocess
import sys
import textwrap

import pytest

import orvantadb
from conftest import connect_file, opts
from mcp_child import run

_HEADER = 512
_CREATE_SIZE = 1 << 20  # the size a create gives the data file before its first commit

_CREATE_IN_CHILD = textwrap.dedent(f"""
    import sys
    sys.path[:0] = {sys.path!r}
    import orvantadb
    orvantadb.connect(sys.argv[1], key="pw", create=True,
                      options=orvantadb.DatabaseOptions(argon2_profile="iot")).close()
""")


@pytest.fixture(scope="module")
def uncommitted_header(tmp_path_factory):
    """The 512-byte header a create writes before its first commit, caught by
    reading the new data file while it holds nothing else."""
    path = tmp_path_factory.mktemp("remains") / "r.odb"
    for _ in range(100):
        for f in path.parent.iterdir():
            f.unlink()
        child = subprocess.Popen([sys.executable, "-c", _CREATE_IN_CHILD, str(path)])
        caught = None
        while caught is None and child.poll() is None:
            try:
                data = path.read_bytes()
            except FileNotFoundError:
                continue
            if len(data) == _HEADER:
                caught = data
        child.kill()
        child.wait()
        if caught is not None:
            return caught
    pytest.fail("no create was caught before its first commit")


def _committed_with_rows(path):
    db = connect_file(path, create=True, options=opts())
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.execute("INSERT INTO t VALUES (1, 'kept'), (2, 'kept too')")
    db.close()


def _header_replaced(path, header, audit_log):
    _committed_with_rows(path)
    data = bytearray(path.read_bytes())
    data[:_HEADER] = header
    path.write_bytes(bytes(data))
    if not audit_log:
        os.unlink(f"{path}.orvanta-audit")


def _other_database_keys(path, header):
    other = path.parent / "elsewhere"
    other.mkdir()
    connect_file(other / "o.odb", create=True, options=opts()).close()
    keys = (other / "o.odb.orvanta-keys").read_bytes()
    for f in other.iterdir():
        f.unlink()
    other.rmdir()
    path.write_bytes(header)
    (path.parent / f"{path.name}.orvanta-keys").write_bytes(keys)


def _cut_to_nothing(path, header):
    connect_file(path, create=True, options=opts()).close()
    os.truncate(path, 0)


CASES = {
    "committed database under a never-committed header, with its audit log":
        lambda p, h: _header_replaced(p, h, audit_log=True),
    "committed database under a never-committed header, without its audit log":
        lambda p, h: _header_replaced(p, h, audit_log=False),
    "never-committed header over zeros past the size a create gives the file":
        lambda p, h: p.write_bytes(h + bytes(_CREATE_SIZE + 4096 - _HEADER)),
    "remains beside another database's key file": _other_database_keys,
    "committed database cut to nothing beside its key file and audit log": _cut_to_nothing,
}


def _files(folder):
    return {f.name: f.read_bytes() for f in folder.iterdir()}


def _connect_create(path):
    with pytest.raises(orvantadb.OrvantaError):
        connect_file(path, create=True, options=opts())


def _connect_auto(path):
    with pytest.raises(orvantadb.OrvantaError):
        connect_file(path, options=opts())


def _mcp_start(path):
    status, _, err = run(["--db", path, "--embedder", "mock"], key="pw")
    assert status == 1, err


@pytest.mark.parametrize("road", [_connect_create, _connect_auto, _mcp_start],
                         ids=["create", "connect", "mcp"])
@pytest.mark.parametrize("case", list(CASES))
def test_what_is_not_remains_is_refused_and_kept(tmp_path, uncommitted_header, case, road):
    folder = tmp_path / "db"
    folder.mkdir()
    path = folder / "x.odb"
    CASES[case](path, uncommitted_header)
    before = _files(folder)
    road(path)
    assert _files(folder) == before


def test_a_never_committed_header_over_written_pages_is_reported_as_damage(
        tmp_path, uncommitted_header):
    path = tmp_path / "x.odb"
    _header_replaced(path, uncommitted_header, audit_log=False)
    with pytest.raises(orvantadb.OrvantaError) as info:
        connect_file(path, create=False)
    assert str(info.value).endswith(
        f"{path} is damaged: its file header says that no commit was ever made, but the rest of "
        "the file or its audit log shows that the database was committed")


# Paths that an open refuses, and what its words must name. Each says what
# to do with the file in the way, never "create again" where a create would
# refuse too.
def _remains_beside_other_keys(path, header):
    _other_database_keys(path, header)
    return (f"{path} holds a database creation that did not finish, but the key file "
            f"{path}.orvanta-keys belongs to another database, which a create does not remove: "
            "move it aside, then create the database again to replace the remains")


def _remains_beside_a_key_file_link(path, header):
    path.write_bytes(header)
    os.symlink(path.parent / "elsewhere", f"{path}.orvanta-keys")
    return (f"{path} holds a database creation that did not finish, but the key file "
            f"{path}.orvanta-keys is a symbolic link, which a create does not remove: "
            "move it aside, then create the database again to replace the remains")


def _remains_beside_a_region_key_store(path, header):
    path.write_bytes(header)
    (path.parent / f"{path.name}.orvanta-regions").write_bytes(b"a store")
    return (f"{path} holds a database creation that did not finish, but a region key store is "
            f"at {path}.orvanta-regions, which a create does not remove: move it aside, then "
            "create the database again to replace the remains")


def _committed_without_its_key_file(path, header):
    _committed_with_rows(path)
    os.unlink(f"{path}.orvanta-keys")
    return (f"the key file {path}.orvanta-keys of the database {path} is missing: the "
            "database's keys are in no other file, so it cannot be opened until the key file "
            "is put back (or recreated from a key backup)")


def _dangling_link(path, header):
    os.symlink(path.parent / "nowhere.odb", path)
    return (f"{path} is a symbolic link; database files are not opened through links: name the "
            "file it points to")


REFUSALS = {
    "remains beside another database's key file": _remains_beside_other_keys,
    "remains beside a key file that is a symbolic link": _remains_beside_a_key_file_link,
    "remains beside a region key store": _remains_beside_a_region_key_store,
    "committed database without its key file": _committed_without_its_key_file,
    "a symbolic link to nothing": _dangling_link,
}


def _entries(folder):
    return {f.name: os.readlink(f) if f.is_symlink() else f.read_bytes()
            for f in folder.iterdir()}


@pytest.mark.parametrize("road", ["connect", "mcp"])
@pytest.mark.parametrize("case", list(REFUSALS))
def test_refusals_name_what_is_in_the_way(tmp_path, uncommitted_header, case, road):
    folder = tmp_path / "db"
    folder.mkdir()
    path = folder / "x.odb"
    expected = REFUSALS[case](path, uncommitted_header)
    before = _entries(folder)
    if road == "connect":
        with pytest.raises(orvantadb.OrvantaError) as info:
            connect_file(path, options=opts())
        assert str(info.value) == f"I/O error: {expected}"
    else:
        status, _, err = run(["--db", path, "--embedder", "mock"], key="pw")
        assert status == 1
        assert f"open database {path}: I/O error: {expected}" in err, err
    assert _entries(folder) == before


# What a power cut can leave where a file is named before it is filled (FAT,
# exFAT through some drivers): the name and size of a create's file without
# its bytes, or a prefix of them.
LOST_BYTES = {
    "a data file of zeros": lambda p, h: p.write_bytes(bytes(_HEADER)),
    "a header cut short": lambda p, h: p.write_bytes(h[:100]),
    "a header beside a key file of zeros": lambda p, h: (
        p.write_bytes(h), (p.parent / f"{p.name}.orvanta-keys").write_bytes(bytes(172))),
}


@pytest.mark.parametrize("create", [True, None], ids=["create", "connect"])
@pytest.mark.parametrize("case", list(LOST_BYTES))
def test_a_create_whose_bytes_were_lost_is_replaced(tmp_path, uncommitted_header, case, create):
    path = tmp_path / "x.odb"
    LOST_BYTES[case](path, uncommitted_header)
    kwargs = {} if create is None else dict(create=create)
    connect_file(path, options=opts(), **kwargs).close()
    connect_file(path, create=False).close()


def test_an_audit_log_whose_bytes_were_lost_after_the_first_commit_is_started_again(tmp_path):
    path = tmp_path / "x.odb"
    connect_file(path, create=True, options=opts()).close()
    log = tmp_path / f"{path.name}.orvanta-audit"
    log.write_bytes(bytes(len(log.read_bytes())))
    db = connect_file(path)
    assert db.verify_audit_log() is not None
    db.close()
    with pytest.raises(orvantadb.OrvantaError, match="database already exists"):
        connect_file(path, create=True, options=opts())
