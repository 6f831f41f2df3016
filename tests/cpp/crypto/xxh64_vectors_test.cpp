// XXH64 against outputs of an independent implementation (the shared
// cross-check vectors), with both seeds the storage formats use, and the page
// checksum on the 8152-byte range it covers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "crypto/test_vectors.h"
#include "page/page.h"
#include "page/xxh64.h"

namespace orvanta {
namespace {

using test::from_hex;

std::uint64_t hash_of(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

TEST(Xxh64, MatchesCrossCheckVectorsForBothSeeds) {
  const auto doc = test::load_vectors("crypto.json");
  const auto& cases = doc["xxh64"].items;
  ASSERT_FALSE(cases.empty());
  bool seen_seed[2] = {false, false};
  for (const auto& c : cases) {
    const auto seed = static_cast<std::uint64_t>(c["seed"].number);
    const auto data = from_hex(c["data"].text);
    EXPECT_EQ(xxh64(data, seed), hash_of(c["hash"].text))
        << "seed " << seed << " length " << data.size();
    seen_seed[seed == 0 ? 0 : 1] = true;
    if (seed != 0) {
      EXPECT_EQ(seed, 0x7461626Cu);  // the named-table name hash seed
    }
  }
  EXPECT_TRUE(seen_seed[0] && seen_seed[1]);
}

TEST(Xxh64, PageChecksumIsXxh64OfBodyBytesEightOnward) {
  const auto doc = test::load_vectors("crypto.json");
  int checked = 0;
  for (const auto& c : doc["xxh64"].items) {
    const auto data = from_hex(c["data"].text);
    if (c["seed"].number != 0 || data.size() != kPageBodySize - 8) continue;
    Page page;
    page.set_checksum(0xFFFFFFFFFFFFFFFFull);  // outside the covered range
    std::copy(data.begin(), data.end(), page.data() + 8);
    EXPECT_EQ(page.compute_checksum(), hash_of(c["hash"].text));
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

}  // namespace
}  // namespace orvanta
