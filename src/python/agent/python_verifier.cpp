/*
 * Calls a Python object's verifier methods on behalf of the engine and converts their answers. The
 * verify, score and cross_check slots open a CallbackScope, give up if it was interrupted, hand
 * the request over as an event dict and parse what the method returns. A step that fails leaves a
 * Python exception pending, and failure() takes it as the error text. score falls back on verify
 * when the object has no scorer, and cross_check_many repeats cross_check. The attestation is
 * fixed when the adapter is made, while the methods are looked up per call.
 */
#include "python/agent/python_verifier.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ai/agent/verifier.h"
#include "python/agent/agent_dicts.h"
#include "python/arg_binder.h"
#include "python/memory/model_callback.h"

namespace orvanta::python {

namespace {

// Looks `object.<name>` up into `out`: empty when the look-up fails (the
// exception is discarded) or the value is None; false, with the exception
// pending, only when the look-up raised an interrupt.
bool optional_attribute(PyObject* object, const char* name, PyRef& out) {
  out = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!out) {
    // An interrupt stays pending for the caller to pass on. Other look-up errors are cleared, so a
    // property that raises ValueError reads as an absent attribute.
    if (interrupt_pending()) return false;
    PyErr_Clear();
  }
  if (out && out.get() == Py_None) out = PyRef();
  return true;
}

// `dict[key]`; empty when missing or None.
bool dict_item(PyObject* dict, const char* key, PyRef& out) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return false;
  // This look-up keeps an error raised while hashing or comparing keys, so a null result needs the
  // PyErr_Occurred test below to tell a failure from a missing key.
  out = PyRef::borrow(PyDict_GetItemWithError(dict, name.get()));
  if (!out && PyErr_Occurred()) return false;
  if (out && out.get() == Py_None) out = PyRef();
  return true;
}

// A missing or None value counts as success and leaves `out` as it was, so the caller's default
// stands.
bool optional_str_item(PyObject* dict, const char* key, std::string& out) {
  PyRef v;
  if (!dict_item(dict, key, v)) return false;
  return !v || str_value(v.get(), out);
}

// A bool (Python or NumPy), or a dict with "satisfied" and an optional
// "reason".
bool parse_verify_result(PyObject* result, ai::VerifyVerdict& out) {
  if (PyBool_Check(result) || !PyDict_Check(result)) {
    bool satisfied = false;
    if (bool_value(result, satisfied)) {
      out = {satisfied, {}};
      return true;
    }
    // The converter's exception is replaced by one that names verify() and both accepted shapes.
    PyErr_Clear();
    return value_error("verify() must return a bool or {satisfied, reason}");
  }
  PyRef satisfied;
  if (!dict_item(result, "satisfied", satisfied)) return false;
  if (!satisfied) return value_error("verify() result missing 'satisfied'");
  if (!bool_value(satisfied.get(), out.satisfied)) return false;
  return optional_str_item(result, "reason", out.reason);
}

// `satisfied` and `score` are required, and None counts as missing for both. The other three
// fields keep the caller's initial values when absent, so {"satisfied": True, "score": 0.5} is a
// complete answer. Unlike verify(), a bare bool is refused.
bool parse_score_result(PyObject* result, ai::CandidateScore& out) {
  if (!PyDict_Check(result)) {
    return value_error("score() must return {satisfied, score, reason?, cell?, terminal?}");
  }
  PyRef v;
  if (!dict_item(result, "satisfied", v)) return false;
  if (!v) return value_error("score() result missing 'satisfied'");
  if (!bool_value(v.get(), out.satisfied)) return false;
  if (!dict_item(result, "score", v)) return false;
  if (!v) return value_error("score() result missing 'score'");
  out.score = PyFloat_AsDouble(v.get());
  // -1.0 is both a possible score and the error return of PyFloat_AsDouble; only a pending
  // exception makes it a failure.
  if (out.score == -1.0 && PyErr_Occurred()) return false;
  // A candidate's score is kept as a 32-bit float. NaN and infinities are
  // answers (the candidate is not valid); a finite score past that range
  // would become one unasked.
  if (std::isfinite(out.score) && std::fabs(out.score) > std::numeric_limits<float>::max()) {
    // So 1e39 is refused here, while inf passes.
    return value_error("score() result 'score' must lie within the 32-bit float range (about +-3.4e38)");
  }
  if (!optional_str_item(result, "reason", out.reason) ||
      !optional_str_item(result, "cell", out.cell) || !dict_item(result, "terminal", v)) {
    return false;
  }
  return !v || bool_value(v.get(), out.terminal);
}

class PyVerifier final : public ai::Verifier {
 public:
  // Takes over the reference held by `object`: release() empties the PyRef, and the destructor
  // gives the reference back.
  PyVerifier(std::optional<ai::VerifierAttestation> attestation, PyRef object) noexcept
      : attestation_(std::move(attestation)), object_(object.release()) {}
  // The last agent may go on a thread without the GIL.
  ~PyVerifier() override { release_reference(object_); }
  // A member-wise copy would release one reference twice; copy() takes a new one instead.
  PyVerifier(const PyVerifier&) = delete;
  PyVerifier& operator=(const PyVerifier&) = delete;
  // With the GIL held, from the owning Agent's or AgentConfig's traversal.
  int visit_held_objects(HeldObjectVisit visit, void* context) const override {
    // Reports the single reference this adapter owns. Reporting it more often than it is held
    // would make the collector miscount the references from outside.
    return visit(object_, context);
  }
  // A new adapter over the same object and attestation. GIL held.
  std::shared_ptr<const ai::Verifier> copy() const {
    return std::make_shared<PyVerifier>(attestation_, PyRef::borrow(object_));
  }

  Result<ai::VerifyVerdict, ai::VerifierError> verify(
      const ai::VerifierRequest& request) const override {
    // Declared before the PyRefs, so they are destroyed first, while the GIL is still held.
    CallbackScope scope(nullptr);
    if (scope.interrupted()) return std::unexpected(ai::VerifierError{kInterruptedCallbackText});
    ai::VerifyVerdict verdict;
    PyRef event = PyRef::steal(trace_event_to_dict(request));
    if (!event || !verify_event(event.get(), verdict)) return std::unexpected(failure());
    return verdict;
  }

  Result<ai::CandidateScore, ai::VerifierError> score(
      const ai::VerifierRequest& request) const override {
    CallbackScope scope(nullptr);
    if (scope.interrupted()) return std::unexpected(ai::VerifierError{kInterruptedCallbackText});
    PyRef event = PyRef::steal(trace_event_to_dict(request));
    if (!event) return std::unexpected(failure());
    ai::CandidateScore scored;
    PyRef scorer;
    if (!optional_attribute(object_, "score", scorer)) return std::unexpected(failure());
    // Without a scorer the verdict of verify becomes the score: 1.0 when satisfied, 0.0 when not,
    // with the reason carried over. `cell` and `terminal` keep their initial values.
    if (!scorer) {
      ai::VerifyVerdict verdict;
      if (!verify_event(event.get(), verdict)) return std::unexpected(failure());
      scored.satisfied = verdict.satisfied;
      scored.reason = std::move(verdict.reason);
      scored.score = verdict.satisfied ? 1.0 : 0.0;
      return scored;
    }
    PyRef result = PyRef::steal(PyObject_CallOneArg(scorer.get(), event.get()));
    if (!result || !parse_score_result(result.get(), scored)) return std::unexpected(failure());
    return scored;
  }

  std::optional<ai::VerifierAttestation> attestation() const override { return attestation_; }

  // Without a `cross_check` the answer is true and no event dict is built.
  Result<bool, ai::VerifierError> cross_check(const ai::VerifierRequest& request) const override {
    CallbackScope scope(nullptr);
    if (scope.interrupted()) return std::unexpected(ai::VerifierError{kInterruptedCallbackText});
    PyRef checker;
    if (!optional_attribute(object_, "cross_check", checker)) return std::unexpected(failure());
    if (!checker) return true;
    PyRef event = PyRef::steal(trace_event_to_dict(request));
    if (!event) return std::unexpected(failure());
    PyRef result = PyRef::steal(PyObject_CallOneArg(checker.get(), event.get()));
    bool agreed = false;
    if (!result || !bool_value(result.get(), agreed)) return std::unexpected(failure());
    return agreed;
  }

  // Answers come in request order. The first error ends the batch and drops the answers already
  // gathered. Each request goes through its own CallbackScope.
  Result<std::vector<bool>, ai::VerifierError> cross_check_many(
      const std::vector<ai::VerifierRequest>& requests) const override {
    std::vector<bool> answers;
    answers.reserve(requests.size());
    for (const ai::VerifierRequest& request : requests) {
      answers.push_back(ORV_TRY(cross_check(request)));
    }
    return answers;
  }

 private:
  // Call only with an exception pending and before the slot's scope ends.
  static ai::VerifierError failure() { return ai::VerifierError{take_exception_text()}; }

  // Shared by verify and the fallback of score. An object without `verify` fails here, at the
  // call, and not when the adapter is made.
  bool verify_event(PyObject* event, ai::VerifyVerdict& out) const {
    PyRef name = PyRef::steal(PyUnicode_InternFromString("verify"));
    if (!name) return false;
    PyRef result = PyRef::steal(PyObject_CallMethodOneArg(object_, name.get(), event));
    return result && parse_verify_result(result.get(), out);
  }

  std::optional<ai::VerifierAttestation> attestation_;
  PyObject* object_;  // strong reference
};

}  // namespace

std::shared_ptr<const ai::Verifier> py_verifier(PyObject* object) {
  PyRef id;
  PyRef version;
  if (!optional_attribute(object, "checker_id", id) || !optional_attribute(object, "checker_version", version)) {
    return nullptr;
  }
  std::optional<ai::VerifierAttestation> attestation;
  // One of the two alone, such as a `checker_id` without a `checker_version`, gives an unattested
  // verifier, not an error.
  if (id && version) {
    ai::VerifierAttestation pair;
    if (!str_value(id.get(), pair.checker_id) || !str_value(version.get(), pair.checker_version)) {
      return nullptr;
    }
    attestation = std::move(pair);
  }
  return std::make_shared<PyVerifier>(std::move(attestation), PyRef::borrow(object));
}

std::shared_ptr<const ai::Verifier> verifier_for_new_owner(
    const std::shared_ptr<const ai::Verifier>& verifier) {
  // A null `verifier` fails the cast too and comes back unchanged.
  const auto* python = dynamic_cast<const PyVerifier*>(verifier.get());
  return python == nullptr ? verifier : python->copy();
}

}  // namespace orvanta::python
