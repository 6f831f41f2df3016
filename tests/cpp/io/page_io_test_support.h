// Shared set-up of the page I/O tests: both backends behind one factory, and
// page slots filled with a pattern that differs per page.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "io/memory_io.h"
#include "io/mmap_io.h"
#include "io/posix_file.h"
#include "temp_dir.h"
#include "xorshift.h"

namespace orvanta::testing {
inline constexpr std::uint64_t kMiB = 1048576;

enum class Backend { Mmap, Memory };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Mmap ? "Mmap" : "Memory";
}

// Opens a fresh file-backed page I/O on a new file in `dir`.
inline std::unique_ptr<MmapIo> open_new_mmap(const TempDir& dir, const std::string& name,
                                             FileSpaceReserver reserve = &reserve_file_space) {
  auto fd = create_data_file(dir.file(name));
  if (!fd) ADD_FAILURE() << "create failed: " << fd.error().display();
  if (!fd) return nullptr;
  auto io = MmapIo::open(std::move(*fd), reserve);
  if (!io) ADD_FAILURE() << "open failed: " << io.error().message();
  return io ? std::move(*io) : nullptr;
}

inline std::unique_ptr<PageIo> open_backend(Backend backend, const TempDir& dir) {
  if (backend == Backend::Memory) return std::make_unique<MemoryIo>();
  return open_new_mmap(dir, "db");
}

inline PageIo::PageSlot pattern_slot(std::uint32_t seed) {
  PageIo::PageSlot slot;
  test::Xorshift32 rng{seed * 2654435761u + 1};
  for (auto& b : slot) b = static_cast<std::uint8_t>(rng.next());
  return slot;
}

// A page I/O whose every operation succeeds and does nothing: the base of a
// test's page I/O that watches one call.
class NullPageIo : public PageIo {
 public:
  Result<void, StorageError> read_at(std::uint64_t, std::span<std::uint8_t>) override { return {}; }
  Result<void, StorageError> write_at(std::uint64_t, std::span<const std::uint8_t>) override {
    return {};
  }
  Result<void, StorageError> sync() override { return {}; }
  Result<std::uint64_t, StorageError> file_size() override { return 0; }
  Result<void, StorageError> set_len(std::uint64_t) override { return {}; }
  Result<void, StorageError> write_pages(std::span<const PageItem>) override { return {}; }
  Result<void, StorageError> write_page_refs(std::span<const PageRef>) override { return {}; }
  Result<void, StorageError> write_at_with_byte(std::uint64_t, std::uint8_t, std::uint64_t,
                                                std::span<const std::uint8_t>) override {
    return {};
  }
};

}  // namespace orvanta::testing
