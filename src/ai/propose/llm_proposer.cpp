/*
 * Builds a prompt from the goal and either the best-known artifacts or a rejected candidate, sends
 * it through the budget-guarded channel, and turns the reply into proposals. One flag, fixed at
 * construction, selects the mode: a forced tool call, or plain JSON under an output schema. Both
 * operations share the same path, which assembles the request, makes one call and extracts the
 * candidates. Extraction looks at the reply and not at the mode, so a text answer in tool mode can
 * still yield candidates.
 */
#include "ai/propose/llm_proposer.h"

#include <fmt/core.h>

#include <string>
#include <string_view>
#include <utility>

#include "ai/discovery/budget_guarded_llm.h"
#include "ai/discovery/search_support.h"
#include "ai/graph/payload_fields.h"
#include "llm/completion_types.h"
#include "llm/wire_json.h"

namespace orvanta::ai {
namespace {

using sql::JsonValue;

// The two proposal templates take the same arguments in the same order, goal then artifacts. They
// are formatted through fmt::runtime, so a wrong placeholder count shows up only when the program
// runs.
constexpr std::string_view kProposeToolMode =
    "Goal: {}\nBest-known artifacts (mutate or improve on these): {}\n"
    "Call the propose tool once per candidate artifact.";
constexpr std::string_view kProposePlainJson =
    "Goal: {}\nBest-known artifacts (mutate or improve on these): {}\n"
    "Immediately output candidate objects in the required JSON schema (an object with a "
    "\"candidates\" array). Use minimal reasoning: propose quick heuristic mutations. Do NOT "
    "attempt to verify or optimize your candidates - an external checker validates every one of "
    "them.";
// Both repair templates take three arguments: goal, rejected artifact, reason. A change to the
// placeholders of one must be made in the other and in repair.
constexpr std::string_view kRepairToolMode =
    "Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\n"
    "Fix the specific error and call the propose tool once with a corrected candidate.";
constexpr std::string_view kRepairPlainJson =
    "Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\n"
    "Fix the specific error and immediately output corrected candidate objects in the required "
    "JSON schema. Do NOT re-verify your fix - the external checker re-validates every candidate.";

constexpr std::string_view kOrigin = "proposed";

// The artifact's compact JSON; "{}" for one too deep to write.
std::string artifact_json(const JsonValue& artifact) {
  std::string text = artifact_text(artifact);
  return text.empty() ? std::string("{}") : text;
}

std::string elites_text(const std::vector<Elite>& elites) {
  std::string text = "[";
  for (std::size_t i = 0; i < elites.size(); ++i) {
    if (i > 0) text += ',';
    text += artifact_json(elites[i].artifact);
  }
  return text + "]";
}

// Wraps the schema of one artifact in an object with a required "candidates" array and no other
// members. artifacts_of takes the same wrapper off again.
JsonValue candidates_schema(const JsonValue& artifact_schema) {
  const JsonValue items = json_object_of({{"type", llm::json_text("array")}, {"items", artifact_schema}});
  return json_object_of({
      {"type", llm::json_text("object")},
      {"properties", json_object_of({{"candidates", items}})},
      {"required", json_text_array({"candidates"})},
      {"additionalProperties", JsonValue::boolean(false)},
  });
}

// The first complete top-level group of brackets or braces outside strings,
// the brackets not matched by kind; empty when the text has none.
std::string_view first_json_group(std::string_view text) {
  // Depth counts open groups. In `Try {"a":[1]} or [2]` it goes to 1 at the brace, 2 at the
  // bracket and back to 0 at the closing brace, so `{"a":[1]}` is returned and `[2]` is never
  // reached.
  std::size_t depth = 0;
  std::size_t start = 0;
  llm::JsonStringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The tracker must be given every character in order to know where strings begin and end;
    // brackets inside a string must not change the depth.
    if (strings.consume(c)) continue;
    if (c == '[' || c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  // A group that is never closed also ends here, so a reply cut off in the middle of its outermost
  // group gives no candidates.
  return {};
}

std::vector<JsonValue> artifacts_of(JsonValue value) {
  std::vector<JsonValue> artifacts;
  if (value.kind() == JsonValue::Kind::Array) {
    for (JsonValue& item : value.as_array()) artifacts.push_back(std::move(item));
    return artifacts;
  }
  // Only an object with exactly one member is unwrapped. One that has "candidates" beside other
  // members counts as an artifact itself.
  if (value.kind() == JsonValue::Kind::Object && value.as_object().size() == 1) {
    if (JsonValue* only = value.as_object().find("candidates")) {
      // The recursion goes one level deep, because the array branch above returns its elements
      // without looking inside them.
      if (only->kind() == JsonValue::Kind::Array) return artifacts_of(std::move(*only));
      artifacts.push_back(std::move(*only));
      return artifacts;
    }
  }
  // A bare string, number, boolean or null is no artifact and leaves the list empty.
  if (value.kind() == JsonValue::Kind::Object) artifacts.push_back(std::move(value));
  return artifacts;
}

}  // namespace

LlmProposer::LlmProposer(std::optional<std::uint32_t> max_tokens, JsonValue artifact_schema,
                         float temperature, bool plain_json)
    : max_tokens_(max_tokens),
      artifact_schema_(std::move(artifact_schema)),
      temperature_(temperature),
      plain_json_(plain_json) {}

llm::ToolSpec propose_tool_spec(const JsonValue& artifact_schema) {
  return llm::ToolSpec{"propose",
                       "Propose one candidate solution artifact for the external checker to score. "
                       "Call once per candidate.",
                       artifact_schema};
}

void LlmProposer::finish_proposal_request(llm::CompletionRequest& request) const {
  // In tool mode the output schema and effort are left as the caller set them.
  if (plain_json_) {
    request.output_schema = candidates_schema(artifact_schema_);
    request.effort = llm::Effort::Low;
  }
  request.max_tokens = max_tokens_;
  request.temperature = temperature_;
}

llm::CompletionRequest LlmProposer::proposal_request(const ProposalContext& context,
                                                     std::string prompt) const {
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(context.system));
  request.messages.push_back(llm::ChatMessage::user(std::move(prompt)));
  // The modes exclude each other: tool mode offers the one tool and requires a call, while
  // plain-JSON mode sends no tool and relies on the schema added by finish_proposal_request.
  if (!plain_json_) {
    request.tools.push_back(propose_tool_spec(artifact_schema_));
    request.tool_choice = llm::ToolChoice::any();
  }
  finish_proposal_request(request);
  return request;
}

Result<std::vector<Proposal>, ProposalError> LlmProposer::ask(llm::CompletionRequest request,
                                                              BudgetGuardedLlm& llm) const {
  // A refused or failed call returns its error from here. A reply with nothing usable in it is not
  // an error and gives an empty list.
  const llm::CompletionResponse response = ORV_TRY(llm.budget_guarded_complete(request));
  return extract_candidates(response);
}

Result<std::vector<Proposal>, ProposalError> LlmProposer::propose(const ProposalContext& context,
                                                                 BudgetGuardedLlm llm) const {
  const std::string prompt = fmt::format(fmt::runtime(plain_json_ ? kProposePlainJson : kProposeToolMode),
                                         context.goal.prompt, elites_text(context.elites));
  return ask(proposal_request(context, prompt), llm);
}

Result<std::vector<Proposal>, ProposalError> LlmProposer::repair(const ProposalContext& context,
                                                                const RejectedCandidate& rejected,
                                                                BudgetGuardedLlm llm) const {
  // The elites in the context are not used for a repair; the model sees only the goal, the
  // rejected artifact and the checker's reason.
  const std::string prompt = fmt::format(fmt::runtime(plain_json_ ? kRepairPlainJson : kRepairToolMode),
                                         context.goal.prompt, artifact_json(rejected.artifact),
                                         rejected.reason);
  return ask(proposal_request(context, prompt), llm);
}

std::vector<Proposal> extract_candidates(const llm::CompletionResponse& response) {
  std::vector<Proposal> candidates;
  // Tool calls take precedence, and any JSON in the accompanying text is then ignored. Arguments
  // are passed on as they came, without a check against the artifact schema.
  if (!response.tool_calls.empty()) {
    for (const llm::ToolCall& call : response.tool_calls) {
      candidates.push_back(Proposal{std::string(kOrigin), call.arguments});
    }
    return candidates;
  }
  const std::string_view group = first_json_group(response.content);
  if (group.empty()) return candidates;
  std::optional<JsonValue> parsed = parse_artifact_text(group);
  // Bracket matching alone does not prove valid JSON: "[}" counts as a group but does not parse,
  // and so gives no candidates.
  if (!parsed) return candidates;
  for (JsonValue& artifact : artifacts_of(std::move(*parsed))) {
    candidates.push_back(Proposal{std::string(kOrigin), std::move(artifact)});
  }
  return candidates;
}

}  // namespace orvanta::ai
