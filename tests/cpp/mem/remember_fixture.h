// Fixtures of the remember and fetch tests: an embedder over MockEmbedder
// that counts its calls and can misbehave on purpose, atom inputs built in
// one line, and SQL reads of what was stored.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mem/atoms/atom_rows.h"
#include "mem/engine_fixture.h"
#include "sql/json/json_text.h"

namespace orvanta::mem::test {

inline sql::JsonValue parse_json(std::string_view text) {
  sql::CancelPoll no_poll;
  auto parsed = sql::json_parse_text(text, no_poll);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : sql::JsonValue();
}

inline AtomInput atom(std::string text, std::string_view payload = "{}",
                      std::optional<std::vector<float>> embedding = std::nullopt) {
  AtomInput input;
  input.kind = "fact";
  input.text = std::move(text);
  input.payload = parse_json(payload);
  input.embedding = std::move(embedding);
  input.score = 0.5f;
  input.confidence = 1.0f;
  return input;
}

// A MockEmbedder that counts its calls and the texts it was given, and can
// be told to misbehave.
class ScriptedEmbedder final : public Embedder {
 public:
  enum class Fault : std::uint8_t {
    None,
    DropLast,  // one vector fewer than texts
    Empty,     // no vector at all
    Backend,   // fails with the message "boom"
  };

  explicit ScriptedEmbedder(std::uint64_t dim, Fault fault = Fault::None,
                            EmbeddingMetric metric = EmbeddingMetric::Cosine)
      : inner_(dim, metric), fault_(fault) {}

  std::size_t dim() const override { return inner_.dim(); }
  EmbeddingMetric metric() const override { return inner_.metric(); }
  std::string_view model_id() const override { return inner_.model_id(); }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                         const CancelToken* cancel) override {
    ++calls;
    texts_seen += static_cast<int>(texts.size());
    if (during_call) during_call();
    if (fault_ == Fault::Backend) return std::unexpected(EmbedError::backend("boom"));
    if (answer) return answer(texts);
    // The cancel token is ignored on purpose: the engine must check it itself.
    EmbeddingVectors vectors = ORV_TRY(inner_.embed_with_cancel(texts, nullptr));
    (void)cancel;
    if (fault_ == Fault::DropLast && !vectors.empty()) vectors.pop_back();
    if (fault_ == Fault::Empty) vectors.clear();
    return vectors;
  }

  std::atomic<int> calls{0};
  std::atomic<int> texts_seen{0};
  std::function<void()> during_call;  // runs inside every call
  // Replaces the vectors of every call when set.
  std::function<Result<EmbeddingVectors, EmbedError>(TextList)> answer;

 private:
  MockEmbedder inner_;
  Fault fault_;
};

inline std::shared_ptr<ScriptedEmbedder> scripted(
    std::uint64_t dim, ScriptedEmbedder::Fault fault = ScriptedEmbedder::Fault::None) {
  return std::make_shared<ScriptedEmbedder>(dim, fault);
}

inline std::int64_t count_rows(const std::shared_ptr<DatabaseCore>& core, std::string_view table) {
  return static_cast<std::int64_t>(rows_of(core, fmt::format("SELECT id FROM {}", table)).size());
}

}  // namespace orvanta::mem::test
