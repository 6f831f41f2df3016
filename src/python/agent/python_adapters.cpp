/*
 * Lets Python objects stand in for the engine's LLM client and proposal operator. An engine call
 * enters a CallbackScope, turns its input into dicts, calls the object's method and parses the
 * result; a Python exception is turned into text inside the engine's own error type. During
 * propose() control can also go the other way: the Python operator gets a Completer, through which
 * it runs completions on the budget-guarded channel lent to that call. The channel is taken back
 * as soon as the method returns, so a Completer that outlives the call can only raise.
 */
#include "python/agent/python_adapters.h"

#include <optional>
#include <vector>

#include "ai/discovery/budget_guarded_llm.h"
#include "ai/discovery/proposal_operator.h"
#include "llm/client_identity.h"
#include "llm/completion_types.h"
#include "llm/token_estimate.h"
#include "python/agent/agent_dicts.h"
#include "python/agent/llm_dicts.h"
#include "python/arg_binder.h"
#include "python/dict_keys.h"
#include "python/class_builder.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/memory/model_callback.h"
#include "python/thread_id.h"

namespace orvanta::python {

namespace {

// Owns one strong reference to the Python object, held as a raw pointer so that the destructor can
// hand it to release_reference instead of dropping it directly.
class PyLlmClient final : public llm::LlmClient {
 public:
  PyLlmClient(PyRef object, std::string model_id) noexcept
      : object_(object.release()), model_id_(std::move(model_id)) {}
  // The agent may be dropped on a thread without the GIL.
  ~PyLlmClient() override { release_reference(object_); }
  // A copied pointer would be released twice.
  PyLlmClient(const PyLlmClient&) = delete;
  PyLlmClient& operator=(const PyLlmClient&) = delete;

  llm::LlmResult<llm::CompletionResponse> complete(
      const llm::CompletionRequest& request) const override {
    // Declared before the PyRefs so that it is destroyed after them: their references are dropped
    // while the scope is still in force.
    CallbackScope scope(nullptr);
    if (scope.interrupted()) return std::unexpected(llm::LlmClientError::backend(kInterruptedCallbackText));
    llm::CompletionResponse response;
    PyRef dict = PyRef::steal(completion_request_to_dict(request, model_id_));
    if (!dict) return std::unexpected(llm::LlmClientError::backend(take_exception_text()));
    PyRef name = PyRef::steal(PyUnicode_InternFromString("complete"));
    // Stays null when the name could not be made, so that failure and a failed call meet in the
    // one test below.
    PyRef result;
    if (name) result = PyRef::steal(PyObject_CallMethodOneArg(object_, name.get(), dict.get()));
    if (!result || !parse_completion_result(result.get(), response)) {
      return std::unexpected(llm::LlmClientError::backend(take_exception_text()));
    }
    return response;
  }

  std::string_view model_id() const override { return model_id_; }
  // With the GIL held, from the owning Agent's traversal.
  int visit_held_objects(HeldObjectVisit visit, void* context) const override {
    return visit(object_, context);
  }
  llm::ClientIdentity identity() const override { return llm::in_process_identity(); }
  // The request dict still carries OutputSchema, so the object can read the schema even so.
  bool supports_structured_outputs() const override { return false; }

  // The object's own count when it gives a usable one, else the estimate.
  std::uint64_t count_tokens(const std::vector<llm::ChatMessage>& messages) const override {
    // A count of 0 from the object is still a count and is returned; only nullopt leads to the
    // estimate.
    if (std::optional<std::uint64_t> counted = counted_by_object(messages)) return *counted;
    return llm::estimate_tokens(messages);
  }

 private:
  // Every failure is discarded (the scope clears what is pending).
  std::optional<std::uint64_t> counted_by_object(
      const std::vector<llm::ChatMessage>& messages) const {
    CallbackScope scope(nullptr);
    if (scope.interrupted()) return std::nullopt;
    // The method is optional: a missing attribute or one set to None gives the estimate.
    PyRef counter = PyRef::steal(PyObject_GetAttrString(object_, "count_tokens"));
    if (!counter || counter.get() == Py_None) return std::nullopt;
    PyRef list = PyRef::steal(list_of(messages, [](const llm::ChatMessage& m) {
      return message_to_dict(m);
    }));
    if (!list) return std::nullopt;
    PyRef result = PyRef::steal(PyObject_CallOneArg(counter.get(), list.get()));
    // A float or str result is refused, while a bool passes, being an int subclass: True counts as
    // 1.
    if (!result || !PyLong_Check(result.get())) return std::nullopt;
    const unsigned long long n = PyLong_AsUnsignedLongLong(result.get());
    // The all-ones value is both the error mark and the valid count 2^64 - 1, so only a pending
    // exception tells them apart. A result of -5 or 2^64 raises OverflowError and falls back to
    // the estimate.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }

  PyObject* object_;  // strong reference
  std::string model_id_;
};

// ---- Completer ----

constexpr const char* kCompleterExpired =
    "completer is valid only during propose(); it cannot be used afterward";
constexpr const char* kCompleterWrongThread =
    "completer must be used on the thread that runs propose()";

// Filled by propose() with the lent channel and the current thread; propose() empties the channel
// again after the call.
struct CompleterPayload {
  std::optional<ai::BudgetGuardedLlm> channel;  // present while propose() runs
  std::uint64_t thread = 0;                     // the creator's current_thread_id()
};

using CompleterInstance = Instance<CompleterPayload>;

// Keeps the GIL: it runs inside the propose() callback that holds it.
PyObject* completer_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  static constexpr const char* kParams[] = {"request"};
  static constexpr ArgSpec spec{"complete", "Completer", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  auto* inst = instance_of<CompleterPayload>(self);
  // Tested before the borrow, so a call from another thread touches neither the borrow state nor
  // the channel.
  if (inst->payload.thread != current_thread_id()) {
    return raise(programming_error(kCompleterWrongThread));
  }
  // Exclusive for the whole completion: a nested call on the same handle, for instance from a
  // Python client that this completion runs, fails here instead of re-entering the channel.
  Borrow b = Borrow::exclusive(inst->borrow);
  if (!b) return nullptr;
  if (!inst->payload.channel) return raise(programming_error(kCompleterExpired));
  llm::CompletionRequest request;
  if (!parse_completion_request(a[0], request)) return nullptr;
  auto response = inst->payload.channel->budget_guarded_complete(request);
  if (!response) {
    // A client error keeps its own exception mapping; any other error of the channel becomes an
    // Agent exception with its message.
    if (const llm::LlmClientError* client = response.error().llm_error()) {
      return raise(llm_error_to_py(*client));
    }
    return raise(new_exception(ExceptionKind::Agent, response.error().message()));
  }
  return completion_to_dict(*response);
}

PyMethodDef completer_methods[] = {
    {"complete", fast_method<completer_complete>(), METH_FASTCALL | METH_KEYWORDS,
     "complete($self, request)\n--\n\nRun one completion through the discovery search's "
     "budget-guarded channel;\nrequest and result dicts as for `LLMClient.complete`."},
    {nullptr, nullptr, 0, nullptr},
};

// Has no __new__ entry, unlike the LlmProposer record; propose() makes the handles with
// create_instance.
const ClassRecord completer_record{
    "builtins.Completer",
    "The LLM channel lent to a Python proposal operator: valid only during one\n`propose` "
    "call, on its thread; a stashed handle raises.",
    completer_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &dealloc_instance<CompleterPayload>,
    static_cast<int>(sizeof(CompleterInstance)),
};

PyTypeObject* g_completer_type = nullptr;

// ---- PyProposer ----

constexpr const char* kProposerOrigin = "python-proposed";

class PyProposer final : public ai::ProposalOperator {
 public:
  explicit PyProposer(PyRef object) noexcept : object_(object.release()) {}
  ~PyProposer() override { release_reference(object_); }
  PyProposer(const PyProposer&) = delete;
  PyProposer& operator=(const PyProposer&) = delete;
  // With the GIL held, from the owning Agent's or AgentConfig's traversal.
  int visit_held_objects(HeldObjectVisit visit, void* context) const override {
    return visit(object_, context);
  }
  // A new adapter over the same object. GIL held.
  std::shared_ptr<const ai::ProposalOperator> copy() const {
    return std::make_shared<PyProposer>(PyRef::borrow(object_));
  }

  // The order matters: the channel moves into the completer, the method runs, the channel is
  // cleared, and only then is the result examined. The lending therefore ends the same way when
  // propose() raised.
  Result<std::vector<ai::Proposal>, ai::ProposalError> propose(
      const ai::ProposalContext& context, ai::BudgetGuardedLlm llm) const override {
    CallbackScope scope(nullptr);
    if (scope.interrupted()) return std::unexpected(ai::ProposalError::failed(kInterruptedCallbackText));
    PyRef dict = PyRef::steal(proposal_context_to_dict(context));
    if (!dict) return std::unexpected(failure());
    PyRef completer = PyRef::steal(create_instance(
        completer_type(), CompleterPayload{std::move(llm), current_thread_id()}));
    if (!completer) return std::unexpected(failure());
    PyRef name = PyRef::steal(PyUnicode_InternFromString("propose"));
    PyRef result;
    if (name) {
      // The first element is the receiver, and the count of 3 includes it. The offset flag lets
      // the callee overwrite that element for a moment, which a local array allows.
      PyObject* call_args[] = {object_, dict.get(), completer.get()};
      result = PyRef::steal(PyObject_VectorcallMethod(
          name.get(), call_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    // A completer kept by Python code holds no channel from here on.
    instance_of<CompleterPayload>(completer.get())->payload.channel.reset();
    // Drops this call's reference only. If Python code stashed the completer, the object lives on
    // and its complete() raises the expired error.
    completer = PyRef();
    if (!result) return std::unexpected(failure());
    return candidates_of(result.get());
  }

  // Succeeds with no candidates and never calls the Python object, so a rejected candidate is not
  // repaired.
  Result<std::vector<ai::Proposal>, ai::ProposalError> repair(
      const ai::ProposalContext&, const ai::RejectedCandidate&,
      ai::BudgetGuardedLlm) const override {
    return std::vector<ai::Proposal>{};
  }

 private:
  // Call only with an exception pending, since the error text is taken from it.
  static ai::ProposalError failure() { return ai::ProposalError::failed(take_exception_text()); }

  // A sequence other than a str, each item converted to JSON in order.
  static Result<std::vector<ai::Proposal>, ai::ProposalError> candidates_of(PyObject* result) {
    // A str is a sequence too, and "ab" would otherwise become the two candidates "a" and "b".
    // Dicts, sets and generators fail the sequence test.
    if (PyUnicode_Check(result) || !PySequence_Check(result)) {
      value_error("propose() must return a list of candidate artifacts");
      return std::unexpected(failure());
    }
    // A new list, so a change to the returned object during the conversions does not disturb the
    // loop.
    PyRef items = PyRef::steal(PySequence_List(result));
    if (!items) return std::unexpected(failure());
    std::vector<ai::Proposal> out;
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      ai::Proposal proposal{kProposerOrigin, {}};
      if (!py_to_json(PyList_GET_ITEM(items.get(), i), proposal.artifact)) {
        // One bad item fails the whole batch: if the second of three cannot be converted, the
        // first is discarded as well.
        return std::unexpected(failure());
      }
      out.push_back(std::move(proposal));
    }
    return out;
  }

  PyObject* object_;  // strong reference
};

}  // namespace

// Takes a reference of its own, so the caller keeps the one it has.
std::shared_ptr<llm::LlmClient> py_llm_client(PyObject* object, std::string model_id) {
  return std::make_shared<PyLlmClient>(PyRef::borrow(object), std::move(model_id));
}

std::shared_ptr<const ai::ProposalOperator> py_proposer(PyObject* object) {
  return std::make_shared<PyProposer>(PyRef::borrow(object));
}

// A Python adapter is copied so that each owner has its own strong reference to report in its
// traversal; the cycle collector would miscount if two owners both visited a single one. Other
// operators are shared as they are, and a null `op` comes back null because the cast yields null.
std::shared_ptr<const ai::ProposalOperator> proposer_for_new_owner(
    const std::shared_ptr<const ai::ProposalOperator>& op) {
  const auto* python = dynamic_cast<const PyProposer*>(op.get());
  return python == nullptr ? op : python->copy();
}

PyTypeObject* completer_type() { return class_type(completer_record, g_completer_type); }

}  // namespace orvanta::python
