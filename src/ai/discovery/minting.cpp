// The end of a discovery round: the verifier confirms the round's pending
// mints in one batch, and each confirmed one that still beats its cell is
// minted as an immutable verified artifact.
#include "ai/discovery/minting.h"

#include <fmt/core.h>

#include <cstdio>
#include <limits>

#include "ai/agent/agent.h"
#include "ai/agent/verifier.h"
#include "ai/discovery/discovery_search.h"
#include "ai/discovery/search_support.h"
#include "ai/graph/belief_graph.h"
#include "common/printable_text.h"
#include "llm/wire_json.h"

namespace orvanta::ai {
namespace {

// The artifact's string "statement" when its text is a JSON object that has
// one, else the text itself.
std::string mint_label(const std::string& artifact_text) {
  const std::optional<sql::JsonValue> artifact = parse_artifact_text(artifact_text);
  if (artifact) {
    if (const std::string* statement = llm::json_string_member(*artifact, "statement")) {
      return *statement;
    }
  }
  return artifact_text;
}

}  // namespace

Result<bool, AgentRuntimeError> Agent::cross_check_candidate(
    std::vector<PendingMint>& pending, const Verifier& verifier, const DiscoveryGoal& goal,
    const BeliefGraph& graph, const VerifierAttestation& attestation, MintState& state) {
  const std::vector<PendingMint> round = std::move(pending);
  pending.clear();
  if (round.empty()) return false;

  std::vector<VerifierRequest> requests;
  requests.reserve(round.size());
  for (const PendingMint& mint : round) requests.push_back(rank_request(goal.goal, mint.artifact_text));
  auto verdicts = verifier.cross_check_many(requests);
  if (!verdicts) return std::unexpected(AgentRuntimeError::agent("cross-check: " + verdicts.error().message()));
  if (verdicts->size() != round.size()) {
    return std::unexpected(AgentRuntimeError::agent("cross-check batch verdict count mismatch"));
  }

  bool terminal = false;
  for (std::size_t i = 0; i < round.size(); ++i) {
    const PendingMint& mint = round[i];
    const auto cell = state.cell_archive.find(mint.cell);
    const double threshold = cell != state.cell_archive.end() ? cell->second : goal.baseline_score;
    if (!(mint.score > threshold) || state.minted.size() >= goal.max_mints) continue;
    if (!(*verdicts)[i]) {
      ++state.cross_check_failures;
      continue;
    }
    state.cell_archive[mint.cell] = mint.score;
    const std::uint64_t id =
        ORV_TRY(graph.add_verified_artifact(mint.candidate_atom, goal.kind, attestation, mint.score));
    state.minted.push_back(id);
    // The statement is model-made: its control characters are shown escaped,
    // never sent to the terminal.
    fmt::print(stderr, "[discovery] minted {} (score {:.3f}): {}\n", id, mint.score,
               printable_excerpt(mint_label(mint.artifact_text), std::numeric_limits<std::size_t>::max()));
    terminal = terminal || mint.terminal;
    if (!state.best_minted || mint.score > state.best_minted->first) {
      state.best_minted = std::make_pair(mint.score, id);
    }
  }
  return terminal;
}

}  // namespace orvanta::ai
