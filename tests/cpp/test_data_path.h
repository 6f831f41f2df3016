// Files under tests/data of the source tree. The checkout root comes at run
// time in ORVANTA_SOURCE_DIR (CTest sets it for every test), so no compiled
// unit holds the checkout's path and a clone elsewhere hits the same cache.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orvanta::test {

// `relative` is a path under tests/data, e.g. "vectors/crypto.json".
inline std::string test_data_path(const std::string& relative) {
  const char* root = std::getenv("ORVANTA_SOURCE_DIR");
  if (root == nullptr) throw std::runtime_error("set ORVANTA_SOURCE_DIR to the source tree to find " + relative);
  return std::string(root) + "/tests/data/" + relative;
}

}  // namespace orvanta::test
