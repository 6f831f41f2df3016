#include "ann/graph_builder.h"

#include <gtest/gtest.h>

namespace orvanta::ann {
namespace {

using U32s = std::vector<std::uint32_t>;

TEST(GraphBuilder, ConversionSortsDeduplicatesAndChecksRange) {
  struct Case {
    const char* name;
    std::vector<U32s> rows;
    U32s offsets;       // on success
    U32s neighbors;
    const char* error;  // nullptr on success
  };
  const Case cases[] = {
      {"no rows", {}, {0}, {}, nullptr},
      {"scan-only rows", {{}, {}, {}}, {0, 0, 0, 0}, {}, nullptr},
      {"sorted and unique", {{}, {}, {}, {}, {}, {}, {5, 3, 5, 3, 4}}, {0, 0, 0, 0, 0, 0, 0, 3},
       {3, 4, 5}, nullptr},
      {"two rows", {{1, 1}, {0}}, {0, 1, 2}, {1, 0}, nullptr},
      {"neighbor equal to n", {{1}, {2, 9, 3}, {}}, {}, {},
       "graph node 1 has out-of-range neighbor 3 for 3 nodes"},
  };
  for (const auto& c : cases) {
    GraphBuilder b = GraphBuilder::from_rows(c.rows);
    const auto snap = b.snapshot();
    const auto csr = GraphBuilder::into_csr(std::move(b));
    for (const auto* r : {&snap, &csr}) {
      if (c.error == nullptr) {
        ASSERT_TRUE(r->has_value()) << c.name;
        EXPECT_EQ((*r)->offsets, c.offsets) << c.name;
        EXPECT_EQ((*r)->neighbors, c.neighbors) << c.name;
        EXPECT_EQ((*r)->len, c.rows.size()) << c.name;
      } else {
        ASSERT_FALSE(r->has_value()) << c.name;
        EXPECT_EQ(r->error(), PalixError::invalid_input(c.error)) << c.name;
      }
    }
  }
}

TEST(GraphBuilder, AddEdgeChecksFromBeforeTo) {
  GraphBuilder b = GraphBuilder::create(3).value();
  EXPECT_EQ(b.add_edge(3, 7).error().message, "graph node 3 is outside the builder's 3-node range");
  EXPECT_EQ(b.add_edge(0, 4).error().message, "graph node 4 is outside the builder's 3-node range");
  ASSERT_TRUE(b.add_edge(0, 2).has_value());
  ASSERT_TRUE(b.add_edge(0, 1).has_value());
  ASSERT_TRUE(b.add_edge(0, 2).has_value());
  // The snapshot leaves the rows as they were appended.
  EXPECT_EQ(b.snapshot()->neighbors, (U32s{1, 2}));
  EXPECT_EQ(b.row(0), (U32s{2, 1, 2}));
  EXPECT_EQ(GraphBuilder::create(std::size_t{1} << 32).error(),
            PalixError::overflow("graph node count exceeds the u32 identifier space"));
}

}  // namespace
}  // namespace orvanta::ann
