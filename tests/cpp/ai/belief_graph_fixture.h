// A belief graph over region "agent" of an in-memory memory engine whose
// embedder is the mock embedder (dimension 8, cosine), and direct access to
// the region's atom table for what the graph itself never does: planting
// raw atoms and rewriting stored payloads.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "mem/engine.h"
#include "mem/engine_fixture.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/remember_fixture.h"

namespace orvanta::ai::test {

inline constexpr std::string_view kAtomTable = "memory_atoms_d8_cosine";

// The value of a result that must have succeeded.
template <class T>
T ok(Result<T, GraphError> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  if constexpr (!std::is_void_v<T>) {
    return result.has_value() ? std::move(*result) : T{};
  }
}

// The message of a result that must have failed.
template <class T>
std::string failure(const Result<T, GraphError>& result) {
  EXPECT_FALSE(result.has_value());
  return result.has_value() ? std::string("(succeeded)") : result.error().message();
}

class BeliefGraphTest : public ::testing::Test {
 protected:
  BeliefGraphTest() : core_(mem::test::memory_db()) {
    auto opened = mem::Memory::open(core_);
    EXPECT_TRUE(opened) << opened.error().message();
    memory_ = std::shared_ptr<mem::Memory>(std::move(*opened));
    auto made = memory_->create_region(
        "agent", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine));
    EXPECT_TRUE(made) << made.error().message();
    graph_ = std::make_unique<BeliefGraph>(memory_, "agent");
  }

  // Another handle over the same region, with its own caches.
  std::unique_ptr<BeliefGraph> other_handle() const {
    return std::make_unique<BeliefGraph>(memory_, "agent");
  }

  // One atom stored straight through the engine.
  std::uint64_t plant(std::string_view kind, std::string_view payload_json, bool immutable) {
    mem::AtomInput input = atom_input_for_kind(kind, kind);
    input.payload = mem::test::parse_json(payload_json);
    input.immutable = immutable;
    auto id = memory_->remember("agent", input);
    EXPECT_TRUE(id) << id.error().message();
    return id ? static_cast<std::uint64_t>(*id) : 0;
  }

  void forget(std::uint64_t id) {
    const std::array<std::int64_t, 1> ids = {static_cast<std::int64_t>(id)};
    auto done = memory_->forget("agent", ids, /*force=*/true);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The region's live atoms of `kind`, ascending id.
  std::vector<mem::UnsealedAtom> atoms_of_kind(std::string_view kind) {
    mem::FetchQuery query;
    query.kind = std::string(kind);
    query.limit = 100'000;
    auto atoms = memory_->fetch("agent", query);
    EXPECT_TRUE(atoms) << atoms.error().message();
    return atoms ? std::move(*atoms) : std::vector<mem::UnsealedAtom>{};
  }

  // Rewrites a stored payload in SQL, immutable atoms included.
  void rewrite_payload(std::uint64_t id, std::string_view payload_json) {
    auto connection = mem::test::connect(core_);
    const std::vector<sql::Value> params = {sql::Value::text(payload_json),
                                            sql::Value::integer(static_cast<std::int64_t>(id))};
    auto done = connection.execute_params(
        "UPDATE " + std::string(kAtomTable) + " SET payload = CAST($1 AS JSONB) WHERE id = $2",
        params);
    ASSERT_TRUE(done) << done.error().message();
  }

  // The stored payload as compact JSON text.
  std::string stored_payload(std::uint64_t id) {
    auto connection = mem::test::connect(core_);
    auto result = connection.query("SELECT CAST(payload AS TEXT) FROM " + std::string(kAtomTable) +
                                   " WHERE id = " + std::to_string(id));
    EXPECT_TRUE(result) << result.error().message();
    if (!result || result->rows.size() != 1) return "(missing)";
    return std::string(result->rows[0][0].as_text());
  }

  std::shared_ptr<DatabaseCore> core_;
  std::shared_ptr<mem::Memory> memory_;
  std::unique_ptr<BeliefGraph> graph_;
};

}  // namespace orvanta::ai::test
