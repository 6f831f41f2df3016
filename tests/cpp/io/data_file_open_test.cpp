// Data files are created private (0600), never through a symbolic link, and
// locked per open file description, so a second open in the same process is
// refused like another process would be.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "io/posix_file.h"
#include "temp_dir.h"

namespace orvanta {
namespace {

TEST(DataFileOpen, CreatesPrivateFilesAndRefusesExistingPathsAndLinks) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  auto fd = create_data_file(dir.file("db"));
  ASSERT_TRUE(fd.has_value());
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = create_data_file(dir.file("db"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);

  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(create_data_file(dir.file("link")).has_value());  // dangling link: not followed
  EXPECT_FALSE(open_data_file(dir.file("link")).has_value());
  ASSERT_EQ(::access(dir.file("target").c_str(), F_OK), -1);
}

TEST(DataFileOpen, ExclusiveLockHoldsAgainstASecondDescriptorOfTheSameProcess) {
  testing::TempDir dir;
  auto first = create_data_file(dir.file("db"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(lock_file_exclusive(first->get()).has_value());
  auto second = open_data_file(dir.file("db"));
  ASSERT_TRUE(second.has_value());
  auto refused = lock_file_exclusive(second->get());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoErrorKind::WouldBlock);
  first->reset();  // closing the holder releases the lock
  EXPECT_TRUE(lock_file_exclusive(second->get()).has_value());
}

TEST(DataFileOpen, ReadExactAtFillsOrReportsAShortFile) {
  testing::TempDir dir;
  auto fd = create_data_file(dir.file("db"));
  ASSERT_TRUE(fd.has_value());
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  ASSERT_EQ(::pwrite(fd->get(), bytes.data(), bytes.size(), 0), 5);
  std::vector<std::uint8_t> three(3);
  ASSERT_TRUE(read_exact_at(fd->get(), 2, three).has_value());
  EXPECT_EQ(three, (std::vector<std::uint8_t>{3, 4, 5}));
  auto short_read = read_exact_at(fd->get(), 3, three);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind, IoErrorKind::UnexpectedEof);
}

}  // namespace
}  // namespace orvanta
