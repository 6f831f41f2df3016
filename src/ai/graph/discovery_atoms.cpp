// The discovery search's atoms in the belief graph: scored candidates, the
// verified artifacts minted from them, and the archive read that ranks both.
#include <bit>
#include <cmath>
#include <utility>

#include "ai/agent/verifier.h"
#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "ai/graph/graph_ids.h"
#include "ai/graph/payload_fields.h"
#include "common/stable_sort.h"
#include "llm/wire_json.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

using sql::JsonValue;

// Orders doubles as the IEEE total order does (-0.0 before +0.0): the bits as
// a signed integer, with the magnitude bits of negatives flipped.
std::int64_t total_order_key(double x) noexcept {
  // -0.0 has only the sign bit set, so it maps to -1, just below the 0 of +0.0. Without the flip,
  // -2.0 would sort above -1.0, because its larger magnitude gives larger bits.
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

double payload_score(const JsonValue& payload) {
  const JsonValue* score = llm::json_member(payload, "score");
  // A missing, non-numeric or out-of-range score counts as 0.0, so such an atom still ranks, above
  // those with negative scores.
  if (score == nullptr) return 0.0;
  return finite_f64(*score).value_or(0.0);
}

}  // namespace

Result<std::uint64_t, GraphError> BeliefGraph::add_candidate(std::string_view artifact_text,
                                                             double score) const {
  // Without this check json_number_f64() would write null for the score, which payload_score()
  // reads back as 0.0.
  if (!std::isfinite(score)) return std::unexpected(GraphError::InvalidScore{});
  mem::AtomInput input = atom_input_for_kind("candidate", artifact_text);
  input.payload = json_object_of({{"score", json_number_f64(score, true)}});
  return remember(input);
}

Result<std::uint64_t, GraphError> BeliefGraph::add_verified_artifact(
    std::uint64_t candidate_atom, DiscoveryKind kind, const VerifierAttestation& attestation,
    double score) const {
  if (!std::isfinite(score)) return std::unexpected(GraphError::InvalidScore{});
  // Read first because the artifact takes its text from the stored candidate, not from the caller.
  const std::optional<mem::UnsealedAtom> candidate =
      ORV_TRY(memory_->fetch_one(region_, engine_id(candidate_atom)));
  if (!candidate) return std::unexpected(GraphError::CandidateNotFound{candidate_atom});

  mem::AtomInput input = atom_input_for_kind(verified_atom_kind(kind), candidate->text);
  // The candidate's id goes into the payload as well as into the edge made below. graph_id()
  // serves here only to turn the signed clock reading into an unsigned number.
  input.payload = json_object_of({
      {"score", json_number_f64(score, true)},
      {"checker_id", JsonValue::string(attestation.checker_id)},
      {"checker_version", JsonValue::string(attestation.checker_version)},
      {"checked_at_micros", llm::json_unsigned(graph_id(mem::now_micros()))},
      {"candidate", llm::json_unsigned(candidate_atom)},
  });
  // Narrowed to float here; the payload keeps the full double, and top_scored() ranks by the
  // payload.
  input.score = static_cast<float>(score);
  input.confidence = 1.0f;
  input.immutable = true;
  return remember_linked(input, candidate_atom, mem::EdgeKind::DerivedFrom);
}

Result<std::vector<ScoredAtom>, GraphError> BeliefGraph::top_scored(
    const std::vector<std::string>& kinds, std::size_t k) const {
  std::vector<ScoredAtom> scored;
  for (const std::string& kind : kinds) {
    // The cap applies to each listed kind separately, and a kind listed twice contributes its
    // atoms twice.
    std::vector<mem::UnsealedAtom> atoms =
        ORV_TRY(memory_->fetch_kind(region_, kind, nullptr, kMaxArchiveAtoms));
    for (mem::UnsealedAtom& atom : atoms) {
      const double score = payload_score(atom.payload);
      scored.push_back(ScoredAtom{graph_id(atom.id), std::move(atom.text), score});
    }
  }
  // Descending, with ties kept in the order of `kinds` and then of the fetch: scores 0.5, 0.9, 0.5
  // with k = 2 give 0.9 and the first 0.5.
  stable_sort(scored, [](const ScoredAtom& a, const ScoredAtom& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  // Cut only after the sort, since the best atoms may come from the last kind read.
  if (scored.size() > k) scored.resize(k);
  return scored;
}

}  // namespace orvanta::ai
