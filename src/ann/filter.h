// Attribute filter of ANN searches (layer ann): a conjunction of conditions,
// each admitting a set of value codes at one attribute position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanta::ann {

struct FilterCondition {
  std::size_t attribute = 0;           // attribute position
  std::vector<std::uint32_t> values;   // allowed codes, ascending, unique

  bool operator==(const FilterCondition&) const = default;
};

// Normal form: conditions ascending by position, one per position, values
// ascending and unique. An empty value list admits nothing; no conditions
// admit everything. Positions are not checked here (the search does).
class Filter {
 public:
  Filter() = default;
  // Sorts each value list, then merges repeated positions by intersection
  // (repeated conditions narrow, never widen). Cannot fail.
  static Filter make(std::vector<FilterCondition> conditions);

  const std::vector<FilterCondition>& conditions() const noexcept { return conditions_; }
  // Number of conditions in normal form.
  std::size_t strength() const noexcept { return conditions_.size(); }

 private:
  std::vector<FilterCondition> conditions_;
};

}  // namespace orvanta::ann
