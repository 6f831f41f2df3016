"""A create or a backup refused for its path says which path and why: a
directory that can be written but not listed, a name too long for the
database or for one of its side files, a directory where the file goes."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import orvantadb
from conftest import BUILD_DIR, connect_file, opts



@pytest.mark.parametrize("length, named, suffix", [
    (300, "cannot create", ""),
    (255 - len(".db") - 2, "cannot look for the key file", ".orvanta-keys"),
])
def test_a_name_too_long_is_said_with_the_path(tmp_path, length, named, suffix):
    path = tmp_path / ("n" * length + ".db")
    with pytest.raises(orvantadb.OperationalError) as raised:
        connect_file(path, create=True, options=opts())
    assert str(raised.value) == f"I/O error: {named} {path}{suffix}: File name too long (os error 36)"
    assert os.listdir(tmp_path) == []


def test_a_backup_onto_a_directory_says_it_is_one(tmp_path):
    db = connect_file(tmp_path / "src.db", create=True, options=opts())
    (tmp_path / "adir").mkdir()
    with pytest.raises(orvantadb.OperationalError) as raised:
        db.backup(str(tmp_path / "adir"))
    assert str(raised.value) == (f"I/O error: cannot create a database at {tmp_path / 'adir'}: it "
                                 "is a directory; name a file in it")
    db.close()


CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import orvantadb
    try:
        orvantadb.connect(sys.argv[2], key="k", create=True,
                          options=orvantadb.DatabaseOptions(argon2_profile="iot"))
    except orvantadb.OperationalError as e:
        print(e)
""")


@pytest.mark.skipif(os.geteuid() != 0, reason="switching to a uid of its own needs root")
def test_a_create_in_a_directory_it_cannot_list_names_the_directory():
    # Root reads any directory: the child runs as a uid no file belongs to.
    uid = 40000 + os.getpid() % 20000
    home = tempfile.mkdtemp(prefix="orvanta-unlisted-")
    try:
        os.chown(home, uid, uid)
        hidden = os.path.join(home, "wx")
        os.mkdir(hidden, 0o300)
        os.chown(hidden, uid, uid)

        def as_uid():
            os.setgid(uid)
            os.setuid(uid)

        out = subprocess.run([sys.executable, "-c", CHILD, str(BUILD_DIR / "python"),
                              os.path.join(hidden, "a.db")],
                             preexec_fn=as_uid, capture_output=True, text=True, timeout=120)
        assert out.stdout == (f"I/O error: cannot list the directory {hidden}: Permission denied "
                              "(os error 13)\n"), out.stderr
        assert os.listdir(hidden) == []
    finally:
        shutil.rmtree(home)
