// The belief graph's model-call traces: storing one, and the two readers the
// replay client is built from.
#include <optional>
#include <string>
#include <utility>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "ai/graph/graph_ids.h"
#include "ai/graph/payload_fields.h"
#include "ai/graph/storable_json.h"
#include "ai/model_calls/llm_trace.h"
#include "llm/wire_json.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kTraceKind = "llm_trace";
constexpr std::string_view kExactResponseMember = "response_json";

// The response a trace's "response_json" holds, when it is JSON text.
std::optional<JsonValue> exact_response(const JsonValue& payload) {
  // The result is none when the member is missing, is not a string, or does not parse. The caller
  // cannot tell these apart and treats each one as "use the plain response member".
  const std::string* text = llm::json_string_member(payload, kExactResponseMember);
  if (text == nullptr) return std::nullopt;
  sql::CancelPoll no_cancel;
  Result<JsonValue, sql::SqlError> parsed = sql::json_parse_text(*text, no_cancel);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Result<std::uint64_t, GraphError> BeliefGraph::record_llm_call(std::string_view request_hash,
                                                               std::string_view model_id,
                                                               JsonValue response,
                                                               std::optional<double> cost_usd,
                                                               const JsonValue* prompt) const {
  // The stored copy of a response holding U+0000 is not the response: the
  // exact one rides along as JSON text, in which the character is escaped.
  std::optional<std::string> exact;
  // This has to run before the member list below, which moves the response away. A response
  // without U+0000 leaves it unset, and no second copy is stored.
  if (json_holds_nul(response)) exact = llm::compact_json(response);
  // A missing cost is stored as an explicit null, while a missing prompt or exact text adds no
  // member at all.
  JsonObject::Members members = {
      {"model_id", llm::json_text(model_id)},
      {"response", std::move(response)},
      {"recorded_at_micros", llm::json_unsigned(graph_id(mem::now_micros()))},
      {"cost_usd", cost_usd ? json_number_f64(*cost_usd) : JsonValue::null()},
  };
  if (prompt != nullptr) members.push_back({"prompt", *prompt});
  if (exact) members.push_back({std::string(kExactResponseMember), JsonValue::string(std::move(*exact))});
  // The request hash is the atom's text, not a payload member. load_llm_traces hands that text
  // back as the first half of each pair.
  mem::AtomInput input = atom_input_for_kind(kTraceKind, request_hash);
  input.payload = json_object_of(std::move(members));
  input.immutable = true;
  return remember(input);
}

Result<std::vector<std::pair<std::string, JsonValue>>, GraphError> BeliefGraph::load_llm_traces()
    const {
  // One atom beyond the limit is requested, so a full result can be told from an overfull one:
  // exactly kMaxTraceAtoms passes, and one more fails instead of silently dropping traces.
  std::vector<mem::UnsealedAtom> atoms =
      ORV_TRY(memory_->fetch_kind(region_, kTraceKind, nullptr, kMaxTraceAtoms + 1));
  if (atoms.size() > kMaxTraceAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"llm_trace", kMaxTraceAtoms});
  }
  std::vector<std::pair<std::string, JsonValue>> traces;
  traces.reserve(atoms.size());
  for (mem::UnsealedAtom& atom : atoms) {
    // Atoms whose payload is not an object, or has no response, are skipped, so the result can be
    // shorter than the fetch.
    if (atom.payload.kind() != JsonValue::Kind::Object) continue;
    JsonValue* response = atom.payload.as_object().find("response");
    if (response == nullptr) continue;
    // The exact text wins over the stored copy. It must be read while the payload is still intact,
    // since the other branch moves the response out of it.
    if (std::optional<JsonValue> exact = exact_response(atom.payload)) {
      traces.emplace_back(std::move(atom.text), std::move(*exact));
    } else {
      traces.emplace_back(std::move(atom.text), std::move(*response));
    }
  }
  return traces;
}

Result<std::optional<std::string>, GraphError> BeliefGraph::llm_model_id() const {
  const std::optional<mem::UnsealedAtom> newest =
      ORV_TRY(memory_->fetch_last(region_, kTraceKind));
  // An empty optional covers both a graph with no trace and a newest trace without a string
  // model_id. Only a failed fetch is an error.
  if (!newest) return std::optional<std::string>();
  const std::string* model_id = llm::json_string_member(newest->payload, "model_id");
  return model_id != nullptr ? std::optional<std::string>(*model_id) : std::nullopt;
}

}  // namespace orvanta::ai
