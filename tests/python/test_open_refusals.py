"""Files that cannot be opened as databases are refused with words that say
why, and a refused open leaves the file as it found it."""
import os

import pytest

import orvantadb
from conftest import connect_file, dangling_link, key_files_only, opts


def test_a_cut_file_is_refused_and_keeps_its_length(db_path):
    db = connect_file(db_path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    for i in range(300):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, "x" * 100])
    db.close()
    with open(db_path, "r+b") as f:
        f.truncate(8192)
    with pytest.raises(orvantadb.IntegrityError):
        connect_file(db_path)
    assert os.path.getsize(db_path) == 8192


def _cut(path):
    with open(path, "r+b") as f:
        f.truncate(8192)


def _flip_a_byte_of_every_page(path):
    data = bytearray(path.read_bytes())
    for offset in range(512 + 100, len(data), 8208):
        data[offset] ^= 0x01
    path.write_bytes(bytes(data))


# The engine opens with the right passphrase, then the SQL catalog cannot be
# read: the connect fails, and it wrote nothing, to the audit log neither.
@pytest.mark.parametrize("damage", [_cut, _flip_a_byte_of_every_page], ids=["cut", "tampered"])
def test_a_connect_refused_after_the_passphrase_check_changes_no_file(db_path, damage):
    db = connect_file(db_path)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    for i in range(300):
        db.execute("INSERT INTO t VALUES ($1, $2)", [i, "x" * 100])
    db.close()
    damage(db_path)
    files = sorted(db_path.parent.iterdir())
    before = {f.name: f.read_bytes() for f in files}
    assert f"{db_path.name}.orvanta-audit" in before
    with pytest.raises(orvantadb.IntegrityError):
        connect_file(db_path)
    assert {f.name: f.read_bytes() for f in sorted(db_path.parent.iterdir())} == before


@pytest.mark.parametrize("size", [0, 100])
def test_a_file_shorter_than_a_header_is_too_short(db_path, size):
    with open(db_path, "r+b") as f:
        f.truncate(size)
    with pytest.raises(orvantadb.OperationalError, match=f"is too short to be a database: {size} bytes"):
        connect_file(db_path)
    assert os.path.getsize(db_path) == size


def test_dev_null_is_no_database():
    with pytest.raises(orvantadb.OperationalError, match="^I/O error: /dev/null is not a regular file$"):
        orvantadb.connect("/dev/null", key="pw")


def test_a_symbolic_link_is_refused_in_words(db_path, tmp_path):
    link = tmp_path / "link.odb"
    link.symlink_to(db_path)
    with pytest.raises(orvantadb.OperationalError) as info:
        connect_file(link)
    assert str(info.value) == (
        f"I/O error: {link} is a symbolic link; database files are not opened through links: "
        "name the file it points to")
    connect_file(db_path).close()


@pytest.mark.parametrize("setup, create, words", [
    (lambda p: None, False, "I/O error: no database exists at {p}"),
    (key_files_only, False, "I/O error: no database exists at {p}"),
    (dangling_link, None, "I/O error: {p} is a symbolic link; database files are not opened "
                             "through links: name the file it points to"),
    (dangling_link, True, "I/O error: {p} is a symbolic link; database files are not created "
                             "through links: name the file it points to"),
], ids=["missing", "only key files", "link connect", "link create"])
def test_a_path_without_a_database_is_named_with_what_is_there(tmp_path, setup, create, words):
    path = tmp_path / "d.odb"
    setup(path)
    before = sorted(os.listdir(tmp_path))
    kwargs = {} if create is None else dict(create=create)
    with pytest.raises(orvantadb.OrvantaError) as info:
        connect_file(path, options=opts(), **kwargs)
    assert str(info.value) == words.format(p=path)
    assert sorted(os.listdir(tmp_path)) == before
