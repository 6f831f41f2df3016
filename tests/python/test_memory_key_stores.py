"""The side files of encrypted memory beside a database that holds keys in
them: a missing region or atom key store is never made anew by a write or a
server start, an older atom key store put back is refused by the open, and
in each case putting the matching file back brings every atom back."""
import json
import os
import shutil

import pytest

import orvantadb
from conftest import connect_file, opts
from mcp_child import KEY, McpChild, run

DIM = 8
ATOMS = 12
BEHIND = ("the store is not the one that holds this database's keys (an older copy, or one "
          "made after them); put back the matching store")


def region_store(path):
    return f"{path}.orvanta-regions"


def atom_store(path):
    return f"{path}.orvanta-atomkeys"


def atoms(start, count):
    return [{"kind": "k", "text": f"note {i}", "payload": {"i": i}}
            for i in range(start, start + count)]


def opened(path):
    return connect_file(path, key=KEY, region_keys=True)


def remember_more(path, count, start):
    db = opened(path)
    m = db.memory()
    m.attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    ids = m.remember_batch("enc", atoms(start, count))
    del m
    db.close()
    return ids


@pytest.fixture
def enc_db(tmp_path):
    """A database whose encrypted region "enc" holds ATOMS atoms; closed."""
    path = tmp_path / "k.odb"
    db = connect_file(path, key=KEY, create=True, region_keys=True, options=opts())
    m = db.memory()
    m.create_encrypted_region("enc", orvantadb.MockEmbedder(DIM))
    ids = m.remember_batch("enc", atoms(0, ATOMS))
    del m
    db.close()
    return path, ids


def open_engine_once(path):
    """An open of the memory engine, which reconciles the stores with the rows."""
    db = opened(path)
    try:
        db.memory()
    except orvantadb.OrvantaError:
        pass
    db.close()


def assert_every_atom_back(path, ids):
    db = opened(path)
    mm = db.memory_maintenance()
    assert mm.count("enc") == len(ids)
    assert {v.verdict for v in mm.verify("enc", ids)} == {"authentic"}
    assert sorted(h.text for h in mm.fetch("enc", limit=len(ids) + 1)) == sorted(
        a["text"] for a in atoms(0, len(ids)))
    db.memory().attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    db.close()


def refusal(store, what):
    return f"the {store} is missing: {what} until the file is put back"


# ---- a missing store is never made anew ----

def new_region_from_python(path):
    db = opened(path)
    with pytest.raises(orvantadb.OperationalError) as info:
        db.memory().create_encrypted_region("second", orvantadb.MockEmbedder(4))
    db.close()
    return str(info.value)


def new_region_from_a_server_start(path):
    status, out, err = run(["--db", path, "--embedder", "mock", "--region", "other"])
    assert (status, out) == (1, "")
    prefix = "orvantadb-mcp: attach encrypted region 'other': "
    line = err.splitlines()[-1]
    assert line.startswith(prefix)
    return line[len(prefix):]


def remember_from_python(path):
    db = opened(path)
    m = db.memory()
    m.attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    with pytest.raises(orvantadb.OperationalError) as info:
        m.remember("enc", {"kind": "k", "text": "one more"})
    del m
    db.close()
    return str(info.value)


def remember_through_the_server(path):
    child = McpChild(path, "--region", "enc")
    try:
        child.initialize()
        answer = json.loads(child.request({
            "jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "mem_remember", "arguments": {"text": "one more"}}}))
        status, _, err = child.close()
    finally:
        child.kill()
    # The server answers a storage failure as an internal error and says
    # which on standard error.
    assert (answer["error"]["code"], status) == (-32603, 0)
    return err.splitlines()[-1]


@pytest.mark.parametrize("store, what, write", [
    (region_store, "no encrypted region can be made", new_region_from_python),
    (region_store, "no encrypted region can be made", new_region_from_a_server_start),
    (atom_store, "no encrypted atom can be stored", remember_from_python),
    (atom_store, "no encrypted atom can be stored", remember_through_the_server),
], ids=["region store, new region", "region store, server start for another region",
        "atom store, remember", "atom store, remember through the server"])
def test_a_write_refuses_to_make_a_missing_store_anew(enc_db, tmp_path, store, what, write):
    path, ids = enc_db
    moved = store(path)
    label = "region key store" if store is region_store else "atom key store"
    os.rename(moved, tmp_path / "aside")

    message = write(path)
    assert refusal(f"{label} {moved}", what) in message
    assert not os.path.exists(moved)
    open_engine_once(path)  # meanwhile the engine is opened again

    os.rename(tmp_path / "aside", moved)
    assert_every_atom_back(path, ids)


def test_a_database_without_encrypted_atoms_makes_its_stores(tmp_path):
    # No row binds a key yet: the stores are made at the first region and the
    # first atom, also after an earlier atom store went away with its rows.
    path = tmp_path / "k.odb"
    db = connect_file(path, key=KEY, create=True, region_keys=True, options=opts())
    m = db.memory()
    m.create_encrypted_region("enc", orvantadb.MockEmbedder(DIM))
    assert os.path.exists(region_store(path)) and not os.path.exists(atom_store(path))
    m.remember("enc", {"kind": "k", "text": "first"})
    assert os.path.exists(atom_store(path))
    del m
    db.close()


# ---- an older atom key store put back ----

def test_an_older_atom_store_is_refused_at_open_and_nothing_is_deleted(enc_db, tmp_path):
    path, ids = enc_db
    shutil.copy(atom_store(path), tmp_path / "older")
    ids += remember_more(path, 300, ATOMS)
    os.rename(atom_store(path), tmp_path / "matching")
    shutil.copy(tmp_path / "older", atom_store(path))

    db = opened(path)
    with pytest.raises(orvantadb.IntegrityError) as info:
        db.memory()
    assert f"'{atom_store(path)}'" in str(info.value) and BEHIND in str(info.value)
    db.close()
    status, out, err = run(["--db", path, "--embedder", "mock", "--region", "enc"])
    assert (status, out) == (1, "")
    assert err.startswith("orvantadb-mcp: open memory engine: ") and BEHIND in err

    os.replace(tmp_path / "matching", atom_store(path))
    assert_every_atom_back(path, ids)


# ---- a store left unfinished by a stopped creation ----

def served_remember(path):
    child = McpChild(path)
    try:
        child.initialize()
        answer = json.loads(child.request({
            "jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "mem_remember", "arguments": {"text": "after the stop"}}}))
        status = child.close()[0]
    finally:
        child.kill()
    assert status == 0 and answer["result"]["structuredContent"]["status"] == "stored", answer


@pytest.mark.parametrize("size", [0, 512, 1023])
@pytest.mark.parametrize("store", [region_store, atom_store], ids=["region store", "atom store"])
def test_a_store_shorter_than_its_header_beside_no_keys_is_made_again(tmp_path, store, size):
    # What a first start (for the region store) or a first remember (for
    # the atom store) stopped while writing the store could leave: the file
    # under its name with less than its header. No row binds a key of its
    # kind, so the next start makes it again and serves.
    path = tmp_path / "k.odb"
    db = connect_file(path, key=KEY, create=True, region_keys=True, options=opts())
    m = db.memory()
    if store is atom_store:
        m.create_encrypted_region("default", orvantadb.MockEmbedder(256))
    del m
    db.close()
    with open(store(path), "wb") as short:
        short.write(b"\0" * size)

    served_remember(path)
    assert os.path.getsize(store(path)) > 1024
    served_remember(path)


def test_a_store_shorter_than_its_header_beside_its_keys_is_refused_and_kept(enc_db):
    path, _ = enc_db
    with open(atom_store(path), "r+b") as store:
        store.truncate(1000)
    db = opened(path)
    with pytest.raises(orvantadb.IntegrityError) as info:
        db.memory()
    assert str(info.value) == ("region key store is corrupt: atom store smaller than header "
                               f"('{atom_store(path)}')")
    db.close()
    assert os.path.getsize(atom_store(path)) == 1000


def test_an_older_region_store_is_refused_and_the_newer_region_kept(enc_db, tmp_path):
    # The region key store from before "later" was made: its slot there was
    # never written, which says nothing of the region's key.
    path, _ = enc_db
    shutil.copy(region_store(path), tmp_path / "older")
    db = opened(path)
    m = db.memory()
    m.create_encrypted_region("later", orvantadb.MockEmbedder(DIM))
    later = m.remember_batch("later", atoms(0, 3))
    del m
    db.close()
    os.rename(region_store(path), tmp_path / "matching")
    shutil.copy(tmp_path / "older", region_store(path))

    behind = (f"region key store is corrupt: slot 1 of the region key store "
              f"'{region_store(path)}' was never written, but region 'later' is bound to it: "
              f"{BEHIND}")
    db = opened(path)
    with pytest.raises(orvantadb.IntegrityError) as info:
        db.memory_maintenance().count("later")
    assert str(info.value) == behind
    with pytest.raises(orvantadb.IntegrityError) as info:
        db.memory()
    assert str(info.value) == behind
    db.close()

    os.replace(tmp_path / "matching", region_store(path))
    db = opened(path)
    mm = db.memory_maintenance()
    assert {v.verdict for v in mm.verify("later", later)} == {"authentic"}
    db.close()
