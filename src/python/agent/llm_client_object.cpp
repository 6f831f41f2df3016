// The LLMClient class: a Python handle on one shared engine LLM client (a
// provider client, the mock, or a replay of a belief graph's recorded calls).
// Never changed after construction, so every method may run on several
// threads at once; complete and replay release the GIL.
#include <optional>
#include <string>
#include <vector>

#include "ai/model_calls/replay_client.h"
#include "common/process_environment.h"
#include "llm/completion_types.h"
#include "llm/provider_selection.h"
#include "python/agent/agent_classes.h"
#include "python/agent/belief_graph_object.h"
#include "python/agent/llm_dicts.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/dict_keys.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/signal_watch.h"
#include "sql/value/utf8.h"

namespace orvanta::python {

namespace {

// Both pointers own the same object when the client is a replay. The second keeps the concrete
// type, so that the miss count can be read without a cast; it is null for clients made through
// llm_client_into_py.
struct LlmClientPayload {
  std::shared_ptr<llm::LlmClient> client;
  std::shared_ptr<ai::ReplayClient> replay;  // the same client, for replay clients only
};

// The reference is borrowed from the instance and stays good while `self` is alive and the GIL is
// held. Work that releases the GIL needs a shared pointer of its own, as client_complete takes.
llm::LlmClient& client_of(PyObject* self) {
  return *instance_of<LlmClientPayload>(self)->payload.client;
}

// The client of `provider` and `model`, or LlmError with the selection's text.
PyObject* built_client(std::string_view provider, std::string_view model) {
  // mock, provider and from_env all end here, so an unknown provider or a failed setup raises the
  // same exception kind whichever of them was called.
  auto client = llm::build_provider_client(provider, model);
  if (!client) return raise(new_exception(ExceptionKind::Llm, std::move(client.error())));
  return llm_client_into_py(std::move(*client));
}

// The value of the environment variable, when it is set and UTF-8. A name
// holding NUL names no variable.
std::optional<std::string> env_text(const std::string& name) {
  std::optional<std::string> value = environment_variable(name);
  // A value that is not UTF-8 is treated as if the variable were unset, so from_env falls back to
  // its default instead of raising.
  if (value && !sql::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(value->data()),
                                             value->size()))) {
    return std::nullopt;
  }
  return value;
}

// The method takes no arguments, yet the binder still runs so that surplus ones are refused. The
// array has one element because C++ has no zero-length arrays.
PyObject* client_mock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"mock", "LLMClient", {}, 0, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  return built_client("mock", "mock");
}

PyObject* client_provider(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"provider", "model"};
  static constexpr ArgSpec spec{"provider", "LLMClient", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // The views borrow the text of the argument strings, which the caller keeps alive for the length
  // of this call, so no copy is needed.
  std::string_view provider;
  std::string_view model;
  if (!extract_str_view(a[0], "provider", provider) || !extract_str_view(a[1], "model", model)) {
    return nullptr;
  }
  return built_client(provider, model);
}

PyObject* client_from_env(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"prefix", "default_provider", "default_model"};
  static constexpr ArgSpec spec{"from_env", "LLMClient", kParams, 3, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string prefix;
  std::string default_provider;
  std::string default_model;
  if (!extract_str(a[0], "prefix", prefix) ||
      !extract_str(a[1], "default_provider", default_provider) ||
      !extract_str(a[2], "default_model", default_model)) {
    return nullptr;
  }
  // The two variables are looked up independently. With prefix "APP", a set APP_PROVIDER and an
  // unset APP_MODEL, the provider comes from the environment and the model from default_model.
  const std::string provider = env_text(prefix + "_PROVIDER").value_or(default_provider);
  const std::string model = env_text(prefix + "_MODEL").value_or(default_model);
  return built_client(provider, model);
}

// The traces are loaded here, once, and later completions are served by the client built from
// them. A failure to read them is raised as a graph error at this point, not at the first
// completion.
PyObject* client_replay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"graph"};
  static constexpr ArgSpec spec{"replay", "LLMClient", kParams, 1, {}};
  PyObject* a[1];
  // The instance check comes before graph_borrow, which is handed the object as a belief graph.
  if (!bind_fastcall(spec, args, nargs, kw, a) ||
      !check_instance(a[0], belief_graph_type(), "BeliefGraph", "graph")) {
    return nullptr;
  }
  Borrow b = graph_borrow(a[0]);
  if (!b) return nullptr;
  // The traces are read without the GIL, like every belief-graph read: the
  // memory engine may wait for a lock whose holder needs the GIL.
  auto replay = graph_without_gil(
      a[0], [](BeliefGraphState& s) { return ai::ReplayClient::from_graph(s.graph); });
  if (!replay) return raise(graph_error_to_py(replay.error()));
  // This copy shares ownership with `*replay` and converts to the base type. It must be taken
  // before the move below, which empties `*replay`.
  std::shared_ptr<llm::LlmClient> client = *replay;
  return create_instance(llm_client_type(),
                         LlmClientPayload{std::move(client), std::move(*replay)});
}

// The engine call runs without the GIL on a reference of its own, so the
// object may go meanwhile; the request is dropped before the GIL returns.
PyObject* client_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"request"};
  static constexpr ArgSpec spec{"complete", "LLMClient", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // The whole dict is turned into C++ values while the GIL is held, since the engine call may not
  // touch Python objects.
  llm::CompletionRequest request;
  if (!parse_completion_request(a[0], request)) return nullptr;
  // Another thread may drop the last reference to the Python object once the GIL is released; this
  // shared pointer keeps the client alive through the call.
  std::shared_ptr<llm::LlmClient> held = instance_of<LlmClientPayload>(self)->payload.client;
  // The optional starts empty so that the result can be built inside the lambda and still be there
  // after the block.
  std::optional<llm::LlmResult<llm::CompletionResponse>> response;
  {
    // The watch covers just the engine call: the block ends its life before the response is turned
    // into Python objects.
    const SignalWatch watch(nullptr, CallKind::Waits);
    run_without_gil([&] {
      response.emplace(held->complete(request));
      // Freeing the messages here spares other Python threads the wait for a large request's
      // destruction. The same goes for `held` below, which may be the last reference to the
      // client.
      request = {};
      held.reset();
    });
  }
  // The outer dereference opens the optional, which the lambda has filled by now; the inner one
  // opens the result, so it must follow this error test.
  if (!*response) return raise(llm_error_to_py(response->error()));
  return completion_to_dict(**response);
}

// Messages pass through the same reader as those of a completion request, so a malformed one
// raises the same error in both. Unlike complete, the count runs with the GIL held.
PyObject* client_count_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  static constexpr const char* kParams[] = {"messages"};
  static constexpr ArgSpec spec{"count_tokens", "LLMClient", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  PyRef items;
  if (!extract_sequence(a[0], "messages", items)) return nullptr;
  std::vector<llm::ChatMessage> messages;
  if (!parse_messages(items.get(), messages)) return nullptr;
  return PyLong_FromUnsignedLongLong(client_of(self).count_tokens(messages));
}

PyObject* client_model_id(PyObject* self) {
  return str_object(client_of(self).model_id());
}

// Only replay clients count misses.
PyObject* client_replay_misses(PyObject* self) {
  const auto& replay = instance_of<LlmClientPayload>(self)->payload.replay;
  // None sets "not a replay client" apart from 0, which means a replay that has missed nothing so
  // far.
  if (!replay) Py_RETURN_NONE;
  return PyLong_FromUnsignedLong(replay->misses());
}

// These flags must match the C signature of the methods: an argument array, its positional count
// and the keyword names.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The entries with METH_STATIC build clients and get no instance, which is why their functions
// leave the first parameter unnamed. The all-null entry ends the table.
PyMethodDef methods[] = {
    {"mock", fast_method<client_mock>(), kFast | METH_STATIC,
     "mock()\n--\n\nA canned in-process client (model id \"mock\"): its first completion "
     "answers\n\"mock\", every later one fails. No key, no network."},
    {"provider", fast_method<client_provider>(), kFast | METH_STATIC,
     "provider(provider, model)\n--\n\nA built-in provider client: \"claude\", \"openai\", "
     "\"gemini\", \"ollama\" or\n\"mock\" (case-sensitive). Keys come from ANTHROPIC_API_KEY, "
     "OPENAI_API_KEY\nand GEMINI_API_KEY."},
    {"from_env", fast_method<client_from_env>(), kFast | METH_STATIC,
     "from_env(prefix, default_provider, default_model)\n--\n\n`provider` with the provider "
     "and model read from `{prefix}_PROVIDER` and\n`{prefix}_MODEL`, each falling back to its "
     "default when unset."},
    {"replay", fast_method<client_replay>(), kFast | METH_STATIC,
     "replay(graph)\n--\n\nA deterministic client answering from the LLM calls recorded in "
     "`graph`."},
    {"complete", fast_method<client_complete>(), kFast,
     "complete($self, request)\n--\n\nRun one completion. `request` is a dict with "
     "\"messages\" (a list of\n{\"role\", \"content\", ...} dicts; a system prompt is a "
     "\"system\" message) and\noptionally \"tools\", \"tool_choice\", \"max_tokens\", "
     "\"temperature\", \"effort\",\n\"output_schema\", \"stop\" and \"seed\". Returns a dict "
     "with \"content\",\n\"tool_calls\", \"usage\" and \"finish_reason\". The GIL is released "
     "during the call."},
    {"count_tokens", fast_method<client_count_tokens>(), kFast,
     "count_tokens($self, messages)\n--\n\nA best-effort token count for a list of message "
     "dicts."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"model_id", &getter_entry<client_model_id>, nullptr, "The client's model id.", nullptr},
    {"replay_misses", &getter_entry<client_replay_misses>, nullptr,
     "Completions a replay client found no recorded response for; None for other clients.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor entry is given in the slot where DiscoveryGoal has one. Instances come from the
// static methods and from llm_client_into_py.
const ClassRecord record{
    "builtins.LLMClient",
    "A ready LLM client, built-in provider or canned mock, to be passed (like any\nobject with "
    "`model_id` and `complete`) to `Agent`.",
    methods,
    properties,
    nullptr,
    nullptr,
    nullptr,
    &dealloc_instance<LlmClientPayload>,
    static_cast<int>(sizeof(Instance<LlmClientPayload>)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* llm_client_type() { return class_type(record, g_type); }

// The object is taken as an LLMClient with no error path, so the caller must have checked its
// type. The returned pointer is a share of its own and may outlive the Python object.
std::shared_ptr<llm::LlmClient> llm_client_of(PyObject* client) {
  return instance_of<LlmClientPayload>(client)->payload.client;
}

// The replay pointer is null here, so replay_misses reads None on clients wrapped this way.
PyObject* llm_client_into_py(std::shared_ptr<llm::LlmClient> client) {
  return create_instance(llm_client_type(), LlmClientPayload{std::move(client), nullptr});
}

}  // namespace orvanta::python
