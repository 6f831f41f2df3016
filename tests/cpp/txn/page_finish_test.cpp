// Spills and commits finish their pages (leaf digests, checksums, seals) on
// several threads above a size threshold and on the calling thread below it.
// Both roads must leave the same page bodies, digests and committed state in
// the file, and fail with the same first error.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "page_file_support.h"
#include "txn/integrity_check.h"
#include "txn/merkle_digest.h"
#include "txn_test_support.h"

namespace orvanta::test {
namespace {

constexpr std::size_t kAlwaysParallel = 1;
constexpr std::size_t kNeverParallel = std::numeric_limits<std::size_t>::max();
const std::vector<std::string> kTables{"alpha", "beta", "gamma"};
constexpr int kRows = 12000;  // several hundred leaves and chains

std::string finish_key(int i) { return "k" + std::to_string(100000 + i); }
// Short values, many to a leaf; every 41st needs an overflow chain.
std::string finish_value(int i, char fill) {
  return std::to_string(i) + std::string(i % 41 == 0 ? 9000 : 20 + i % 60, fill);
}

// The file's bytes before page 0, then every page slot decrypted (empty
// when the slot does not open, e.g. never written).
struct FileImage {
  std::vector<std::uint8_t> header;
  std::vector<std::vector<std::uint8_t>> bodies;
};

FileImage image_of(TestDb& db) {
  FileImage image;
  image.header.resize(PageIo::kHeaderSize);
  EXPECT_TRUE(db.bytes->read_at(0, image.header).has_value());
  const PageCipher cipher(kDek, kMacKey, 1);
  const std::uint32_t pages = db.manager->committed()->high_water_mark;
  for (PageId id = 0; id < pages; ++id) {
    PageIo::PageSlot slot{};
    Page body;
    const bool read = db.bytes->read_at(PageIo::page_offset(id), slot).has_value();
    if (read && cipher.decrypt(id, slot, body.bytes()).has_value()) {
      image.bodies.emplace_back(body.bytes().begin(), body.bytes().end());
    } else {
      image.bodies.emplace_back();
    }
  }
  return image;
}

void expect_clean(TestDb& db) {
  auto report = db.manager->check_integrity();
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->issues.empty()) << report->issues.front().message();
}

// Three tables loaded in one transaction, then a second one that updates,
// deletes and adds rows, so that its commit mixes changed leaves with
// unchanged siblings whose digests come from the memo or the file.
void load(TestDb& db, std::size_t parallel_from, std::size_t page_limit) {
  db.manager->set_parallel_finish_pages(parallel_from);
  db.manager->set_write_page_limit(page_limit);
  auto w = db.writer();
  for (const std::string& table : kTables) ASSERT_TRUE(w->create_table(table).has_value());
  for (int i = 0; i < kRows; ++i) {
    const std::string& table = kTables[static_cast<std::size_t>(i) % kTables.size()];
    ASSERT_TRUE(w->table_insert(table, bytes(finish_key(i)), bytes(finish_value(i, 'a'))).has_value());
  }
  if (page_limit != 0) {
    EXPECT_FALSE(w->context().spilled.empty());
  }
  commit_ok(std::move(w));

  auto again = db.writer();
  for (int i = 0; i < kRows; i += 7) {
    const std::string& table = kTables[static_cast<std::size_t>(i) % kTables.size()];
    if (i % 2 == 0) {
      ASSERT_TRUE(again->table_delete(table, bytes(finish_key(i))).has_value());
    } else {
      ASSERT_TRUE(again->table_insert(table, bytes(finish_key(i)), bytes(finish_value(i, 'b'))).has_value());
    }
  }
  for (int i = kRows; i < kRows + 600; ++i) {
    ASSERT_TRUE(again->table_insert("beta", bytes(finish_key(i)), bytes(finish_value(i, 'c'))).has_value());
  }
  commit_ok(std::move(again));
}

TEST(PageFinish, ParallelAndSerialRoadsStoreTheSameBytes) {
  // No spill: one commit seals hundreds of pages, more than one batch. With
  // spills: most pages are finished by the spill, a few by the commit. With
  // syncs off the digests are not kept (stored as zero).
  struct Case {
    std::size_t page_limit;
    SyncMode mode;
  };
  for (const Case c : {Case{0, SyncMode::Full}, Case{96, SyncMode::Full}, Case{96, SyncMode::Off}}) {
    SCOPED_TRACE(::testing::Message() << "page limit " << c.page_limit << ", sync off "
                                      << (c.mode == SyncMode::Off));
    const std::size_t page_limit = c.page_limit;
    TestDb serial(c.mode);
    TestDb parallel(c.mode);
    load(serial, kNeverParallel, page_limit);
    load(parallel, kAlwaysParallel, page_limit);
    const FileImage want = image_of(serial);
    const FileImage got = image_of(parallel);
    EXPECT_GT(want.bodies.size(), 600u);
    EXPECT_EQ(serial.manager->committed()->merkle_root, parallel.manager->committed()->merkle_root);
    EXPECT_EQ(parallel.manager->committed()->merkle_root == MerkleHash{}, c.mode == SyncMode::Off);
    EXPECT_EQ(got.header, want.header);
    ASSERT_EQ(got.bodies.size(), want.bodies.size());
    for (std::size_t id = 0; id < want.bodies.size(); ++id) {
      ASSERT_EQ(got.bodies[id], want.bodies[id]) << "page " << id;
    }

    parallel.reopen();
    expect_clean(parallel);
    auto r = parallel.manager->begin_read();
    for (const int i : {0, 1, 41, 42, kRows - 1, kRows + 599}) {
      const std::string& table =
          i >= kRows ? kTables[1] : kTables[static_cast<std::size_t>(i) % kTables.size()];
      auto value = r->table_get(table, bytes(finish_key(i)));
      ASSERT_TRUE(value.has_value()) << value.error().message();
      if (i % 7 == 0 && i % 2 == 0 && i < kRows) {
        EXPECT_FALSE(value->has_value()) << i;
      } else {
        ASSERT_TRUE(value->has_value()) << i;
        EXPECT_EQ(text(**value), finish_value(i, i >= kRows ? 'c' : (i % 7 == 0 ? 'b' : 'a')));
      }
    }
  }
}

// What each step of a run answered: "ok" or the error's message.
std::vector<std::string> run_over_broken_heads(const std::vector<std::uint8_t>& image,
                                               std::size_t parallel_from, std::size_t page_limit) {
  TestDb db;
  EXPECT_TRUE(db.bytes->write_at(0, image).has_value());
  db.reopen();  // nothing cached: the heads' digests must be read
  db.manager->set_parallel_finish_pages(parallel_from);
  db.manager->set_write_page_limit(page_limit);
  std::vector<std::string> answers;
  auto w = db.writer();
  // Changes every inline row, so every leaf is hashed again; the overflow
  // values stay, and their heads are read only for their digests.
  for (int i = 0; i < kRows; ++i) {
    if (i % 41 == 0) continue;
    const std::string& table = kTables[static_cast<std::size_t>(i) % kTables.size()];
    auto put = w->table_insert(table, bytes(finish_key(i)), bytes(finish_value(i, 'z')));
    if (!put) {
      answers.push_back(put.error().message());
      return answers;
    }
  }
  answers.emplace_back("ok");
  auto committed = WriteTxn::commit(std::move(w));
  answers.push_back(committed ? std::string("ok") : committed.error().message());
  return answers;
}

TEST(PageFinish, BrokenOverflowHeadsFailTheSameWayOnBothRoads) {
  TestDb db;
  load(db, kNeverParallel, 0);
  // Two overflow heads (they carry the payload digest) get a tampered slot.
  std::vector<PageId> heads;
  const FileImage image = image_of(db);
  for (std::size_t id = 0; id < image.bodies.size(); ++id) {
    if (image.bodies[id].empty()) continue;
    Page body;
    std::copy(image.bodies[id].begin(), image.bodies[id].end(), body.bytes().begin());
    if (body.page_type() == PageType::Overflow && !is_zero_digest(body.subtree_digest())) {
      heads.push_back(static_cast<PageId>(id));
    }
  }
  ASSERT_GE(heads.size(), 20u);
  db.manager.reset();
  flip_byte(*db.bytes, heads[3]);
  flip_byte(*db.bytes, heads[heads.size() - 4]);
  std::vector<std::uint8_t> broken(db.bytes->file_size().value());
  ASSERT_TRUE(db.bytes->read_at(0, broken).has_value());

  // Without spills the commit's digest walk meets the heads; with a small
  // page limit the spills do.
  for (const std::size_t page_limit : {std::size_t{0}, std::size_t{96}}) {
    SCOPED_TRACE(page_limit);
    const std::vector<std::string> want = run_over_broken_heads(broken, kNeverParallel, page_limit);
    const std::vector<std::string> got = run_over_broken_heads(broken, kAlwaysParallel, page_limit);
    ASSERT_FALSE(want.empty());
    EXPECT_NE(want.back(), "ok");
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace orvanta::test
