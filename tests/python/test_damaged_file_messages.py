"""A database whose data file, key file or audit log is damaged or cannot be
read is refused with a message that names the file, through Python and
through the shell as a child; the refusal changes no file, a data file is
called a copy that never finished only when it may be one, and no refusal
tells anyone to remove a key file."""
import os
import shutil
import subprocess
import sys

import pytest

import orvantadb
from conftest import BUILD_DIR, connect_file, opts, strace_env

LAUNCHER = BUILD_DIR / "orvantadb"
HANG_GUARD = 120


def _strace_can_inject():
    try:
        return subprocess.run(["strace", "-qq", "-e", "inject=openat:error=EACCES:when=1", "true"],
                              capture_output=True, timeout=30, env=strace_env()).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


STRACE = _strace_can_inject()


def _committed(path):
    """A database with rows past its first commit (so an audit log of zeros
    is no log a create left unwritten)."""
    db = connect_file(path, create=True, options=opts())
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    for i in range(50):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, "row %d" % i])
    db.close()


def _zero_head(path, n=512):
    with open(path, "r+b") as f:
        f.write(bytes(n))


def _header_zeroed_audit_log_gone(path):
    _zero_head(path)
    os.remove(f"{path}.orvanta-audit")


def _header_zeroed(path):
    _zero_head(path)


def _data_file_a_directory(path):
    os.remove(path)
    os.mkdir(path)


def _key_file_a_directory(path):
    os.remove(f"{path}.orvanta-keys")
    os.mkdir(f"{path}.orvanta-keys")


def _audit_log_zeroed(path):
    log = f"{path}.orvanta-audit"
    _zero_head(log, os.path.getsize(log))


def _audit_log_short(path):
    with open(f"{path}.orvanta-audit", "r+b") as f:
        f.truncate(20)


def _audit_log_a_directory(path):
    os.remove(f"{path}.orvanta-audit")
    os.mkdir(f"{path}.orvanta-audit")


def _header_missing(path):
    return (f"I/O error: {path} is damaged: its file header (its first 512 bytes) is all zeros. "
            f"Keep its key file {path}.orvanta-keys and any key stores beside it: they hold the "
            "keys to the rest of the file")


def _header_lost_or_copy_unfinished(path):
    return (f"I/O error: {path} is a backup or compaction that did not finish, or a database "
            "whose header was lost: its file header (its first 512 bytes) is all zeros and no "
            f"audit log is beside it. Keep its key file {path}.orvanta-keys and any key stores "
            "beside it: they hold the keys to the rest of the file. If it is a copy, copy again "
            "to this path from the database it was copied from, which replaces it")


def _header_zeroed_key_file_gone(path):
    _zero_head(path)
    os.remove(f"{path}.orvanta-keys")


def _key_file_of_another_database(path):
    other = path.parent / "other.odb"
    connect_file(other, create=True, options=opts()).close()
    shutil.copy(f"{other}.orvanta-keys", f"{path}.orvanta-keys")


def _key_file_not_one(path):
    with open(f"{path}.orvanta-keys", "r+b") as f:
        f.write(b"XXXX")


def _data_file_a_fifo(path):
    os.remove(path)
    os.mkfifo(path)


KEY_FILE_ADVICE = "put back this database's {own}key file (or recreate it from a key backup)"

CASES = [
    ("header zeroed, audit log gone", _header_zeroed_audit_log_gone, None,
     _header_lost_or_copy_unfinished),
    ("header zeroed", _header_zeroed, None, _header_missing),
    ("header zeroed, key file gone", _header_zeroed_key_file_gone, None,
     lambda p: f"I/O error: {p} is damaged: its file header (its first 512 bytes) is all zeros, "
               f"and its key file {p}.orvanta-keys is missing too: the rest of the file cannot be "
               "read without that key file (put it back, or recreate it from a key backup)"),
    ("key file of another database", _key_file_of_another_database, None,
     lambda p: f"key file does not match data file (file_id mismatch): '{p}.orvanta-keys' is the "
               "key file of another database; " + KEY_FILE_ADVICE.format(own="own ")),
    ("key file not one", _key_file_not_one, None,
     lambda p: f"invalid key file magic: '{p}.orvanta-keys' is not a key file; "
               + KEY_FILE_ADVICE.format(own="")),
    ("data file a FIFO", _data_file_a_fifo, None,
     lambda p: f"I/O error: {p} is not a regular file"),
    ("data file a directory", _data_file_a_directory, None,
     lambda p: f"I/O error: cannot open {p}: Is a directory (os error 21)"),
    ("key file a directory", _key_file_a_directory, None,
     lambda p: f"I/O error: {p}.orvanta-keys is not a regular file"),
    ("data file unreadable", None, lambda p: p,
     lambda p: f"I/O error: cannot open {p}: Permission denied (os error 13)"),
    ("data file's lock refused", None, lambda p: (p, 2),
     lambda p: f"I/O error: cannot lock {p}: Permission denied (os error 13)"),
    ("key file unreadable", None, lambda p: f"{p}.orvanta-keys",
     lambda p: f"I/O error: cannot read {p}.orvanta-keys: Permission denied (os error 13)"),
    ("audit log unreadable", None, lambda p: f"{p}.orvanta-audit",
     lambda p: f"I/O error: cannot open {p}.orvanta-audit: Permission denied (os error 13)"),
    ("audit log zeroed", _audit_log_zeroed, None,
     lambda p: f"I/O error: the audit log {p}.orvanta-audit is damaged: invalid magic number: "
               "expected 0x41554454, found 0x00000000"),
    ("audit log short", _audit_log_short, None,
     lambda p: f"I/O error: the audit log {p}.orvanta-audit is damaged: it is 20 bytes, shorter "
               "than its 64-byte header"),
    ("audit log a directory", _audit_log_a_directory, None,
     lambda p: f"I/O error: {p}.orvanta-audit is not a regular file"),
]


def _files(folder):
    return {f.name: (f.read_bytes() if f.is_file() else None) for f in folder.iterdir()}


_CONNECT = """
import sys
sys.path[:0] = {path!r}
import orvantadb
try:
    orvantadb.connect(sys.argv[1], key="pw").close()
    print("opened")
except orvantadb.OrvantaError as e:
    print(e)
"""


def _run(argv, refused):
    """`argv` run as a child; with `refused` (a path, or a path and n), every
    open of that file (or its n-th) fails with EACCES (strace's fault
    injection: the tests run as root)."""
    if refused is not None:
        path, nth = refused if isinstance(refused, tuple) else (refused, None)
        inject = "inject=openat:error=EACCES" + ("" if nth is None else f":when={nth}")
        argv = ["strace", "-f", "-qq", "-o", os.devnull, "-P", str(path), "-e", "trace=openat",
                "-e", inject, *argv]
    return subprocess.run(argv, capture_output=True, text=True, timeout=HANG_GUARD,
                          env=strace_env() if refused is not None else None)


@pytest.mark.parametrize("damage, refused, message", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_damaged_or_unreadable_file_is_named_and_left_as_it_was(tmp_path, damage, refused, message):
    path = tmp_path / "d.odb"
    _committed(path)
    if damage is not None:
        damage(path)
    if refused is not None and not STRACE:
        pytest.skip("needs strace with fault injection")
    before = _files(tmp_path)
    expected = message(path)
    if refused is None:
        with pytest.raises(orvantadb.OrvantaError) as info:
            connect_file(path)
        assert str(info.value) == expected
    python = _run([sys.executable, "-c", _CONNECT.format(path=sys.path), str(path)],
                  None if refused is None else refused(path))
    assert python.stdout.strip() == expected, python.stderr
    shell = _run([str(LAUNCHER), "--passphrase", "pw", str(path), "SELECT 1"],
                 None if refused is None else refused(path))
    assert (shell.returncode, shell.stdout) == (1, "")
    assert shell.stderr == f"Error opening database: {expected}\n"
    assert _files(tmp_path) == before


def _unfinished_copy_message(dest, whole_copy):
    return (f"I/O error: {dest} is a backup or compaction that did not finish (its file header "
            "was never written): copy again to this path from the database it was copied from, "
            f"which replaces it. Keep its key file {dest}.orvanta-keys and any key stores beside "
            f"it: {whole_copy} beside it is a whole copy of that database, which needs them")


def test_a_copy_stopped_while_filled_is_told_only_beside_its_whole_copy(tmp_path):
    """What a copy stopped while the exclusive-create road fills its data file
    from a named temporary leaves: the destination named with zeros where its
    header goes, its key file, and the temporary it was being filled from, a
    whole copy. A committed database whose header and audit log are gone,
    beside a byte copy of itself under a temporary's name, is the same: so it
    is told an unfinished copy, and its key file, which that copy needs too,
    is kept. Without that temporary, or with one that holds something else, it
    may be a copy or a database with no header, and its key file is kept."""
    source = tmp_path / "source.odb"
    _committed(source)
    dest = tmp_path / "copy.odb"
    shutil.copyfile(source, dest)
    shutil.copyfile(f"{source}.orvanta-keys", f"{dest}.orvanta-keys")
    temporary = tmp_path / f"copy.odb.tmp.{_gone_pid()}.0"
    shutil.copyfile(source, temporary)
    _zero_head(dest)
    for filled in [os.path.getsize(dest), 512 + 8208, 0]:
        with open(dest, "r+b") as f:
            f.truncate(filled)
        with pytest.raises(orvantadb.OrvantaError) as info:
            connect_file(dest)
        assert str(info.value) == _unfinished_copy_message(dest, temporary), filled
    # Filled with something its temporary does not hold: no copy of it.
    with open(dest, "r+b") as f:
        f.truncate(os.path.getsize(source))
        f.seek(8192)
        f.write(b"\x01")
    with pytest.raises(orvantadb.OrvantaError) as info:
        connect_file(dest)
    assert str(info.value) == _header_lost_or_copy_unfinished(dest)
    os.remove(temporary)
    shutil.copyfile(source, dest)
    _zero_head(dest)
    with pytest.raises(orvantadb.OrvantaError) as info:
        connect_file(dest)
    assert str(info.value) == _header_lost_or_copy_unfinished(dest)
    assert os.path.exists(f"{dest}.orvanta-keys")
    # As the message says: a copy of that database there replaces it.
    with connect_file(source) as db:
        db.backup(str(dest))
    with connect_file(dest) as copy:
        assert copy.query("SELECT count(*) FROM t").rows == [(50,)]


def _gone_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.mark.parametrize("damage, message", [
    (_audit_log_zeroed, lambda log: f"I/O error: the audit log {log} is damaged: invalid magic number: "
                                    "expected 0x41554454, found 0x00000000"),
    (_audit_log_short, lambda log: f"I/O error: the audit log {log} is damaged: it is 20 bytes, "
                                   "shorter than its 64-byte header"),
], ids=["zeroed", "short"])
def test_an_audit_log_damaged_while_open_is_named_by_its_checks(tmp_path, damage, message):
    # The open read a whole log; what verification and the shell's history
    # find later is said with the log's name too.
    path = tmp_path / "d.odb"
    _committed(path)
    log = f"{path}.orvanta-audit"
    with connect_file(path) as db:
        assert db.verify_audit_log()["chain_valid"] is True
        damage(path)
        with pytest.raises(orvantadb.OperationalError) as info:
            db.verify_audit_log()
        assert str(info.value) == message(log)


_MEMORY = """
import sys
sys.path[:0] = {path!r}
import orvantadb
db = orvantadb.connect(sys.argv[1], key="pw", region_keys=True)
try:
    db.memory().attach_existing_region("enc", orvantadb.MockEmbedder(8))
    print("opened")
except orvantadb.OrvantaError as e:
    print(e)
"""


@pytest.mark.skipif(not STRACE, reason="needs strace with fault injection")
@pytest.mark.parametrize("suffix", ["orvanta-regions", "orvanta-atomkeys"])
def test_an_unreadable_key_store_is_named(tmp_path, suffix):
    path = tmp_path / "k.odb"
    db = connect_file(path, create=True, region_keys=True, options=opts())
    m = db.memory()
    m.create_encrypted_region("enc", orvantadb.MockEmbedder(8))
    m.remember("enc", {"kind": "k", "text": "kept"})
    del m
    db.close()
    store = f"{path}.{suffix}"
    before = open(store, "rb").read()
    child = _run([sys.executable, "-c", _MEMORY.format(path=sys.path), str(path)], store)
    expected = f"I/O error: cannot read {store}: Permission denied (os error 13)"
    assert child.stdout.strip() == expected, child.stderr
    assert open(store, "rb").read() == before


@pytest.mark.parametrize("where", ["a missing directory", "a file's place"])
def test_a_copy_that_cannot_be_written_names_its_destination(tmp_path, where):
    path = tmp_path / "d.odb"
    _committed(path)
    (tmp_path / "file").write_bytes(b"x")
    dest = tmp_path / ("missing" if where == "a missing directory" else "file") / "copy.odb"
    cause = ("No such file or directory (os error 2)" if where == "a missing directory"
             else "Not a directory (os error 20)")
    db = connect_file(path)
    for copy in (db.backup, db.compact):
        with pytest.raises(orvantadb.OrvantaError) as info:
            copy(str(dest))
        assert str(info.value) == f"I/O error: cannot write the copy {dest}: {cause}"
    db.close()
