// PyEmbedder: a Python object following the embedder protocol as the engine's
// Embedder, and the helpers the reranker adapter shares with it.
#include <fmt/core.h>

#include <cstdint>

#include "common/identifier.h"
#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/memory/model_adapters.h"
#include "python/memory/model_callback.h"

namespace orvanta::python {

using mem::EmbedError;
using mem::EmbeddingVectors;
using mem::TextList;

namespace {

constexpr const char* kDimMessage = "embedder dim must be a positive integer no greater than 65535";

// The dimension, metric and model id are fixed at construction, so the engine can read them
// without calling Python. Only the two embedding methods run Python code, both through
// call_method.
class PyEmbedder final : public mem::Embedder {
 public:
  // Takes over the strong reference held by `object` without adding another; the destructor gives
  // it back through release_reference.
  PyEmbedder(std::string model_id, PyRef object, std::size_t dim, bool has_query_method,
             mem::EmbeddingMetric metric)
      : model_id_(std::move(model_id)), object_(object.release()), dim_(dim),
        has_query_method_(has_query_method), metric_(metric) {}
  // The last engine reference may go on any thread.
  ~PyEmbedder() override { release_reference(object_); }

  std::size_t dim() const override { return dim_; }
  mem::EmbeddingMetric metric() const override { return metric_; }
  std::string_view model_id() const override { return model_id_; }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                         const CancelToken* cancel) override {
    return call_method("embed_with_cancel", texts, cancel);
  }
  Result<EmbeddingVectors, EmbedError> embed_queries_with_cancel(
      TextList texts, const CancelToken* cancel) override {
    // Objects without a query method embed queries with the same method as stored texts. The
    // choice was made at construction, so a query method added to the object later is not used.
    return call_method(has_query_method_ ? "embed_queries_with_cancel" : "embed_with_cancel",
                       texts, cancel);
  }
  // With the GIL held, from the owning Memory's traversal.
  int visit_held_objects(HeldObjectVisit visit, void* context) const override {
    // Reporting the object lets the garbage collector see a reference cycle that runs from the
    // Memory through the embedder and back.
    return visit(object_, context);
  }

 private:
  Result<EmbeddingVectors, EmbedError> call_method(const char* method, TextList texts,
                                                   const CancelToken* cancel) const;

  std::string model_id_;
  PyObject* object_;  // strong
  std::size_t dim_;
  bool has_query_method_;
  mem::EmbeddingMetric metric_;
};

// The vectors of a callback's result (GIL held); false with the Python error
// pending.
bool result_to_vectors(PyObject* result, EmbeddingVectors& out) {
  PyRef rows;
  if (!sequence_items(result, rows)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(rows.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!sequence_to_floats(PyList_GET_ITEM(rows.get(), i), out.emplace_back())) return false;
  }
  return true;
}

Result<EmbeddingVectors, EmbedError> PyEmbedder::call_method(const char* method, TextList texts,
                                                             const CancelToken* cancel) const {
  // The scope must come before any use of the Python API and must outlive the PyRefs declared
  // after it. Locals are destroyed in reverse order, so those references are dropped while the
  // scope is still in force.
  CallbackScope scope(cancel);
  if (!scope.ready()) return std::unexpected(scope.error());
  PyRef list = PyRef::steal(texts_to_list(texts));
  if (!list) return std::unexpected(EmbedError::backend(take_exception_text()));
  PyRef name = PyRef::steal(PyUnicode_FromString(method));
  if (!name) return std::unexpected(EmbedError::backend(take_exception_text()));
  PyObject* args[] = {object_, list.get(), scope.token()};
  // The count of 3 includes the object itself as args[0], followed by the texts and the cancel
  // token. The offset flag permits the callee to change args[0] for a while, which is fine for
  // this local array.
  PyRef result = PyRef::steal(PyObject_VectorcallMethod(
      name.get(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) return std::unexpected(embed_error_from_py());
  EmbeddingVectors vectors;
  if (!result_to_vectors(result.get(), vectors)) {
    return std::unexpected(EmbedError::backend(take_exception_text()));
  }
  // Vectors belong to texts by position, so a short or long result cannot be matched up. Two
  // vectors for three texts give "embed_with_cancel returned 2 vectors for 3 texts".
  if (vectors.size() != texts.size()) {
    return std::unexpected(EmbedError::backend(fmt::format(
        "{} returned {} vectors for {} texts", method, vectors.size(), texts.size())));
  }
  // Each vector is checked, not just the first: with a declared dim of 384, a single row of 383
  // numbers fails the whole batch.
  for (const auto& v : vectors) {
    if (v.size() != dim_) {
      return std::unexpected(EmbedError::backend(
          fmt::format("{} returned dim {} != declared dim {}", method, v.size(), dim_)));
    }
  }
  return vectors;
}

bool read_dim(PyObject* object, std::size_t& out) {
  PyRef dim = PyRef::steal(PyObject_GetAttrString(object, "dim"));
  if (!dim) return false;
  const long value = PyLong_AsLong(dim.get());
  if (value == -1 && PyErr_Occurred()) return false;
  // Python's bool is a subclass of int, so without the first test True would pass as dimension 1.
  // The limits 1 and 65535 are accepted; 0, 65536 and a genuine -1 get the ValueError.
  if (PyBool_Check(dim.get()) || value < 1 || value > 65535) {
    PyErr_SetString(PyExc_ValueError, kDimMessage);
    return false;
  }
  out = static_cast<std::size_t>(value);
  return true;
}

// Compares in lower case, so "Unknown" and "DEFAULT" are reserved as well.
bool is_reserved_model_id(const std::string& id) {
  const LoweredName lower = ascii_lowercase(id);
  return lower.view() == "unknown" || lower.view() == "default";
}

}  // namespace

std::shared_ptr<mem::Embedder> embedder_from_object(PyObject* object) {
  // The built-in mock brings its own engine embedder, which is returned directly and skips the
  // protocol checks below.
  if (PyObject_TypeCheck(object, mock_embedder_type())) return mock_embedder_of(object);
  std::size_t dim = 0;
  if (!read_dim(object, dim)) return nullptr;
  PyRef metric_text = str_attribute(object, "metric");
  if (!metric_text) return nullptr;
  Py_ssize_t size = 0;
  const char* metric_utf8 = PyUnicode_AsUTF8AndSize(metric_text.get(), &size);
  if (metric_utf8 == nullptr) return nullptr;
  mem::EmbeddingMetric metric{};
  if (!parse_embedding_metric(std::string_view(metric_utf8, static_cast<std::size_t>(size)), metric)) {
    return nullptr;
  }
  PyRef model = str_attribute(object, "model_id");
  if (!model) return nullptr;
  std::string model_id;
  if (!trimmed_model_id(model.get(), model_id)) return nullptr;
  // The checks run on the string from trimmed_model_id, which is also the one the adapter stores.
  if (model_id.empty() || is_reserved_model_id(model_id)) {
    PyErr_SetString(PyExc_ValueError,
                    "embedder model_id must be a nonblank string other than 'unknown' or 'default'");
    return nullptr;
  }
  PyRef query;
  // A missing query method is allowed and leaves `query` empty. One that exists but is not
  // callable, such as an attribute set to None, is refused further down and does not fall back to
  // the text method.
  if (!lookup_attribute(object, "embed_queries_with_cancel", query)) return nullptr;
  PyRef embed;
  if (!lookup_attribute(object, "embed_with_cancel", embed)) return nullptr;
  if (!embed || !PyCallable_Check(embed.get())) {
    PyErr_SetString(PyExc_TypeError,
                    "embedder must provide a callable embed_with_cancel(texts, cancel_token) method");
    return nullptr;
  }
  if (query && !PyCallable_Check(query.get())) {
    PyErr_SetString(PyExc_TypeError, "embedder embed_queries_with_cancel attribute must be callable");
    return nullptr;
  }
  // The looked-up methods serve only as checks and are dropped here; call_method finds them again
  // by name on each call. PyRef::borrow supplies the strong reference that the adapter keeps.
  return std::make_shared<PyEmbedder>(std::move(model_id), PyRef::borrow(object), dim,
                                      static_cast<bool>(query), metric);
}

}  // namespace orvanta::python
