// Kind summaries: a structural digest of a region without reading any text,
// payload or sealed body. For every kind, the number of live, unexpired
// atoms created after a given time, their earliest and latest creation
// time and their mean importance and confidence, paged by kind name.
//
// Layer: mem. The atom table is read in keyset pages of 4096 rows (each its
// own statement; encrypted pages check their atom keys in one batch), and at
// most limit + 1 kinds are held at a time, whatever the region's size. Kind
// names are stored content: charged to the result budget and wiped when a
// charge fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::mem {

// The most kinds one page may list.
inline constexpr std::uint64_t kSummaryMaxLimit = 4096;

struct SummaryQuery {
  std::int64_t since_micros = 0;          // only atoms created strictly later count
  std::optional<std::string> after_kind;  // only kinds strictly greater (byte order) are listed
  std::uint64_t limit = 256;              // kinds on one page, 1..=4096
};

struct KindSummary {
  std::string kind;
  std::uint64_t count = 0;
  std::int64_t earliest = 0;  // µs: smallest created_at of the counted atoms
  std::int64_t latest = 0;    // µs: largest created_at
  float avg_importance = 0;   // mean score
  float avg_confidence = 0;
};

struct KindSummaryPage {
  std::vector<KindSummary> kinds;              // ascending by kind bytes, at most limit
  std::optional<std::string> next_after_kind;  // the last listed kind when more follow
  std::uint64_t total = 0;  // every counted atom, kinds off this page included
};

}  // namespace orvanta::mem
