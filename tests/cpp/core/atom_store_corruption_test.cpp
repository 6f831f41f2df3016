// A damaged, foreign or missing atom key store is reported with its detail,
// never a crash; multi-slot reads fail as a whole or per slot as asked.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/atom_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Each case builds a sound store with atom 1 in slot 0, damages the file, then expects a new
// handle to refuse both a store and an erasure with the same detail.
TEST_F(AtomStoreTest, damaged_store_reports_region_store_corrupt_with_detail) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string detail;
  };
  // Shared by two cases: random bytes and two damaged header copies both leave no header copy that
  // verifies.
  const std::string no_header =
      "atom key store: no valid atom-store header copy (wrong key or corrupt store) in '" + path +
      "'; put back an undamaged copy of the store";
  const Case cases[] = {
      {"empty file", [](const std::string& p) { write_whole_file(p, {}); },
       "atom store smaller than header ('" + path + "')"},
      {"garbage",
       [](const std::string& p) {
         // 300000 bytes is more than the 263168 of a sound new store, so this case gets past the
         // size check that stops the empty file and fails on the header itself.
         std::vector<std::uint8_t> bytes(300000);
         for (std::size_t i = 0; i < bytes.size(); ++i)
           bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
         write_whole_file(p, bytes);
       },
       no_header},
      {"both header copies damaged",
       [](const std::string& p) {
         // One byte in each header copy; the second copy begins at kKeySlotCopySize.
         flip_byte(p, kHeaderMacCovered);
         flip_byte(p, kKeySlotCopySize + 4);
       },
       no_header},
      {"both copies of slot 3 damaged",
       [](const std::string& p) {
         // Slot 3 holds no key and neither call below names it, yet both must fail with its
         // detail: one slot without a valid copy is enough to refuse the whole store.
         break_copy_tag(p, record_copy_offset(3, 0));
         break_copy_tag(p, record_copy_offset(3, 1));
       },
       "atom slot 3: no valid copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path.c_str());
    {
      // The inner scope ends this handle before the damage is done, so the outcome rests on what
      // the next handle reads from the file.
      AtomStoreAccess fresh(path, kTestBinding, keys);
      ASSERT_TRUE(fresh.store_atom_key(1, wrapped(1)));
    }
    c.damage(path);
    AtomStoreAccess reopened(path, kTestBinding, keys);
    auto stored = reopened.store_atom_key(2, wrapped(2));
    ASSERT_FALSE(stored);
    EXPECT_EQ(corrupt_detail(stored.error()), c.detail);
    std::atomic<std::uint64_t> lifecycle{0};
    // Atom 1, slot 0, generation 1: exactly the key stored above, so the damage alone can be the
    // reason for refusing its erasure.
    const AtomSlotRef item{1, 0, 1};
    auto erased = reopened.erase_slots({&item, 1}, lifecycle);
    ASSERT_FALSE(erased);
    EXPECT_EQ(corrupt_detail(erased.error()), c.detail);
    // A refused erasure must leave the caller's counter as it was.
    EXPECT_EQ(lifecycle.load(), 0u);
  }
}

TEST_F(AtomStoreTest, store_of_another_database_is_refused) {
  store(1);
  // The keys are the same and only the binding differs, which is enough for neither header copy to
  // verify.
  AtomStoreAccess foreign(path, kTestBinding + 1, keys);
  const std::uint32_t slot0[] = {0};
  // Even the maintenance read, which otherwise reports errors slot by slot, fails as a whole when
  // the store cannot be opened.
  auto read = foreign.read_atom_slots_for_maintenance(slot0);
  ASSERT_FALSE(read);
  EXPECT_EQ(corrupt_detail(read.error()),
            "atom key store: no valid atom-store header copy (wrong key or corrupt store) in '" +
                path + "'; put back an undamaged copy of the store");
  EXPECT_FALSE(foreign.store_atom_key(2, wrapped(2)));
  // Still the size of a new 256-slot store: the refused store neither emptied nor grew the other
  // database's file.
  EXPECT_EQ(file_size_of(path), 263168u);
}

TEST_F(AtomStoreTest, strict_read_fails_as_a_whole_and_maintenance_read_per_slot) {
  store(7);
  const std::uint32_t slots[] = {0, 999};
  AtomStoreAccess unopened(path, kTestBinding, keys);
  // Run on a handle that has not opened the file yet and on one that has, since both must give the
  // same answers.
  for (AtomStoreAccess* reader : {&unopened, &access}) {
    // Slot 0 is readable, but the strict read gives up its record because slot 999 is beyond the
    // 256 slots.
    auto strict = reader->read_atom_slots(slots);
    ASSERT_FALSE(strict);
    EXPECT_EQ(corrupt_detail(strict.error()), "atom slot 999 out of bounds");
    auto lenient = reader->read_atom_slots_for_maintenance(slots);
    ASSERT_TRUE(lenient);
    ASSERT_EQ(lenient->size(), 2u);
    ASSERT_TRUE((*lenient)[0]);
    EXPECT_EQ((*lenient)[0]->owner, 7u);
    ASSERT_FALSE((*lenient)[1]);
    EXPECT_EQ(corrupt_detail((*lenient)[1].error()), "atom slot 999 out of bounds");
  }
  EXPECT_TRUE(access.read_atom_slots_for_maintenance({})->empty());
}

// An older copy of the store, made before it grew, put back in place of the
// grown one while the store is open: the slots it does not reach are out of
// bounds for the reads, not a short read, and the writes (erasure, a new
// key) are refused with the file untouched.
TEST_F(AtomStoreTest, slots_past_an_older_shorter_store_put_back_are_out_of_bounds) {
  const AtomSlotReservation first = store(1);
  const std::string older = dir.file("older");
  write_whole_file(older, file_bytes(path));
  // A second copy is needed because the rename below uses up the first, and the final comparison
  // needs the old bytes.
  const std::string older_copy = dir.file("older-copy");
  write_whole_file(older_copy, file_bytes(path));
  AtomSlotReservation last{};
  // Owners 1 to 300 take slots 0 to 299, which forces the growth from 256 to 512 slots.
  for (std::uint64_t owner = 2; owner <= 300; ++owner) last = store(owner);
  ASSERT_GE(last.slot, kAtomStoreInitialSlots);
  // The rename puts a different file at the path instead of rewriting the grown one, as restoring
  // a backup under a running process would.
  ASSERT_EQ(::rename(older.c_str(), path.c_str()), 0);
  const std::string beyond = fmt::format("atom slot {} out of bounds", last.slot);

  const std::uint32_t slots[] = {first.slot, last.slot};
  auto strict = access.read_atom_slots(slots);
  ASSERT_FALSE(strict);
  EXPECT_EQ(corrupt_detail(strict.error()), beyond);
  auto lenient = access.read_atom_slots_for_maintenance(slots);
  ASSERT_TRUE(lenient);
  ASSERT_TRUE((*lenient)[0]);
  EXPECT_EQ((*lenient)[0]->owner, 1u);
  ASSERT_FALSE((*lenient)[1]);
  EXPECT_EQ(corrupt_detail((*lenient)[1].error()), beyond);

  std::atomic<std::uint64_t> lifecycle{0};
  const AtomSlotRef item{300, last.slot, last.generation};
  const std::string replaced = "I/O error: the atom key store " + path +
                               " was replaced while the database was open: it holds 256 slots "
                               "where this engine left 512; nothing was written to it.";
  auto erased = access.erase_slots({&item, 1}, lifecycle);
  ASSERT_FALSE(erased);
  EXPECT_TRUE(erased.error().message().starts_with(replaced)) << erased.error().message();
  // The older file has free slots of its own, but the store is still refused because its 256 slots
  // do not match the 512 this handle left.
  auto stored = access.store_atom_key(301, wrapped(301));
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with(replaced)) << stored.error().message();
  // Compares every byte, so a refused call that had changed only a header or a single record would
  // be caught too.
  EXPECT_EQ(file_bytes(path), file_bytes(older_copy));
}

TEST_F(AtomStoreTest, missing_store_is_not_found_and_not_created) {
  std::atomic<std::uint64_t> lifecycle{0};
  const AtomSlotRef item{1, 0, 1};
  auto erased = access.erase_slots({&item, 1}, lifecycle);
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().message(), "I/O error: atom key store '" + path + "' is missing");
  EXPECT_EQ(lifecycle.load(), 0u);
  const std::uint32_t slot0[] = {0};
  auto read = access.read_atom_slots(slot0);
  ASSERT_FALSE(read);
  ASSERT_TRUE(read.error().is<StorageError::Io>());
  EXPECT_EQ(read.error().get_if<StorageError::Io>()->error.kind, IoErrorKind::NotFound);
  // Neither the erasure nor the read may leave a new, empty store behind, which would hide the
  // loss of the old one.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
}

TEST_F(AtomStoreTest, store_is_never_created_through_a_symbolic_link) {
  std::string target = dir.file("elsewhere");
  // The link dangles: its target does not exist, so creating a file through the link would make
  // the target appear, which the last check rules out.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(access.store_atom_key(1, wrapped(1)));
  EXPECT_EQ(::access(target.c_str(), F_OK), -1);
}

TEST(AtomStoreDisabled, every_store_operation_needs_region_keys) {
  ScratchDir dir;
  // No keys are given and no file exists at the path, so the expected error also shows that the
  // missing keys are reported ahead of the missing file.
  AtomStoreAccess access(dir.file("x.orvanta-atomkeys"), kTestBinding, std::nullopt);
  auto disabled = [](const StorageError& e) { return e.is<StorageError::RegionKeysDisabled>(); };
  std::atomic<std::uint64_t> lifecycle{0};
  const std::uint32_t slot0[] = {0};
  const AtomSlotRef item{1, 0, 1};
  EXPECT_TRUE(disabled(access.store_atom_key(1, WrappedKey{}).error()));
  EXPECT_TRUE(disabled(access.read_atom_slots(slot0).error()));
  EXPECT_TRUE(disabled(access.read_atom_slots_for_maintenance(slot0).error()));
  EXPECT_TRUE(disabled(access.erase_slots({&item, 1}, lifecycle).error()));
  EXPECT_TRUE(disabled(access.lock_store(true).error()));
  EXPECT_EQ(lifecycle.load(), 0u);
}

}  // namespace
}  // namespace orvanta
