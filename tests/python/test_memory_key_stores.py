"""The side files of encrypted memory beside a database that holds keys in
them: a missing region or atom key store is never made anew by a write or a
server start, an older atom key store put back is refused by the open, and
in each case putting the matching file back brings every atom back."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import orvantadb
from conftest import connect_file, opts, strace_env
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
    assert str(info.value) == ("atom key store is corrupt: atom store smaller than header "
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


# ---- a store replaced under an open engine ----

def replaced(store, path):
    label = "region key store" if store is region_store else "atom key store"
    return f"the {label} {store(path)} was replaced while the database was open: "


def swap_in(store, path, older, tmp_path):
    """Puts `older` where the store is; the store the engine wrote goes aside."""
    os.rename(store(path), tmp_path / "matching")
    shutil.copy(older, store(path))


def put_back(store, path, tmp_path):
    os.replace(tmp_path / "matching", store(path))


def test_writes_refuse_an_atom_store_replaced_under_the_engine(enc_db, tmp_path):
    # The older copy still holds the live key of the atom forgotten since:
    # the slot the engine freed is not free there. A remember, a batch, a
    # forget and a new region's first atom are refused and write nothing,
    # so the store the engine wrote, put back, still opens every atom.
    path, ids = enc_db
    db = opened(path)
    m = db.memory()
    m.attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    shutil.copy(atom_store(path), tmp_path / "older")
    m.forget("enc", [ids[0]])
    kept = ids[1:]
    swap_in(atom_store, path, tmp_path / "older", tmp_path)
    older_bytes = open(atom_store(path), "rb").read()

    writes = [
        lambda: m.remember("enc", {"kind": "k", "text": "one more"}),
        lambda: m.remember_batch("enc", atoms(100, 3)),
        lambda: m.forget("enc", [ids[1]]),
    ]
    for write in writes:
        with pytest.raises(orvantadb.OperationalError) as info:
            write()
        assert replaced(atom_store, path) in str(info.value)
        assert "Put back the file that was there" in str(info.value)
    assert open(atom_store(path), "rb").read() == older_bytes

    put_back(atom_store, path, tmp_path)
    kept.append(m.remember("enc", {"kind": "k", "text": "after the put-back"}))
    del m
    db.close()
    db = opened(path)
    mm = db.memory_maintenance()
    assert {v.verdict for v in mm.verify("enc", kept)} == {"authentic"}
    db.memory()
    db.close()


def test_a_remember_refuses_an_older_atom_store_with_no_slot_freed_since(enc_db, tmp_path):
    # No forget: the next slot is as free in the older copy as in the right
    # one, but the older copy lacks the atoms remembered since.
    path, ids = enc_db
    db = opened(path)
    m = db.memory()
    m.attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    shutil.copy(atom_store(path), tmp_path / "older")
    ids += m.remember_batch("enc", atoms(ATOMS, 2))
    swap_in(atom_store, path, tmp_path / "older", tmp_path)
    with pytest.raises(orvantadb.OperationalError) as info:
        m.remember("enc", {"kind": "k", "text": "one more"})
    assert replaced(atom_store, path) in str(info.value)
    put_back(atom_store, path, tmp_path)
    del m
    db.close()
    db = opened(path)
    assert {v.verdict for v in db.memory_maintenance().verify("enc", ids)} == {"authentic"}
    db.close()


def test_a_region_create_refuses_a_region_store_replaced_under_the_engine(enc_db, tmp_path):
    path, _ = enc_db
    db = opened(path)
    m = db.memory()
    shutil.copy(region_store(path), tmp_path / "older")
    m.create_encrypted_region("second", orvantadb.MockEmbedder(DIM))
    swap_in(region_store, path, tmp_path / "older", tmp_path)
    with pytest.raises(orvantadb.OperationalError) as info:
        m.create_encrypted_region("third", orvantadb.MockEmbedder(DIM))
    assert replaced(region_store, path) in str(info.value)
    assert open(region_store(path), "rb").read() == open(tmp_path / "older", "rb").read()
    put_back(region_store, path, tmp_path)
    m.create_encrypted_region("third", orvantadb.MockEmbedder(DIM))
    del m
    db.close()
    db = opened(path)
    assert [r.name for r in db.memory().regions()] == ["enc", "second", "third"]
    db.close()


def tool_call(child, number, name, arguments):
    return json.loads(child.request({"jsonrpc": "2.0", "id": number, "method": "tools/call",
                                     "params": {"name": name, "arguments": arguments}}))


def test_the_server_refuses_to_remember_into_a_replaced_atom_store(enc_db, tmp_path):
    path, ids = enc_db
    child = McpChild(path, "--region", "enc")
    try:
        child.initialize()
        shutil.copy(atom_store(path), tmp_path / "older")
        forgot = tool_call(child, 1, "mem_forget", {"ids": [ids[0]]})
        assert forgot["result"]["structuredContent"]["rowsDeleted"] == 1
        swap_in(atom_store, path, tmp_path / "older", tmp_path)
        for number, (name, arguments) in enumerate([("mem_remember", {"text": "one more"}),
                                                    ("mem_forget", {"ids": [ids[1]]})], 2):
            answer = tool_call(child, number, name, arguments)
            assert answer["error"]["code"] == -32603, answer
        put_back(atom_store, path, tmp_path)
        stored = tool_call(child, 9, "mem_remember", {"text": "after the put-back"})
        assert stored["result"]["structuredContent"]["status"] == "stored", stored
        status, _, err = child.close()
    finally:
        child.kill()
    assert status == 0
    assert err.count(replaced(atom_store, path)) == 2, err
    db = opened(path)
    assert {v.verdict for v in db.memory_maintenance().verify("enc", ids[1:])} == {"authentic"}
    db.memory()
    db.close()


# ---- verify while the atom key store is away ----

def test_verify_refuses_while_the_atom_store_is_missing(enc_db, tmp_path):
    # An erasure attestation is kept as proof that data is gone: a store
    # that is only away never gives one.
    path, ids = enc_db
    os.rename(atom_store(path), tmp_path / "aside")
    missing = f"the atom key store {atom_store(path)} is missing: "
    db = opened(path)
    with pytest.raises(orvantadb.OperationalError) as info:
        db.memory_maintenance().verify("enc", ids)
    assert str(info.value) == (missing + "no encrypted atom can be verified until the file is "
                               "put back")
    with pytest.raises(orvantadb.OperationalError) as info:
        db.memory_maintenance().count("enc")
    assert str(info.value) == (missing + "the atoms of encrypted regions cannot be read until "
                               "the file is put back")
    m = db.memory()
    m.attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    with pytest.raises(orvantadb.OperationalError) as info:
        m.verify("enc", ids)
    assert str(info.value).startswith(missing)
    del m
    db.close()

    child = McpChild(path, "--region", "enc")
    try:
        child.initialize()
        answer = tool_call(child, 1, "mem_verify", {"ids": ids[:3]})
        assert answer["error"]["code"] == -32603, answer
        os.rename(tmp_path / "aside", atom_store(path))
        answer = tool_call(child, 2, "mem_verify", {"ids": ids[:3]})
        verdicts = {a["verdict"] for a in answer["result"]["structuredContent"]["attestations"]}
        assert verdicts == {"authentic"}, answer
        status, _, err = child.close()
    finally:
        child.kill()
    assert status == 0 and missing in err


# ---- a drop stopped after it erased the region key ----

_DROP = """
import sys
sys.path[:0] = {path!r}
import orvantadb
db = orvantadb.connect(sys.argv[1], key={key!r}, region_keys=True)
m = db.memory()
try:
    m.drop_region("e2")
    print("dropped")
except orvantadb.OrvantaError as e:
    print("failed:", e)
print("listed:", ",".join(r.name for r in m.regions()))
"""


def add_region_e2(path, start):
    """A second encrypted region "e2" of four atoms beside "enc"; closed."""
    db = opened(path)
    m = db.memory()
    m.create_encrypted_region("e2", orvantadb.MockEmbedder(DIM))
    m.remember_batch("e2", atoms(start, 4))
    del m
    db.close()


def _strace_can_inject():
    try:
        return subprocess.run(["strace", "-qq", "-e", "inject=fsync:signal=KILL:when=1", "true"],
                              capture_output=True, timeout=30, env=strace_env()).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def drop_stopped_at(path, target, nth, fault):
    """drop_region("e2") in a child whose `nth` fsync of `target` gets
    `fault` (an strace injection); what the child printed."""
    script = _DROP.format(path=sys.path, key=KEY)
    run = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-P", str(target), "-e", "trace=fsync",
         "-e", f"inject=fsync:{fault}:when={nth}", sys.executable, "-c", script, str(path)],
        capture_output=True, text=True, timeout=120, env=strace_env())
    return run.stdout.splitlines()


@pytest.mark.skipif(not _strace_can_inject(), reason="needs strace with fault injection")
@pytest.mark.parametrize("fault", ["signal=KILL", "error=EIO"])
@pytest.mark.parametrize("target, nth", [(region_store, 2), (atom_store, 1), (atom_store, 2)],
                         ids=["region key sibling", "atom keys", "atom key siblings"])
def test_a_drop_stopped_after_erasing_the_region_key(enc_db, target, nth, fault):
    path, ids = enc_db
    add_region_e2(path, 0)
    printed = drop_stopped_at(path, target(path), nth, fault)
    if fault == "signal=KILL":
        assert printed == []
    else:
        # The engine that failed the drop lists the other regions.
        assert printed[0].startswith("failed: ") and printed[1:] == ["listed: enc"], printed
        if target is atom_store:  # past the region key: says what is done and what is left
            assert printed[0].startswith(
                "failed: region 'e2' was cryptographically erased, but its atom keys and rows "
                "were not all removed: "), printed
            assert printed[0].endswith("; drop region 'e2' again to remove them"), printed

    # The next open's repairs finish the drop: the name is free again.
    db = opened(path)
    m = db.memory()
    assert [r.name for r in m.regions()] == ["enc"]
    assert m.region("e2") is None
    del m
    db.close()
    assert_every_atom_back(path, ids)

    # Through the server: a start for the dropped name makes it anew.
    child = McpChild(path, "--region", "e2")
    try:
        child.initialize()
        stored = tool_call(child, 1, "mem_remember", {"text": "in the new e2"})
        assert stored["result"]["structuredContent"]["status"] == "stored", stored
        assert child.close()[0] == 0
    finally:
        child.kill()


# ---- damaged stores and what they are called ----

def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 0x20]))


def live_copy(slot):
    # A fresh slot's Live record goes over its copy 1 (copy 0 is current).
    return 1024 + 1024 * slot + 512 + 30


def engine_open(path):
    db = opened(path)
    try:
        db.memory()
    finally:
        db.close()


def drop_enc(path):
    db = opened(path)
    try:
        db.memory().drop_region("enc")
    finally:
        db.close()


DAMAGED = (" is damaged: a copy of its record fails its check, and {what} is bound to it at "
           "generation 1; put back an undamaged copy of the store")


@pytest.mark.parametrize("damage, call, error, message", [
    (lambda p, ids: flip(atom_store(p), live_copy(0)), engine_open, orvantadb.IntegrityError,
     lambda p, ids: f"atom key store is corrupt: atom slot 0 of the atom key store "
                    f"'{atom_store(p)}'" + DAMAGED.format(what=f"atom {ids[0]}")),
    (lambda p, ids: flip(region_store(p), live_copy(0)), engine_open, orvantadb.IntegrityError,
     lambda p, ids: f"region key store is corrupt: slot 0 of the region key store "
                    f"'{region_store(p)}'" + DAMAGED.format(what="region 'enc'")),
    (lambda p, ids: os.truncate(atom_store(p), 1024 + 1024 * 5 + 300), engine_open,
     orvantadb.IntegrityError,
     lambda p, ids: f"atom key store is corrupt: atom slot 5 of the atom key store "
                    f"'{atom_store(p)}' lies past its end, but atom {ids[5]} is bound to it: "
                    f"{BEHIND}"),
    (lambda p, ids: [flip(atom_store(p), at) for at in (20, 512 + 20)], engine_open,
     orvantadb.IntegrityError,
     lambda p, ids: "atom key store is corrupt: no valid atom-store header copy (wrong key or "
                    f"corrupt store) in '{atom_store(p)}'; put back an undamaged copy of the "
                    "store"),
    (lambda p, ids: os.remove(region_store(p)), drop_enc, orvantadb.OperationalError,
     lambda p, ids: f"the region key store {region_store(p)} is missing: region 'enc' cannot be "
                    "dropped until the file is put back"),
], ids=["flipped live atom record", "flipped live region record", "atom store cut mid-slot",
        "flipped header copies", "drop without the region store"])
def test_damaged_stores_are_refused_by_name_and_kept(enc_db, damage, call, error, message):
    path, ids = enc_db
    damage(path, ids)
    files = {f: open(f, "rb").read() for f in (atom_store(path), region_store(path))
             if os.path.exists(f)}
    for _ in range(2):  # refused again, the files as they were
        with pytest.raises(error) as info:
            call(path)
        assert str(info.value) == message(path, ids)
        assert files == {f: open(f, "rb").read() for f in files}


# ---- a restore that mixes backups of different times ----

def test_an_older_backup_beside_a_newer_region_store(enc_db, tmp_path):
    # The data file and the atom store come back from a backup; the region
    # store is the newer one, kept from after it. A region made since has a
    # slot no row binds; a region dropped since had its key erased, so its
    # rows in the older data file can never be read again and the open
    # removes them. Every atom of the surviving region reads back.
    path, ids = enc_db
    add_region_e2(path, 100)
    backup = tmp_path / "backup"
    backup.mkdir()
    for f in (path, atom_store(path)):
        shutil.copy(f, backup / os.path.basename(f))

    db = opened(path)
    m = db.memory()
    m.drop_region("e2")
    m.create_encrypted_region("later", orvantadb.MockEmbedder(DIM))
    m.remember_batch("later", atoms(200, 3))
    del m
    db.close()
    for f in (path, atom_store(path)):
        shutil.copy(backup / os.path.basename(f), f)

    for _ in range(2):  # the first open repairs, the second finds nothing to do
        db = opened(path)
        m = db.memory()
        assert sorted(r.name for r in m.regions()) == ["enc"]
        with pytest.raises(orvantadb.OrvantaError):
            m.attach_existing_region("e2", orvantadb.MockEmbedder(DIM))
        del m
        db.close()
    assert_every_atom_back(path, ids)
    db = opened(path)
    assert db.query("SELECT count(*) FROM memory_regions WHERE name = 'e2'").rows == [(0,)]
    db.close()


# ---- reads while a store is damaged or replaced under a running engine ----

def answers_of(m, mm, ids):
    """What each read of the memory API answers about region "enc"."""
    return {
        "fetch_by_ids": lambda: [a and a.text for a in m.fetch_by_ids("enc", ids)],
        "count": lambda: m.count("enc", "k"),
        "recall": lambda: sorted(h.id for h in m.recall("enc", text="note 5", k=len(ids))),
        "maintenance count": lambda: mm.count("enc"),
        "maintenance fetch": lambda: sorted(h.text for h in mm.fetch("enc", limit=len(ids) + 1)),
    }


def flip_live_record(store, path, tmp_path, slot):
    """Damage to come: one byte of the slot's live record flipped."""
    def damage():
        flip(store(path), live_copy(slot))
        return lambda: flip(store(path), live_copy(slot))
    return damage


def older_copy_swapped(store, path, tmp_path, later):
    """Damage to come: the store as it was before `later()` (the same size)
    swapped in."""
    shutil.copy(store(path), tmp_path / "older")
    later()

    def damage():
        swap_in(store, path, tmp_path / "older", tmp_path)
        return lambda: put_back(store, path, tmp_path)
    return damage


DAMAGED_IN_PLACE = "is damaged: a copy of its record fails its check; nothing was written"
REPLACED = "was replaced while the database was open"


@pytest.mark.parametrize("prepare, store, made, refusal", [
    (lambda p, t, m: flip_live_record(atom_store, p, t, 5), atom_store, None, DAMAGED_IN_PLACE),
    (lambda p, t, m: older_copy_swapped(atom_store, p, t,
                                        lambda: m.remember_batch("enc", atoms(ATOMS, 2))),
     atom_store, None, REPLACED),
    (lambda p, t, m: flip_live_record(region_store, p, t, 0), region_store, None,
     DAMAGED_IN_PLACE),
    (lambda p, t, m: older_copy_swapped(region_store, p, t, lambda: (
        m.create_encrypted_region("e4", orvantadb.MockEmbedder(DIM)),
        m.remember("e4", {"kind": "k", "text": "in e4"}))), region_store, "e4", REPLACED),
], ids=["flipped atom record", "older atom store", "flipped region record",
        "older region store"])
def test_reads_fail_naming_a_store_damaged_under_the_engine(enc_db, tmp_path, prepare, store,
                                                            made, refusal):
    # Writes already refuse such a store; a read must not take the atoms it
    # cannot judge for absent, nor the region for gone.
    path, _ = enc_db
    db = opened(path)
    m = db.memory()
    m.attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    mm = db.memory_maintenance()
    damage = prepare(path, tmp_path, m)
    reads = answers_of(m, mm, [h.id for h in mm.fetch("enc", limit=100)])
    if made:  # a region made after the copy swapped in
        reads[made] = lambda: m.count(made, "k")
    before = {name: read() for name, read in reads.items()}
    restore = damage()
    # Each read fails naming the store, or (a region whose key the engine
    # already holds) answers as before; none answers with less.
    for name, read in reads.items():
        try:
            answer = read()
        except orvantadb.OrvantaError as e:
            assert f"'{store(path)}'" in str(e), (name, str(e))
        else:
            assert store is region_store and answer == before[name], (name, answer)
    # A write refuses it too, and says whether the store was damaged in place
    # or replaced.
    write = ((lambda: m.remember("enc", {"kind": "k", "text": "refused"})) if store is atom_store
             else (lambda: m.create_encrypted_region("e5", orvantadb.MockEmbedder(DIM))))
    with pytest.raises(orvantadb.OrvantaError) as info:
        write()
    assert store(path) in str(info.value) and refusal in str(info.value), str(info.value)
    restore()
    assert {name: read() for name, read in reads.items()} == before
    del m, mm
    db.close()


def test_the_server_never_calls_an_atom_of_a_damaged_store_absent(enc_db):
    path, ids = enc_db
    child = McpChild(path, "--region", "enc")
    try:
        child.initialize()
        calls = [
            lambda n: tool_call(child, n, "mem_get", {"ids": ids[4:7]}),
            lambda n: tool_call(child, n, "mem_fetch", {"limit": 50}),
            lambda n: json.loads(child.request({
                "jsonrpc": "2.0", "id": n, "method": "resources/read",
                "params": {"uri": f"memory://atom/{ids[5]}"}})),
        ]
        before = [call(n) for n, call in enumerate(calls, 1)]
        assert all("result" in answer for answer in before), before
        flip(atom_store(path), live_copy(5))
        for n, call in enumerate(calls, 10):
            answer = call(n)
            assert answer.get("error", {}).get("code") == -32603, answer
        flip(atom_store(path), live_copy(5))
        after = [call(n) for n, call in enumerate(calls, 20)]
        assert [a["result"] for a in after] == [b["result"] for b in before]
        status, _, err = child.close()
    finally:
        child.kill()
    assert status == 0
    assert err.count(f"'{atom_store(path)}'") == len(calls), err


# ---- erasures beside a store whose records cannot be judged ----

def both_copies_flipped(path, tmp_path, slot=5):
    """Damage to come: both copies of the slot's record flipped."""
    at = (live_copy(slot) - 512, live_copy(slot))

    def damage():
        for offset in at:
            flip(atom_store(path), offset)
        return lambda: [flip(atom_store(path), offset) for offset in at]
    return damage


def another_databases_store(path, tmp_path):
    """Damage to come: the atom store of another database with as many
    atoms (so of the same size) swapped in."""
    other = tmp_path / "other.odb"
    db = connect_file(other, key=KEY, create=True, region_keys=True, options=opts())
    m = db.memory()
    m.create_encrypted_region("enc", orvantadb.MockEmbedder(DIM))
    m.remember_batch("enc", atoms(0, ATOMS))
    del m
    db.close()
    assert os.path.getsize(atom_store(other)) == os.path.getsize(atom_store(path))

    def damage():
        swap_in(atom_store, path, atom_store(other), tmp_path)
        return lambda: put_back(atom_store, path, tmp_path)
    return damage


ERASURES = {
    "evict by predicate": lambda m, mm, ids: m.evict(
        "enc", orvantadb.EvictionPolicy.predicate_match({"i": 5})),
    "evict by policy": lambda m, mm, ids: m.evict(
        "enc", orvantadb.EvictionPolicy.purge_region()),
    "forget": lambda m, mm, ids: m.forget("enc", ids[4:7]),
    "maintenance forget": lambda m, mm, ids: mm.forget("enc", ids[4:7]),
}


@pytest.mark.parametrize("erasure", ERASURES)
@pytest.mark.parametrize("prepare", [
    lambda p, t: flip_live_record(atom_store, p, t, 5),
    both_copies_flipped,
    another_databases_store,
], ids=["flipped atom record", "both copies flipped", "another database's store"])
def test_an_erasure_refuses_a_key_record_it_cannot_judge_and_removes_nothing(
        enc_db, tmp_path, prepare, erasure):
    path, ids = enc_db
    damage = prepare(path, tmp_path)
    db = opened(path)
    m = db.memory()
    m.attach_existing_region("enc", orvantadb.MockEmbedder(DIM))
    mm = db.memory_maintenance()
    restore = damage()
    with pytest.raises(orvantadb.OrvantaError) as info:
        ERASURES[erasure](m, mm, ids)
    assert atom_store(path) in str(info.value), str(info.value)
    restore()
    assert mm.count("enc") == ATOMS
    assert {v.verdict for v in mm.verify("enc", ids)} == {"authentic"}
    del m, mm
    db.close()


def test_the_server_refuses_an_eviction_beside_a_damaged_atom_record(enc_db):
    path, ids = enc_db
    child = McpChild(path, "--region", "enc")
    try:
        child.initialize()
        flip(atom_store(path), live_copy(5))
        answer = tool_call(child, 1, "mem_evict",
                           {"policy": "predicate_match", "predicate": {"i": 5}})
        assert answer.get("error", {}).get("code") == -32603, answer
        flip(atom_store(path), live_copy(5))
        counted = tool_call(child, 2, "mem_fetch", {"limit": 50})
        assert len(counted["result"]["structuredContent"]["atoms"]) == ATOMS, counted
        status, _, err = child.close()
    finally:
        child.kill()
    assert status == 0
    assert f"'{atom_store(path)}'" in err, err


# ---- an atom store that cannot be written ----

_WRITE = """
import sys
sys.path[:0] = {path!r}
import orvantadb
db = orvantadb.connect(sys.argv[1], key={key!r}, region_keys=True)
m = db.memory()
m.attach_existing_region("enc", orvantadb.MockEmbedder({dim}))
ids = [int(i) for i in sys.argv[2].split(",")]
try:
    {call}
    print("written")
except orvantadb.OrvantaError as e:
    print("failed:", e)
"""


@pytest.mark.skipif(not _strace_can_inject(), reason="needs strace with fault injection")
@pytest.mark.parametrize("call, when", [
    ('m.remember("enc", {"kind": "k", "text": "refused"})', "1"),
    ('m.remember("enc", {"kind": "k", "text": "refused"})', "1+"),
    ('m.remember_batch("enc", [{"kind": "k", "text": "refused"}] * 3)', "1"),
    ('m.forget("enc", ids[:2])', "1+"),
    ('m.evict("enc", orvantadb.EvictionPolicy.purge_region())', "1+"),
], ids=["remember, cleaned up", "remember", "remember_batch", "forget", "evict"])
@pytest.mark.parametrize("error", ["EROFS", "ENOSPC"])
def test_a_write_the_atom_store_refuses_names_the_store(enc_db, call, when, error):
    path, ids = enc_db
    script = _WRITE.format(path=sys.path, key=KEY, dim=DIM, call=call)
    run = subprocess.run(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-P", atom_store(path), "-e",
         "trace=write,pwrite64", "-e", f"inject=write,pwrite64:error={error}:when={when}",
         sys.executable, "-c", script, str(path), ",".join(map(str, ids))],
        capture_output=True, text=True, timeout=120, env=strace_env())
    printed = run.stdout.strip()
    assert printed.startswith(f"failed: I/O error: the atom key store {atom_store(path)} could "
                              "not be written: "), (printed, run.stderr)
    assert_every_atom_back(path, ids)
