// Pages written through either page I/O backend (the memory-mapped file and the
// in-memory store) come back through the buffer pool byte for byte, also after
// the file is closed and opened again; a slot or body that was changed on disk
// is refused with the error that names what failed, and nothing refused
// reaches the cache. Every case runs for both read patterns: a scan's read
// copies the slot through the file descriptor (here at any mapping length)
// where a mapped file is opened in place, with the same answers and errors.
#include "buffer/buffer_pool.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "crypto/page_cipher.h"
#include "io/page_io_test_support.h"
#include "page/leaf_node.h"
#include "page/overflow_page.h"
#include "page/page.h"

namespace orvanta {
namespace {

std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 3);
  return k;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A leaf holding `cells` entries, sealed with a correct checksum.
Page leaf(PageId id, int cells) {
  Page page = Page::create(id, PageType::Leaf, 7);
  for (int i = 0; i < cells; ++i) {
    std::vector<std::uint8_t> key = bytes_of("key-" + std::to_string(1000 + i));
    std::vector<std::uint8_t> value = bytes_of("value of entry " + std::to_string(i));
    EXPECT_TRUE(leaf_node::insert(page, key, ValueType::Inline, value));
  }
  page.set_checksum(page.compute_checksum());
  return page;
}

// Pages 0 to 3: an empty leaf, two filled leaves and a full overflow page.
std::vector<Page> sample_pages() {
  std::vector<Page> pages;
  pages.push_back(leaf(0, 0));
  pages.push_back(leaf(1, 40));
  Page overflow = Page::create(2, PageType::Overflow, 7);
  std::vector<std::uint8_t> data(8092);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  overflow::set_page_data(overflow, data);
  overflow.set_checksum(overflow.compute_checksum());
  pages.push_back(overflow);
  pages.push_back(leaf(3, 200));
  return pages;
}

using LoadParam = std::tuple<testing::Backend, ReadPattern>;

std::string load_param_name(const ::testing::TestParamInfo<LoadParam>& info) {
  const auto [backend, pattern] = info.param;
  return std::string(backend == testing::Backend::Mmap ? "Mmap" : "Memory") +
         (pattern == ReadPattern::scan ? "Scan" : "Repeated");
}

class PageLoadTest : public ::testing::TestWithParam<LoadParam> {
 protected:
  PageLoadTest() : dek_(key_bytes(1)), mac_(key_bytes(101)), cipher_(dek_.span(), mac_.span(), 1) {}

  // Encrypts `body` as page `id` and stores the slot at `id`'s offset.
  void store(PageId id, const Page& body) { store_as(id, id, body); }
  void store_as(PageId sealed_for, PageId position, const Page& body) {
    PageIo::PageSlot slot{};
    cipher_.encrypt(sealed_for, body.bytes(), slot);
    ASSERT_TRUE(io_->write_page(PageIo::page_offset(position), slot).has_value());
  }
  void flip_byte(PageId id, std::uint64_t offset_in_slot) {
    std::uint8_t b = 0;
    const std::uint64_t at = PageIo::page_offset(id) + offset_in_slot;
    ASSERT_TRUE(io_->read_at(at, std::span<std::uint8_t>(&b, 1)).has_value());
    b ^= 0x10;
    ASSERT_TRUE(io_->write_at(at, std::span<const std::uint8_t>(&b, 1)).has_value());
  }
  Result<SharedPage, StorageError> fetch(PageId id) { return fetch_from(pool_, id); }
  Result<SharedPage, StorageError> fetch_from(BufferPool& pool, PageId id) {
    return pool.fetch(*io_, id, cipher_, pattern_);
  }

  SecretKey32 dek_;
  SecretKey32 mac_;
  PageCipher cipher_;
  testing::TempDir dir_;
  testing::Backend backend_ = std::get<0>(GetParam());
  ReadPattern pattern_ = std::get<1>(GetParam());
  std::unique_ptr<PageIo> io_ = copying_scans(testing::open_backend(backend_, dir_));
  // Scans' slots are copied through the descriptor at any mapping length.
  static std::unique_ptr<PageIo> copying_scans(std::unique_ptr<PageIo> io) {
    if (auto* mapped = dynamic_cast<MmapIo*>(io.get())) mapped->copy_scans_from(0);
    return io;
  }
  BufferPool pool_{16};
};

TEST_P(PageLoadTest, WrittenPagesReadBackIdenticalAndCached) {
  const std::vector<Page> written = sample_pages();
  for (PageId id = 0; id < written.size(); ++id) store(id, written[id]);

  for (PageId id = 0; id < written.size(); ++id) {
    SCOPED_TRACE(id);
    auto first = fetch(id);
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    EXPECT_EQ(std::memcmp((*first)->data(), written[id].data(), kPageBodySize), 0);
    auto again = fetch(id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), first->get());  // served from the cache
  }
  EXPECT_EQ(pool_.lock()->len(), written.size());
}

// Misses decrypt into frames of evicted pages once nobody holds them: a page
// a reader still holds keeps its bytes, and every page read through recycled
// frames comes back whole, also after a tampered slot spoiled a frame.
TEST_P(PageLoadTest, RecycledFramesNeverChangeAPageStillHeld) {
  BufferPool small(1);
  std::vector<Page> written;
  for (PageId id = 0; id < 6; ++id) {
    written.push_back(leaf(id, 5 + 10 * static_cast<int>(id)));
    store(id, written.back());
  }
  auto same = [&](const SharedPage& page, PageId id) {
    return std::memcmp(page->data(), written[id].data(), kPageBodySize) == 0;
  };
  auto held = fetch_from(small, 0);
  ASSERT_TRUE(held.has_value());
  const Page* held_frame = held->get();
  for (int round = 0; round < 3; ++round) {
    for (PageId id = 1; id < 6; ++id) {
      SCOPED_TRACE(id);
      auto page = fetch_from(small, id);
      ASSERT_TRUE(page.has_value()) << page.error().debug();
      EXPECT_NE(page->get(), held_frame);
      EXPECT_TRUE(same(*page, id));
    }
    EXPECT_TRUE(same(*held, 0));
  }
  flip_byte(3, 100);
  EXPECT_FALSE(fetch_from(small, 3).has_value());
  for (PageId id : {1u, 2u, 4u, 5u, 1u}) {
    auto page = fetch_from(small, id);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    EXPECT_TRUE(same(*page, id));
  }
}

TEST_P(PageLoadTest, LoadPageReturnsAnUncachedPrivateCopy) {
  store(4, leaf(4, 3));
  auto page = BufferPool::load_page(*io_, 4, cipher_);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->use_count(), 1);
  EXPECT_FALSE(pool_.lock()->contains(4));
}

TEST_P(PageLoadTest, TamperedSlotIsPageTamperedAndNotCached) {
  struct Case {
    const char* name;
    std::uint64_t offset_in_slot;
  };
  const Case cases[] = {
      {"iv", 0},
      {"iv last byte", 15},
      {"first ciphertext byte", 16},
      {"ciphertext in the cells", 8000},
      {"last ciphertext byte", 8175},
      {"tag", 8176},
      {"tag last byte", 8207},
  };
  PageId id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(id, leaf(id, 10));
    flip_byte(id, c.offset_in_slot);
    auto result = fetch(id);
    ASSERT_FALSE(result.has_value());
    const auto* tampered = result.error().get_if<StorageError::PageTampered>();
    ASSERT_NE(tampered, nullptr) << result.error().debug();
    EXPECT_EQ(tampered->page, id);
    EXPECT_FALSE(pool_.lock()->contains(id));
    ++id;
  }
}

TEST_P(PageLoadTest, SlotMovedToAnotherPageOrNeverWrittenIsPageTampered) {
  store_as(5, 6, leaf(5, 2));  // a valid slot of page 5, found at page 6's place
  store(8, leaf(8, 2));        // extends the store: page 7's slot stays all zero
  for (PageId id : {PageId{6}, PageId{7}}) {
    SCOPED_TRACE(id);
    auto result = fetch(id);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is<StorageError::PageTampered>()) << result.error().debug();
    EXPECT_EQ(result.error().get_if<StorageError::PageTampered>()->page, id);
  }
}

TEST_P(PageLoadTest, BodyFailuresAfterTheMacAreReportedAndNotCached) {
  struct Case {
    const char* name;
    PageId id;
    Page body;
    StorageError::Kind kind;
  };
  Page bad_sum = leaf(1, 5);
  bad_sum.set_checksum(bad_sum.checksum() ^ 1);
  Page changed = leaf(2, 5);
  changed.data()[8000] ^= 0xFF;  // a cell byte changed after the checksum was taken
  Page other_id = leaf(9, 5);    // a sound body of page 9
  Page bad_type = Page::create(4, static_cast<PageType>(9), 7);
  Page bad_layout = leaf(5, 5);
  bad_layout.set_free_space(static_cast<std::uint16_t>(bad_layout.free_space() - 1));
  bad_layout.set_checksum(bad_layout.compute_checksum());
  std::vector<Case> cases;
  cases.push_back({"checksum field", 1, bad_sum, StorageError::Kind::ChecksumMismatch});
  cases.push_back({"body byte", 2, changed, StorageError::Kind::ChecksumMismatch});
  cases.push_back({"names another page", 3, other_id, StorageError::Kind::DatabaseCorrupted});
  cases.push_back({"page type", 4, bad_type, StorageError::Kind::InvalidPageType});
  cases.push_back({"free-space accounting", 5, bad_layout, StorageError::Kind::DatabaseCorrupted});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.id, c.body);  // sealed correctly: only the body is wrong
    auto result = fetch(c.id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().debug();
    EXPECT_FALSE(pool_.lock()->contains(c.id));
  }
  auto mismatch = fetch(1);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().get_if<StorageError::ChecksumMismatch>()->page, 1u);
}

TEST_P(PageLoadTest, ReadErrorIsReturnedUnchanged) {
  // Past the end of the store: the in-memory store is empty, a new file is
  // 1 MiB long, and page 200 starts beyond that.
  auto result = fetch(200);
  ASSERT_FALSE(result.has_value());
  const auto* io = result.error().get_if<StorageError::Io>();
  ASSERT_NE(io, nullptr) << result.error().debug();
  EXPECT_EQ(io->error.kind, IoErrorKind::UnexpectedEof);
  const std::string text = backend_ == testing::Backend::Memory ? "read past end of memory"
                                                                  : "read past end of mapping";
  EXPECT_NE(result.error().message().find(text), std::string::npos) << result.error().message();
}

TEST_P(PageLoadTest, ConcurrentReadersThroughASmallCacheSeeCorrectPages) {
  // One shard, and a cache split into shards whose misses run side by side.
  struct Case {
    std::size_t capacity;
    PageId pages;
  };
  for (const Case c : {Case{4, 24}, Case{96, 300}}) {
    SCOPED_TRACE(c.capacity);
    for (PageId id = 0; id < c.pages; ++id) store(id, leaf(id, static_cast<int>(id % 200)));
    BufferPool small(c.capacity);
    std::vector<std::thread> readers;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; i < 600; ++i) {
          const PageId id = static_cast<PageId>((i * (t + 3) + t) % c.pages);
          auto page = fetch_from(small, id);
          if (!page || (*page)->page_id() != id || (*page)->cell_count() != id % 200) ++failures[t];
          // A lookup beside the other threads' misses sees the page whole.
          small.with_cached(id, [&](const Page& cached) {
            if (cached.page_id() != id || cached.cell_count() != id % 200) ++failures[t];
          });
          const PageId other = static_cast<PageId>((id + 1) % c.pages);
          if (SharedPage hit = small.cached(other); hit && hit->page_id() != other) ++failures[t];
        }
      });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_LE(small.lock()->len(), c.capacity);
  }
}

// A cache split into shards still holds any run of consecutive ids as long as
// its capacity, the whole of a database that fits.
TEST_P(PageLoadTest, EveryPageOfADatabaseAsLargeAsTheCacheStaysCached) {
  constexpr PageId kPages = 256;
  for (PageId id = 0; id < kPages; ++id) store(id, leaf(id, static_cast<int>(id % 200)));
  BufferPool pool(kPages);
  std::vector<const Page*> first;
  for (PageId id = 0; id < kPages; ++id) {
    auto page = fetch_from(pool, id);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    first.push_back(page->get());
  }
  EXPECT_EQ(pool.lock()->len(), kPages);
  for (PageId id = 0; id < kPages; ++id) {
    auto again = fetch_from(pool, id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->get(), first[id]) << id;  // served from the cache
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PageLoadTest,
                         ::testing::Combine(::testing::Values(testing::Backend::Mmap,
                                                              testing::Backend::Memory),
                                            ::testing::Values(ReadPattern::repeated,
                                                              ReadPattern::scan)),
                         load_param_name);

// The slots reach the file itself: a second MmapIo over the reopened file and
// a fresh pool read the same bodies.
TEST(PageLoadFromFileTest, PagesWrittenThroughMmapIoReadBackIdenticalAfterReopen) {
  const SecretKey32 dek(key_bytes(1));
  const SecretKey32 mac(key_bytes(101));
  const PageCipher cipher(dek.span(), mac.span(), 1);
  testing::TempDir dir;
  const std::vector<Page> written = sample_pages();
  {
    std::unique_ptr<MmapIo> io = testing::open_new_mmap(dir, "db");
    ASSERT_NE(io, nullptr);
    std::vector<PageIo::PageItem> batch(written.size());
    for (PageId id = 0; id < written.size(); ++id) {
      batch[id].offset = PageIo::page_offset(id);
      cipher.encrypt(id, written[id].bytes(), batch[id].slot);
    }
    ASSERT_TRUE(io->write_pages_synced(batch).has_value());
  }
  auto fd = open_data_file(dir.file("db"));
  ASSERT_TRUE(fd.has_value()) << fd.error().display();
  auto io = MmapIo::open(std::move(*fd));
  ASSERT_TRUE(io.has_value()) << io.error().message();
  BufferPool pool(written.size());
  for (PageId id = 0; id < written.size(); ++id) {
    SCOPED_TRACE(id);
    auto page = pool.fetch(**io, id, cipher);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    EXPECT_EQ(std::memcmp((*page)->data(), written[id].data(), kPageBodySize), 0);
  }
}

}  // namespace
}  // namespace orvanta
