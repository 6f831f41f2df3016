// The belief graph's model-call traces: storing one, and the two readers the
// replay client is built from.
#include <utility>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "ai/graph/graph_ids.h"
#include "ai/graph/payload_fields.h"
#include "ai/model_calls/llm_trace.h"
#include "llm/wire_json.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kTraceKind = "llm_trace";

}  // namespace

Result<std::uint64_t, GraphError> BeliefGraph::record_llm_call(std::string_view request_hash,
                                                               std::string_view model_id,
                                                               JsonValue response,
                                                               std::optional<double> cost_usd,
                                                               const JsonValue* prompt) const {
  JsonObject::Members members = {
      {"model_id", llm::json_text(model_id)},
      {"response", std::move(response)},
      {"recorded_at_micros", llm::json_unsigned(graph_id(mem::now_micros()))},
      {"cost_usd", cost_usd ? json_number_f64(*cost_usd) : JsonValue::null()},
  };
  if (prompt != nullptr) members.push_back({"prompt", *prompt});
  mem::AtomInput input = atom_input_for_kind(kTraceKind, request_hash);
  input.payload = json_object_of(std::move(members));
  input.immutable = true;
  return remember(input);
}

Result<std::vector<std::pair<std::string, JsonValue>>, GraphError> BeliefGraph::load_llm_traces()
    const {
  std::vector<mem::UnsealedAtom> atoms =
      ORV_TRY(memory_->fetch_kind(region_, kTraceKind, nullptr, kMaxTraceAtoms + 1));
  if (atoms.size() > kMaxTraceAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"llm_trace", kMaxTraceAtoms});
  }
  std::vector<std::pair<std::string, JsonValue>> traces;
  traces.reserve(atoms.size());
  for (mem::UnsealedAtom& atom : atoms) {
    if (atom.payload.kind() != JsonValue::Kind::Object) continue;
    JsonValue* response = atom.payload.as_object().find("response");
    if (response == nullptr) continue;
    traces.emplace_back(std::move(atom.text), std::move(*response));
  }
  return traces;
}

Result<std::optional<std::string>, GraphError> BeliefGraph::llm_model_id() const {
  const std::optional<mem::UnsealedAtom> newest =
      ORV_TRY(memory_->fetch_last(region_, kTraceKind));
  if (!newest) return std::optional<std::string>();
  const std::string* model_id = llm::json_string_member(newest->payload, "model_id");
  return model_id != nullptr ? std::optional<std::string>(*model_id) : std::nullopt;
}

}  // namespace orvanta::ai
