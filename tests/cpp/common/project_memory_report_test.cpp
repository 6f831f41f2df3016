// The address checker sees overruns of the buffers the project sizes itself:
// a large array, a large buffer (the in-memory database's, the key
// derivation's blocks) and a vector read past its size within its capacity.
// Run under `scripts/sanitize.sh address`; without the checker a case is
// skipped.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/large_array.h"
#include "common/large_mapping.h"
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
#endif
}

}  // namespace
}  // namespace orvanta
