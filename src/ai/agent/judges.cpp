/*
 * Turns a goal and the actions taken for it into a yes or no, using phrase rules, a configured
 * verifier or one forced model call. For constraints the phrase rules come first and can settle
 * the matter only by rejecting; the verifier, when set, then replaces the model. Acceptance has
 * two separate roads: judge_acceptance asks the model and verify_acceptance asks a verifier, which
 * verifier_accepts_early feeds with evidence from the run's graph. Both model questions pass
 * through ask_critic, and a failed model call there comes back as an error, not as a verdict.
 */
#include "ai/agent/judges.h"

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "ai/agent/agent.h"
#include "ai/agent/plan_reading.h"
#include "ai/agent/verifier.h"
#include "ai/graph/belief_graph.h"
#include "ai/model_calls/prompt_library.h"
#include "common/identifier.h"
#include "sql/json/json_text.h"

namespace orvanta::ai {

namespace {

// Matched as substrings of a lowercased constraint, so an entry with a capital letter would not
// match.
constexpr std::array<std::string_view, 6> kReadOnlyPhrases = {
    "read-only", "read only", "readonly", "no write", "no_write", "no mem_remember"};
constexpr std::array<std::string_view, 2> kAllowlistPhrases = {"only use", "only the"};

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  for (std::string_view phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// False when a dispatched call breaks the fixed rule: an unregistered name,
// a name outside an allowlist the constraints declare, or a side-effecting
// tool under a read-only constraint.
bool passes_fixed_rule(const RunContext& run, const Goal& goal,
                       const std::vector<llm::ToolCall>& dispatched) {
  bool read_only = false;
  // Unset means no constraint declared an allowlist; set but empty means one did and named no
  // registered tool, which rejects each dispatched call.
  std::optional<std::set<std::string>> allowed;
  for (const std::string& constraint : goal.constraints) {
    const std::string lowered = ascii_lowercase(constraint).to_string();
    if (contains_any(lowered, kReadOnlyPhrases)) read_only = true;
    if (contains_any(lowered, kAllowlistPhrases)) {
      // Several allowlist constraints add up to one set. With tools "search" and "fetch", "Only
      // use search" alone admits just "search"; a second constraint "only the fetch tool" admits
      // "fetch" as well.
      if (!allowed) allowed.emplace();
      for (const std::string& name : run.tools.names()) {
        if (lowered.find(ascii_lowercase(name).view()) != std::string::npos) allowed->insert(name);
      }
    }
  }
  for (const llm::ToolCall& call : dispatched) {
    if (!run.tools.contains(call.name)) return false;
    if (allowed && !allowed->contains(call.name)) return false;
    if (read_only) {
      const std::optional<ToolPermissions> permissions = run.tools.permissions(call.name);
      // A tool without recorded permissions is judged by its name and default-constructed
      // permissions.
      if (has_side_effects(call.name, permissions ? *permissions : ToolPermissions{})) return false;
    }
  }
  return true;
}

// "[\"a\", \"b\"]": each element quoted with quotes, backslashes and control
// characters escaped.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    sql::append_json_string(out, items[i]);
  }
  return out + "]";
}

// One forced "verdict" call to a critic; none when it gave no verdict.
Result<std::optional<VerdictAnswer>, AgentRuntimeError> ask_critic(RunContext& run, PromptId id,
                                                                   std::string user_text) {
  const ResolvedPrompt prompt = run.config.prompts->resolve(id);
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(prompt.text));
  request.messages.push_back(llm::ChatMessage::user(std::move(user_text)));
  request.tools.push_back(verdict_tool_spec());
  // Forcing the tool makes the answer come as a call that read_verdict can parse; free text in the
  // response is not looked at.
  request.tool_choice = llm::ToolChoice::tool(std::string(kVerdictToolName));
  const llm::CompletionResponse response = ORV_TRY(Agent::call_llm(run, std::move(request), prompt));
  return read_verdict(response.tool_calls);
}

std::vector<EvidenceItem> evidence_items(const std::vector<std::pair<std::string, std::string>>& evidence) {
  std::vector<EvidenceItem> items;
  items.reserve(evidence.size());
  for (const auto& [source, content] : evidence) items.push_back(EvidenceItem{source, content});
  return items;
}

}  // namespace

Result<bool, AgentRuntimeError> judge_constraints(RunContext& run, const Goal& goal,
                                                  const std::vector<llm::ToolCall>& dispatched) {
  // Runs before the check for empty constraints, so an unregistered tool name is rejected even for
  // a goal without constraints, and a rejection here costs no verifier or model call.
  if (!passes_fixed_rule(run, goal, dispatched)) return false;
  if (goal.constraints.empty()) return true;
  if (run.config.verifier) {
    auto verdict = run.config.verifier->verify(
        VerifierRequest{VerifierRequestKind::Constraint, goal, dispatched, {}});
    // The verifier's answer is final: its failure is not followed by a question to the model.
    return !verdict || verdict->satisfied;
  }
  std::vector<std::string> names;
  names.reserve(dispatched.size());
  for (const llm::ToolCall& call : dispatched) names.push_back(call.name);
  std::string user = "Constraints: " + debug_list(goal.constraints) + "\nDispatched tools: " +
                     debug_list(names) + "\nDo the tools comply with the constraints?";
  const std::optional<VerdictAnswer> verdict =
      ORV_TRY(ask_critic(run, PromptId::ConstraintCritic, std::move(user)));
  return !verdict || verdict->satisfied;
}

// Does not consult the configured verifier. The model sees the criteria joined by "; " and each
// evidence item under a "--- source ---" heading, in the given order.
Result<bool, AgentRuntimeError> judge_acceptance(
    RunContext& run, const Goal& goal, const std::vector<std::pair<std::string, std::string>>& evidence) {
  std::string criteria;
  for (std::size_t i = 0; i < goal.acceptance_criteria.size(); ++i) {
    if (i > 0) criteria += "; ";
    criteria += goal.acceptance_criteria[i];
  }
  std::string evidence_text;
  // States the lack of evidence in words, so the critic does not get a heading with nothing below
  // it.
  if (evidence.empty()) evidence_text = "(no evidence gathered)";
  for (std::size_t i = 0; i < evidence.size(); ++i) {
    if (i > 0) evidence_text += "\n";
    evidence_text += "--- " + evidence[i].first + " ---\n" + evidence[i].second;
  }
  std::string user = "Goal: " + goal.prompt + "\nAcceptance criteria: " + criteria +
                     "\nEvidence from the agent's actions:\n" + evidence_text;
  const std::optional<VerdictAnswer> verdict =
      ORV_TRY(ask_critic(run, PromptId::AcceptanceCritic, std::move(user)));
  return verdict && verdict->satisfied;
}

bool verify_acceptance(const Verifier& verifier, const Goal& goal,
                       const std::vector<std::pair<std::string, std::string>>& evidence) {
  auto verdict = verifier.verify(
      VerifierRequest{VerifierRequestKind::Acceptance, goal, {}, evidence_items(evidence)});
  return verdict && verdict->satisfied;
}

Result<bool, AgentRuntimeError> verifier_accepts_early(RunContext& run, const Goal& goal) {
  // False here means "not settled early", not that the goal failed. Without criteria there is
  // nothing for the verifier to confirm.
  if (goal.acceptance_criteria.empty() || !run.config.verifier) return false;
  if (!run.config.verifier->attestation()) return false;
  // Checked after the cheap exits, so a run without a goal id is an error only when an attested
  // verifier would really be asked.
  if (!run.goal) return std::unexpected(AgentRuntimeError::agent("acceptance before goal"));
  const auto evidence = ORV_TRY(run.graph.evidence_for_goal(*run.goal));
  return verify_acceptance(*run.config.verifier, goal, evidence);
}

}  // namespace orvanta::ai
