// The address checker sees overruns of the buffers the project sizes itself:
// a large array, a large buffer (the in-memory database's, the key
// derivation's blocks) and a vector read past its size within its capacity,
// the project's own allocators' vectors included. Every report of the
// address kind, the undefined-behaviour checker's too, lands in a file of its
// process, even from a child whose failure its parent expects. Run under
// `scripts/sanitize.sh address`; without the checker a case is skipped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/large_array.h"
#include "common/large_mapping.h"
#include "common/wiping_vector.h"
#include "io/temp_dir.h"
#include "txn/checker_report_child.h"

namespace orvanta {
namespace {

#if defined(__SANITIZE_ADDRESS__)
template <class T>
T read_once(const T* at) {
  return *static_cast<const volatile T*>(at);
}

// One element past an array large enough to have been mapped on its own
// (1 MiB and 4 bytes).
void read_past_a_large_array() {
  LargeArray<std::uint32_t> array(262'145);
  std::exit(static_cast<int>(read_once(array.data() + array.size())));
}

// One byte past a large buffer: the in-memory database's from 2 MiB, the key
// derivation's at an alignment of 2 MiB.
void read_past_a_large_buffer(std::size_t bytes, std::size_t alignment) {
  auto* buffer = static_cast<std::uint8_t*>(map_large(bytes, alignment));
  std::exit(read_once(buffer + bytes));
}

void read_past_a_vectors_size_within_its_capacity() {
  std::vector<int> values;
  values.reserve(16);
  values.resize(4);
  std::exit(read_once(values.data() + 6));
}

// The standard library marks only its own allocator's vectors. Each shape
// leaves the vector's size at 5 within a capacity of 16 by another road, then
// reads the element at `at`. erase and erase_if are the unqualified ones,
// as code calls them (std::erase does not compile on the vector, below).
void read_a_wiping_vector_within_its_capacity(int shape, std::size_t at) {
  WipingVector<int> values;
  values.reserve(16);
  switch (shape) {
    case 0: values.resize(4); values.push_back(1); break;
    case 1: for (int i = 0; i < 9; ++i) values.push_back(i); values.resize(5); break;
    case 2: for (int i = 0; i < 6; ++i) values.emplace_back(i); values.pop_back(); break;
    case 3: values.resize(8); values.erase(values.begin(), values.begin() + 3); break;
    case 4: values.resize(12); values.clear(); values.insert(values.begin(), {1, 2, 3, 4, 5}); break;
    case 5: for (int i = 0; i < 9; ++i) values.push_back(i); erase_if(values, [](int v) { return v >= 5; }); break;
    case 6: for (int v : {1, 2, 3, 1, 4, 5, 1, 6}) values.push_back(v); erase(values, 1); break;
  }
  std::exit(read_once(values.data() + at) * 0);
}
constexpr int kWipingVectorShapes = 7;

// Elements read one at a time (an input iterator) grow the block as they
// come: 5 of them leave it with a capacity of 8.
void read_a_wiping_vector_built_from_an_input_iterator(std::size_t at) {
  std::istringstream in("1 2 3 4 5");
  const WipingVector<int> values{std::istream_iterator<int>(in), std::istream_iterator<int>()};
  if (values.size() != 5 || values.capacity() <= 5) std::exit(3);
  std::exit(read_once(values.data() + at) * 0);
}

// The standard library's erase functions take a std::vector and shrink it
// behind the boundary: they do not compile on the annotated vector.
template <class V>
concept std_erase_compiles = requires(V& v) { std::erase(v, 1); };
template <class V>
concept std_erase_if_compiles = requires(V& v) { std::erase_if(v, [](int) { return true; }); };
static_assert(std_erase_compiles<std::vector<int>> && std_erase_if_compiles<std::vector<int>>);
static_assert(!std_erase_compiles<WipingVector<int>> && !std_erase_if_compiles<WipingVector<int>>);

void overflow_a_signed_int() {
  volatile int most = INT_MAX;
  std::exit(most + static_cast<int>(std::getenv("PATH") != nullptr));
}

// A size the compiler cannot see, or the undefined-behaviour checker's
// object-size check would report the write first.
void write_past_a_heap_block() {
  const std::size_t size = std::getenv("PATH") != nullptr ? 8 : 9;
  auto* block = static_cast<volatile char*>(std::malloc(size));
  block[size] = 1;
  std::exit(0);
}

bool failed(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }

// The reports the checker left in `folder` under the prefix `tool`, joined.
std::string reports_in(const std::string& folder, const std::string& tool) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(tool + ".", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::stringstream body;
    body << in.rdbuf();
    text += body.str();
  }
  return text;
}
#endif

TEST(ProjectMemoryReport, AReadPastABufferTheProjectSizedIsReported) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address checker (scripts/sanitize.sh address)";
#else
  const test::CheckerReportsOnStderr child("ASAN_OPTIONS", "abort_on_error=0");
  EXPECT_EXIT(read_past_a_large_array(), ::testing::ExitedWithCode(66), "AddressSanitizer: heap-buffer-overflow");
  EXPECT_EXIT(read_past_a_large_buffer(std::size_t{2} << 20, 0), ::testing::ExitedWithCode(66),
              "AddressSanitizer: heap-buffer-overflow");
  EXPECT_EXIT(read_past_a_large_buffer((std::size_t{3} << 20) + 1024, std::size_t{2} << 20),
              ::testing::ExitedWithCode(66), "AddressSanitizer: heap-buffer-overflow");
  EXPECT_EXIT(read_past_a_vectors_size_within_its_capacity(), ::testing::ExitedWithCode(66),
              "AddressSanitizer: container-overflow");
  for (int shape = 0; shape < kWipingVectorShapes; ++shape) {
    EXPECT_EXIT(read_a_wiping_vector_within_its_capacity(shape, 4), ::testing::ExitedWithCode(0), "")
        << "shape " << shape;
    EXPECT_EXIT(read_a_wiping_vector_within_its_capacity(shape, 5), ::testing::ExitedWithCode(66),
                "AddressSanitizer: container-overflow")
        << "shape " << shape;
  }
  EXPECT_EXIT(read_a_wiping_vector_built_from_an_input_iterator(4), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(read_a_wiping_vector_built_from_an_input_iterator(5), ::testing::ExitedWithCode(66),
              "AddressSanitizer: container-overflow");
#endif
}

// A test that accepts a failing child (a racer that lost, a refused open)
// must not swallow a report: the gate finds it in the child's own file.
TEST(ProjectMemoryReport, AReportOfAChildThatMayFailLandsInItsOwnFile) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address checker (scripts/sanitize.sh address)";
#else
  testing::TempDir folder;
  ASSERT_TRUE(folder.ok());
  const test::CheckerReportsInFolder undefined("UBSAN_OPTIONS", folder.file("ubsan"), "halt_on_error=1");
  const test::CheckerReportsInFolder address("ASAN_OPTIONS", folder.file("asan"), "abort_on_error=0");
  EXPECT_EXIT(overflow_a_signed_int(), failed, "");
  EXPECT_NE(reports_in(folder.file(""), "ubsan").find("runtime error: signed integer overflow"), std::string::npos);
  EXPECT_EXIT(write_past_a_heap_block(), failed, "");
  EXPECT_NE(reports_in(folder.file(""), "asan").find("AddressSanitizer: heap-buffer-overflow"), std::string::npos);
#endif
}

}  // namespace
}  // namespace orvanta
