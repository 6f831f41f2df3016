// A database's first commit, on a page I/O that records and can stop every
// write and sync: page 0 is flushed before the commit slot that makes it count
// is written, so whatever a crash at any step leaves is either a file that
// never committed (the remains that the next create replaces) or a database
// that opens and takes writes; never a committed slot over a lost page 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "fault_db.h"

namespace orvanta::test {
namespace {

using LoggedOp = std::pair<FaultDisk::OpKind, std::uint64_t>;  // kind and first byte written

// The disk as a create hands it over before its first commit: the header
// with both slots unused, flushed, in a file already grown to 1 MiB.
std::shared_ptr<FaultDisk> disk_before_first_commit() {
  auto disk = std::make_shared<FaultDisk>();
  const FileHeader::Bytes header = TxnManager::uncommitted_header(7, kKeyCheck, kMacKey);
  disk->current.assign(1048576, 0);
  std::copy(header.begin(), header.end(), disk->current.begin());
  disk->durable = disk->current;
  disk->armed = true;
  return disk;
}

Result<std::unique_ptr<TxnManager>, StorageError> first_commit_on(std::shared_ptr<FaultDisk> disk) {
  return TxnManager::create(std::make_unique<FaultPageIo>(std::move(disk)), kDek, kMacKey, 1, 7,
                            kKeyCheck, 64, SyncMode::Full);
}

// What the remains judge takes for an unfinished create: a header that never
// committed and nothing but zeros after page 0.
bool image_shaped_as_remains(const std::vector<std::uint8_t>& image) {
  auto header = FileHeader::parse(std::span(image).first<FileHeader::kSize>());
  return header && header->never_committed() &&
         std::all_of(image.begin() + static_cast<long>(PageIo::page_offset(1)), image.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Empty after opening, and a commit and a read of it succeed.
void opens_and_takes_writes(const std::vector<std::uint8_t>& image) {
  auto opened = open_image(image);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto empty = read_state(**opened, {"t"}, {"k"});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  auto w = (*opened)->begin_write();
  ASSERT_TRUE(w.has_value() && *w);
  auto created = (*w)->create_table("t");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE((*w)->table_insert("t", bytes("k"), bytes("v")).has_value());
  auto committed = WriteTxn::commit(std::move(*w));
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  auto state = read_state(**opened, {"t"}, {"k"});
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_EQ(*state, (DbState{{"t", {{"k", "v"}}}}));
}

TEST(CreateFirstCommit, FlushesPageZeroBeforeItsSlot) {
  auto disk = disk_before_first_commit();
  ASSERT_TRUE(first_commit_on(disk).has_value());
  std::vector<LoggedOp> ops;
  for (std::size_t i = 0; i < disk->log.size(); ++i)
    ops.emplace_back(disk->log[i], disk->log[i] == FaultDisk::OpKind::Sync ? 0 : disk->log_offsets[i]);
  using K = FaultDisk::OpKind;
  const std::vector<LoggedOp> expected = {
      {K::Write, 0},                        // the header, as it already is
      {K::Write, PageIo::page_offset(0)},   // page 0
      {K::Sync, 0},                         // page 0 durable
      {K::Write, FileHeader::slot_offset(0)},  // the slot that makes it count
      {K::Sync, 0},
  };
  EXPECT_EQ(ops, expected);
}

// Every step the device can stop at, and every image that a crash there can
// leave: all writes landed, only the synced ones, each unsynced write lost,
// and header and page bytes landing apart.
TEST(CreateFirstCommit, EveryCrashImageIsRemainsOrOpens) {
  auto probe = disk_before_first_commit();
  ASSERT_TRUE(first_commit_on(probe).has_value());
  const std::size_t steps = probe->log.size();
  std::size_t remains = 0, databases = 0;
  for (std::size_t stop = 0; stop <= steps; ++stop) {
    auto disk = disk_before_first_commit();
    if (stop < steps) disk->stop_at = stop;
    const bool returned = first_commit_on(disk).has_value();
    EXPECT_EQ(returned, stop == steps);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> images = {
        {"all writes", disk->image_all()},
        {"synced writes", disk->image_synced()},
        {"header writes only", disk->image_split(true)},
        {"page writes only", disk->image_split(false)},
    };
    for (std::size_t lost = 0; lost < disk->pending.size(); ++lost)
      images.emplace_back("unsynced write " + std::to_string(lost) + " lost",
                          disk->image_without(lost));
    for (const auto& [name, image] : images) {
      SCOPED_TRACE("stopped at step " + std::to_string(stop) + ", " + name);
      if (image_shaped_as_remains(image)) {
        EXPECT_FALSE(returned) << "a returned create left no committed database";
        ++remains;
        continue;
      }
      ++databases;
      opens_and_takes_writes(image);
    }
  }
  EXPECT_GT(remains, 0u);
  EXPECT_GT(databases, 0u);
}

}  // namespace
}  // namespace orvanta::test
