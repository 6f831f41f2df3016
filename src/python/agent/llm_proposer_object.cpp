// LlmProposer: the settings of the engine's built-in LLM proposal operator
// (sampling temperature, token limit, artifact schema, plain-JSON mode). No
// getters: AgentConfig.set_proposal_operator turns them into the operator.
#include <cstdint>
#include <memory>
#include <optional>

#include "ai/propose/llm_proposer.h"
#include "python/agent/agent_classes.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "sql/json/json_value.h"

namespace orvanta::python {

namespace {

// The initial values are the defaults for omitted arguments, so they must agree with the signature
// text in proposer_record.
struct ProposerPayload {
  float temperature = 0.9f;
  std::optional<std::uint32_t> max_tokens;
  std::optional<sql::JsonValue> artifact_schema;
  bool plain_json = false;
};

using ProposerInstance = Instance<ProposerPayload>;

// Builds {"type": "object"}, the schema used when none was given.
sql::JsonValue any_object_schema() {
  return sql::JsonValue::object(
      sql::JsonObject::from_unsorted({{"type", sql::JsonValue::string("object")}}));
}

// Fills a local payload and creates the instance last, so a bad argument leaves no half-built
// object behind.
PyObject* proposer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr KeywordOnly kw[] = {{"temperature", false},
                                       {"max_tokens", false},
                                       {"artifact_schema", false},
                                       {"plain_json", false}};
  // No positional parameters. The slots of `a` follow the order of `kw`: 0 temperature, 1
  // max_tokens, 2 artifact_schema, 3 plain_json. Reordering `kw` means renumbering the reads
  // below.
  static constexpr ArgSpec spec{"__new__", "LlmProposer", {}, 0, kw};
  PyObject* a[4];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  ProposerPayload p;
  // A null slot means the argument was omitted. temperature and plain_json are tested for null
  // only, so an explicit None goes to the extractor; the two arguments whose documented default is
  // None use is_absent instead.
  if (a[0] != nullptr) {
    double t = 0;
    if (!extract_f64(a[0], "temperature", t)) return nullptr;
    p.temperature = static_cast<float>(t);
  }
  if (!is_absent(a[1])) {
    std::uint32_t limit = 0;
    if (!extract_u32(a[1], "max_tokens", limit)) return nullptr;
    p.max_tokens = limit;
  }
  if (a[3] != nullptr && !extract_bool(a[3], "plain_json", p.plain_json)) return nullptr;
  if (!is_absent(a[2])) {
    sql::JsonValue schema;
    if (!py_to_json(a[2], schema)) return nullptr;
    p.artifact_schema = std::move(schema);
  }
  return create_instance(type, std::move(p));
}

const ClassRecord proposer_record{
    "builtins.LlmProposer",
    "LlmProposer(*, temperature=0.9, max_tokens=None, artifact_schema=None, "
    "plain_json=False)\n--\n\nThe built-in LLM proposal operator for "
    "`AgentConfig.set_proposal_operator`:\nit asks the agent's LLM for candidate artifacts of "
    "`artifact_schema`. The\nalternative is a Python object with `propose(ctx, llm)`, which "
    "receives a\n`Completer` as `llm`.",
    nullptr,
    nullptr,
    &new_entry<proposer_new>,
    nullptr,
    nullptr,
    &dealloc_instance<ProposerPayload>,
    static_cast<int>(sizeof(ProposerInstance)),
};

PyTypeObject* g_proposer_type = nullptr;

}  // namespace

PyTypeObject* llm_proposer_type() { return class_type(proposer_record, g_proposer_type); }

// When the LlmProposer has no schema, any JSON object is an artifact.
std::shared_ptr<const ai::ProposalOperator> built_in_proposer(PyObject* proposer) {
  // The result is used without a test, so the caller must pass an LlmProposer instance.
  auto* inst = instance_of<ProposerPayload>(proposer);
  // Held until return, because `p` refers into the payload.
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  const ProposerPayload& p = inst->payload;
  // The operator gets its own copy of the schema and settings, so it does not depend on the Python
  // object afterwards.
  return std::make_shared<ai::LlmProposer>(
      p.max_tokens, p.artifact_schema ? *p.artifact_schema : any_object_schema(), p.temperature,
      p.plain_json);
}

}  // namespace orvanta::python
