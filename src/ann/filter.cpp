/*
 * Brings a list of filter conditions into normal form. Value lists are sorted and stripped of
 * repeats first, as the intersection needs ascending input; sorting by position then makes
 * repeated attributes adjacent, so comparing with the last output entry finds them.
 */
#include "ann/filter.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orvanta::ann {

namespace {

// Both lists ascending: the common elements, ascending.
std::vector<std::uint32_t> intersect(const std::vector<std::uint32_t>& a,
                                     const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

Filter Filter::make(std::vector<FilterCondition> conditions) {
  for (auto& c : conditions) {
    std::stable_sort(c.values.begin(), c.values.end());
    c.values.erase(std::unique(c.values.begin(), c.values.end()), c.values.end());
  }
  std::stable_sort(conditions.begin(), conditions.end(),
                   [](const FilterCondition& a, const FilterCondition& b) {
                     return a.attribute < b.attribute;
                   });
  Filter filter;
  for (auto& c : conditions) {
    auto& out = filter.conditions_;
    if (!out.empty() && out.back().attribute == c.attribute) {
      // [1, 3, 5] and [3, 5, 9] leave [3, 5]. Disjoint lists leave an empty one, which stays in
      // place so that the filter admits nothing.
      out.back().values = intersect(out.back().values, c.values);
    } else {
      out.push_back(std::move(c));
    }
  }
  return filter;
}

}  // namespace orvanta::ann
