// The embedder-free maintenance handle on its own: region listing, the
// inventory and its reasons not to count, the count of one region, forget
// refusals that change nothing, a forget whose row deletion fails (or whose
// process dies) after its keys were erased, and an inventory racing a
// forget. Fetch by ids, forget
// receipts and verify verdicts run through both handles in their own tests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/fault_point.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "mem/atom_fixture.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/inventory.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/lifecycle/verify.h"
#include "mem/recall/read_limits.h"

namespace orvanta::mem::test {
namespace {

// The region name fills the braces. As this is an array and not a literal in the call, users pass
// it through fmt::runtime.
const char kForgottenText[] =
    "region '{}' has been forgotten: its content key was cryptographically erased";

// "name=3" for a counted region, "name!<why>" for one that is not.
std::vector<std::string> inventory_lines(MemoryMaintenance& maintenance) {
  auto entries = maintenance.inventory();
  EXPECT_TRUE(entries) << entries.error().message();
  std::vector<std::string> lines;
  // The failure is already recorded above; returning here keeps the loop from dereferencing an
  // error.
  if (!entries) return lines;
  for (const MemoryRegionInventory& entry : *entries) {
    // The two flags must differ: an entry has either a count or a reason for having none, never
    // both and never neither.
    EXPECT_NE(entry.live_atoms.has_value(), entry.unavailable.has_value()) << entry.region.name;
    lines.push_back(entry.live_atoms ? fmt::format("{}={}", entry.region.name, *entry.live_atoms)
                                     : fmt::format("{}!{}", entry.region.name,
                                                   entry.unavailable.value_or("")));
  }
  return lines;
}

// Names come back in the order the listing gives them, unsorted here, so callers can check that
// order.
std::vector<std::string> region_names(MemoryMaintenance& maintenance) {
  auto regions = maintenance.regions();
  EXPECT_TRUE(regions) << regions.error().message();
  std::vector<std::string> names;
  if (regions)
    for (const MemoryRegionInfo& region : *regions) names.push_back(region.name);
  return names;
}

// The key store side files present next to the database.
std::vector<std::string> key_side_files(const orvanta::testing::ScratchDir& dir) {
  // The files are told apart by extension alone, so the result does not depend on the database's
  // own file name.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string extension = entry.path().extension().string();
    if (extension == ".orvanta-regions" || extension == ".orvanta-atomkeys")
      found.push_back(entry.path().filename().string());
  }
  return found;
}

// Removes the atom keys' file but leaves the region key store, so a region's own key is still
// there while its atoms' keys cannot be looked up.
void remove_atom_key_store(const orvanta::testing::ScratchDir& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    if (entry.path().extension() == ".orvanta-atomkeys") std::filesystem::remove(entry.path());
}

// The model name is fixed to 'm2', which matches what mark_reembedding writes.
std::string stopped_text(std::string_view region) {
  return fmt::format(
      "region '{}' stopped during re-embedding to 'm2'; resume reembed_region before using it",
      region);
}

// Writes the mark straight into the region's metadata, so a region looks stopped midway without
// any re-embedding being run.
void mark_reembedding(const std::shared_ptr<DatabaseCore>& core, std::int64_t region_id) {
  run(core, fmt::format("UPDATE memory_regions SET metadata = CAST('{}' AS JSONB) WHERE id = {}",
                        mark_json("m2", "vectors"), region_id));
}

// The engine is declared before the maintenance handle, which is built from the engine's core and
// is destroyed first.
class Maintenance : public ::testing::Test {
 protected:
  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  std::string missing_atom_store() {
    return "the atom key store " + atom_store_path(core()->key_file_path()) +
           " is missing: the atoms of encrypted regions cannot be read until the file is put "
           "back";
  }

  EngineOnFile engine_;
  MemoryMaintenance maintenance_{engine_.core()};
};

TEST_F(Maintenance, NoRegionsListsNothingAndOpensNoKeyStore) {
  EXPECT_TRUE(region_names(maintenance_).empty());
  EXPECT_TRUE(inventory_lines(maintenance_).empty());
  // The engine is open and both listings have run, yet neither kind of key file exists: they
  // appear only once a region needs them.
  EXPECT_TRUE(key_side_files(engine_.dir()).empty());
  // An in-memory database, without region keys, alike.
  auto in_memory = memory_db();
  auto engine = open_memory(in_memory);
  MemoryMaintenance maintenance(in_memory);
  EXPECT_TRUE(region_names(maintenance).empty());
  EXPECT_TRUE(inventory_lines(maintenance).empty());
}

TEST_F(Maintenance, RegionsAreListedByNameBytesWithTheirCounts) {
  // The PlantedRegion objects are temporaries that are gone at once; the regions they made stay in
  // the database and are listed below.
  for (const char* name : {"b", "ab", "a_", "a"}) PlantedRegion(memory(), name, false);
  PlantedRegion sealed(memory(), "Sealed", true, 3);
  PlantedRegion plain(memory(), "plain", false);
  plain.plant_range(1, 3);
  PlantedAtom expired;
  expired.id = 4;
  expired.expires_at = 1;
  plain.plant(expired);
  // Five atoms, 10 to 14. Atom 11 then loses its key, 12 falls a generation behind and 15 is added
  // already expired, so 10, 13 and 14 make the expected count of 3.
  sealed.plant_range(10, 14);
  sealed.erase_key(11);
  // A generation before the slot's: the slot moved past the row, whose key
  // is gone.
  run(core(), fmt::format("UPDATE {} SET key_gen = key_gen - 1 WHERE id = 12", sealed.table()));
  expired.id = 15;
  sealed.plant(expired);

  // Bytes decide the order: "a" is a prefix of the next two, and '_' (0x5F) sorts before 'b'
  // (0x62). "Sealed" is listed in lower case.
  EXPECT_EQ(region_names(maintenance_),
            (std::vector<std::string>{"a", "a_", "ab", "b", "plain", "sealed"}));
  auto regions = maintenance_.regions();
  ASSERT_TRUE(regions);
  // "sealed" sorts last, so the last entry is the encrypted region that was created with dimension
  // 3.
  const MemoryRegionInfo& info = regions->back();
  EXPECT_EQ(info.dim, 3u);
  EXPECT_EQ(info.metric, EmbeddingMetric::Cosine);
  EXPECT_TRUE(info.encrypted);
  EXPECT_EQ(info.model_id, "mock-fnv1a-bow-v1");
  EXPECT_EQ(inventory_lines(maintenance_),
            (std::vector<std::string>{"a=0", "a_=0", "ab=0", "b=0", "plain=3", "sealed=3"}));

  struct Case {
    std::string_view region;
    std::string expected;
  };
  const Case counts[] = {
      {"PLAIN", "3"},
      {"sealed", "3"},
      {"nope", "region 'nope' not found (call create_region first)"},
  };
  for (const Case& c : counts) {
    auto counted = maintenance_.count_region(c.region);
    // A count and an error message are both turned into text, so one table holds both kinds of
    // outcome.
    EXPECT_EQ(counted ? std::to_string(*counted) : counted.error().message(), c.expected)
        << c.region;
  }
}

TEST_F(Maintenance, TheInventoryNamesWhyARegionCannotBeCounted) {
  PlantedRegion forgotten(memory(), "forgotten", true);
  // The rows of these two atoms outlive the region key. The inventory must give the reason for
  // that and not a count of 0 or 2.
  forgotten.plant_range(1, 2);
  forgotten.erase_region_key();
  PlantedRegion bad_slot(memory(), "bad_slot", true);
  PlantedRegion moving(memory(), "moving", false);
  mark_reembedding(core(), moving.id());
  PlantedRegion fine(memory(), "fine", true);
  fine.plant_range(5, 6);
  // 4294967296 is 2^32, one more than a 32-bit slot number can hold.
  run(core(), fmt::format("UPDATE memory_regions SET rsk_slot = 4294967296 WHERE id = {}",
                          bad_slot.id()));

  // One unreadable row fails the whole listing here, while the inventory below gives that region a
  // reason and still counts "fine".
  EXPECT_EQ(outcome(maintenance_.regions()),
            fmt::format("memory table 'memory_regions' row {}: rsk_slot out of range", bad_slot.id()));
  EXPECT_EQ(inventory_lines(maintenance_),
            (std::vector<std::string>{
                "bad_slot!rsk_slot out of range", "fine=2",
                "forgotten!" + fmt::format(fmt::runtime(kForgottenText), "forgotten"),
                "moving!" + stopped_text("moving")}));
  // Counting one region gives the same text as that region's entry in the inventory, but as an
  // error.
  EXPECT_EQ(outcome(maintenance_.count_region("moving")), stopped_text("moving"));
  EXPECT_EQ(outcome(maintenance_.count_region("forgotten")),
            fmt::format(fmt::runtime(kForgottenText), "forgotten"));

  // A region whose key was erased is still listed.
  run(core(), fmt::format("DELETE FROM memory_regions WHERE id = {}", bad_slot.id()));
  // With the bad row deleted the listing works again, and it still names the region that is
  // stopped midway.
  EXPECT_EQ(region_names(maintenance_),
            (std::vector<std::string>{"fine", "forgotten", "moving"}));
}

TEST_F(Maintenance, AResultBudgetTooSmallFailsTheWholeListing) {
  PlantedRegion(memory(), "first", false);
  PlantedRegion(memory(), "second", false);
  auto budget = std::make_shared<ReadBudget>();
  budget->max_value = 1000;
  budget->remaining = 5 + 17 + 3;  // "first" and its model id, then 3 bytes
  BudgetScope scope(BudgetStack::Results, budget);
  // The second name needs 6 bytes and 3 are left. No shortened list comes back: the call fails as
  // a whole.
  EXPECT_EQ(outcome(maintenance_.regions()),
            "memory read limit exceeded: item is 6 bytes, per-item limit is 1000 bytes, 3 bytes "
            "remain");
  // The listing used up the first 22 bytes, so the budget is refilled for the inventory to start
  // from the same 25.
  budget->remaining = 5 + 17 + 3;
  EXPECT_EQ(outcome(maintenance_.inventory()),
            "memory read limit exceeded: item is 6 bytes, per-item limit is 1000 bytes, 3 bytes "
            "remain");
}

TEST_F(Maintenance, EncryptedCountsPageByIdAndNeedTheStoreOnlyForRows) {
  PlantedRegion sealed(memory(), "sealed", true);
  // No atom: no key store needed.
  EXPECT_TRUE(key_side_files(engine_.dir()).size() == 1) << "the region key store only";
  EXPECT_EQ(outcome(maintenance_.count_region("sealed")), "ok");
  // The fallback of 99 keeps a failed count from passing as the expected 0. Where a test expects a
  // count above 0, the fallback is 0 for the same reason.
  EXPECT_EQ(maintenance_.count_region("sealed").value_or(99), 0u);

  // One atom short of a full page of 4096, so a single partly filled page holds them all.
  sealed.plant_range(1, 4095);
  EXPECT_EQ(maintenance_.count_region("sealed").value_or(0), 4095u);
  sealed.plant_range(4096, 4096);  // a full first page, then an empty one
  EXPECT_EQ(maintenance_.count_region("sealed").value_or(0), 4096u);
  // Atoms 4097 to 4100 fall on the second page, and so does the erased key of 4098: 4100 rows less
  // one gives 4099.
  sealed.plant_range(4097, 4100);
  sealed.erase_key(4098);
  EXPECT_EQ(maintenance_.count_region("sealed").value_or(0), 4099u);

  // The rows are all still there, but without the file nobody can tell which keys are live, so the
  // count fails instead of guessing.
  remove_atom_key_store(engine_.dir());
  EXPECT_EQ(outcome(maintenance_.count_region("sealed")), missing_atom_store());
  EXPECT_EQ(inventory_lines(maintenance_),
            std::vector<std::string>{"sealed!" + missing_atom_store()});
  // Every row expired: nothing to look up.
  run(core(), fmt::format("UPDATE {} SET expires_at = CAST(1 AS TIMESTAMP)", sealed.table()));
  // The store is still missing, but expired rows are left out before their keys matter, so the
  // count succeeds with 0.
  EXPECT_EQ(maintenance_.count_region("sealed").value_or(99), 0u);
}

TEST_F(Maintenance, ACancelledCountOrInventoryFails) {
  PlantedRegion plain(memory(), "plain", false);
  plain.plant_range(1, 2);
  auto token = std::make_shared<CancelToken>();
  // The token is tripped before any call, so each of the three must notice it even with only two
  // rows to go through.
  token->trip();
  core()->set_cancel_token(token);
  // The region was never counted before, so no remembered count could answer in place of the
  // cancelled one.
  EXPECT_EQ(outcome(maintenance_.count_region("plain")), "the operation was cancelled");
  EXPECT_EQ(outcome(maintenance_.inventory()), "the operation was cancelled");
  EXPECT_EQ(outcome(maintenance_.regions()), "the operation was cancelled");
  // Takes the tripped token off the core again, so that whatever still runs on it afterwards is
  // not cancelled.
  core()->set_cancel_token(nullptr);
}

TEST(MaintenanceWithoutRegionKeys, EncryptedRegionsAreUnavailableAndPlaintextOnesCounted) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("mem.db");
  {
    // This block closes its handles before the file is opened a second time below, now by a
    // builder that is not given region keys.
    auto core = region_keys_db(path, true);
    auto memory = open_memory(core);
    PlantedRegion sealed(*memory, "sealed", true);
    sealed.plant_range(1, 2);
    PlantedRegion plain(*memory, "plain", false);
    plain.plant_range(3, 5);
  }
  auto opened = orvanta::testing::fast_builder(path).open();
  ASSERT_TRUE(opened) << opened.error().message();
  auto memory = open_memory(*opened);
  MemoryMaintenance maintenance(*opened);
  // The expected text is taken from the error type itself, so the test follows a change of its
  // wording.
  const std::string disabled = StorageError(StorageError::RegionKeysDisabled{}).message();
  EXPECT_EQ(inventory_lines(maintenance),
            (std::vector<std::string>{"plain=3", "sealed!" + disabled}));
  EXPECT_EQ(region_names(maintenance), (std::vector<std::string>{"plain", "sealed"}));
  // The lack of region keys blocks only the encrypted region; the plaintext one next to it is
  // counted as usual.
  EXPECT_EQ(outcome(maintenance.count_region("sealed")), disabled);
  EXPECT_EQ(maintenance.count_region("plain").value_or(0), 3u);
}

// ---- forget refusals and partial failures ----

class MaintenanceForget : public ::testing::TestWithParam<bool> {
 protected:
  // Both edges and the single binding hang on atoms 1 to 4: edge 1 to 2, edge 3 to 4, and a
  // binding of atom 2. Forgetting 2 and 3 therefore touches every one of them.
  MaintenanceForget() : region_(engine_.memory(), "notes", GetParam()) {
    region_.plant_range(1, 4);
    run(core(), "INSERT INTO memory_edges (src_id, dst_id, kind) VALUES (1, 2, 'supports'), "
                "(3, 4, 'supports')");
    run(core(), fmt::format("INSERT INTO memory_idempotency (region_id, kind, key_mac, "
                            "request_mac, atom_id) VALUES ({}, 'fact', 'a', 'r', 2)",
                            region_.id()));
  }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }

  // Every row the forget could touch, and the key slot of each atom.
  std::vector<std::string> digest() {
    // Each part is read in a fixed order or straight from the table, and two digests are compared
    // as plain lists of strings.
    std::vector<std::string> all = rows_of(
        core(), fmt::format("SELECT id, region_id, kind FROM {} ORDER BY id", region_.table()));
    // Wherever a refusal's set-up moved them.
    auto connection = connect(core());
    // A refusal case may have renamed either table. Reading the renamed one keeps the rows
    // comparable, and it also avoids the substitute memory_edges table, which has no src_id.
    const bool edges_moved = connection.table_schema("kept_edges").has_value();
    const bool bindings_moved = connection.table_schema("kept_idempotency").has_value();
    for (const std::string& sql :
         {fmt::format("SELECT src_id, dst_id FROM {} ORDER BY src_id",
                      edges_moved ? "kept_edges" : "memory_edges"),
          fmt::format("SELECT atom_id FROM {} ORDER BY atom_id",
                      bindings_moved ? "kept_idempotency" : "memory_idempotency")})
      for (std::string& row : rows_of(core(), sql)) all.push_back(std::move(row));
    // The rows alone would not show an erased key, because erasing changes the key store and not
    // the table. Each slot's state and generation are therefore part of the digest.
    if (GetParam()) {
      auto keys = connection.query(fmt::format("SELECT key_slot FROM {}", region_.table()));
      EXPECT_TRUE(keys);
      // If the query failed, an empty list stands in, so the loop never reads the rows of an
      // error.
      for (const sql::Row& row : keys ? keys->rows : std::vector<sql::Row>{}) {
          const KeySlotRecord record =
              atom_slot_record(core(), static_cast<std::uint32_t>(row[0].as_integer()));
          all.push_back(fmt::format("slot {} state {} gen {}", row[0].as_integer(),
                                    static_cast<int>(record.state), record.generation));
        }
    }
    return all;
  }
  Result<ErasureReceipt, MemoryError> forget(std::vector<std::int64_t> ids) {
    return maintenance_.forget("notes", ids, false);
  }

  EngineOnFile engine_;
  PlantedRegion region_;
  MemoryMaintenance maintenance_{engine_.core()};
};

INSTANTIATE_TEST_SUITE_P(BothKinds, MaintenanceForget, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(MaintenanceForget, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> setup;
    std::string expected;
  };
  // The table exists but has the wrong columns, which is refused with a different message from a
  // table that is absent.
  const std::string missing_columns =
      "memory maintenance cannot safely erase atoms: table 'memory_edges' lacks src_id, dst_id";
  // The first two cases fail for both kinds of region. The third plants a segment slot of 2^32,
  // one past a 32-bit number, which matters only to an encrypted region.
  const Case cases[] = {
      {{"ALTER TABLE memory_idempotency RENAME TO kept_idempotency"},
       "memory maintenance cannot safely erase atoms: required table 'memory_idempotency' is "
       "missing"},
      {{"ALTER TABLE memory_edges RENAME TO kept_edges",
        "CREATE TABLE memory_edges (id INTEGER PRIMARY KEY, kind TEXT)"},
       missing_columns},
      {{"INSERT INTO memory_meta (key, value) VALUES ('annseg_slot:" +
            std::to_string(region_.id()) + "', 4294967296)",
        "INSERT INTO memory_meta (key, value) VALUES ('annseg_gen:" +
            std::to_string(region_.id()) + "', 1)",
        "INSERT INTO memory_meta (key, value) VALUES ('annseg_id:" + std::to_string(region_.id()) +
            "', 1)"},
       GetParam() ? "sealed ANN slot is out of range" : "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto connection = connect(core());
    // The set-up statements commit together, so the forget sees either the whole altered schema or
    // none of it.
    ASSERT_TRUE(connection.execute("BEGIN"));
    for (const std::string& sql : c.setup) ASSERT_TRUE(connection.execute(sql)) << sql;
    ASSERT_TRUE(connection.execute("COMMIT"));
    // Taken after the set-up, so that any difference found later comes from the forget and not
    // from the set-up.
    const std::vector<std::string> before = digest();
    if (c.expected == "ok") {
      // A plaintext region has no sealed segment to retire.
      const std::vector<std::int64_t> none = {99};
      // No atom has id 99, so this forget succeeds without deleting anything, and the same digest
      // check holds for it as for the refusals.
      EXPECT_EQ(outcome(maintenance_.forget("notes", none, false)), "ok");
    } else {
      EXPECT_EQ(outcome(forget({1, 2})), c.expected);
    }
    EXPECT_EQ(digest(), before);
    ASSERT_TRUE(connection.execute("BEGIN"));
    // The first set-up statement tells which tables to put back. Each case must restore them,
    // since all cases share one database.
    if (c.setup[0].find("idempotency") != std::string::npos) {
      ASSERT_TRUE(connection.execute("ALTER TABLE kept_idempotency RENAME TO memory_idempotency"));
    }
    if (c.setup[0].find("memory_edges") != std::string::npos) {
      // The substitute table has to go first, because the rename below needs its name.
      ASSERT_TRUE(connection.execute("DROP TABLE memory_edges"));
      ASSERT_TRUE(connection.execute("ALTER TABLE kept_edges RENAME TO memory_edges"));
    }
    // Runs after every case; where no segment entries were planted it deletes nothing.
    ASSERT_TRUE(connection.execute("DELETE FROM memory_meta WHERE key LIKE 'annseg_%'"));
    ASSERT_TRUE(connection.execute("COMMIT"));
  }
  // An atom held by a reader.
  const std::uint64_t held_id = 2;
  {
    // The guard marks atom 2 as in use until this block ends, so the forget below meets it while
    // it is held.
    const AtomUseGuard held = core()->acquire_atom_uses(std::span(&held_id, 1));
    const std::vector<std::string> before = digest();
    // Only atom 2 is held, yet on an encrypted region atom 1 is not forgotten either. A plaintext
    // region has no key to destroy, and its forget goes through.
    EXPECT_EQ(outcome(forget({1, 2})),
              GetParam() ? "memory atom 2 is in use by an external callback" : "ok");
    if (GetParam()) {
      EXPECT_EQ(digest(), before);
    }
  }
}

TEST_P(MaintenanceForget, WithoutTheSimilarityTablesTheOtherDeletesStillRun) {
  // A missing similarity table is tolerated, unlike a missing edges or idempotency table, which is
  // refused.
  run(core(), "DROP TABLE memory_similarity_policies");
  run(core(), "DROP TABLE memory_similarity_edges");
  auto done = forget({2, 3});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->rows_deleted, 2u);
  // Counts destroyed keys, not rows: a plaintext forget deletes two rows and erases no key.
  EXPECT_EQ(done->erased_count, GetParam() ? 2u : 0u);
  // Atom 2 is the target of one edge and atom 3 the source of the other, so both are gone only if
  // edges are matched at either end.
  EXPECT_TRUE(rows_of(core(), "SELECT src_id FROM memory_edges").empty());
  EXPECT_TRUE(rows_of(core(), "SELECT atom_id FROM memory_idempotency").empty());
}

// A row that cannot be deleted (a foreign key refers to it) makes the row
// deletion fail. On a plaintext region nothing is deleted at all; on an
// encrypted one the keys stay erased and the rows stay, unreadable, until a
// repeated forget deletes them.
TEST_P(MaintenanceForget, ARowDeletionThatFailsLeavesTheRowsAndOnlyTheErasedKeys) {
  // Only atom 3 will be referenced, so the deletion fails because of one row out of the three
  // asked for.
  run(core(), fmt::format("CREATE TABLE pin (id INTEGER PRIMARY KEY, atom INTEGER REFERENCES {}(id))",
                          region_.table()));
  run(core(), "INSERT INTO pin (id, atom) VALUES (1, 3)");
  const std::vector<std::string> before = digest();
  const std::string failed = outcome(forget({1, 2, 3}));
  // Only a part of the message is compared, as the rest comes from the database's own constraint
  // error.
  EXPECT_NE(failed.find("FOREIGN KEY"), std::string::npos) << failed;
  EXPECT_EQ(rows_of(core(), fmt::format("SELECT id FROM {} ORDER BY id", region_.table())).size(),
            4u);
  // The edges and the binding are still there too: the failed deletion took none of its related
  // rows with it.
  EXPECT_EQ(rows_of(core(), "SELECT src_id FROM memory_edges").size(), 2u);
  EXPECT_EQ(rows_of(core(), "SELECT atom_id FROM memory_idempotency").size(), 1u);
  // Atom 4 was not part of the forget; it shows that the other atoms stay readable and authentic.
  const std::vector<std::int64_t> ids = {1, 2, 3, 4};
  auto fetched = maintenance_.fetch_by_ids("notes", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  auto verified = maintenance_.verify("notes", ids);
  ASSERT_TRUE(verified) << verified.error().message();
  // For plaintext nothing may have changed, and all four atoms can still be fetched. The checks on
  // keys below do not apply.
  if (!GetParam()) {
    EXPECT_EQ(digest(), before);
    for (const auto& atom : *fetched) EXPECT_TRUE(atom);
    return;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE((*fetched)[i]) << ids[i];
    const AtomAttestation& attestation = (*verified)[i];
    // The row exists and names its key, but the key is destroyed. That is a different verdict from
    // Missing, where the row is gone as well.
    EXPECT_EQ(attestation.verdict, AttestationVerdict::KeyErased);
    ASSERT_TRUE(attestation.key_slot && attestation.key_gen);
    const KeySlotRecord record = atom_slot_record(core(), *attestation.key_slot);
    EXPECT_EQ(record.state, SlotState::Tombstone);
    // The row's generation equals the tombstone's, so the slot still records the erasure of this
    // very key and has not moved on to another atom.
    EXPECT_EQ(*attestation.key_gen, record.generation);
  }
  EXPECT_TRUE((*fetched)[3]);
  EXPECT_EQ((*verified)[3].verdict, AttestationVerdict::Authentic);

  // Without the reference the same three rows can be deleted, so the repeated forget can finish
  // what the first one began.
  run(core(), "DROP TABLE pin");
  auto repeated = forget({1, 2, 3});
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->rows_deleted, 3u);
  // The keys were already destroyed the first time. The repeat therefore erases none, reports no
  // sync, and deletes only the three rows.
  EXPECT_EQ(repeated->erased_count, 0u);
  EXPECT_FALSE(repeated->fsync);
  auto after = maintenance_.verify("notes", ids);
  ASSERT_TRUE(after);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*after)[i].verdict, AttestationVerdict::Missing);
}

// A process that dies once its key tombstones are synced, before any row is
// deleted, leaves what a failed row deletion leaves: keys destroyed, rows in
// place and unreadable; the engine's next open finishes.
TEST(MaintenanceCrash, AProcessKilledAfterTheKeyStoreSyncLeavesErasedKeysAndRows) {
  orvanta::testing::ScratchDir dir;
  const std::string path = dir.file("mem.db");
  // Kept outside the block because the region object is gone by the time the rows are read.
  std::string table;
  {
    auto core = region_keys_db(path, true);
    auto memory = open_memory(core);
    PlantedRegion sealed(*memory, "sealed", true);
    sealed.plant_range(1, 3);
    table = sealed.table();
  }
  // The handles above are closed before the fork, so the child opens the database itself and does
  // not share the parent's open files.
  const pid_t child = ::fork();
  if (child == 0) {
    // The child leaves only through _exit, so it never runs the parent's test clean-up or the
    // remaining tests. Status 2 means the open failed, 1 that the forget returned without reaching
    // the hook, and 0 that it died where intended.
    auto core = region_keys_db(path, false);
    if (!core) ::_exit(2);
    ScopedFaultHook hook([](std::string_view point) -> std::optional<IoError> {
      // The hook ends the process in the middle of the forget; no destructor or rollback gets a
      // chance to run.
      if (point == "key_slot.read_back") ::_exit(0);  // synced, not yet deleted
      return std::nullopt;
    });
    const std::vector<std::int64_t> ids = {1, 2};
    (void)MemoryMaintenance(core).forget("sealed", ids, false);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this has to hold before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child reached the key store's read-back";

  // Through the maintenance handle alone (no engine open, so no start-up
  // reconciliation yet) the crash's state is what a failed row deletion leaves.
  auto core = region_keys_db(path, false);
  MemoryMaintenance maintenance(core);
  // All three rows are still there although two keys are gone, which shows that keys are destroyed
  // before rows are deleted.
  EXPECT_EQ(rows_of(core, fmt::format("SELECT id FROM {} ORDER BY id", table)).size(), 3u);
  const std::vector<std::int64_t> ids = {1, 2, 3};
  auto fetched = maintenance.fetch_by_ids("sealed", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_FALSE((*fetched)[0] || (*fetched)[1]);
  EXPECT_TRUE((*fetched)[2]);
  auto verified = maintenance.verify("sealed", ids);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ((*verified)[0].verdict, AttestationVerdict::KeyErased);
  EXPECT_EQ((*verified)[1].verdict, AttestationVerdict::KeyErased);
  EXPECT_EQ((*verified)[2].verdict, AttestationVerdict::Authentic);
  // Only atom 3 has a live key, so the two leftover rows are not counted.
  EXPECT_EQ(maintenance.count_region("sealed").value_or(0), 1u);

  // The engine's open finishes the interrupted forget: the rows whose keys
  // are gone are purged, the live atom stays.
  auto memory = open_memory(core);
  // Opening the engine, without another forget, brings the three rows down to one.
  EXPECT_EQ(rows_of(core, fmt::format("SELECT id FROM {} ORDER BY id", table)).size(), 1u);
  auto after = maintenance.verify("sealed", ids);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)[0].verdict, AttestationVerdict::Missing);
  EXPECT_EQ((*after)[2].verdict, AttestationVerdict::Authentic);
}

// A repeated count of an unchanged region is remembered; every change that
// can alter it must be seen: rows written or deleted in the region or beside
// it in the same table, an atom key erased with its row left in place, and
// the key store file gone.
class MaintenanceRecount : public ::testing::TestWithParam<bool> {
 protected:
  // The count through the handle, twice (the second may be remembered), and
  // through the inventory; all three must agree.
  std::uint64_t counted() {
    // The second call comes right after the first with no change between them, which is the case
    // where a remembered count may answer.
    auto first = maintenance_.count_region("r");
    auto second = maintenance_.count_region("r");
    EXPECT_TRUE(first && second) << outcome(first) << outcome(second);
    const std::vector<std::string> lines = inventory_lines(maintenance_);
    const std::uint64_t value = first.value_or(0);
    EXPECT_EQ(second.value_or(0), value);
    // The inventory must contain this exact line; "beside" is listed too, so the lines are
    // searched and not compared whole.
    EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("r={}", value)), lines.end());
    return value;
  }

  EngineOnFile engine_;
  MemoryMaintenance maintenance_{engine_.core()};
  // Both regions get the same parameter, so they are always of the same kind.
  PlantedRegion region_{engine_.memory(), "r", GetParam()};
  PlantedRegion beside_{engine_.memory(), "beside", GetParam()};
};

INSTANTIATE_TEST_SUITE_P(BothKinds, MaintenanceRecount, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

TEST_P(MaintenanceRecount, EveryChangeBetweenCountsIsSeen) {
  region_.plant_range(1, 20);
  beside_.plant_range(101, 105);
  EXPECT_EQ(counted(), 20u);
  PlantedAtom atom;
  atom.id = 21;
  atom.expires_at = 1;  // long expired
  region_.plant(atom);
  // The new row has already expired, so the table has changed while the count stays at 20.
  EXPECT_EQ(counted(), 20u);
  atom.id = 22;
  // Half of the largest value lies far in the future, so the atom counts until its expiry is
  // rewritten below.
  atom.expires_at = std::numeric_limits<std::int64_t>::max() / 2;
  region_.plant(atom);
  EXPECT_EQ(counted(), 21u);
  // Expired and unexpired in place: the row stays, its expiry moves.
  run(engine_.core(),
      fmt::format("UPDATE {} SET expires_at = CAST(5 AS TIMESTAMP) WHERE id = 22", region_.table()));
  EXPECT_EQ(counted(), 20u);
  run(engine_.core(),
      fmt::format("UPDATE {} SET expires_at = NULL WHERE id IN (21, 22)", region_.table()));
  // Clearing the expiry brings both atoms in: 21, which never counted before, and 22, which had
  // just dropped out.
  EXPECT_EQ(counted(), 22u);
  // Rows of the other region in the same table move the table only.
  beside_.plant_range(106, 110);
  EXPECT_EQ(counted(), 22u);
  // Deleted by plain SQL and not by a forget, so only the table changes and no key is erased: 22
  // becomes 21.
  run(engine_.core(), fmt::format("DELETE FROM {} WHERE id = 3", region_.table()));
  EXPECT_EQ(counted(), 21u);
  const std::int64_t forgotten[] = {4, 5};
  auto receipt = maintenance_.forget("r", forgotten, false);
  ASSERT_TRUE(receipt) << receipt.error().message();
  // Two more atoms are gone, this time through a forget: 21 becomes 19.
  EXPECT_EQ(counted(), 19u);
  if (!GetParam()) return;
  // A key erased under a row that stays: the atom is gone.
  region_.erase_key(6);
  // The table is untouched here; only the key store changed. A count remembered by the table's
  // state alone would still say 19.
  EXPECT_EQ(counted(), 18u);
  // The last count was 18, and nothing in the table has changed since. The missing file must still
  // turn the answer into an error.
  remove_atom_key_store(engine_.dir());
  EXPECT_EQ(outcome(maintenance_.count_region("r")),
            "the atom key store " + atom_store_path(engine_.core()->key_file_path()) +
                " is missing: the atoms of encrypted regions cannot be read until the file is "
                "put back");
}

TEST(MaintenanceConcurrency, AnInventoryCountsBeforeOrAfterAForgetNeverBetween) {
  EngineOnFile engine;
  PlantedRegion sealed(engine.memory(), "sealed", true);
  sealed.plant_range(1, 200);
  MemoryMaintenance maintenance(engine.core());
  std::atomic<bool> done{false};
  // Only the reader thread appends to this, and it is read after the join, so it needs no lock.
  std::vector<std::uint64_t> seen;
  std::thread reader([&] {
    while (!done.load()) {
      auto entries = maintenance.inventory();
      ASSERT_TRUE(entries) << entries.error().message();
      ASSERT_EQ(entries->size(), 1u);
      // An entry without a count is recorded as 999, which fails the check at the end.
      seen.push_back(entries->front().live_atoms.value_or(999));
    }
  });
  // Half of the 200 atoms go in one call, so a number such as 150 would mean an inventory saw the
  // forget partly done.
  std::vector<std::int64_t> half;
  for (std::int64_t id = 1; id <= 100; ++id) half.push_back(id);
  auto forgotten = maintenance.forget("sealed", half, false);
  // The reader is stopped and joined before the result is asserted: a failed ASSERT returns at
  // once, and destroying a thread that is not joined ends the process.
  done = true;
  reader.join();
  ASSERT_TRUE(forgotten) << forgotten.error().message();
  EXPECT_EQ(forgotten->erased_count, 100u);
  for (std::uint64_t count : seen) EXPECT_TRUE(count == 200 || count == 100) << count;
  // After the forget has returned, only the later state is possible: 200 less 100.
  EXPECT_EQ(maintenance.count_region("sealed").value_or(0), 100u);
}

}  // namespace
}  // namespace orvanta::mem::test
