// The commit's growth policy: stepped growth by file size, never less than
// the page end, nothing when the file already covers the page.
#include <gtest/gtest.h>

#include <optional>

#include "io/page_io.h"
#include "page_io_test_support.h"

namespace orvanta {
namespace {

using testing::kMiB;

// A page I/O that only reports a size and records set_len.
class SizedIo final : public testing::NullPageIo {
 public:
  explicit SizedIo(std::uint64_t size) : size_(size) {}
  std::optional<std::uint64_t> new_len;

  Result<std::uint64_t, StorageError> file_size() override { return size_; }
  Result<void, StorageError> set_len(std::uint64_t n) override {
    new_len = n;
    return {};
  }

 private:
  std::uint64_t size_;
};

TEST(GrowFileForWrite, StepsBySizeAndCoversThePage) {
  struct Case {
    std::uint64_t size;
    std::uint64_t page_offset;
    std::optional<std::uint64_t> expected;
  };
  const std::uint64_t gib2 = 2147483648;
  const Case cases[] = {
      {0, 512, kMiB},                                // small: 1 MiB steps
      {3 * kMiB, 3 * kMiB, 4 * kMiB},                // 3 MiB + 1 MiB covers the page
      {3 * kMiB, 5 * kMiB, 5 * kMiB + 8208},         // the page end wins over the step
      {4 * kMiB, 4 * kMiB, 8 * kMiB},                // 4 MiB steps from 4 MiB
      {100 * kMiB, 100 * kMiB, 116 * kMiB},          // 16 MiB steps
      {1024 * kMiB, 1024 * kMiB, 1040 * kMiB},       // 1% of 1 GiB is below 16 MiB
      {gib2, gib2, gib2 + 21474836},                 // 1% of the size
      {kMiB, kMiB - 8208, std::nullopt},             // page ends exactly at the end
      {kMiB, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SizedIo io(c.size);
    ASSERT_TRUE(grow_file_for_write(io, c.page_offset).has_value());
    EXPECT_EQ(io.new_len, c.expected);
  }
}

}  // namespace
}  // namespace orvanta
