// The mock embedder and reranker, bit for bit.
#include "mem/mock_models.h"
#include "mem/memory_error.h"

#include <gtest/gtest.h>

namespace orvanta::mem {
namespace {

// Pins the exact output of the mock embedder and reranker, which other tests can then rely on. Two
// helpers serve the embedder table: one builds an expected vector from its few non-zero places,
// the other embeds a single text with a new embedder. The reranker is checked on word counts, and
// both models on giving an error instead of results once a token is tripped.
std::vector<float> one_hot(std::size_t dim, std::vector<std::pair<std::size_t, float>> entries) {
  std::vector<float> v(dim, 0.0f);
  for (auto [at, value] : entries) v[at] = value;
  return v;
}

std::vector<float> embed(std::size_t dim, std::string_view text) {
  MockEmbedder embedder(dim, EmbeddingMetric::Cosine);
  const std::string_view texts[] = {text};
  return embedder.embed(texts).value().front();
}

TEST(MockModels, EmbedderVectorsByTheTable) {
  struct Case {
    std::size_t dim;
    std::string_view text;
    std::vector<float> expected;
  };
  // Each word adds 1 at one place and nothing is scaled to unit length, so "abc abc" gives 2 at
  // place 3. In the 16-wide row "world" occurs twice and makes the 2 at place 3, while "Hello,"
  // with its comma makes the 1 at place 5. Width 0 must yield an empty vector.
  const Case cases[] = {
      {8, "abc", one_hot(8, {{3, 1.0f}})},
      {8, "abc abc", one_hot(8, {{3, 2.0f}})},
      {8, " \tabc\t ", one_hot(8, {{3, 1.0f}})},
      {8, "", one_hot(8, {})},
      {16, "  Hello, world\tworld ", one_hot(16, {{3, 2.0f}, {5, 1.0f}})},
      {0, "abc", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(embed(c.dim, c.text), c.expected) << c.text;
  EXPECT_EQ(embed(16, "world\xC2\xA0world"), embed(16, "world world"));  // U+00A0 separates
  // Neither case nor punctuation is folded away. The checks hold only while the two words fall on
  // different places of the 64.
  EXPECT_NE(embed(64, "Foo"), embed(64, "foo"));
  EXPECT_NE(embed(64, "word,"), embed(64, "word"));

  MockEmbedder embedder(8, EmbeddingMetric::L2);
  EXPECT_EQ(embedder.model_id(), "mock-fnv1a-bow-v1");
  EXPECT_EQ(embedder.dim(), 8u);
  EXPECT_EQ(embedder.metric(), EmbeddingMetric::L2);
  const std::string_view texts[] = {"abc", "x"};
  EXPECT_EQ(embedder.embed_queries(texts).value(), embedder.embed(texts).value());
  EXPECT_TRUE(embedder.embed({}).value().empty());
}

TEST(MockModels, RerankerCountsSharedWords) {
  MockReranker reranker;
  EXPECT_EQ(reranker.model_id(), "mock-reranker");
  const std::string_view passages[] = {"a a c", "Foo foo", ""};
  // The count is of passage words found in the query: "a a c" scores 2 for "a b", and still 2 for
  // "a a", so repeats in the query add nothing. "Foo foo" scores 1 for "foo" because case matters.
  EXPECT_EQ(reranker.rerank("a b", passages).value(), (std::vector<float>{2.0f, 0.0f, 0.0f}));
  EXPECT_EQ(reranker.rerank("a a", passages).value(), (std::vector<float>{2.0f, 0.0f, 0.0f}));
  EXPECT_EQ(reranker.rerank("foo", passages).value(), (std::vector<float>{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(reranker.rerank("", passages).value(), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_TRUE(reranker.rerank("a", {}).value().empty());
}

TEST(MockModels, ATrippedTokenInterruptsWithoutPartialResults) {
  CancelToken token;
  token.trip();
  MockEmbedder embedder(8, EmbeddingMetric::Cosine);
  const std::string_view texts[] = {"abc"};
  auto embedded = embedder.embed_with_cancel(texts, &token);
  ASSERT_FALSE(embedded);
  EXPECT_EQ(embedded.error().kind, EmbedError::Kind::Interrupted);
  EXPECT_FALSE(embedder.embed_queries_with_cancel(texts, &token));
  MockReranker reranker;
  auto reranked = reranker.rerank_with_cancel("abc", texts, &token);
  ASSERT_FALSE(reranked);
  EXPECT_EQ(MemoryError(reranked.error()).message(), "embedding operation interrupted");
}

}  // namespace
}  // namespace orvanta::mem
