/*
 * Turns the outcome of a model call into what a run keeps of it: usage counters, a JSON image and
 * a cost. The functions share two tests, whether the request was refused before dispatch and
 * whether a cost is countable, so that charge, image and trace cost agree on the same call.
 * Unknown amounts are kept apart from zero throughout, as an empty optional or a JSON null.
 */
#include "ai/model_calls/llm_trace.h"

#include <cmath>

#include "ai/graph/payload_fields.h"
#include "llm/wire_json.h"

namespace orvanta::ai {
namespace {

using llm::LlmClientError;
using sql::JsonObject;
using sql::JsonValue;

JsonValue usage_image(const std::optional<llm::Usage>& usage) {
  if (!usage) return JsonValue::null();
  // A cost such as NaN or infinity, which JSON numbers cannot express, or a negative one is
  // written as null; the token counts are kept all the same.
  const bool countable = usage->cost_usd && is_countable_cost(*usage->cost_usd);
  return json_object_of({
      {"cost_usd", countable ? json_number_f64(*usage->cost_usd) : JsonValue::null()},
      {"input_tokens", llm::json_unsigned(usage->input_tokens)},
      {"output_tokens", llm::json_unsigned(usage->output_tokens)},
  });
}

JsonValue tool_calls_image(const std::vector<llm::ToolCall>& calls) {
  JsonValue::Array items;
  items.reserve(calls.size());
  for (const llm::ToolCall& call : calls) {
    items.push_back(json_object_of({
        {"arguments", call.arguments},
        {"id", JsonValue::string(call.id)},
        {"name", JsonValue::string(call.name)},
    }));
  }
  return JsonValue::array(std::move(items));
}

std::string_view error_kind_name(LlmClientError::Kind kind) {
  switch (kind) {
    case LlmClientError::Kind::Unsupported: return "unsupported_request";
    case LlmClientError::Kind::Backend: return "backend";
    case LlmClientError::Kind::Http: return "http";
    // Transport leaves the switch for the return below, which also gives the function a result for
    // a value outside the enumeration. With no default case, compilers can warn when a new kind is
    // not handled here.
    case LlmClientError::Kind::Transport: break;
  }
  return "transport";
}

JsonValue error_image(const LlmClientError& error) {
  JsonObject::Members members = {
      {"kind", llm::json_text(error_kind_name(error.kind))},
      {"message", JsonValue::string(error.message)},
  };
  // The other kinds have no status member at all, whereas an HTTP error without a retry time still
  // has "retry_after", as null.
  if (error.kind == LlmClientError::Kind::Http) {
    members.push_back({"status", llm::json_unsigned(error.status)});
    members.push_back({"retry_after", error.retry_after ? llm::json_unsigned(*error.retry_after)
                                                        : JsonValue::null()});
  }
  return json_object_of(std::move(members));
}

// Unsupported is the one error kind counted as costing nothing. Backend, HTTP and transport
// failures are treated as calls of unknown cost.
bool refused_before_dispatch(const llm::LlmResult<llm::CompletionResponse>& outcome) {
  return !outcome && outcome.error().kind == LlmClientError::Kind::Unsupported;
}

}  // namespace

bool is_countable_cost(double cost_usd) noexcept {
  return std::isfinite(cost_usd) && !(cost_usd < 0.0);
}

void charge_call_usage(std::optional<std::uint64_t>& tokens_used,
                       std::optional<double>& cost_usd,
                       const llm::LlmResult<llm::CompletionResponse>& outcome) {
  if (refused_before_dispatch(outcome)) return;
  // A total that left out this call's share would read as exact while being too low, so both
  // counters are given up.
  if (!outcome || !outcome->usage) {
    tokens_used.reset();
    cost_usd.reset();
    return;
  }
  const llm::Usage& usage = *outcome->usage;
  if (tokens_used) {
    // Two 32-bit counts cannot overflow 64 bits; only the running total can.
    const std::uint64_t added =
        std::uint64_t{usage.input_tokens} + std::uint64_t{usage.output_tokens};
    const std::uint64_t total = *tokens_used + added;
    // Unsigned addition wraps, so a sum below the old total means overflow: a total 10 short of
    // 2^64 plus 30 tokens gives 20, and the counter is reset.
    if (total < *tokens_used) {
      tokens_used.reset();
    } else {
      tokens_used = total;
    }
  }
  // Judged apart from the tokens: a response with token counts but no cost still adds its tokens
  // and makes just the cost unknown.
  if (cost_usd) {
    // The sum is tested before it is stored, since two finite costs can add up to infinity, as
    // 1e308 and 1e308 do. The first operand guards the dereferences after it.
    const bool countable = usage.cost_usd && is_countable_cost(*usage.cost_usd) &&
                           is_countable_cost(*cost_usd + *usage.cost_usd);
    if (countable) {
      *cost_usd += *usage.cost_usd;
    } else {
      cost_usd.reset();
    }
  }
}

// A reader can tell the two shapes apart by "error", which a response's image does not have. Usage
// is null for every failure, so "pre_dispatch" is what separates a request that cost nothing from
// one whose cost is unknown.
JsonValue llm_outcome_image(const llm::LlmResult<llm::CompletionResponse>& outcome,
                            std::uint32_t attempt) {
  if (!outcome) {
    return json_object_of({
        {"attempt", llm::json_unsigned(attempt)},
        {"error", error_image(outcome.error())},
        {"pre_dispatch", JsonValue::boolean(refused_before_dispatch(outcome))},
        {"usage", JsonValue::null()},
    });
  }
  const llm::CompletionResponse& response = *outcome;
  return json_object_of({
      {"attempt", llm::json_unsigned(attempt)},
      {"content", JsonValue::string(response.content)},
      {"finish_reason", llm::json_text(llm::finish_reason_name(response.finish_reason))},
      {"tool_calls", tool_calls_image(response.tool_calls)},
      {"usage", usage_image(response.usage)},
  });
}

JsonValue prompt_provenance(const ResolvedPrompt& prompt) {
  return json_object_of({
      {"hash", JsonValue::string(prompt.hash)},
      {"node", llm::json_text(prompt_id_name(prompt.id))},
      {"source", llm::json_text(prompt.is_override ? "override" : "shipped_default")},
      {"version", llm::json_unsigned(prompt.version)},
  });
}

std::optional<double> trace_cost(const llm::LlmResult<llm::CompletionResponse>& outcome) {
  // This test comes first because a refused request is also a failed outcome, and the next line
  // would give it no cost instead of 0.0.
  if (refused_before_dispatch(outcome)) return 0.0;
  // The checks run from the outside in, so each dereference is reached once the value before it is
  // known to exist.
  if (!outcome || !outcome->usage || !outcome->usage->cost_usd) return std::nullopt;
  const double cost = *outcome->usage->cost_usd;
  return is_countable_cost(cost) ? std::optional<double>(cost) : std::nullopt;
}

}  // namespace orvanta::ai
