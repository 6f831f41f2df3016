// The mock embedder of the MCP server takes the shape of the region it will
// serve, and says on standard error which shape that is.
#include "mcp/server/server_construction.h"

#include <gtest/gtest.h>

#include "mem/engine_fixture.h"

namespace orvanta::mcp {
namespace {

using mem::EmbeddingMetric;

TEST(WarnMockEmbedder, ExistingRegionKeepsItsDimensionAndMetric) {
  auto memory = mem::test::open_memory(mem::test::memory_db());
  // Dimension 8 and L2 both differ from what a new region would get, so falling back to the
  // defaults would be noticed.
  ASSERT_TRUE(memory->create_region("notes", mem::test::mock(8, EmbeddingMetric::L2)));

  ::testing::internal::CaptureStderr();
  auto embedder = warn_mock_embedder(*memory, "notes");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(embedder) << embedder.error();
  EXPECT_EQ((*embedder)->dim(), 8u);
  EXPECT_EQ((*embedder)->metric(), EmbeddingMetric::L2);
  // The whole warning is compared, so it must be printed once and nothing else may reach standard
  // error during the call.
  EXPECT_EQ(err,
            "orvantadb-mcp: WARNING mock embedder (dim=8, metric=L2) - keyword-only recall, not "
            "semantic. For semantic recall run `orvantadb-mcp pull e5-large`, then restart with "
            "--embedder e5-large (or pass --model-dir to a local model).\n");
}

TEST(WarnMockEmbedder, NewRegionGetsDimension256AndCosine) {
  auto memory = mem::test::open_memory(mem::test::memory_db());
  ASSERT_TRUE(memory->create_region("inner", mem::test::mock(4, EmbeddingMetric::Inner)));
  ::testing::internal::CaptureStderr();
  // No region named "default" was created, so this call takes the defaults, while "inner" takes
  // dimension 4 and its metric from the region made above.
  auto fresh = warn_mock_embedder(*memory, "default");
  auto inner = warn_mock_embedder(*memory, "inner");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fresh && inner);
  EXPECT_EQ((*fresh)->dim(), 256u);
  EXPECT_EQ((*fresh)->metric(), EmbeddingMetric::Cosine);
  // Both warnings land in one capture, so each is searched for by its own part.
  EXPECT_NE(err.find("(dim=256, metric=Cosine)"), std::string::npos);
  // The metric Inner is printed as InnerProduct.
  EXPECT_NE(err.find("(dim=4, metric=InnerProduct)"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::mcp
