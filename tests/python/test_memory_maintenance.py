"""Database.memory_maintenance() and MemoryMaintenance: the schema check,
region lookup and arguments, encrypted regions read through their keys
(also once a region key is gone), cancellation and use across threads."""
import os
import shutil
import time

import pytest

import orvantadb
from conftest import connect_file, opts, run_in_thread

DAY = 86_400_000_000
FORGOTTEN = "region 'gone' has been forgotten: its content key was cryptographically erased"
KEYS_DISABLED = "per-region cryptographic erasure is not enabled for this database"


def tripped_token():
    token = orvantadb.CancelToken()
    token.cancel()
    return token


# ---- opening ----

@pytest.mark.parametrize("prepare, message", [
    ([], "memory schema is not present"),
    (["CREATE TABLE other (id INTEGER PRIMARY KEY)"], "memory schema is not present"),
    (["CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT, embedding_dim INTEGER, "
      "embedding_metric TEXT, model_id TEXT, encrypted INTEGER, metadata JSONB)"],
     "incompatible memory schema: memory_regions lacks 'rsk_slot'"),
    (["ALTER TABLE memory_regions DROP COLUMN rsk_gen"],
     "incompatible memory schema: memory_regions lacks 'rsk_gen'"),
    (["ALTER TABLE memory_regions DROP COLUMN metadata"],
     "incompatible memory schema: memory_regions lacks 'metadata'"),
])
def test_schema_is_checked_when_opening(mem_db, prepare, message):
    if prepare and prepare[0].startswith("ALTER"):
        mem_db.memory()  # the engine creates its tables
    for statement in prepare:
        mem_db.execute(statement)
    with pytest.raises(orvantadb.DataError) as info:
        mem_db.memory_maintenance()
    assert str(info.value) == message


def test_extra_columns_are_allowed_and_each_call_gives_a_new_object(mem_db):
    mem_db.memory()
    mem_db.execute("ALTER TABLE memory_regions ADD COLUMN note TEXT")
    first, second = mem_db.memory_maintenance(), mem_db.memory_maintenance()
    assert first is not second and first.regions() == [] and second.inventory() == []
    with pytest.raises(TypeError):
        orvantadb.MemoryMaintenance()


def test_opening_with_a_tripped_token_and_on_a_closed_database(mem_db):
    mem_db.memory()
    mem_db.set_cancel(tripped_token())
    with pytest.raises(orvantadb.OperationalError, match="^the operation was cancelled$"):
        mem_db.memory_maintenance()
    mem_db.set_cancel(None)
    mem_db.close()
    with pytest.raises(orvantadb.ProgrammingError, match="^operation on a closed Database$"):
        mem_db.memory_maintenance()


# ---- a plaintext fixture ----

@pytest.fixture
def plain(mem_db):
    """Region "abc" with ids 1..12 ('fact', except 4 a 'note' and 6 expired),
    region "ä" and region "zz" (one atom, id 13)."""
    m = mem_db.memory()
    m.create_region("abc", orvantadb.MockEmbedder(4))
    now = int(time.time() * 1e6)
    for i in range(1, 13):
        atom = {"kind": "note" if i == 4 else "fact", "text": f"t{i}", "payload": {"n": i}}
        if i == 6:
            atom["expires_at"] = now - DAY
        assert m.remember("abc", atom) == i
    m.create_region("zz", orvantadb.MockEmbedder(4))
    assert m.remember("zz", {"kind": "fact", "text": "other"}) == 13
    m.create_region("ä", orvantadb.MockEmbedder(4))
    return mem_db.memory_maintenance()


def ids(hits):
    return [None if h is None else h.id for h in hits]


def test_listing_and_inventory_are_sorted_by_name(plain):
    assert [r.name for r in plain.regions()] == ["abc", "zz", "ä"]
    info = plain.regions()[0]
    assert (info.dim, info.metric, info.encrypted, info.model_id) == (
        4, "cosine", False, "mock-fnv1a-bow-v1")
    entries = plain.inventory()
    assert [(e.region.name, e.live_atoms, e.unavailable) for e in entries] == [
        ("abc", 11, None), ("zz", 1, None), ("ä", 0, None)]


def test_region_names_fold_only_ascii_letters(plain):
    assert plain.count("ABC") == plain.count("abc") == 11
    assert ids(plain.fetch("AbC", limit=2)) == [1, 2]
    with pytest.raises(orvantadb.ProgrammingError) as info:
        plain.count("Ä")
    assert str(info.value) == "region 'Ä' not found (call create_region first)"


def test_fetch_forms(plain):
    assert ids(plain.fetch("abc")) == [1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12]
    assert ids(plain.fetch("abc", "note")) == [4]
    assert ids(plain.fetch("abc", after_id=10)) == [11, 12]
    assert ids(plain.fetch("abc", after_id=-5, limit=2)) == [1, 2]
    assert ids(plain.fetch("abc", newest=True, limit=2)) == [12, 11]
    assert ids(plain.fetch("abc", after_id=9, newest=True, limit=5)) == [12, 11, 10]
    assert ids(plain.fetch("abc", payload_filter={"n": 3})) == [3]
    assert ids(plain.fetch("abc", None, limit=1)) == [1]
    hit = plain.fetch("abc", "note")[0]
    assert (hit.kind, hit.text, hit.payload) == ("note", "t4", {"n": 4})


@pytest.mark.parametrize("call, error, note", [
    (lambda m: m.fetch("abc", limit=-1), OverflowError, "limit"),
    (lambda m: m.fetch("abc", limit=1.0), TypeError, "limit"),
    (lambda m: m.fetch("abc", newest=1), TypeError, "newest"),
    (lambda m: m.fetch("abc", 5), TypeError, "kind"),
    (lambda m: m.fetch_by_ids("abc", "12"), TypeError, "ids"),
    (lambda m: m.forget("abc", [1], 1), TypeError, "force"),
    (lambda m: m.count(b"abc"), TypeError, "region"),
])
def test_argument_conversion_names_the_argument(plain, call, error, note):
    with pytest.raises(error) as info:
        call(plain)
    assert f"while processing '{note}'" in info.value.__notes__
    assert plain.count("abc") == 11


def test_payload_filter_conversion_error_is_raised_unchanged(plain):
    with pytest.raises(TypeError) as info:
        plain.fetch("abc", payload_filter=object())
    assert not getattr(info.value, "__notes__", None)


def test_unknown_regions_and_empty_requests(plain):
    for call in (lambda: plain.fetch("nope", limit=0), lambda: plain.verify("nope", []),
                 lambda: plain.count("nope"), lambda: plain.forget("nope", [])):
        with pytest.raises(orvantadb.ProgrammingError, match="^region 'nope' not found"):
            call()
    assert plain.fetch("abc", limit=0) == [] and plain.verify("abc", []) == []
    assert plain.fetch_by_ids("nope", []) == []


def test_fetch_by_ids(plain):
    with pytest.raises(orvantadb.DataError) as info:
        plain.fetch_by_ids("nope", [5, 7, 5])  # refused before the region is looked up
    assert str(info.value) == "atom ids must be unique; duplicate id 5"
    # 6 expired, 13 of another region, 99 absent
    assert ids(plain.fetch_by_ids("abc", [9, 3, 6, 13, 99])) == [9, 3, None, None, None]


def test_verify_and_forget(plain):
    attested = plain.verify("abc", [2, 99])
    assert [(a.atom_id, a.verdict, a.key_slot) for a in attested] == [
        (2, "plaintext_unattested", None), (99, "missing", None)]
    receipt = plain.forget("abc", [2, 3], force=False)
    assert (receipt.cryptographic_erasure, receipt.rows_deleted) == (False, 2)
    assert plain.count("abc") == 9 and ids(plain.fetch_by_ids("abc", [2])) == [None]


def test_a_region_stopped_during_reembedding_is_refused_but_inventoried(mem_db, plain):
    mem_db.execute("UPDATE memory_regions SET metadata = CAST($1 AS JSONB) WHERE name = 'zz'",
                   ['{"reembed_to_model": "m2", "reembed_to_dim": 8, "reembed_to_metric": '
                    '"cosine", "reembed_done_through": 0, "reembed_phase": "vectors"}'])
    message = "region 'zz' stopped during re-embedding to 'm2'; resume reembed_region before using it"
    with pytest.raises(orvantadb.DataError) as info:
        plain.count("ZZ")
    assert str(info.value) == message
    entry = [e for e in plain.inventory() if e.region.name == "zz"][0]
    assert (entry.live_atoms, entry.unavailable) == (None, message)


@pytest.mark.parametrize("call", [
    lambda m: m.count("abc"), lambda m: m.fetch("abc"), lambda m: m.fetch_by_ids("abc", [1]),
    lambda m: m.verify("abc", [1]), lambda m: m.forget("abc", [1]), lambda m: m.regions(),
    lambda m: m.inventory(),
])
def test_a_tripped_token_refuses_every_method(mem_db, plain, call):
    mem_db.set_cancel(tripped_token())
    with pytest.raises(orvantadb.OperationalError, match="^the operation was cancelled$"):
        call(plain)
    mem_db.set_cancel(None)
    assert plain.count("abc") == 11


def test_usable_after_close_from_another_thread(tmp_path):
    db = connect_file(tmp_path / "m.odb", create=True, options=opts())
    m = db.memory()
    m.create_region("r", orvantadb.MockEmbedder(4))
    m.remember("r", {"kind": "k", "text": "x"})
    maintenance = db.memory_maintenance()
    db.close()
    del m
    out = run_in_thread(lambda: (maintenance.count("r"), ids(maintenance.fetch("r")),
                                 [i.live_atoms for i in maintenance.inventory()]))
    assert out == {"result": (1, [1], [1])}


# ---- encrypted regions ----

@pytest.fixture
def keyed_path(tmp_path):
    """A file database with region keys: encrypted "kept" (ids 2, 4) and
    "gone" (id 1, 3), plaintext "plain" (id 5); closed."""
    path = tmp_path / "k.odb"
    db = connect_file(path, create=True, region_keys=True, options=opts())
    m = db.memory()
    m.create_encrypted_region("gone", orvantadb.MockEmbedder(4))
    m.create_encrypted_region("kept", orvantadb.MockEmbedder(4))
    m.create_region("plain", orvantadb.MockEmbedder(4))
    for i in range(2):
        m.remember("gone", {"kind": "k", "text": f"g{i}"})
        m.remember("kept", {"kind": "k", "text": f"k{i}", "payload": {"i": i}})
    m.remember("plain", {"kind": "k", "text": "p"})
    del m
    db.close()
    return path


def test_encrypted_regions_are_read_through_their_keys(keyed_path):
    db = connect_file(keyed_path, region_keys=True)
    mm = db.memory_maintenance()
    assert mm.count("KEPT") == 2
    hits = mm.fetch("kept", payload_filter={"i": 1})
    assert [(h.id, h.text) for h in hits] == [(4, "k1")]
    assert ids(mm.fetch_by_ids("kept", [4, 3, 2])) == [4, None, 2]
    attested = mm.verify("kept", [2])[0]
    assert attested.verdict == "authentic" and attested.key_slot is not None
    receipt = mm.forget("kept", [2])
    assert receipt.cryptographic_erasure is True and receipt.erased_count == 1
    assert [s.atom_id for s in receipt.slots_erased] == [2]
    assert receipt.slots_erased is not receipt.slots_erased
    assert mm.count("kept") == 1 and mm.verify("kept", [2])[0].verdict in ("missing", "key_erased")
    db.close()


def test_encrypted_regions_without_region_keys(keyed_path):
    db = connect_file(keyed_path)
    mm = db.memory_maintenance()
    for call in (lambda: mm.count("kept"), lambda: mm.fetch("kept"),
                 lambda: mm.fetch_by_ids("kept", [2]), lambda: mm.verify("kept", []),
                 lambda: mm.forget("kept", [2])):
        with pytest.raises(orvantadb.ProgrammingError) as info:
            call()
        assert str(info.value) == KEYS_DISABLED
    assert [r.name for r in mm.regions()] == ["gone", "kept", "plain"]
    assert [(e.live_atoms, e.unavailable) for e in mm.inventory()] == [
        (None, KEYS_DISABLED), (None, KEYS_DISABLED), (1, None)]
    db.close()


def test_a_region_whose_key_was_erased_while_its_row_remains(keyed_path, tmp_path):
    # The database file from before the drop beside the key stores from
    # after it: the state of a drop stopped between key erasure and row
    # deletion.
    saved = tmp_path / "before-drop.odb"
    shutil.copy(keyed_path, saved)
    db = connect_file(keyed_path, region_keys=True)
    db.memory().drop_region("gone")
    db.close()
    shutil.copy(saved, keyed_path)

    db = connect_file(keyed_path, region_keys=True)
    mm = db.memory_maintenance()
    assert [r.name for r in mm.regions()] == ["gone", "kept", "plain"]
    gone, kept, _ = mm.inventory()
    assert (gone.live_atoms, gone.unavailable) == (None, FORGOTTEN)
    assert repr(gone) == f'MemoryRegionInventory(region="gone", live_atoms=None, unavailable=Some("{FORGOTTEN}"))'
    assert (kept.live_atoms, kept.unavailable) == (2, None)
    for call in (lambda: mm.count("gone"), lambda: mm.fetch("gone"),
                 lambda: mm.fetch("gone", limit=0), lambda: mm.verify("gone", [])):
        with pytest.raises(orvantadb.EncryptionError) as info:
            call()
        assert str(info.value) == FORGOTTEN
    db.close()


def test_a_missing_region_key_store_is_named_and_putting_it_back_restores_the_region(
        keyed_path, tmp_path):
    store = f"{keyed_path}.orvanta-regions"
    os.rename(store, tmp_path / "aside")
    missing = (f"the region key store {store} is missing: region 'kept' cannot be read until "
               "the file is put back")
    db = connect_file(keyed_path, region_keys=True)
    mm = db.memory_maintenance()
    _, kept, plain = mm.inventory()
    assert (kept.live_atoms, kept.unavailable) == (None, missing)
    assert (plain.live_atoms, plain.unavailable) == (1, None)
    memory = db.memory()
    for call in (lambda: mm.count("kept"), lambda: mm.fetch("kept"),
                 lambda: memory.attach_existing_region("kept", orvantadb.MockEmbedder(4))):
        with pytest.raises(orvantadb.OperationalError) as info:
            call()
        assert str(info.value) == missing
    del memory
    db.close()

    os.rename(tmp_path / "aside", store)
    db = connect_file(keyed_path, region_keys=True)
    mm = db.memory_maintenance()
    assert mm.count("kept") == 2
    assert sorted(h.text for h in mm.fetch("kept")) == ["k0", "k1"]
    db.memory().attach_existing_region("kept", orvantadb.MockEmbedder(4))
    db.close()
