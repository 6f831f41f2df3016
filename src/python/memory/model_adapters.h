// Python objects as the memory engine's embedder and reranker, and the
// built-in mock models' Python classes.
//
// Layer: python. The acceptance functions run with the GIL held and read the
// object's declared attributes once; the adapters they return are called on
// engine threads without the GIL and take it for each callback only.
#pragma once

#include "python/py_compat.h"

#include <memory>
#include <string_view>

#include "mem/embedding_metric.h"
#include "mem/model_interfaces.h"

namespace orvanta::python {

// The engine embedder for `object`: the shared mock of a MockEmbedder (or
// subclass) without reading any attribute, else a PyEmbedder. nullptr with
// the exception set when the object is refused.
std::shared_ptr<mem::Embedder> embedder_from_object(PyObject* object);
// The same for a reranker (a MockReranker gives a new engine mock).
std::shared_ptr<mem::Reranker> reranker_from_object(PyObject* object);

// The metric named by `name` in any ASCII case ("cosine"/"cos",
// "l2"/"euclidean", "inner"/"ip"/"dot"/"inner_product"); false with
// ValueError otherwise.
bool parse_embedding_metric(std::string_view name, mem::EmbeddingMetric& out);

PyTypeObject* mock_embedder_type();
PyTypeObject* mock_reranker_type();
// The engine mock shared by a MockEmbedder object.
std::shared_ptr<mem::Embedder> mock_embedder_of(PyObject* object);

}  // namespace orvanta::python
