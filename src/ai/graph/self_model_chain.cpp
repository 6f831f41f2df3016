/*
 * Keeps the self-model as versions joined by Supersedes edges, each edge running from the newer
 * version to the one it replaces. The first version is stored alone; a later one is stored and
 * then linked to the head, with the new atom taken back if linking fails. The head last written or
 * found is cached in self_model_head_, and self_model_mutex_ is held for that value alone, with
 * the engine calls made outside it. When nothing is cached, the head is worked out from the stored
 * versions and edges.
 */
#include "ai/graph/self_model_chain.h"

#include <array>
#include <unordered_set>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "ai/graph/graph_ids.h"
#include "ai/graph/payload_fields.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {

using sql::JsonObject;
using sql::JsonValue;

JsonValue self_model_payload(const SelfModel& model) {
  JsonObject::Members members;
  members.push_back({"identity", JsonValue::string(model.identity)});
  members.push_back({"goal_ref", json_optional_unsigned(model.goal_ref)});
  return JsonValue::object(JsonObject::from_unsorted(std::move(members)));
}

Result<SelfModel, GraphError> self_model_from_payload(const JsonValue& payload) {
  SelfModel model;
  model.identity = *ORV_TRY(required_string(payload, "self_model", "identity"));
  model.goal_ref = optional_u64(payload, "goal_ref");
  return model;
}

namespace {

mem::AtomInput version_atom(const SelfModel& model) {
  mem::AtomInput input = atom_input_for_kind("self_model", model.identity);
  input.payload = self_model_payload(model);
  input.immutable = true;
  return input;
}

}  // namespace

Result<std::uint64_t, GraphError> BeliefGraph::set_self_model(const SelfModel& model) {
  // One stored version is enough to refuse, whether or not it is the head, so every version after
  // the first has to come through supersede_self_model.
  const std::optional<mem::UnsealedAtom> existing =
      ORV_TRY(memory_->fetch_last(region_, "self_model"));
  if (existing) return std::unexpected(GraphError::SelfModelExists{});
  // A failed write returns here, before the cache is touched, so the cached head names an atom
  // that was stored.
  const std::uint64_t id = ORV_TRY(remember(version_atom(model)));
  const std::lock_guard lock(self_model_mutex_);
  self_model_head_ = id;
  return id;
}

Result<std::uint64_t, GraphError> BeliefGraph::supersede_self_model(const SelfModel& model) {
  const std::optional<std::uint64_t> head = ORV_TRY(current_self_model());
  if (!head) return std::unexpected(GraphError::NoSelfModel{});
  // With the source open and the head as destination, this lists the edges that already supersede
  // it. The head may come from the cache and lag behind the store: if 7 is cached but an edge 9 to
  // 7 exists, the call ends with SelfModelSuperseded{7} and no atom is written.
  const auto superseding = ORV_TRY(edges_from(std::nullopt, *head, mem::EdgeKind::Supersedes));
  if (!superseding.empty()) return std::unexpected(GraphError::SelfModelSuperseded{*head});

  // The atom is stored before the edge because the edge needs its id.
  const std::uint64_t id = ORV_TRY(remember(version_atom(model)));
  Result<void, GraphError> linked = link(id, *head, mem::EdgeKind::Supersedes);
  if (!linked) {
    // A version without its supersedes edge would be a second head: it is
    // taken back (forced, it is immutable). Should that fail too, the link's
    // error is still the one reported and the cached head stays as it was.
    const std::array<std::int64_t, 1> ids = {engine_id(id)};
    (void)memory_->forget(region_, ids, /*force=*/true);
    return std::unexpected(std::move(linked).error());
  }
  const std::lock_guard lock(self_model_mutex_);
  self_model_head_ = id;
  return id;
}

Result<std::optional<std::uint64_t>, GraphError> BeliefGraph::current_self_model() {
  {
    // The inner block releases the mutex before the chain is read; it is locked again below to
    // store the result. A cached head is returned without checking the chain.
    const std::lock_guard lock(self_model_mutex_);
    if (self_model_head_) return self_model_head_;
  }
  const std::optional<std::uint64_t> head = ORV_TRY(verify_self_model_chain());
  // An empty chain is not cached, so the next call looks in the store again.
  if (head) {
    const std::lock_guard lock(self_model_mutex_);
    self_model_head_ = head;
  }
  return head;
}

Result<std::optional<std::uint64_t>, GraphError> BeliefGraph::verify_self_model_chain() const {
  // One more than the limit is read so that a longer (sound) chain fails as
  // too large rather than as corrupt.
  const std::vector<mem::UnsealedAtom> versions = ORV_TRY(memory_->fetch_kind(
      region_, "self_model", nullptr, kMaxSelfModelAtoms + 1));
  if (versions.size() > kMaxSelfModelAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"self_model", kMaxSelfModelAtoms});
  }
  if (versions.empty()) return std::optional<std::uint64_t>();
  // Both ends are left open, so this reads every Supersedes edge edges_from gives; just their
  // destinations matter here.
  const auto edges = ORV_TRY(edges_from(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes));
  std::unordered_set<std::int64_t> superseded;
  for (const mem::Edge& edge : edges) superseded.insert(edge.dst);
  std::optional<std::uint64_t> head;
  // Versions 3, 5 and 8 with edges 5 to 3 and 8 to 5 leave 8 as the head. Without the edge 8 to 5,
  // both 5 and 8 would remain, and the second one found makes the chain corrupt.
  for (const mem::UnsealedAtom& version : versions) {
    if (superseded.contains(version.id)) continue;
    if (head) return std::unexpected(GraphError::SelfModelChainCorrupt{});
    head = graph_id(version.id);
  }
  // Versions exist but each is superseded, as when 3 and 5 point at each other, so there is no
  // head to return.
  if (!head) return std::unexpected(GraphError::SelfModelChainCorrupt{});
  return head;
}

}  // namespace orvanta::ai
