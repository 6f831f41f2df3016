// Start-up reconciliation: damage planted into a database file with region
// keys, then the file reopened and the engine opened over it.
#include "mem/edges/reconcile.h"

#include <filesystem>

#include "core/atom_store_access.h"
#include "core/fault_point.h"
#include "core/region_store_access.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_segments.h"
#include "mem/sealed/segment_binding.h"
#include "txn/write_txn.h"

namespace orvanta::mem::test {
namespace {

// Damages a sealed database on disk, reopens it and checks what opening the engine erased, kept or
// refused. The fixture plants atoms 1 to 4 in region notes; a case edits rows, keys or segment
// trees through core_, reopens, and compares the remaining rows, key owners, trees and manifest
// rows with the expected survivors. Keys are erased outside the row transaction, so rows and keys
// are checked separately. After reopen() region_ is empty and must be emplaced again before
// persist(). The ReconcileHelpers tests at the end call the underlying name, set and tree
// functions directly.
constexpr std::string_view kSealedTable = "memory_atoms_d2_cosine_enc";

class Reconcile : public ::testing::Test {
 public:  // the damage cases reach the fixture through a reference
  Reconcile() {
    EXPECT_TRUE(dir_.ok());
    core_ = region_keys_db(path(), true);
    memory_ = open_memory(core_);
    region_.emplace(*memory_, "notes", true);
    region_->plant_range(1, 4);
    region_id_ = region_->id();
    // The next id handed out becomes 100, clear of the planted 1 to 4, so a persisted segment can
    // be recognised in live_owners().
    run(core_, "UPDATE memory_meta SET value = 100 WHERE key = 'next_atom_id'");
  }

  std::string path() const { return dir_.file("mem.db"); }
  // Closes the engine and the file, opens both again; the open's outcome.
  std::string reopen() {
    // Released from the top down, since region_ was built on *memory_ and memory_ on core_.
    // reset() on an empty member does nothing, so a test may close everything itself first.
    region_.reset();
    memory_.reset();
    core_.reset();
    core_ = region_keys_db(path(), false);
    auto opened = Memory::open(core_);
    // On failure memory_ stays null while core_ stays open: the tables can still be read by SQL,
    // but persist(), which goes through memory_, cannot be called.
    if (!opened) return opened.error().message();
    memory_ = std::move(*opened);
    return "ok";
  }
  // A persisted segment of the region, as Memory.persist_ann_index stores it.
  void persist() {
    const auto attachment = memory_->find_attachment("notes");
    ASSERT_TRUE(attachment);
    LifecycleGuard guard(core_);
    auto connection = connect(core_);
    const std::vector<std::uint8_t> image(3000, 1);
    auto stored = persist_sealed_segment(guard, connection, *attachment, SegmentImage{image, {}, 4});
    ASSERT_TRUE(stored) << stored.error().message();
  }
  // A negative id stands for the fixture's own region, so tree() is the name under which persist()
  // stores its segment.
  std::string tree(std::int64_t region_id = -1, std::string_view table = kSealedTable) const {
    return annseg_tree_name(region_id < 0 ? region_id_ : region_id, table);
  }
  // Works on the raw tables below the engine, so a case can leave a tree in a state that persist()
  // would not write.
  void write_tree(const std::function<void(WriteTxn&)>& change) {
    auto txn = core_->begin_write();
    ASSERT_TRUE(txn);
    change(**txn);
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  // Filters on the bare prefix instead of calling parse_annseg_name, so names that the parser
  // refuses are listed too.
  std::vector<std::string> trees() {
    auto names = core_->named_tables();
    EXPECT_TRUE(names);
    std::vector<std::string> out;
    for (const std::string& name : *names)
      if (name.starts_with("__annseg_")) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // One segment has three rows here, annseg_slot:N, annseg_gen:N and annseg_id:N for region N, so
  // a whole manifest counts 3.
  std::vector<std::string> manifest() {
    return rows_of(core_, "SELECT key FROM memory_meta WHERE key LIKE 'annseg_%' ORDER BY key");
  }
  // Ids come back as text: Integer(42) is 11 characters, so substr(8, 2) cuts out 42.
  std::vector<std::int64_t> atoms(std::string_view table = kSealedTable) {
    std::vector<std::int64_t> ids;
    for (const std::string& row : rows_of(core_, fmt::format("SELECT id FROM {} ORDER BY id", table)))
      ids.push_back(std::stoll(row.substr(8, row.size() - 9)));  // "Integer(n)"
    return ids;
  }
  // Reads the key store and not the rows. A segment's key has an owner too, so persist() adds its
  // id to those of the atoms.
  std::vector<std::uint64_t> live_owners() {
    auto live = core_->atom_store().live_slots();
    EXPECT_TRUE(live) << live.error().message();
    std::vector<std::uint64_t> owners;
    if (live)
      for (const LiveAtomSlot& slot : *live) owners.push_back(slot.atom_id);
    std::sort(owners.begin(), owners.end());
    return owners;
  }
  // An edge from `id` to atom 1, a similarity policy with a ledger row, and
  // an idempotency record.
  void dependents(std::int64_t id) {
    run(core_, fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, 1, "
                           "'causes')",
                           id));
    run(core_, fmt::format("INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, "
                           "max_distance, kinds) VALUES ({}, {}, 1, 0.5, CAST('[]' AS JSONB))",
                           region_id_, id));
    run(core_, fmt::format("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ({}, 1)", id));
    // The id is part of key_mac, giving k2 and k3, so records for two atoms of one region differ.
    run(core_, fmt::format("INSERT INTO memory_idempotency (region_id, kind, key_mac, request_mac, "
                           "atom_id) VALUES ({}, 'fact', 'k{}', 'r', {})",
                           region_id_, id, id));
  }
  // Gives 4 when the rows from dependents() are untouched and 0 when they are purged. Edges count
  // from either end, so after dependents(2) alone the result for atom 1 is 2: one edge and one
  // ledger row point at it.
  std::size_t dependents_of(std::int64_t id) {
    std::size_t n = 0;
    for (const char* sql :
         {"SELECT src_id FROM memory_edges WHERE src_id = {0} OR dst_id = {0}",
          "SELECT src_id FROM memory_similarity_policies WHERE src_id = {0}",
          "SELECT src_id FROM memory_similarity_edges WHERE src_id = {0} OR dst_id = {0}",
          "SELECT atom_id FROM memory_idempotency WHERE atom_id = {0}"})
      n += rows_of(core_, fmt::format(fmt::runtime(sql), id)).size();
    return n;
  }

  // Members are destroyed in reverse order, so the directory goes last, after core_ has let go of
  // the file in it.
  orvanta::testing::ScratchDir dir_;
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
  std::optional<PlantedRegion> region_;
  std::int64_t region_id_ = 0;
};

TEST_F(Reconcile, AKeyNoRowClaimsIsErased) {
  WrappedKey wrapped{};
  // The slot gets an owner, 999, that no row names. Finding it takes a comparison of slots with
  // rows, and the four planted keys must survive the same sweep.
  ASSERT_TRUE(core_->store_atom_key(999, wrapped));
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(Reconcile, ARowBehindItsSlotGenerationGoesWithItsDependents) {
  dependents(3);
  dependents(2);
  // Row 3 now names a generation one below its slot's, so the key there no longer counts as its
  // own. The row goes, and with no valid row left to claim it the slot is erased as well.
  run(core_, fmt::format("UPDATE {} SET key_gen = key_gen - 1 WHERE id = 3", kSealedTable));
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(dependents_of(3), 0u);
  // Atom 2 got the same four rows and keeps them, so the purge picks by id.
  EXPECT_EQ(dependents_of(2), 4u);
}

TEST_F(Reconcile, AnInterruptedForgetIsFinished) {
  dependents(2);
  region_->erase_key(2);  // keys first; the row delete never ran
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(dependents_of(2), 0u);
}

// A region row ahead of its slot's generation says the region key store is
// behind the rows: the open is refused and nothing goes.
TEST_F(Reconcile, ARegionBoundAheadOfItsSlotIsRefusedAndKeepsEverything) {
  persist();
  run(core_, fmt::format("UPDATE memory_regions SET rsk_gen = rsk_gen + 1 WHERE id = {}", region_id_));
  const std::string refused = reopen();
  EXPECT_NE(refused.find("but region 'notes' is bound to it: the store is not the one"),
            std::string::npos)
      << refused;
  // The refused open left core_ usable, so the tables can be inspected and the binding put back
  // through it.
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(trees().size(), 1u);
  run(core_, fmt::format("UPDATE memory_regions SET rsk_gen = rsk_gen - 1 WHERE id = {}", region_id_));
  // With the generation back in step the same file opens whole; an atom key erased by the refused
  // open would cost a row here.
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(Reconcile, ARegionBoundAtGenerationZeroLosesEverything) {
  persist();
  ASSERT_EQ(trees().size(), 1u);
  // The opposite outcome to a binding ahead of its slot: the open succeeds, and the region's
  // atoms, their keys, the segment tree and its manifest all go.
  run(core_, fmt::format("UPDATE memory_regions SET rsk_gen = 0 WHERE id = {}", region_id_));
  ASSERT_EQ(reopen(), "ok");
  EXPECT_TRUE(atoms().empty());
  EXPECT_TRUE(live_owners().empty());
  EXPECT_TRUE(trees().empty());
  EXPECT_TRUE(manifest().empty());
}

TEST_F(Reconcile, AValidSegmentSurvivesAndASecondOpenChangesNothing) {
  persist();
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(trees(), (std::vector<std::string>{tree()}));
  EXPECT_EQ(manifest().size(), 3u);
  // 100 owns the segment's key; the id comes from the next_atom_id set in the constructor.
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 3, 4, 100}));
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(trees(), (std::vector<std::string>{tree()}));
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 3, 4, 100}));
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

// Damage that makes a complete, correctly keyed segment stale: its tree and
// manifest rows go and its key slot is erased; the atoms stay.
TEST_F(Reconcile, StaleSegments) {
  struct Case {
    std::string name;
    std::function<void(Reconcile&)> damage;
    std::vector<std::int64_t> atoms_after;
  };
  // Tree keys are four-byte numbers, high byte first. Entry 0 holds the chunk count, low byte
  // first, and the image chunks start at 1.
  const auto chunk_key = [](std::uint8_t i) { return std::array<std::uint8_t, 4>{0, 0, 0, i}; };
  const std::vector<Case> cases = {
      {"an orphan row in the region",
       [](Reconcile& t) {
         // Atom 50 points at slot 9999, where no key lives, so the row is purged. That alone makes
         // the region's segment stale, although its tree and key are untouched.
         run(t.core_, fmt::format("INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, "
                                  "created_at, accessed_at) VALUES (50, {}, 'fact', CAST('x' AS "
                                  "BLOB), 9999, 0, 1, 1)",
                                  kSealedTable, t.region_id_));
       },
       {1, 2, 3, 4}},
      {"a manifest naming an atom's slot",
       [](Reconcile& t) {
         run(t.core_, fmt::format("UPDATE memory_meta SET value = (SELECT key_slot FROM {} WHERE id "
                                  "= 1) WHERE key = 'annseg_slot:{}'",
                                  kSealedTable, t.region_id_));
         run(t.core_, fmt::format("UPDATE memory_meta SET value = (SELECT key_gen FROM {} WHERE id = "
                                  "1) WHERE key = 'annseg_gen:{}'",
                                  kSealedTable, t.region_id_));
         // Slot, generation and id now all agree with a live key, but it is atom 1's. Looking just
         // for a live slot would accept this manifest, and erasing the slot it names would destroy
         // atom 1.
         run(t.core_, fmt::format("UPDATE memory_meta SET value = 1 WHERE key = 'annseg_id:{}'",
                                  t.region_id_));
       },
       {1, 2, 3, 4}},
      {"no key 0",
       [&](Reconcile& t) {
         // The image chunks stay, but without the count nothing tells how many there should be.
         t.write_tree([&](WriteTxn& txn) { ASSERT_TRUE(txn.table_delete(t.tree(), chunk_key(0))); });
       },
       {1, 2, 3, 4}},
      {"chunk count 0",
       [&](Reconcile& t) {
         t.write_tree([&](WriteTxn& txn) {
           // A count that promises no chunks means a stale segment, not an empty one.
           const std::uint8_t count[] = {0, 0, 0, 0};
           ASSERT_TRUE(txn.table_insert(t.tree(), chunk_key(0), count));
         });
       },
       {1, 2, 3, 4}},
      {"chunk count 65537",
       [&](Reconcile& t) {
         t.write_tree([&](WriteTxn& txn) {
           // Low byte first this is 1 + 1 * 65536 = 65537. Reading the low half alone would give 1
           // and make the tree look complete.
           const std::uint8_t count[] = {1, 0, 1, 0};
           ASSERT_TRUE(txn.table_insert(t.tree(), chunk_key(0), count));
         });
       },
       {1, 2, 3, 4}},
      {"a missing chunk",
       [&](Reconcile& t) {
         t.write_tree([&](WriteTxn& txn) {
           // The 3000-byte image takes one chunk, so a count of 2 asks for an entry 2 that is not
           // there.
           const std::uint8_t count[] = {2, 0, 0, 0};
           ASSERT_TRUE(txn.table_insert(t.tree(), chunk_key(0), count));
         });
       },
       {1, 2, 3, 4}},
  };
  // The cases run in turn on one fixture, so each pass must end with the four atoms intact and the
  // region attached for the next persist().
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    persist();
    // Read before the damage, because one case overwrites annseg_id with 1 and the reopen deletes
    // the row.
    const std::int64_t segment_id = meta_value(core_, fmt::format("annseg_id:{}", region_id_));
    c.damage(*this);
    ASSERT_EQ(reopen(), "ok");
    region_.emplace(*memory_, "notes", true);  // attaches the stored region again
    EXPECT_TRUE(trees().empty());
    EXPECT_TRUE(manifest().empty());
    const auto owners = live_owners();
    // The segment's key must go even when the manifest no longer leads to it, as in the case that
    // names atom 1's slot.
    EXPECT_EQ(std::count(owners.begin(), owners.end(), static_cast<std::uint64_t>(segment_id)), 0);
    EXPECT_EQ(atoms(), c.atoms_after);
  }
}

TEST_F(Reconcile, StrayTreesAndRowsAreRemovedButNonCanonicalNamesIgnored) {
  persist();
  // Right region, wrong table: the atoms of notes are in the d2 table, so a d4 tree is a stray.
  const std::string older = tree(region_id_, "memory_atoms_d4_cosine_enc");
  // No region has id 42, so this tree and the three manifest rows for 42 are strays as well.
  const std::string gone = tree(42);
  // The leading zero in r012 makes the name one that parse_annseg_name refuses, so the tree is not
  // taken for a segment and stays.
  const std::string odd = "__annseg_r012__memory_atoms_d8_l2_enc";
  for (const std::string& name : {older, gone, odd})
    write_tree([&](WriteTxn& txn) { ASSERT_TRUE(txn.create_table(name)); });
  for (const char* field : {"slot", "gen", "id"})
    run(core_, fmt::format("INSERT INTO memory_meta (key, value) VALUES ('annseg_{}:42', 7)", field));
  ASSERT_EQ(reopen(), "ok");
  std::vector<std::string> kept = {tree(), odd};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(trees(), kept);
  EXPECT_EQ(manifest().size(), 3u);  // the valid segment's
  EXPECT_EQ(rows_of(core_, "SELECT key FROM memory_meta WHERE key LIKE '%:42'").size(), 0u);
}

TEST_F(Reconcile, AnIdKeyedInTheReembedTargetKeepsItsDependents) {
  // Dimension 3 gives this region the table that the re-embed metadata below points to, and
  // planting gives atom 60 a real key there.
  PlantedRegion wide(*memory_, "wide", true, 3);
  PlantedAtom atom;
  atom.id = 60;
  wide.plant(atom);
  const std::string target = wide.table();
  // Only the region changes; slot and generation still match the live key, so this is a valid row
  // of notes in the target table.
  run(core_, fmt::format("UPDATE {} SET region_id = {} WHERE id = 60", target, region_id_));
  // The same id in the current table, bound to slot 9999 where no key lives. This copy must go.
  run(core_, fmt::format("INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, "
                         "created_at, accessed_at) VALUES (60, {}, 'fact', CAST('x' AS BLOB), "
                         "9999, 0, 1, 1)",
                         kSealedTable, region_id_));
  // The dimension and metric in the metadata lead from notes to the target table. The JSON is
  // passed as an argument, so fmt does not read its braces as fields.
  run(core_,
      fmt::format("UPDATE memory_regions SET metadata = CAST('{}' AS JSONB) WHERE id = {}",
                  R"({"reembed_to_model":"m2","reembed_to_dim":3,"reembed_to_metric":"cosine","reembed_done_through":0,"reembed_phase":"vectors"})",
                  region_id_));
  dependents(60);
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(atoms(target), (std::vector<std::int64_t>{60}));
  // Dependents hang on the id, not on one table: the valid row in the target keeps them although
  // the other row was purged.
  EXPECT_EQ(dependents_of(60), 4u);
}

TEST_F(Reconcile, AMissingRegionStoreWithBoundRegionsChangesNothing) {
  persist();
  dependents(2);
  // Taken while core_ is still open, since the file can be removed only after everything is
  // closed.
  const std::string regions = core_->region_store().path();
  region_.reset();
  memory_.reset();
  core_.reset();
  ASSERT_TRUE(std::filesystem::remove(regions));
  core_ = region_keys_db(path(), false);
  // The open succeeds although notes cannot be read. Its row still claims a key in the missing
  // store, so nothing is purged and putting the file back remains possible.
  auto opened = Memory::open(core_);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 3, 4, 100}));
  EXPECT_EQ(trees().size(), 1u);
  EXPECT_EQ(dependents_of(2), 4u);
  EXPECT_EQ(outcome((*opened)->attach_existing_region("notes", mock(2), nullptr, false)),
            "the region key store " + regions +
                " is missing: region 'notes' cannot be read until the file is put back");
}

TEST_F(Reconcile, AMissingRegionStoreWithoutBoundRegionsPurges) {
  // No region row claims a key now, so the same missing file that is tolerated for bound regions
  // leads to a full purge.
  run(core_, "UPDATE memory_regions SET rsk_slot = NULL, rsk_gen = NULL");
  const std::string regions = core_->region_store().path();
  region_.reset();
  memory_.reset();
  core_.reset();
  ASSERT_TRUE(std::filesystem::remove(regions));
  ASSERT_EQ(reopen(), "ok");
  EXPECT_TRUE(atoms().empty());
  EXPECT_TRUE(live_owners().empty());
}

TEST_F(Reconcile, ARegionStoreThatCannotBeLookedAtFailsTheOpenAndChangesNothing) {
  const std::string regions = core_->region_store().path();
  region_.reset();
  memory_.reset();
  core_.reset();
  // A link to itself: its status is an error other than not-found.
  ASSERT_TRUE(std::filesystem::remove(regions));
  // The target is the link's own file name, resolved in its own directory, so following it loops.
  // Taking that error for a missing store could end in a purge.
  std::filesystem::create_symlink(std::filesystem::path(regions).filename(), regions);
  core_ = region_keys_db(path(), false);
  const std::string opened = outcome(Memory::open(core_));
  EXPECT_TRUE(opened.starts_with("I/O error: ")) << opened;
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(Reconcile, ANegativeRegionGenerationFailsTheOpen) {
  run(core_, fmt::format("UPDATE memory_regions SET rsk_gen = -1 WHERE id = {}", region_id_));
  // Rejected as a bad value; treating it like generation 0 would purge the region.
  EXPECT_EQ(reopen(), "key generation out of range");
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_F(Reconcile, APurgeCutShortIsCompletedByTheNextOpen) {
  dependents(3);
  // Two repairs are due at the next open: row 3 has lost its key, and key 999 has no row.
  region_->erase_key(3);
  WrappedKey wrapped{};
  ASSERT_TRUE(core_->store_atom_key(999, wrapped));
  {
    // The hook ends with this block, so the second open runs without the fault.
    ScopedFaultHook hook([](std::string_view point) -> std::optional<IoError> {
      if (point == "memory.orphan_purge") return IoError::custom(IoErrorKind::Other, "crash");
      return std::nullopt;
    });
    EXPECT_EQ(reopen(), "I/O error: crash");
  }
  // Keys went first; the rows were rolled back.
  EXPECT_EQ(live_owners(), (std::vector<std::uint64_t>{1, 2, 4}));
  // Row 3 is back without its key, the same state as an interrupted forget, so the next open can
  // finish from the stored data alone.
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(reopen(), "ok");
  EXPECT_EQ(atoms(), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(dependents_of(3), 0u);
}

TEST(ReconcileHelpers, SegmentTreeNames) {
  const std::string name = annseg_tree_name(7, "memory_atoms_d4_cosine_enc");
  EXPECT_EQ(name, "__annseg_r7__memory_atoms_d4_cosine_enc");
  EXPECT_EQ(parse_annseg_name(name), (AnnsegName{7, "memory_atoms_d4_cosine_enc"}));
  EXPECT_EQ(parse_annseg_name("__annseg_r-7__memory_atoms_d4_cosine_enc"),
            (AnnsegName{-7, "memory_atoms_d4_cosine_enc"}));
  // Among the reasons for refusal are a leading zero, a plus sign, a table without _enc, a padded
  // dimension, an absent id and an id too large for 64 bits. Each region and table thus has one
  // accepted spelling.
  for (const char* refused :
       {"__annseg_r007__memory_atoms_d4_cosine_enc", "__annseg_r+7__memory_atoms_d4_cosine_enc",
        "__annseg_r7__memory_atoms_d4_cosine", "__annseg_r7__memory_atoms_d04_cosine_enc",
        "__annseg_r7__notes", "__annseg_r__memory_atoms_d4_cosine_enc",
        "__annseg_r99999999999999999999__memory_atoms_d4_cosine_enc",
        "__annseg_memory_atoms_d4_cosine_enc", "__annseg_r", "annseg_r7__memory_atoms_d4_cosine_enc"})
    EXPECT_EQ(parse_annseg_name(refused), std::nullopt) << refused;
}

TEST(ReconcileHelpers, SetsAndLists) {
  const std::vector<std::string> names = {"memory_atoms_d4_l2_enc", "memory_atoms_d4_l2",
                                          "memory_atoms_d4_l2_enc", "memory_atoms_d08_l2_enc",
                                          "memory_atoms_d3_inner_enc", "notes"};
  // Sorted, with the repeated d4 name listed once; the plaintext table, the padded d08 and notes
  // are left out.
  EXPECT_EQ(list_encrypted_atom_tables(names),
            (std::vector<std::string>{"memory_atoms_d3_inner_enc", "memory_atoms_d4_l2_enc"}));
  const std::vector<LiveAtomSlot> live = {{5, 0, 1}, {6, 1, 1}, {7, 2, 3}, {8, 3, 1}};
  const SlotBindingSet atoms = {{0, 5}, {2, 8}};  // slot 2 is 7's, not 8's
  const SlotBindingSet segments = {{3, 8}};
  // A slot is bound when its slot number and atom id appear as a pair in either set. 5 matches {0,
  // 5} and 8 matches the segment pair {3, 8}; nobody claims slot 1, and slot 2 is claimed for 8,
  // so 6 and 7 are unbound.
  const auto unbound = collect_unbound_atom_slots(live, atoms, segments);
  ASSERT_EQ(unbound.size(), 2u);
  EXPECT_EQ(unbound[0].atom_id, 6u);
  EXPECT_EQ(unbound[1].atom_id, 7u);
  const std::vector<std::int64_t> ids = {4, 1, 9, 2};
  // The ids without a row keep their input order, 4 before 2.
  EXPECT_EQ(ids_without_valid_row(ids, {1, 9}), (std::vector<std::int64_t>{4, 2}));
}

TEST(ReconcileHelpers, SegmentTreeStates) {
  EngineOnFile engine;
  const auto write = [&](const std::string& name,
                         std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> entries) {
    auto txn = engine.core()->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->create_table(name));
    for (const auto& [index, value] : entries) {
      // High byte first, so byte order is chunk order: index 3 becomes 0, 0, 0, 3.
      const std::uint8_t key[] = {static_cast<std::uint8_t>(index >> 24),
                                  static_cast<std::uint8_t>(index >> 16),
                                  static_cast<std::uint8_t>(index >> 8),
                                  static_cast<std::uint8_t>(index)};
      ASSERT_TRUE((*txn)->table_insert(name, key, value));
    }
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  };
  using Bytes = std::vector<std::uint8_t>;
  // Count 3 with chunks 1 and 3 present: looking for just the last entry would miss the gap at 2.
  write("t_gap", {{0, Bytes{3, 0, 0, 0}}, {1, Bytes{1}}, {3, Bytes{1}}});
  write("t_zero", {{0, Bytes{0, 0, 0, 0}}});
  write("t_many", {{0, Bytes{1, 0, 1, 0}}});
  // Three bytes are not accepted as a count, although they would read as 1 and chunk 1 exists.
  write("t_short", {{0, Bytes{1, 0, 0}}, {1, Bytes{1}}});
  write("t_ok", {{0, Bytes{2, 0, 0, 0}}, {1, Bytes{1}}, {2, Bytes{1}}});
  const std::pair<const char*, SegmentTreeState> cases[] = {
      {"t_none", SegmentTreeState::Absent},      {"t_gap", SegmentTreeState::Incomplete},
      {"t_zero", SegmentTreeState::Incomplete},  {"t_many", SegmentTreeState::Incomplete},
      {"t_short", SegmentTreeState::Incomplete}, {"t_ok", SegmentTreeState::Complete}};
  for (const auto& [name, state] : cases) {
    // A tree that does not exist is reported as the state Absent, not as an error.
    auto found = segment_tree_exists(*engine.core(), name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(*found, state) << name;
  }
}

}  // namespace
}  // namespace orvanta::mem::test
