// Agent::run_discovery: the verifier-gated search. Each round reads the
// archive's elites, lets the operator propose through a budget-guarded
// channel, scores every candidate (repairing rejected ones while attempts
// last), stores the admitted ones, and ends by cross-checking and minting
// the round's pending mints.
#include "ai/discovery/discovery_search.h"

#include <fmt/core.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>

#include "ai/agent/agent.h"
#include "ai/agent/agent_run.h"
#include "ai/agent/guarded_call.h"
#include "ai/agent/verifier.h"
#include "ai/discovery/budget_guarded_llm.h"
#include "ai/discovery/minting.h"
#include "ai/discovery/proposal_operator.h"
#include "ai/discovery/search_support.h"
#include "ai/graph/belief_graph.h"
#include "ai/model_calls/llm_call_record.h"
#include "common/never_destroyed.h"

namespace orvanta::ai {
namespace {

// Characters of the last reply shown when a round yields nothing.
constexpr std::size_t kReplyHeadCharacters = 200;

// A candidate waiting to be scored, with the repairs its line of descent may still use. With
// max_repairs 2, a proposal starts at 2, its repaired versions get 1 and theirs get 0, so repair
// chains end.
struct QueueEntry {
  Proposal proposal;
  std::uint32_t repairs_left = 0;
};

// Holds its own copy of the text, because the call it came from is moved out of the shared list
// before the head is printed.
struct ReplyHead {
  std::string text;
  std::size_t tool_calls = 0;
  llm::FinishReason finish = llm::FinishReason::Stop;
};

// Everything one search keeps besides the run's counters.
struct SearchState {
  // Minus infinity lets the first admitted candidate win even with a negative score, and a value
  // that is still not finite at the end tells that none was admitted.
  double best_score = -std::numeric_limits<double>::infinity();
  std::optional<sql::JsonValue> best_artifact;
  std::optional<std::string> sample_reject_reason;
  // Tracks positive finite scores whether or not the verifier was satisfied, so it can exceed
  // best_score.
  double best_valid_score = 0.0;
  std::uint32_t valid_candidates = 0;
  std::uint32_t barren_rounds = 0;
  std::uint32_t idle_rounds = 0;
  std::vector<PendingMint> pending;
  MintState mints;
};

// The head of the last call when it holds a response.
std::optional<ReplyHead> last_reply_head(const LlmCallList& calls) {
  // Looks at the last call alone: if that one failed there is no head, even when an earlier call
  // got a reply.
  if (calls.empty() || !calls.back().outcome) return std::nullopt;
  const llm::CompletionResponse& response = *calls.back().outcome;
  return ReplyHead{std::string(character_head(response.content, kReplyHeadCharacters)),
                   response.tool_calls.size(), response.finish_reason};
}

Result<std::vector<Elite>, GraphError> read_elites(const BeliefGraph& graph, std::size_t width) {
  static const NeverDestroyed<std::vector<std::string>> kArchiveKinds(
      std::vector<std::string>{"verified_construction", "verified_lemma", "candidate"});
  std::vector<ScoredAtom> top = ORV_TRY(graph.top_scored(*kArchiveKinds, width));
  std::vector<Elite> elites;
  elites.reserve(top.size());
  for (ScoredAtom& atom : top) {
    std::optional<sql::JsonValue> artifact = parse_artifact_text(atom.text);
    // An atom whose text does not parse stays among the elites with its id and score and a default
    // JsonValue as artifact.
    elites.push_back(Elite{atom.atom_id, artifact ? std::move(*artifact) : sql::JsonValue(), atom.score});
  }
  return elites;
}

// Takes the calls out of the shared list and records them for the run.
Result<void, AgentRuntimeError> record_calls(RunContext& run, LlmCallList& shared,
                                             const ResolvedPrompt& prompt) {
  LlmCallList calls = std::move(shared);
  // A moved-from vector has an unspecified content; clearing makes the shared list definitely
  // empty.
  shared.clear();
  return llm_call_record(run, std::move(calls), prompt);
}

// The cap of 0 is a filler: build_report reads the cap only for BudgetExceeded.
DoneState finished(TerminationReason::Code code) { return DoneState{{code, false}, 0}; }

// The post-call check: cost limit, tokens, cost, wall.
std::optional<DoneState> post_call_stop(RunContext& run) {
  // The elapsed time must be brought up to date first, or the wall check would miss the time the
  // call took.
  run.refresh_elapsed();
  if (std::optional<BudgetStop> stop = call_budget_stop(run)) return done_for_stop(*stop);
  return std::nullopt;
}

void print_barren(std::uint32_t round, const std::optional<ReplyHead>& head) {
  if (!head) {
    fmt::print(stderr, "[discovery] barren round {}: operator yielded 0 candidates without an LLM reply\n",
               round);
    return;
  }
  fmt::print(stderr, "[discovery] barren round {}: 0 candidates (finish={}, tool_calls={}, text head: {})\n",
             round, llm::finish_reason_name(head->finish), head->tool_calls, head->text);
}

// Moves the minted list, the reject reason and the best artifact out of `state`, so it has to be
// the last use of the search state.
DiscoveryReport build_report(SearchState& state, const RunContext& run, const DoneState& done,
                             bool chain_valid) {
  DiscoveryReport report;
  if (state.mints.best_minted) report.verified = state.mints.best_minted->second;
  report.minted = std::move(state.mints.minted);
  report.sample_reject_reason = std::move(state.sample_reject_reason);
  report.best_artifact = std::move(state.best_artifact);
  report.best_score = state.best_score;
  report.best_valid_score = state.best_valid_score;
  report.proposals = run.proposals;
  report.checker_calls = run.checker_calls;
  report.valid_candidates = state.valid_candidates;
  report.barren_rounds = state.barren_rounds;
  report.cross_check_failures = state.mints.cross_check_failures;
  report.reason = done.reason;
  if (done.reason.code == TerminationReason::Code::BudgetExceeded) {
    report.budget_cap = static_cast<BudgetCap>(done.cap);
  }
  report.chain_valid = chain_valid;
  return report;
}

}  // namespace

Result<DiscoveryReport, AgentRuntimeError> Agent::run_discovery(DiscoveryGoal goal) {
  RunContext run = new_run(std::string());
  return run_discovery(run, std::move(goal));
}

Result<DiscoveryReport, AgentRuntimeError> Agent::run_discovery(RunContext& run, DiscoveryGoal goal) {
  if (!run.config.proposal_operator) {
    return std::unexpected(AgentRuntimeError::agent("run_discovery requires a proposal_operator"));
  }
  if (!run.config.verifier) return std::unexpected(AgentRuntimeError::agent("run_discovery requires a verifier"));
  const ProposalOperator& proposer = *run.config.proposal_operator;
  const Verifier& verifier = *run.config.verifier;
  // Read once before the first round: a verifier without an attestation is refused before any
  // proposal is made, and this same attestation goes along with each round's mints.
  const std::optional<VerifierAttestation> attestation = verifier.attestation();
  if (!attestation) {
    return std::unexpected(AgentRuntimeError::agent(
        "run_discovery verifier must be a deterministic checker (attestation is None)"));
  }
  const ResolvedPrompt prompt = run.config.prompts->resolve(PromptId::Proposer);
  const std::uint32_t max_repairs = run.config.max_repairs;

  SearchState state;
  std::optional<DoneState> done;
  while (!done) {
    // Cancellation ends the search as an error without a report, while a budget stop leaves the
    // loop and still yields one.
    if (run.stop_requested()) return std::unexpected(cancelled_run());
    if ((done = driver_budget_stop(run))) break;

    // Read anew each round, so candidates stored in earlier rounds can serve as elites for the
    // next proposal.
    ProposalContext context{goal.goal, ORV_TRY(read_elites(run.graph, goal.archive_width)), prompt.text};
    ++run.proposals;
    // Taken from the run's counter, so the printed round numbers continue when the run already has
    // proposals behind it.
    const std::uint32_t round = run.proposals;
    auto records = std::make_shared<LlmCallList>();
    auto proposed = proposer.propose(context, BudgetGuardedLlm(run, records));
    // Must come before record_calls, which empties the list.
    const std::optional<ReplyHead> head = last_reply_head(*records);
    // The calls are recorded and the stops checked before `proposed` is looked at. A budget stop
    // during the operator therefore ends the search as a stop, not as a proposer error, and failed
    // operators' calls are recorded too.
    ORV_CHECK(record_calls(run, *records, prompt));
    if (run.stop_requested()) return std::unexpected(cancelled_run());
    if ((done = post_call_stop(run))) break;

    std::deque<QueueEntry> queue;
    if (proposed && !proposed->empty()) {
      for (Proposal& proposal : *proposed) queue.push_back(QueueEntry{std::move(proposal), max_repairs});
    } else if (proposed) {
      print_barren(round, head);
      ++state.barren_rounds;
    } else if (is_transient(proposed.error())) {
      fmt::print(stderr, "[discovery] round {}: proposer LLM unreachable (transient: {}); idle round, continuing\n",
                 round, proposed.error().message());
      // The queue stays empty, so the round also counts as idle below; an unreachable model thus
      // ends the search after max_idle_rounds such rounds in a row, not by an error.
      ++state.barren_rounds;
    } else {
      return std::unexpected(AgentRuntimeError::agent("proposer: " + proposed.error().message()));
    }

    bool improved = false;
    std::optional<DoneState> stopped_in_round;
    while (!queue.empty()) {
      // Checked before each candidate, since a round may hold many; those still queued at a stop
      // are dropped unscored.
      if ((stopped_in_round = driver_budget_stop(run))) break;
      QueueEntry entry = std::move(queue.front());
      queue.pop_front();
      ++run.checker_calls;
      const std::string text = artifact_text(entry.proposal.artifact);
      auto scored = verifier.score(rank_request(goal.goal, text));
      if (!scored) return std::unexpected(AgentRuntimeError::agent("verifier: " + scored.error().message()));
      const CandidateScore& score = *scored;
      const bool finite = std::isfinite(score.score);

      // Counting as valid needs a positive finite score, not the verifier's approval. Only the
      // first reason from a candidate that misses this is kept as the sample.
      if (finite && score.score > 0.0) {
        ++state.valid_candidates;
        state.best_valid_score = std::max(state.best_valid_score, score.score);
      } else if (!state.sample_reject_reason) {
        state.sample_reject_reason = score.reason;
      }

      // A satisfied verdict with an infinite or NaN score is not admitted; it goes to repair like
      // a rejection.
      if (finite && score.satisfied) {
        const std::uint64_t candidate = ORV_TRY(run.graph.add_candidate(text, score.score));
        if (score.score > state.best_score) {
          state.best_score = score.score;
          state.best_artifact = entry.proposal.artifact;
          improved = true;
        }
        const auto cell = state.mints.cell_archive.find(score.cell);
        const double threshold =
            cell != state.mints.cell_archive.end() ? cell->second : goal.baseline_score;
        // Admission to the graph and minting are separate bars. With a baseline of 1.0 and a cell
        // holding 2.5, a score of 2.5 in that cell is stored but not queued for minting, while 1.2
        // in a new cell is queued. The cell archive does not change in this loop, so two
        // candidates of one round for the same cell meet the same threshold.
        if (score.score > threshold) {
          state.pending.push_back(PendingMint{text, score.cell, candidate, score.score, score.terminal});
        }
      } else if (entry.repairs_left > 0) {
        // Each repair gets its own list, so record_calls sees just the calls of this repair.
        records = std::make_shared<LlmCallList>();
        auto repaired = proposer.repair(context, RejectedCandidate{score.reason, entry.proposal.artifact},
                                        BudgetGuardedLlm(run, records));
        ORV_CHECK(record_calls(run, *records, prompt));
        if (run.stop_requested()) return std::unexpected(cancelled_run());
        // Leaves the round before the repaired proposals are used; candidates already pending are
        // still cross-checked below.
        if ((stopped_in_round = post_call_stop(run))) break;
        if (repaired) {
          for (Proposal& proposal : *repaired) {
            // Goes to the back of the queue, so the candidates already waiting are scored before
            // any repaired version.
            queue.push_back(QueueEntry{std::move(proposal), entry.repairs_left - 1});
          }
        } else if (!is_transient(repaired.error())) {
          // A transient failure is passed over instead: this candidate is given up and the round
          // goes on with the next one.
          return std::unexpected(AgentRuntimeError::agent("repair: " + repaired.error().message()));
        }
      }
    }

    // A stop inside the round still mints what the round confirmed.
    run.refresh_elapsed();
    const bool terminal = ORV_TRY(
        cross_check_candidate(state.pending, verifier, goal, run.graph, *attestation, state.mints));
    // A stop takes precedence over a terminal mint: when both happen in one round, the report
    // gives the stop as its reason, though the mint is kept.
    if ((done = stopped_in_round)) break;
    if (terminal) {
      done = finished(TerminationReason::Code::Success);
      break;
    }

    // Improvement means a new best admitted score, not a mint. With max_idle_rounds 3, rounds
    // going idle, idle, improved, idle, idle, idle end after the sixth.
    state.idle_rounds = improved ? 0 : state.idle_rounds + 1;
    fmt::print(stderr, "[discovery] round {}: valid {}, minted {}, best {:.3f}, idle {}/{}\n", round,
               state.valid_candidates, state.mints.minted.size(), state.best_score, state.idle_rounds,
               goal.max_idle_rounds);
    // The test of `improved` matters when max_idle_rounds is 0: the count is then 0 after an
    // improving round too, and the search would end despite the progress.
    if (!improved && state.idle_rounds >= goal.max_idle_rounds) {
      // Success here needs one admitted candidate, not a minted one.
      done = finished(std::isfinite(state.best_score) ? TerminationReason::Code::Success
                                                       : TerminationReason::Code::Incomplete);
    }
  }

  // Verified after the last write of the search, for stops as well as successes. A broken chain
  // does not fail the search but is reported in the result.
  const ChainReport chain = ORV_TRY(run.graph.verify_chain());
  return build_report(state, run, *done, chain.valid);
}

}  // namespace orvanta::ai
