// PyReranker: a Python object following the reranker protocol as the
// engine's Reranker.
#include <fmt/core.h>

#include <cmath>

#include "mem/mock_models.h"
#include "python/memory/model_adapters.h"
#include "python/memory/model_callback.h"

namespace orvanta::python {

using mem::EmbedError;

namespace {

// Owns one strong reference to the Python object for as long as the engine keeps the adapter.
// Scoring goes through rerank_with_cancel, which enters Python under a CallbackScope; the model id
// is kept as a C++ string, so reading it touches no Python object.
class PyReranker final : public mem::Reranker {
 public:
  // `release()` hands the reference over without changing the count, and the destructor gives it
  // back, so the two must stay paired.
  PyReranker(std::string model_id, PyRef object)
      : model_id_(std::move(model_id)), object_(object.release()) {}
  // The last engine reference may go on any thread.
  ~PyReranker() override { release_reference(object_); }

  std::string_view model_id() const override { return model_id_; }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                            mem::TextList passages,
                                                            const CancelToken* cancel) override;
  // With the GIL held, from the owning Memory's traversal.
  int visit_held_objects(HeldObjectVisit visit, void* context) const override {
    return visit(object_, context);
  }

 private:
  std::string model_id_;
  PyObject* object_;  // strong
};

// "NaN", "inf" or "-inf".
const char* non_finite_text(float score) {
  // Expects a score that has already failed isfinite; a finite 2.0 would come out as "inf".
  if (std::isnan(score)) return "NaN";
  return score > 0 ? "inf" : "-inf";
}

Result<std::vector<float>, EmbedError> PyReranker::rerank_with_cancel(std::string_view query,
                                                                      mem::TextList passages,
                                                                      const CancelToken* cancel) {
  // Declared before the PyRefs so that it is destroyed after them: they drop their references
  // while the scope is still in force.
  CallbackScope scope(cancel);
  if (!scope.ready()) return std::unexpected(scope.error());
  // Each step runs only if the one before succeeded, so the single test of `name` catches a
  // failure in any of the three with its exception still pending.
  PyRef query_text =
      PyRef::steal(PyUnicode_FromStringAndSize(query.data(), static_cast<Py_ssize_t>(query.size())));
  PyRef list = PyRef::steal(query_text ? texts_to_list(passages) : nullptr);
  PyRef name = PyRef::steal(list ? PyUnicode_FromString("rerank_with_cancel") : nullptr);
  if (!name) return std::unexpected(EmbedError::backend(take_exception_text()));
  // The count of 4 includes the receiver in args[0]; the Python method sees query, passages and
  // the cancel token. The offset flag lets the call overwrite args[0] for a moment, which a local
  // array allows.
  PyObject* args[] = {object_, query_text.get(), list.get(), scope.token()};
  PyRef result = PyRef::steal(PyObject_VectorcallMethod(
      name.get(), args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) return std::unexpected(embed_error_from_py());
  std::vector<float> scores;
  if (!sequence_to_floats(result.get(), scores)) {
    return std::unexpected(EmbedError::backend(take_exception_text()));
  }
  if (scores.size() != passages.size()) {
    return std::unexpected(EmbedError::backend(fmt::format(
        "rerank returned {} scores for {} passages", scores.size(), passages.size())));
  }
  // Reports the first bad score: [0.5, NaN, inf] names NaN at index 1.
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!std::isfinite(scores[i])) {
      return std::unexpected(EmbedError::backend(fmt::format(
          "rerank returned non-finite score {} at index {}", non_finite_text(scores[i]), i)));
    }
  }
  return scores;
}

}  // namespace

// Returns null with a Python exception set when the object does not fit. The mock type is tested
// first and gets a native MockReranker, so its scoring never calls back into Python.
std::shared_ptr<mem::Reranker> reranker_from_object(PyObject* object) {
  if (PyObject_TypeCheck(object, mock_reranker_type())) return std::make_shared<mem::MockReranker>();
  PyRef model = str_attribute(object, "model_id");
  if (!model) return nullptr;
  std::string model_id;
  if (!trimmed_model_id(model.get(), model_id)) return nullptr;
  if (model_id.empty()) {
    PyErr_SetString(PyExc_ValueError, "reranker model_id must be a nonblank string");
    return nullptr;
  }
  // A missing attribute leaves `rerank` empty without failing the lookup, and then gets the same
  // TypeError as a non-callable one. The method found is only checked here: each rerank looks it
  // up by name again.
  PyRef rerank;
  if (!lookup_attribute(object, "rerank_with_cancel", rerank)) return nullptr;
  if (!rerank || !PyCallable_Check(rerank.get())) {
    PyErr_SetString(PyExc_TypeError,
                    "reranker must provide a callable rerank_with_cancel(query, passages, "
                    "cancel_token) method");
    return nullptr;
  }
  return std::make_shared<PyReranker>(std::move(model_id), PyRef::borrow(object));
}

}  // namespace orvanta::python
