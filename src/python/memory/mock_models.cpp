// MockEmbedder and MockReranker: the engine's deterministic mock models as
// Python classes. Their methods run with the GIL held (the mocks are short).
#include <fmt/core.h>

#include "mem/mock_models.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/memory/float_lists.h"
#include "python/memory/model_adapters.h"

namespace orvanta::python {

namespace {

constexpr const char* kDimMessage = "embedder dim must be a positive integer no greater than 65535";

struct MockEmbedderPayload {
  std::shared_ptr<mem::MockEmbedder> model;
};
struct MockRerankerPayload {};

// The optional cancel_token argument: null for absent or None.
bool optional_token(PyObject* o, CancelTokenRef& out) {
  if (is_absent(o)) return true;
  if (!check_instance(o, cancel_token_type(), "CancelToken", "cancel_token")) return false;
  return cancel_token_flag(o, "cancel_token", out);
}

// The texts as views of `owned`.
std::vector<std::string_view> views_of(const std::vector<std::string>& owned) {
  return {owned.begin(), owned.end()};
}

// ---- MockEmbedder ----

PyObject* embedder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"dim", "metric"};
  static constexpr ArgSpec spec{"__new__", "MockEmbedder", kParams, 1, {}};
  PyObject* a[2];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  std::string metric_text = "cosine";
  if (a[1] != nullptr && !extract_str(a[1], "metric", metric_text)) return nullptr;
  const long long dim = PyLong_AsLongLong(a[0]);
  if (dim == -1 && PyErr_Occurred()) return nullptr;
  if (PyBool_Check(a[0]) || dim < 1 || dim > 65535) {
    PyErr_SetString(PyExc_ValueError, kDimMessage);
    return nullptr;
  }
  mem::EmbeddingMetric metric{};
  if (!parse_embedding_metric(metric_text, metric)) return nullptr;
  return create_instance(type, MockEmbedderPayload{std::make_shared<mem::MockEmbedder>(
                                   static_cast<std::uint64_t>(dim), metric)});
}

// embed(texts) and embed_with_cancel(texts, cancel_token=None), and their
// query-side twins, which are the same for the mock.
template <bool WithCancel>
PyObject* embedder_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"texts", "cancel_token"};
  static constexpr ArgSpec spec{WithCancel ? "embed_with_cancel" : "embed", "MockEmbedder",
                                std::span(kParams, WithCancel ? 2 : 1), 1, {}};
  auto* inst = instance_of<MockEmbedderPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  PyObject* a[2] = {nullptr, nullptr};
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::vector<std::string> texts;
  if (!extract_str_list(a[0], "texts", texts)) return nullptr;
  CancelTokenRef token;
  if (!optional_token(a[1], token)) return nullptr;
  const auto views = views_of(texts);
  auto vectors = inst->payload.model->embed_with_cancel(views, token.get());
  if (!vectors) return raise(embed_error_to_py(vectors.error()));
  return vectors_to_list(*vectors);
}

PyObject* embedder_dim(PyObject* self) {
  auto* inst = instance_of<MockEmbedderPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  return PyLong_FromSize_t(inst->payload.model->dim());
}

PyObject* embedder_metric(PyObject* self) {
  auto* inst = instance_of<MockEmbedderPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  const std::string_view name = mem::metric_name(inst->payload.model->metric());
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* embedder_model_id(PyObject*) { return PyUnicode_FromString("mock-fnv1a-bow-v1"); }

PyMethodDef embedder_methods[] = {
    {"embed", fast_method<embedder_embed<false>>(), METH_FASTCALL | METH_KEYWORDS,
     "embed($self, texts)\n--\n\nOne vector per text, in order."},
    {"embed_queries", fast_method<embedder_embed<false>>(), METH_FASTCALL | METH_KEYWORDS,
     "embed_queries($self, texts)\n--\n\nQuery-side embedding; symmetric for the mock (equals "
     "`embed`)."},
    {"embed_with_cancel", fast_method<embedder_embed<true>>(), METH_FASTCALL | METH_KEYWORDS,
     "embed_with_cancel($self, texts, cancel_token=None)\n--\n\n`embed`, stopped by a tripped "
     "token."},
    {"embed_queries_with_cancel", fast_method<embedder_embed<true>>(),
     METH_FASTCALL | METH_KEYWORDS,
     "embed_queries_with_cancel($self, texts, cancel_token=None)\n--\n\n`embed_queries`, stopped "
     "by a tripped token."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef embedder_properties[] = {
    {"dim", &getter_entry<embedder_dim>, nullptr, "The vector dimension.", nullptr},
    {"metric", &getter_entry<embedder_metric>, nullptr, "\"cosine\", \"l2\" or \"inner\".", nullptr},
    {"model_id", &getter_entry<embedder_model_id>, nullptr, "\"mock-fnv1a-bow-v1\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord embedder_record{
    "builtins.MockEmbedder",
    "MockEmbedder(dim, metric=\"cosine\")\n--\n\nDeterministic hashed bag-of-words embedder (no "
    "models, no network); satisfies\nthe embedder protocol for tests and quickstarts.",
    embedder_methods,
    embedder_properties,
    &new_entry<embedder_new>,
    nullptr,
    nullptr,
    &dealloc_instance<MockEmbedderPayload>,
    static_cast<int>(sizeof(Instance<MockEmbedderPayload>)),
};
PyTypeObject* g_embedder = nullptr;

// ---- MockReranker ----

PyObject* reranker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ArgSpec spec{"__new__", "MockReranker", {}, 0, {}};
  PyObject* slots[1];
  if (!bind_tuple_dict(spec, args, kwargs, slots)) return nullptr;
  return create_instance(type, MockRerankerPayload{});
}

template <bool WithCancel>
PyObject* reranker_rerank(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"query", "passages", "cancel_token"};
  static constexpr ArgSpec spec{WithCancel ? "rerank_with_cancel" : "rerank", "MockReranker",
                                std::span(kParams, WithCancel ? 3 : 2), 2, {}};
  PyObject* a[3] = {nullptr, nullptr, nullptr};
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string query;
  std::vector<std::string> passages;
  if (!extract_str(a[0], "query", query) || !extract_str_list(a[1], "passages", passages)) {
    return nullptr;
  }
  CancelTokenRef token;
  if (!optional_token(a[2], token)) return nullptr;
  const auto views = views_of(passages);
  auto scores = mem::MockReranker().rerank_with_cancel(query, views, token.get());
  if (!scores) return raise(embed_error_to_py(scores.error()));
  return floats_to_list(*scores);
}

PyObject* reranker_model_id(PyObject*) { return PyUnicode_FromString("mock-reranker"); }

PyMethodDef reranker_methods[] = {
    {"rerank", fast_method<reranker_rerank<false>>(), METH_FASTCALL | METH_KEYWORDS,
     "rerank($self, query, passages)\n--\n\nOne score per passage, in order."},
    {"rerank_with_cancel", fast_method<reranker_rerank<true>>(), METH_FASTCALL | METH_KEYWORDS,
     "rerank_with_cancel($self, query, passages, cancel_token=None)\n--\n\n`rerank`, stopped by a "
     "tripped token."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reranker_properties[] = {
    {"model_id", &getter_entry<reranker_model_id>, nullptr, "\"mock-reranker\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassRecord reranker_record{
    "builtins.MockReranker",
    "MockReranker()\n--\n\nDeterministic hashed cross-encoder (no models, no network); for tests "
    "and\nquickstarts. Plugs into `Memory.set_reranker`.",
    reranker_methods,
    reranker_properties,
    &new_entry<reranker_new>,
    nullptr,
    nullptr,
    &dealloc_instance<MockRerankerPayload>,
    static_cast<int>(sizeof(Instance<MockRerankerPayload>)),
};
PyTypeObject* g_reranker = nullptr;

}  // namespace

PyTypeObject* mock_embedder_type() { return class_type(embedder_record, g_embedder); }
PyTypeObject* mock_reranker_type() { return class_type(reranker_record, g_reranker); }

std::shared_ptr<mem::Embedder> mock_embedder_of(PyObject* object) {
  return instance_of<MockEmbedderPayload>(object)->payload.model;
}

}  // namespace orvanta::python
