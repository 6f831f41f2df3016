// Persisted sealed segments: the points a persist collects, the chunked
// tree, the manifest rows and the clean-up after a failed persist.
#include "mem/sealed/sealed_segments.h"

#include <set>

#include "core/atom_store_access.h"
#include "core/fault_point.h"
#include "mem/atom_fixture.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_points.h"
#include "mem/sealed/segment_binding.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::mem::test {
namespace {

// Fails the named fault points with "injected at <point>"; `after` (when
// given) must have been reached first.
ScopedFaultHook fail_points(std::set<std::string> points, std::string after = "") {
  // The flag sits behind a shared pointer because the copying lambda holds its captures as
  // constants: it can change what the pointer points at, but not a bool of its own. With an empty
  // `after` the hook is armed from the start.
  auto armed = std::make_shared<bool>(after.empty());
  return ScopedFaultHook([=](std::string_view reached) -> std::optional<IoError> {
    // Arming comes before the lookup, so one point can be both `after` and a failing point: it
    // then fails the first time it is reached. Once armed, the hook stays armed.
    if (reached == after) *armed = true;
    if (!*armed || !points.contains(std::string(reached))) return std::nullopt;
    return IoError::custom(IoErrorKind::Other, "injected at " + std::string(reached));
  });
}

// Runs the collection by hand over four atoms of kinds A, B, A, B whose fourth ciphertext is
// overwritten. A kind gets the next free number when it is first seen, so the three good rows
// carry codes 0, 1 and 0.
TEST(SealedPoints, KindsGetDenseCodesAndATamperedRowEndsTheBuild) {
  EngineOnFile engine;
  PlantedRegion region(engine.memory(), "notes", true);
  std::vector<PlantedAtom> atoms(4);
  const char* kinds[] = {"A", "B", "A", "B"};
  for (int i = 0; i < 4; ++i) {
    atoms[i].id = i + 1;
    atoms[i].kind = kinds[i];
  }
  region.plant_all(atoms);
  // The damage goes into the last row in id order, so the three rows before it are collected
  // first. The cast stores the text as a blob, the type that as_blob() is later asked for.
  run(engine.core(), fmt::format("UPDATE {} SET sealed = CAST('tampered!' AS BLOB) WHERE id = 4",
                                 region.table()));
  const auto attachment = engine.memory().find_attachment("notes");
  ASSERT_TRUE(attachment);
  SealedPointBuild build(attachment->atom_wrap_key->span());
  auto connection = connect(engine.core());
  auto stored = connection.query(
      fmt::format("SELECT id, kind, sealed, key_slot, key_gen FROM {} ORDER BY id", region.table()));
  ASSERT_TRUE(stored);
  std::vector<std::string> outcomes;
  for (const sql::Row& row : stored->rows) {
    // The key record comes from the row's slot and generation columns, which the tampering left
    // alone. The assertion therefore holds for row 4 too, and its failure comes from the sealed
    // content.
    auto key = read_atom_key_record(*engine.core(), row[0].as_integer(), row[3], row[4]);
    ASSERT_TRUE(key) << key.error().message();
    auto went_on = collect_sealed_point(build, row[0].as_integer(), row[1].as_text(),
                                        row[2].as_blob(), *key);
    outcomes.push_back(went_on ? "ok" : went_on.error().message());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "ok", "ok", "ok",
                          "region content failed authentication (wrong key or erased region)"}));
  ASSERT_EQ(build.points.size(), 3u);
  std::vector<std::uint32_t> codes;
  for (const auto& point : build.points) codes.push_back(point.attributes.at(0));
  EXPECT_EQ(codes, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(build.points[1].row_id, 2u);
  EXPECT_EQ(std::vector<float>(build.points[2].vector.begin(), build.points[2].vector.end()),
            (std::vector<float>{3.0f, 0.0f}));
}

TEST(SegmentNames, TreeAndManifestKeys) {
  EXPECT_EQ(annseg_tree_name(12, "memory_atoms_d8_l2_enc"), "__annseg_r12__memory_atoms_d8_l2_enc");
  EXPECT_EQ(annseg_tree_name(-3, "memory_atoms_d8_l2_enc"), "__annseg_r-3__memory_atoms_d8_l2_enc");
  for (const char* field : {"slot", "gen", "id"})
    EXPECT_EQ(segment_binding_key(field, 12), fmt::format("annseg_{}:12", field));
}

// A region "notes" with atoms 1 to 3 in an engine on a file. The helpers read the outcome of a
// persist straight from storage, that is from the segment tree and from memory_meta.
class Persist : public ::testing::Test {
 protected:
  Persist() : region_(engine_.memory(), "notes", true) {
    region_.plant_range(1, 3);
    // Planted atoms take no ids from the counter; segment keys must not
    // reuse theirs.
    run(engine_.core(), "UPDATE memory_meta SET value = 100 WHERE key = 'next_atom_id'");
  }

  Result<SegmentManifest, MemoryError> persist(std::size_t image_bytes) {
    std::vector<std::uint8_t> image(image_bytes, 0x5a);
    const auto attachment = engine_.memory().find_attachment("notes");
    EXPECT_TRUE(attachment);
    LifecycleGuard guard(engine_.core());
    auto connection = connect(engine_.core());
    SegmentImage segment{image, {}, 3};
    segment.content_fingerprint.fill(7);
    return persist_sealed_segment(guard, connection, *attachment, segment);
  }
  std::string tree() const { return annseg_tree_name(region_.id(), region_.table()); }
  // Chunk count and chunk sizes of the region's tree; none when absent.
  std::optional<std::vector<std::size_t>> stored_tree() {
    auto txn = engine_.core()->begin_read();
    auto handle = txn->open_table(tree());
    if (!handle) return std::nullopt;
    std::vector<std::size_t> sizes;
    std::array<std::uint8_t, 4> key{};
    // The all-zero key holds the chunk count as four bytes; the chunks follow from key 1.
    auto count = txn->get(handle->root, key);
    EXPECT_TRUE(count && *count && (*count)->size() == 4);
    // The count is stored little-endian, and its two low bytes are enough for the counts used
    // here. Bytes 1, 0, 0, 0 read as 1.
    const std::uint32_t n = (*count)->span()[0] | (*count)->span()[1] << 8;
    sizes.push_back(n);
    // The loop goes one past the count, so a chunk left over right behind a shorter segment would
    // add an extra size and fail the comparison. Missing chunks are skipped.
    for (std::uint32_t i = 1; i <= n + 1; ++i) {
      // Keys, unlike the count, are big-endian: chunk 258 would have the key 0, 0, 1, 2.
      key = {0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      auto chunk = txn->get(handle->root, key);
      if (chunk && *chunk) sizes.push_back((*chunk)->size());
    }
    return sizes;
  }
  std::vector<std::string> manifest() {
    return rows_of(engine_.core(),
                   "SELECT key, value FROM memory_meta WHERE key LIKE 'annseg_%' ORDER BY key");
  }
  std::size_t segment_trees() {
    auto names = engine_.core()->named_tables();
    EXPECT_TRUE(names);
    return static_cast<std::size_t>(std::count_if(names->begin(), names->end(), [](const std::string& name) {
      return name.starts_with("__annseg_");
    }));
  }

  EngineOnFile engine_;
  PlantedRegion region_;
};

TEST_F(Persist, ChunksAreOneMebibyteAndTheManifestDescribesTheSegment) {
  // Sealing adds 48 bytes, and the chunks are cut from the sealed bytes. An image 48 bytes short
  // of a chunk thus fills exactly one, and one byte more gives a second chunk that is 1 byte long.
  constexpr std::size_t kSealOverhead = 48;
  auto exact = persist(kSegmentChunkBytes - kSealOverhead);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->chunk_count, 1u);
  EXPECT_EQ(stored_tree(), (std::vector<std::size_t>{1, kSegmentChunkBytes}));
  EXPECT_EQ(exact->n, 3u);
  EXPECT_EQ(exact->dim, 2u);
  EXPECT_EQ(exact->metric_tag, 2u);  // cosine
  EXPECT_EQ(exact->content_fingerprint[0], 7u);

  const auto first = manifest();
  ASSERT_EQ(first.size(), 3u);
  const std::int64_t first_id = meta_value(engine_.core(), fmt::format("annseg_id:{}", region_.id()));
  const auto first_slot = static_cast<std::uint32_t>(
      meta_value(engine_.core(), fmt::format("annseg_slot:{}", region_.id())));
  // The segment's id comes from the atom counter, which then stands one past it: the fixture's 100
  // is taken and 101 is next.
  EXPECT_EQ(meta_value(engine_.core(), "next_atom_id"), first_id + 1);

  auto longer = persist(kSegmentChunkBytes + 1 - kSealOverhead);
  ASSERT_TRUE(longer) << longer.error().message();
  EXPECT_EQ(longer->chunk_count, 2u);
  EXPECT_EQ(stored_tree(), (std::vector<std::size_t>{2, kSegmentChunkBytes, 1}));
  // The second persist replaces the first: there is still one tree and one set of three rows, but
  // under a new id and with a new key.
  EXPECT_EQ(segment_trees(), 1u);
  EXPECT_EQ(manifest().size(), 3u);
  EXPECT_EQ(meta_value(engine_.core(), fmt::format("annseg_id:{}", region_.id())), first_id + 1);
  // The first key is gone: its slot was tombstoned (and may hold the new key).
  const KeySlotRecord reused = atom_slot_record(engine_.core(), first_slot);
  EXPECT_TRUE(reused.state != SlotState::Live ||
              reused.owner != static_cast<std::uint64_t>(first_id));
}

TEST_F(Persist, ATreeLeftByACrashIsRewritten) {
  {
    auto txn = engine_.core()->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->create_table(tree()));
    // As a chunk key this is number 9. It has no count row beside it and no manifest rows in
    // memory_meta, a state that an interrupted persist could leave.
    const std::uint8_t key[] = {0, 0, 0, 9};
    const std::uint8_t junk[] = {1, 2, 3};
    ASSERT_TRUE((*txn)->table_insert(tree(), key, junk));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  auto persisted = persist(100);
  ASSERT_TRUE(persisted) << persisted.error().message();
  EXPECT_EQ(stored_tree(), (std::vector<std::size_t>{1, 148}));
}

TEST_F(Persist, AFailedManifestLeavesNothingOfTheSegmentButTheUsedId) {
  const std::int64_t next_id = meta_value(engine_.core(), "next_atom_id");
  {
    auto hook = fail_points({"memory.segment_manifest"});
    EXPECT_EQ(outcome(persist(100)), "I/O error: injected at memory.segment_manifest");
  }
  EXPECT_EQ(stored_tree(), std::nullopt);
  EXPECT_TRUE(manifest().empty());
  // The id stays spent although the persist failed; giving it back is not part of the undo.
  EXPECT_EQ(meta_value(engine_.core(), "next_atom_id"), next_id + 1);
  // Only the three atoms' keys stay live.
  auto live = engine_.core()->atom_store().live_slots();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 3u);
}

TEST_F(Persist, FailedCleanUpsAreReportedAfterTheFirstError) {
  {
    // Arming waits for the manifest step, so slot writes before it, such as storing the segment's
    // key, still succeed and the fault hits the tombstoning during the clean-up.
    auto hook = fail_points({"memory.segment_manifest", "key_slot.write_copies"},
                            "memory.segment_manifest");
    const std::string message = outcome(persist(100));
    EXPECT_TRUE(message.starts_with("I/O error: injected at memory.segment_manifest; additionally "
                                    "failed to tombstone pending atom keys: "))
        << message;
    // A key that could not be tombstoned does not stop the removal of the tree: the message names
    // one failed clean-up, and the tree is gone.
    EXPECT_EQ(message.find("clean pending sealed segment"), std::string::npos) << message;
  }
  EXPECT_EQ(stored_tree(), std::nullopt);
  {
    auto hook = fail_points(
        {"memory.segment_manifest", "key_slot.write_copies", "memory.segment_discard"},
        "memory.segment_manifest");
    const std::string message = outcome(persist(100));
    EXPECT_TRUE(message.starts_with("I/O error: injected at memory.segment_manifest; additionally "
                                    "failed to tombstone pending atom keys: "))
        << message;
    // Both clean-ups fail now, and their errors are appended in the order key slot, then tree. The
    // text between the checked start and end is left open.
    EXPECT_TRUE(message.ends_with("; additionally failed to clean pending sealed segment: I/O "
                                  "error: injected at memory.segment_discard"))
        << message;
  }
  // The next open tombstones the keys nobody claims and drops the tree.
  ASSERT_NE(open_memory(engine_.core()), nullptr);
  EXPECT_EQ(stored_tree(), std::nullopt);
  auto live = engine_.core()->atom_store().live_slots();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->size(), 3u);
}

TEST_F(Persist, ATreeOwnedByAnSqlTableIsRefusedAndKept) {
  // Ownership goes by the name left after the prefix: from "__annseg_r12__memory_atoms_d8_l2_enc"
  // that would be "r12__memory_atoms_d8_l2_enc".
  const std::string owner = tree().substr(std::string_view("__annseg_").size());
  run(engine_.core(), fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY)", owner));
  {
    auto txn = engine_.core()->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE((*txn)->create_table(tree()));
    const std::uint8_t key[] = {0, 0, 0, 0};
    // A count of 1 without a chunk 1 makes stored_tree() return just {1}; a rewritten tree would
    // give {1, 148}.
    const std::uint8_t count[] = {1, 0, 0, 0};
    ASSERT_TRUE((*txn)->table_insert(tree(), key, count));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  EXPECT_EQ(outcome(persist(100)), fmt::format("sealed segment tree '{}' is owned by table '{}'",
                                               tree(), owner));
  EXPECT_EQ(stored_tree(), (std::vector<std::size_t>{1}));
  // Reconciliation leaves it alone too.
  ASSERT_NE(open_memory(engine_.core()), nullptr);
  EXPECT_EQ(stored_tree(), (std::vector<std::size_t>{1}));
}

TEST(SegmentManifest, RefusesWhatSqlCannotHoldBeforeBegin) {
  EngineOnFile engine;
  auto connection = connect(engine.core());
  // Inside an open transaction a second "BEGIN" would fail: these refusals
  // come first.
  ASSERT_TRUE(connection.execute("BEGIN"));
  EXPECT_EQ(outcome(write_segment_manifest(connection, 1, 0, 9223372036854775808ULL, 5)),
            "sealed ANN key generation 9223372036854775808 cannot be represented in SQL metadata");
  EXPECT_EQ(outcome(write_segment_manifest(connection, 1, 0, 1, -1)),
            "sealed ANN id -1 is out of range");
  ASSERT_TRUE(connection.execute("ROLLBACK"));
  // The largest 32-bit slot, the largest signed 64-bit generation and an id of 0 are accepted. The
  // rollback above has to come first, since this call gets as far as its own BEGIN.
  ASSERT_EQ(outcome(write_segment_manifest(connection, 4, 4294967295U, 9223372036854775807ULL, 0)),
            "ok");
  EXPECT_EQ(meta_value(engine.core(), "annseg_slot:4"), 4294967295LL);
  EXPECT_EQ(meta_value(engine.core(), "annseg_gen:4"), 9223372036854775807LL);
}

}  // namespace
}  // namespace orvanta::mem::test
