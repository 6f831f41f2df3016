// The atom rows of the memory-engine workloads, the same in every engine:
// a 384-dimension vector whose components depend on the atom's number, a
// 40-byte text and a 60-byte JSON payload, kind "note" in region 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench_driver {

inline constexpr std::size_t kMemoryDim = 384;
inline constexpr std::size_t kMemoryTextBytes = 40;
inline constexpr std::size_t kMemoryPayloadBytes = 60;

struct MemoryRow {
  std::vector<float> vector;
  std::string text;     // exactly kMemoryTextBytes
  std::string payload;  // compact JSON, exactly kMemoryPayloadBytes
};

inline std::string padded(std::string text, std::size_t bytes, char fill) {
  text.resize(bytes, fill);
  return text;
}

inline MemoryRow make_memory_row(std::int64_t n) {
  MemoryRow row;
  row.vector.resize(kMemoryDim);
  for (std::size_t i = 0; i < kMemoryDim; ++i)
    row.vector[i] =
        static_cast<float>((n * 131 + static_cast<std::int64_t>(i) * 17) % 1000) / 1000.0f;
  row.text = padded("remembered note number " + std::to_string(n) + " ", kMemoryTextBytes, '.');
  const std::string head = R"({"seq":)" + std::to_string(n) + R"(,"src":"bench","tag":")";
  row.payload = padded(head, kMemoryPayloadBytes - 2, 'x') + "\"}";
  return row;
}

}  // namespace bench_driver
