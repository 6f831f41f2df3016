// Marking a file as requiring authenticated slots: only when both slots are
// valid authenticated slots, as one byte at offset 21 followed by a sync;
// otherwise nothing is written.
#include <gtest/gtest.h>

#include "commit_slot_test_support.h"
#include "io/file_header.h"
#include "io/memory_io.h"

namespace orvanta {
namespace {

// A MemoryIo that counts writes and syncs and can fail its sync.
class CountingIo final : public PageIo {
 public:
  int writes = 0;
  int syncs = 0;
  bool fail_sync = false;
  MemoryIo inner;

  Result<void, StorageError> read_at(std::uint64_t o, std::span<std::uint8_t> d) override {
    return inner.read_at(o, d);
  }
  Result<void, StorageError> write_at(std::uint64_t o, std::span<const std::uint8_t> b) override {
    ++writes;
    return inner.write_at(o, b);
  }
  Result<void, StorageError> sync() override {
    ++syncs;
    if (fail_sync) return std::unexpected(StorageError(IoError::from_errno(5)));
    return {};
  }
  Result<std::uint64_t, StorageError> file_size() override { return inner.file_size(); }
  Result<void, StorageError> set_len(std::uint64_t n) override { return inner.set_len(n); }
  Result<void, StorageError> write_pages(std::span<const PageItem> items) override {
    ++writes;
    return inner.write_pages(items);
  }
  Result<void, StorageError> write_page_refs(std::span<const PageRef> items) override {
    ++writes;
    return inner.write_page_refs(items);
  }
  Result<void, StorageError> write_at_with_byte(std::uint64_t bo, std::uint8_t b, std::uint64_t ro,
                                                std::span<const std::uint8_t> r) override {
    ++writes;
    return inner.write_at_with_byte(bo, b, ro, r);
  }
};

class RequireAuthenticated : public ::testing::Test {
 protected:
  // Writes a header with the given flags and slots, past the counters.
  void store(std::uint8_t flags, CommitSlot slot0, CommitSlot slot1) {
    FileHeader h;
    h.flags = flags;
    h.slots = {std::move(slot0), std::move(slot1)};
    ASSERT_TRUE(io_.inner.write_at(0, h.serialize()).has_value());
  }
  std::uint8_t flags_byte() {
    std::uint8_t b = 0xEE;
    EXPECT_TRUE(io_.inner.read_at(21, std::span<std::uint8_t>(&b, 1)).has_value());
    return b;
  }
  static CommitSlot sealed() {
    CommitSlot s = testing::sample_slot();
    s.seal(testing::sample_mac_key());
    return s;
  }
  CountingIo io_;
  const std::array<std::uint8_t, 32> key_ = testing::sample_mac_key();
};

TEST_F(RequireAuthenticated, BothValidAuthenticatedSlotsSetTheFlagAndSync) {
  store(0, sealed(), sealed());
  auto r = FileHeader::require_authenticated(io_, key_);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_TRUE(*r);
  EXPECT_EQ(flags_byte(), 1);
  EXPECT_EQ(io_.writes, 1);
  EXPECT_EQ(io_.syncs, 1);
}

TEST_F(RequireAuthenticated, AlreadyFlaggedFileIsNotWritten) {
  store(1, testing::sample_slot(), testing::sample_slot());  // legacy slots, flag set
  EXPECT_EQ(FileHeader::require_authenticated(io_, key_).value(), true);
  EXPECT_EQ(io_.writes, 0);
  EXPECT_EQ(io_.syncs, 0);
}

TEST_F(RequireAuthenticated, AnySlotShortOfValidAuthenticatedLeavesTheFileAlone) {
  CommitSlot bad_scheme = sealed();
  bad_scheme.merkle_scheme = MerkleScheme::Unrecognised;
  CommitSlot bad_tag = sealed();
  bad_tag.slot_mac[0] ^= 1;
  struct Case {
    const char* name;
    CommitSlot slot0, slot1;
    std::uint64_t flip_at = 0;  // a header byte to damage after storing; 0: none
  };
  const Case cases[] = {
      {"slot 1 legacy", sealed(), testing::sample_slot()},
      {"slot 0 legacy", testing::sample_slot(), sealed()},
      {"unrecognised scheme", sealed(), bad_scheme},
      {"stored checksum wrong", sealed(), sealed(), FileHeader::slot_offset(0) + 76},
      {"tag wrong", sealed(), bad_tag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(0, c.slot0, c.slot1);
    if (c.flip_at != 0) {
      std::uint8_t b = 0;
      ASSERT_TRUE(io_.inner.read_at(c.flip_at, std::span<std::uint8_t>(&b, 1)).has_value());
      b ^= 1;
      ASSERT_TRUE(io_.inner.write_at(c.flip_at, std::span<const std::uint8_t>(&b, 1)).has_value());
    }
    io_.writes = io_.syncs = 0;
    EXPECT_EQ(FileHeader::require_authenticated(io_, key_).value(), false);
    EXPECT_EQ(flags_byte(), 0);
    EXPECT_EQ(io_.writes, 0);
    EXPECT_EQ(io_.syncs, 0);
  }
}

TEST_F(RequireAuthenticated, ReadParseAndSyncFailuresAreReturned) {
  auto empty = FileHeader::require_authenticated(io_, key_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "I/O error: read past end of memory");

  store(0, sealed(), sealed());
  std::uint8_t zero = 0;
  ASSERT_TRUE(io_.inner.write_at(4, std::span<const std::uint8_t>(&zero, 1)).has_value());
  auto version = FileHeader::require_authenticated(io_, key_);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().message(), "unsupported format version: 0");

  store(0, sealed(), sealed());
  io_.fail_sync = true;
  auto sync = FileHeader::require_authenticated(io_, key_);
  ASSERT_FALSE(sync.has_value());
  EXPECT_TRUE(sync.error().is<StorageError::Io>());
}

}  // namespace
}  // namespace orvanta
