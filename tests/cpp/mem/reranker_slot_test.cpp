// Memory::set_reranker: the slot swaps atomically, releases the previous
// reranker after the swap, and copies keep the reranker they took.
#include <cmath>
#include <limits>
#include <thread>

#include "mem/engine_fixture.h"

namespace orvanta::mem::test {
namespace {

// A MockReranker that counts its own destruction.
class CountedReranker final : public Reranker {
 public:
  explicit CountedReranker(std::atomic<int>& released) : released_(released) {}
  ~CountedReranker() override { ++released_; }
  std::string_view model_id() const override { return inner_.model_id(); }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                            TextList passages,
                                                            const CancelToken* cancel) override {
    return inner_.rerank_with_cancel(query, passages, cancel);
  }

 private:
  MockReranker inner_;
  std::atomic<int>& released_;
};

TEST(RerankerSlot, starts_empty_and_a_second_set_releases_the_first_after_the_swap) {
  auto memory = open_memory(memory_db());
  EXPECT_EQ(memory->reranker().strategy, RerankStrategy::None);
  EXPECT_EQ(memory->reranker().reranker, nullptr);

  std::atomic<int> released{0};
  memory->set_reranker(std::make_shared<CountedReranker>(released), RerankStrategy::Rrf, 20.0f);
  EXPECT_EQ(released, 0);
  auto second = std::make_shared<CountedReranker>(released);
  memory->set_reranker(second, RerankStrategy::Replace, -1.0f);
  EXPECT_EQ(released, 1);
  RerankerSetting setting = memory->reranker();
  EXPECT_EQ(setting.reranker, second);
  EXPECT_EQ(setting.strategy, RerankStrategy::Replace);
  EXPECT_EQ(setting.rrf_k, -1.0f);

  memory->set_reranker(second, RerankStrategy::Replace, std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isinf(memory->reranker().rrf_k));
  second.reset();
  setting = {};
  memory.reset();
  EXPECT_EQ(released, 2);
}

TEST(RerankerSlot, a_copy_taken_before_a_swap_keeps_its_reranker) {
  auto memory = open_memory(memory_db());
  std::atomic<int> released{0};
  memory->set_reranker(std::make_shared<CountedReranker>(released), RerankStrategy::Rrf, 20.0f);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_copies{0};
  std::thread reader([&] {
    while (!stop) {
      RerankerSetting copy = memory->reranker();
      // Every copy is whole: a reranker that answers, with its strategy.
      if (!copy.reranker || copy.reranker->model_id() != "mock-reranker") ++bad_copies;
      const std::string_view passages[] = {"a a c"};
      auto scores = copy.reranker->rerank("a b", passages);
      if (!scores || scores->size() != 1 || (*scores)[0] != 2.0f) ++bad_copies;
    }
  });
  for (int i = 0; i < 200; ++i) {
    memory->set_reranker(std::make_shared<CountedReranker>(released),
                         i % 2 ? RerankStrategy::Rrf : RerankStrategy::Replace, 20.0f);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad_copies, 0);
  EXPECT_EQ(released, 200);
}

}  // namespace
}  // namespace orvanta::mem::test
