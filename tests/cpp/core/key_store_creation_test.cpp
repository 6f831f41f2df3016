// When a missing key store may be made anew (only when the check says no key
// of its kind was ever stored, asked only while the file is missing), what a
// refusal leaves, and which store shorter than its header is removed as an
// unfinished creation.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <thread>

#include "core/atom_store_access.h"
#include "core/region_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

// A creation check answering `answer`, counting how often it is asked.
StoreCreationCheck answering(Result<bool, StorageError> answer, int& asked) {
  return [answer, &asked]() -> Result<bool, StorageError> {
    ++asked;
    return answer;
  };
}

TEST_F(RegionStoreTest, a_missing_store_is_made_only_when_the_check_allows) {
  const std::string refused = "I/O error: the region key store " + path +
                              " is missing: no encrypted region can be made until the file is "
                              "put back";
  struct Case {
    const char* what;
    Result<bool, StorageError> answer;
    std::string error;  // empty: the store is made
  };
  const Case cases[] = {
      {"never keyed", true, ""},
      {"keys recorded", false, refused},
      {"the check fails", std::unexpected(StorageError(IoError::custom(IoErrorKind::Other, "no"))),
       "I/O error: no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path.c_str());
    int asked = 0;
    RegionStoreAccess fresh(path, kTestBinding, keys);
    fresh.set_creation_check(answering(c.answer, asked));
    auto reserved = fresh.reserve_region_slot(1, wrapped(1));
    EXPECT_EQ(asked, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(reserved) << reserved.error().message();
      // An existing store is opened without asking.
      RegionStoreAccess reopened(path, kTestBinding, keys);
      reopened.set_creation_check(answering(false, asked));
      EXPECT_TRUE(reopened.reserve_region_slot(2, wrapped(2)));
      EXPECT_EQ(asked, 1);
    } else {
      ASSERT_FALSE(reserved);
      EXPECT_EQ(reserved.error().message(), c.error);
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

TEST(AtomStoreCreation, a_missing_store_that_held_keys_is_refused_and_not_made) {
  ScratchDir dir;
  const std::string path = dir.file("mem.db.orvanta-atomkeys");
  AtomStoreAccess access(path, kTestBinding, test_store_keys());
  int asked = 0;
  access.set_creation_check(answering(false, asked));
  auto stored = access.store_atom_key(1, WrappedKey{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(),
            "I/O error: the atom key store " + path +
                " is missing: no encrypted atom can be stored until the file is put back");
  EXPECT_FALSE(access.lock_store(true));
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RegionStoreTest, only_a_store_shorter_than_its_header_beside_no_keys_is_discarded) {
  struct Case {
    const char* what;
    std::size_t size;  // 0 with `whole`: a whole store
    bool whole;
    bool never_keyed;
    bool removed;
  };
  const Case cases[] = {
      {"empty, never keyed", 0, false, true, true},
      {"one byte short of its header, never keyed", kKeySlotHeaderAreaSize - 1, false, true, true},
      {"empty beside keys", 0, false, false, false},
      {"a whole store, never keyed", 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path.c_str());
    if (c.whole) {
      RegionStoreAccess made(path, kTestBinding, keys);
      ASSERT_TRUE(made.reserve_region_slot(1, wrapped(1)));
    } else {
      write_whole_file(path, std::vector<std::uint8_t>(c.size, 0));
    }
    int asked = 0;
    auto discarded = discard_unfinished_store(path, answering(c.never_keyed, asked));
    ASSERT_TRUE(discarded) << discarded.error().message();
    EXPECT_EQ(*discarded, c.removed);
    EXPECT_EQ(std::filesystem::exists(path), !c.removed);
    EXPECT_EQ(asked, c.whole ? 0 : 1) << "asked only of a short store";
  }
  std::remove(path.c_str());
  int asked = 0;
  EXPECT_EQ(discard_unfinished_store(path, answering(true, asked)), false);
}

// A maker that names the file before filling it holds its lock until the
// bytes are in: the judge waits for it and then finds a whole store.
TEST_F(RegionStoreTest, a_store_being_filled_under_its_lock_is_not_discarded) {
  RegionStoreAccess made(dir.file("whole"), kTestBinding, keys);
  ASSERT_TRUE(made.reserve_region_slot(1, wrapped(1)));
  const std::vector<std::uint8_t> bytes = read_key_slot_file(dir.file("whole")).value();
  write_whole_file(path, {});
  FileDescriptor maker = open_regular_file(path, true).value();
  ASSERT_EQ(::flock(maker.get(), LOCK_EX), 0);
  std::thread filler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_whole_file(path, bytes);
    ::flock(maker.get(), LOCK_UN);
  });
  int asked = 0;
  auto discarded = discard_unfinished_store(path, answering(true, asked));
  filler.join();
  ASSERT_TRUE(discarded);
  EXPECT_FALSE(*discarded);
  EXPECT_EQ(read_key_slot_file(path).value(), bytes);
}

}  // namespace
}  // namespace orvanta
