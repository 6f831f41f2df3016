// Fixtures of the recall tests: candidates built in one line, a reranker
// that follows a script, and the planted l2 region whose recall answers are
// known.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/background_builds.h"
#include "core/database_core.h"
#include "mem/recall/access_stamps.h"
#include "mem/recall/recall_driver.h"
#include "mem/recall/recall_records.h"
#include "mem/remember_fixture.h"

namespace orvanta::mem::test {

inline RecallCandidate candidate(std::int64_t id, std::optional<float> distance,
                                 float keyword = 0, float importance = 0,
                                 std::int64_t created_at = 0, std::string text = {}) {
  RecallCandidate c;
  c.id = id;
  c.kind = "fact";
  c.text = std::move(text);
  c.distance = distance;
  c.keyword = keyword;
  c.importance = importance;
  c.created_at = created_at;
  return c;
}

inline std::vector<std::int64_t> ids_of(const std::vector<UnsealedAtom>& hits) {
  std::vector<std::int64_t> ids;
  for (const UnsealedAtom& hit : hits) ids.push_back(hit.id);
  return ids;
}

// A reranker that answers by `script` and records the passages of each call.
class ScriptedReranker final : public Reranker {
 public:
  using Script = std::function<Result<std::vector<float>, EmbedError>(
      std::string_view query, const std::vector<std::string>& passages)>;

  explicit ScriptedReranker(Script script) : script_(std::move(script)) {}

  // Scores by passage text; a passage not in the map scores 0.
  static std::shared_ptr<ScriptedReranker> by_passage(std::map<std::string, float> scores) {
    return std::make_shared<ScriptedReranker>(
        [scores](std::string_view, const std::vector<std::string>& passages) {
          std::vector<float> out;
          for (const std::string& passage : passages) {
            auto found = scores.find(passage);
            out.push_back(found == scores.end() ? 0.0f : found->second);
          }
          return Result<std::vector<float>, EmbedError>(std::move(out));
        });
  }

  std::string_view model_id() const override { return "scripted-reranker"; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                            TextList passages,
                                                            const CancelToken*) override {
    std::vector<std::string> copied(passages.begin(), passages.end());
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++calls_;
      last_passages_ = copied;
    }
    return script_(query, copied);
  }

  int calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  std::vector<std::string> last_passages() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return last_passages_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::vector<std::string> last_passages_;
};

inline std::shared_ptr<ScriptedEmbedder> l2_embedder(std::uint64_t dim) {
  return std::make_shared<ScriptedEmbedder>(dim, ScriptedEmbedder::Fault::None,
                                            EmbeddingMetric::L2);
}

// The fusion weights the planted set is recalled with.
inline const FusionWeights kPlantedWeights{0.5f, 0.3f, 0.0f, 0.2f};

// The planted l2 region "r" of dimension 2, atoms remembered in this order
// (ids ascending): a1 (5,0) "apple apple apple" importance 0.25; a2 (3,0)
// "blue sky" 0; a3 (2,0) "green apple" 1; a4 (1,0) "red apple pie" 0.5.
class RecallSet {
 public:
  // `encrypted`: the same atoms in an encrypted region of a database file.
  explicit RecallSet(bool encrypted = false)
      : core_(encrypted ? region_keys_db(dir_.file("recall.db"), true) : memory_db()),
        memory_(open_memory(core_)) {
    embedder_ = l2_embedder(2);
    EXPECT_TRUE(encrypted ? memory_->create_encrypted_region("r", embedder_)
                          : memory_->create_region("r", embedder_));
    a1 = plant("apple apple apple", {5, 0}, 0.25f);
    a2 = plant("blue sky", {3, 0}, 0.0f);
    a3 = plant("green apple", {2, 0}, 1.0f);
    a4 = plant("red apple pie", {1, 0}, 0.5f);
  }

  std::int64_t plant(std::string text, std::vector<float> vector, float importance,
                     std::string kind = "fact", std::string_view payload = "{}") {
    AtomInput input = atom(std::move(text), payload, std::move(vector));
    input.kind = std::move(kind);
    input.score = importance;
    auto id = memory_->remember("r", input);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : -1;
  }

  // The query (1,0) "apple" with the given weights.
  static RecallQuery query(std::uint64_t k, FusionWeights weights = {},
                           std::optional<std::string> text = "apple") {
    RecallQuery q;
    q.text = std::move(text);
    q.embedding = std::vector<float>{1, 0};
    q.k = k;
    q.weights = weights;
    return q;
  }

  // The recall, then the index builds it started waited for, so that the
  // next call finds them done.
  Result<std::vector<UnsealedAtom>, MemoryError> recall(RecallQuery q, bool use_reranker = true,
                                                        bool record_access = true,
                                                        CancelTokenRef cancel = nullptr) {
    auto hits = memory_->recall_query("r", std::move(q), use_reranker, record_access, nullptr,
                                      cancel);
    settle();
    return hits;
  }

  // Waits for the index builds running beside the calls.
  void settle() {
    memory_->background_builds().wait_idle();
    memory_->core().background_builds().wait_idle();
  }

  // The access stamp of one atom, or none.
  std::optional<AccessStamp> stamp(std::int64_t atom_id) {
    return memory_->pending_accesses().with_table(
        [&](PendingAccesses::Table& table) -> std::optional<AccessStamp> {
          for (const auto& [region, stamps] : table) {
            if (auto found = stamps.find(atom_id); found != stamps.end()) return found->second;
          }
          return std::nullopt;
        });
  }

  Memory& memory() { return *memory_; }
  const std::shared_ptr<DatabaseCore>& core() const { return core_; }
  ScriptedEmbedder& embedder() { return *embedder_; }

  std::int64_t a1 = 0, a2 = 0, a3 = 0, a4 = 0;

 private:
  orvanta::testing::ScratchDir dir_;  // the encrypted set's database file
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
  std::shared_ptr<ScriptedEmbedder> embedder_;
};

}  // namespace orvanta::mem::test
