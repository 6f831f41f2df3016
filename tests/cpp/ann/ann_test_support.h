// Small builders shared by the ANN tests: a validated point store over
// literal values, and a validation result as one comparable string.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ann/point_store.h"

namespace orvanta::ann::testing {

inline PointStore store_of(const std::vector<float>& values, std::size_t dim) {
  return palix_validate_vectors(WipingVector<float>(values.begin(), values.end()), dim, {}).value();
}

// "ok", or the error's debug text.
template <class R>
std::string outcome(const R& r) {
  return r ? "ok" : r.error().debug();
}

}  // namespace orvanta::ann::testing
