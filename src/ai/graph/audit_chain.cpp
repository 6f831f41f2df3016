// The audit chain of co-instantiation checks: immutable "audit" atoms in
// ascending id order, each carrying the stored hash of the one before it.
#include <fmt/core.h>

#include <map>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "ai/graph/graph_ids.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {

using mem::EdgeKind;

struct BeliefGraph::StoredCheck {
  std::uint64_t atom_id = 0;
  bool immutable = false;
  CoInstantiationCheck check;
};

namespace {

// Checks that an anchor is a live immutable atom.
template <class NotFound, class Mutable>
Result<void, GraphError> check_anchor(mem::Memory& memory, const std::string& region,
                                      std::uint64_t id) {
  const std::optional<mem::UnsealedAtom> atom =
      ORV_TRY(memory.fetch_one(region, engine_id(id)));
  if (!atom) return std::unexpected(NotFound{id});
  if (!atom->immutable) return std::unexpected(Mutable{id});
  return {};
}

}  // namespace

Result<std::string, GraphError> BeliefGraph::previous_audit_hash() {
  // The newest live audit atom is read every time, so records written
  // through another handle over the region keep one linear chain; the cached
  // tip only spares decoding the record this handle already knows.
  const std::optional<mem::UnsealedAtom> newest = ORV_TRY(memory_->fetch_last(region_, "audit"));
  if (!newest) {
    audit_tip_.reset();
    return std::string();
  }
  if (audit_tip_ && audit_tip_->atom_id == graph_id(newest->id)) return audit_tip_->this_hash;
  CoInstantiationCheck stored = ORV_TRY(CoInstantiationCheck::from_payload(newest->payload));
  audit_tip_ = AuditTip{graph_id(newest->id), std::move(stored.this_hash)};
  return audit_tip_->this_hash;
}

Result<std::uint64_t, GraphError> BeliefGraph::record_check(CoInstantiationCheck check,
                                                            std::uint64_t action_atom_id) {
  ORV_CHECK((check_anchor<GraphError::GoalNotFound, GraphError::GoalMutable>(*memory_, region_,
                                                                             check.goal_ref)));
  ORV_CHECK((check_anchor<GraphError::SelfModelNotFound, GraphError::SelfModelMutable>(
      *memory_, region_, check.self_model_ref)));

  const std::lock_guard lock(audit_mutex_);
  check.version = 1;
  check.timestamp_micros = graph_id(mem::now_micros());
  check.prev_hash = ORV_TRY(previous_audit_hash());
  check.this_hash = check.compute_hash();

  mem::AtomInput input = atom_input_for_kind("audit", check.action_id);
  input.payload = check.to_payload();
  input.immutable = true;
  input.confidence = check.verdict == CheckVerdict::Pass ? 1.0f : 0.0f;
  const std::uint64_t audit_id = ORV_TRY(remember(input));
  audit_tip_ = AuditTip{audit_id, check.this_hash};

  ORV_CHECK(link(audit_id, action_atom_id, EdgeKind::DerivedFrom));
  ORV_CHECK(link(audit_id, check.goal_ref, EdgeKind::Refines));
  return audit_id;
}

Result<std::vector<BeliefGraph::StoredCheck>, GraphError> BeliefGraph::stored_checks() const {
  const std::vector<mem::UnsealedAtom> atoms =
      ORV_TRY(memory_->fetch_kind(region_, "audit", nullptr, kMaxAuditAtoms + 1));
  if (atoms.size() > kMaxAuditAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"audit", kMaxAuditAtoms});
  }
  std::vector<StoredCheck> out;
  out.reserve(atoms.size());
  for (const mem::UnsealedAtom& atom : atoms) {
    CoInstantiationCheck check = ORV_TRY(CoInstantiationCheck::from_payload(atom.payload));
    out.push_back(StoredCheck{graph_id(atom.id), atom.immutable, std::move(check)});
  }
  return out;
}

Result<ChainReport, GraphError> BeliefGraph::verify_chain() const {
  const std::vector<StoredCheck> records = ORV_TRY(stored_checks());

  // Each distinct anchor is read once: present, and immutable.
  struct Anchor {
    bool live = false;
    bool immutable = false;
  };
  std::map<std::uint64_t, Anchor> anchors;
  for (const StoredCheck& record : records) {
    for (const std::uint64_t id : {record.check.goal_ref, record.check.self_model_ref}) {
      if (anchors.contains(id)) continue;
      const std::optional<mem::UnsealedAtom> atom =
          ORV_TRY(memory_->fetch_one(region_, engine_id(id)));
      anchors[id] = atom ? Anchor{true, atom->immutable} : Anchor{};
    }
  }

  ChainReport report;
  report.total_checks = records.size();
  auto breach = [&](std::uint64_t atom_id, std::string reason) {
    report.breaches.emplace_back(atom_id, std::move(reason));
  };
  for (const StoredCheck& record : records) {
    if (!record.immutable) breach(record.atom_id, "audit atom is not immutable");
    const std::pair<const char*, std::uint64_t> refs[] = {{"goal", record.check.goal_ref},
                                                           {"self-model", record.check.self_model_ref}};
    for (const auto& [what, id] : refs) {
      const Anchor& anchor = anchors.at(id);
      if (!anchor.live) {
        breach(record.atom_id, fmt::format("{} anchor {} is missing", what, id));
      } else if (!anchor.immutable) {
        breach(record.atom_id, fmt::format("{} anchor {} is mutable", what, id));
      }
    }
  }
  std::string expected_prev;
  for (const StoredCheck& record : records) {
    if (record.check.prev_hash != expected_prev) {
      breach(record.atom_id, "prev_hash does not link to predecessor");
    }
    if (record.check.compute_hash() != record.check.this_hash) {
      breach(record.atom_id, "this_hash does not match recomputed hash");
    }
    expected_prev = record.check.this_hash;
  }
  report.valid = report.breaches.empty();
  return report;
}

Result<std::vector<CoInstantiationCheck>, GraphError> BeliefGraph::export_audit_trail() const {
  std::vector<StoredCheck> records = ORV_TRY(stored_checks());
  std::vector<CoInstantiationCheck> out;
  out.reserve(records.size());
  for (StoredCheck& record : records) out.push_back(std::move(record.check));
  return out;
}

}  // namespace orvanta::ai
