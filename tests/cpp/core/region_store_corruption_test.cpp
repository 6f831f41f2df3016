// A damaged, foreign or missing region key store is reported as an error with
// its detail, never a crash, and never silently repaired into a new store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/region_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// Damages, swaps or removes the store file and checks that each operation fails with a precise
// detail while the file is left alone. Most tests first build a valid store through one access
// object, alter the file directly, then use a second object so that the damage is met while
// opening. Damage to one copy of a record is survivable; an open fails once both copies of a
// header or slot are invalid. The last test needs no file, since without keys the operations are
// refused.
TEST_F(RegionStoreTest, damaged_store_reports_region_store_corrupt_with_detail) {
  // One kind of damage: `damage` edits the file at the given path, and `detail` is the exact text
  // expected. It is a std::string because several texts contain the path.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string detail;
  };
  const std::string no_header = "no valid header copy (wrong key or corrupt store) in '" + path +
                                "'; put back an undamaged copy of the store";
  const Case cases[] = {
      {"empty file", [](const std::string& p) { write_whole_file(p, {}); },
       "store smaller than header ('" + path + "')"},
      {"shorter than the header",
       [](const std::string& p) { write_whole_file(p, std::vector<std::uint8_t>(1000, 0)); },
       "store smaller than header ('" + path + "')"},
      {"garbage",
       [](const std::string& p) {
         // Longer than the 66560 bytes of a 64-slot store, so the size check passes and the
         // refusal has to come from the header.
         std::vector<std::uint8_t> bytes(70000);
         for (std::size_t i = 0; i < bytes.size(); ++i)
           bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
         write_whole_file(p, bytes);
       },
       no_header},
      {"both header copies damaged",
       [](const std::string& p) {
         // One changed byte in each header copy. Both must be hit, because a single valid header
         // is enough to open the store.
         flip_byte(p, 3);
         flip_byte(p, kKeySlotCopySize + kHeaderMacCovered);
       },
       no_header},
      {"both copies of slot 3 damaged",
       [](const std::string& p) {
         // Slot 3 was never reserved, yet opening checks it as well: an unreadable slot might have
         // held a key.
         break_copy_tag(p, record_copy_offset(3, 0));
         break_copy_tag(p, record_copy_offset(3, 1));
       },
       "slot 3 has no valid copy"},
      {"state out of range in both copies of slot 5",
       [](const std::string& p) {
         overwrite_at(p, record_copy_offset(5, 0), {9});
         overwrite_at(p, record_copy_offset(5, 1), {9});
       },
       "slot 5 has no valid copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new store. The result is ignored because the file does not exist yet
    // in the first round.
    std::remove(path.c_str());
    RegionStoreAccess fresh(path, kTestBinding, keys);
    ASSERT_TRUE(fresh.reserve_region_slot(1, wrapped(1)));
    c.damage(path);
    // A separate object that has not opened the store yet, so it reads the damaged bytes instead
    // of relying on earlier state.
    RegionStoreAccess reopened(path, kTestBinding, keys);
    auto listed = reopened.region_slots();
    ASSERT_FALSE(listed);
    EXPECT_EQ(corrupt_detail(listed.error()), c.detail);
    EXPECT_EQ(listed.error().message(), std::string("region key store is corrupt: ") + c.detail);
    // Reserving is the operation that creates a missing store, so it must not treat a damaged one
    // as missing and start over.
    auto reserved = reopened.reserve_region_slot(2, wrapped(2));
    ASSERT_FALSE(reserved);
    EXPECT_EQ(corrupt_detail(reserved.error()), c.detail);
  }
}

TEST_F(RegionStoreTest, store_of_another_database_or_key_is_refused) {
  ASSERT_TRUE(access.reserve_region_slot(1, wrapped(1)));
  const std::string no_header = "no valid header copy (wrong key or corrupt store) in '" + path +
                                "'; put back an undamaged copy of the store";
  // One object differs only in the binding, the other only in the keys. Both end in the same
  // detail, so the message cannot tell a wrong key from a corrupt store.
  RegionStoreAccess other_db(path, kTestBinding + 1, keys);
  RegionStoreAccess other_key(path, kTestBinding, test_store_keys(0x42));
  for (RegionStoreAccess* foreign : {&other_db, &other_key}) {
    auto listed = foreign->region_slots();
    ASSERT_FALSE(listed);
    EXPECT_EQ(corrupt_detail(listed.error()), no_header);
    const std::uint32_t slot0[] = {0};
    auto read = foreign->read_region_slots(slot0);
    ASSERT_FALSE(read);
    EXPECT_EQ(corrupt_detail(read.error()), no_header);
    EXPECT_FALSE(foreign->reserve_region_slot(2, wrapped(2)));
  }
  // The refused reservations have neither grown nor truncated the 64-slot file.
  EXPECT_EQ(file_size_of(path), 66560u);
}

TEST_F(RegionStoreTest, one_damaged_copy_falls_back_to_the_other) {
  ASSERT_TRUE(access.reserve_region_slot(9, wrapped(9)));  // Live in copy 1
  // Copy 0 still holds the Free record from before the reservation; breaking it leaves the Live
  // record in copy 1 as the one valid copy.
  break_copy_tag(path, record_copy_offset(0, 0));
  RegionStoreAccess reopened(path, kTestBinding, keys);
  auto record = reopened.read_region_slot(0);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, SlotState::Live);
  EXPECT_EQ(record->owner, 9u);
}

TEST_F(RegionStoreTest, multi_slot_read_reports_errors_per_slot) {
  ASSERT_TRUE(access.reserve_region_slot(9, wrapped(9)));
  // Slot 999 lies beyond the 64 slots. The call as a whole succeeds and the bad slot fails in its
  // own entry, so slot 0 stays readable.
  const std::uint32_t slots[] = {0, 999};
  RegionStoreAccess unopened(path, kTestBinding, keys);
  // The first reader has not yet opened the store and the second has, so both paths are checked
  // for the same results.
  for (RegionStoreAccess* reader : {&unopened, &access}) {
    auto results = reader->read_region_slots(slots);
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 2u);
    ASSERT_TRUE((*results)[0]);
    EXPECT_EQ((*results)[0]->owner, 9u);
    ASSERT_FALSE((*results)[1]);
    EXPECT_EQ(corrupt_detail((*results)[1].error()), "slot 999 out of bounds");
    auto single = reader->read_region_slot(999);
    ASSERT_FALSE(single);
    EXPECT_EQ(corrupt_detail(single.error()), "slot 999 out of bounds");
  }
  EXPECT_TRUE(access.read_region_slots({})->empty());
}

TEST_F(RegionStoreTest, missing_store_is_not_found_and_not_created) {
  auto listed = access.region_slots();
  ASSERT_FALSE(listed);
  const auto* io = listed.error().get_if<StorageError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind, IoErrorKind::NotFound);
  EXPECT_EQ(listed.error().message(), "I/O error: region key store '" + path + "' is missing");
  std::atomic<std::uint64_t> lifecycle{0};
  EXPECT_FALSE(access.erase_slot(0, 1, 1, lifecycle));
  // With no store there is nothing to erase, and the caller's lifecycle value stays untouched.
  EXPECT_EQ(lifecycle.load(), 0u);
  auto read = access.read_region_slot(0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().get_if<StorageError::Io>()->error.kind, IoErrorKind::NotFound);
  // The leading :: selects the POSIX function, since plain `access` names the fixture's store
  // object. None of the calls above may have created the file.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
}

TEST_F(RegionStoreTest, store_is_never_reached_through_a_symbolic_link) {
  std::string target = dir.file("elsewhere");
  // The link dangles at first. A create that followed it would make a file at the target, outside
  // the expected path.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(access.reserve_region_slot(1, wrapped(1)));
  EXPECT_EQ(::access(target.c_str(), F_OK), -1);  // nothing created through the link

  // Now the target exists, with ten known bytes that any write through the link would change.
  write_whole_file(target, std::vector<std::uint8_t>(10, 0x77));
  EXPECT_FALSE(access.reserve_region_slot(1, wrapped(1)));
  EXPECT_EQ(file_bytes(target), std::vector<std::uint8_t>(10, 0x77));
}

TEST(RegionStoreDisabled, every_store_operation_needs_region_keys) {
  ScratchDir dir;
  // Passing nullopt instead of keys is what disables the store.
  RegionStoreAccess access(dir.file("x.orvanta-regions"), kTestBinding, std::nullopt);
  auto disabled = [](const StorageError& e) { return e.is<StorageError::RegionKeysDisabled>(); };
  std::atomic<std::uint64_t> lifecycle{0};
  const std::uint32_t slot0[] = {0};
  EXPECT_TRUE(disabled(access.reserve_region_slot(1, WrappedKey{}).error()));
  EXPECT_TRUE(disabled(access.read_region_slot(0).error()));
  EXPECT_TRUE(disabled(access.read_region_slots(slot0).error()));
  EXPECT_TRUE(disabled(access.region_slots().error()));
  EXPECT_TRUE(disabled(access.unwrap_region_key(WrappedKey{}).error()));
  EXPECT_TRUE(disabled(access.erase_slot(0, 1, 1, lifecycle).error()));
  EXPECT_EQ(lifecycle.load(), 0u);
}

}  // namespace
}  // namespace orvanta
