// The module's vector functions: distances of the ANN index's three metrics
// and the normalisation it applies to cosine queries, on one-dimensional
// float32 NumPy arrays. Each argument is copied once into an owned vector; the
// functions keep no state and run with the GIL held.
#include <vector>

#include <fmt/core.h>

#include "ann/distance.h"
#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/database/numpy_vector.h"
#include "python/entries.h"
#include "vector/ann_index.h"

namespace orvanta::python {

namespace {

constexpr const char* kAb[] = {"a", "b"};
constexpr const char* kAbMetric[] = {"a", "b", "metric"};
constexpr const char* kV[] = {"v"};

// a·b summed in double precision from -0.0 upward, rounded to float32: the
// index's inner-product distance without its negation.
float dot_f32(const std::vector<float>& a, const std::vector<float>& b) {
  return -ann::inner_product_distance(a, b);
}

// Copies `a` then `b` (after their type checks passed) and checks their
// lengths; false with ValueError set.
bool copy_pair(PyObject* a_obj, PyObject* b_obj, std::vector<float>& a, std::vector<float>& b) {
  if (!extract_f32_vector(a_obj, "a", a) || !extract_f32_vector(b_obj, "b", b)) return false;
  if (a.size() != b.size()) {
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("length mismatch: {} vs {}", a.size(), b.size()).c_str());
    return false;
  }
  return true;
}

template <float (*Compute)(const std::vector<float>&, const std::vector<float>&),
          const char* Name>
PyObject* pair_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{Name, nullptr, kAb, 2, {}};
  PyObject* slots[2];
  if (!bind_fastcall(spec, args, nargs, kw, slots)) return nullptr;
  if (!check_f32_vector_argument(slots[0], "a") || !check_f32_vector_argument(slots[1], "b")) {
    return nullptr;
  }
  std::vector<float> a, b;
  if (!copy_pair(slots[0], slots[1], a, b)) return nullptr;
  return PyFloat_FromDouble(Compute(a, b));
}

float l2_squared(const std::vector<float>& a, const std::vector<float>& b) {
  return ann::palix_l2_squared(a, b);
}
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  return ann::cosine_distance(a, b);
}

constexpr char kL2Name[] = "vector_l2_squared";
constexpr char kInnerName[] = "vector_inner_product";
constexpr char kCosineName[] = "vector_cosine";

PyObject* distance_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"vector_distance", nullptr, kAbMetric, 2, {}};
  PyObject* slots[3];
  if (!bind_fastcall(spec, args, nargs, kw, slots)) return nullptr;
  if (!check_f32_vector_argument(slots[0], "a") || !check_f32_vector_argument(slots[1], "b")) {
    return nullptr;
  }
  std::string metric_name = "l2";
  if (slots[2] != nullptr && !extract_str(slots[2], "metric", metric_name)) return nullptr;
  // The metric is checked before either array is read.
  vector::AnnMetric metric;
  if (!parse_vector_metric(metric_name, metric)) return nullptr;
  std::vector<float> a, b;
  if (!copy_pair(slots[0], slots[1], a, b)) return nullptr;
  float d = 0.0f;
  switch (metric) {
    case vector::AnnMetric::L2: d = ann::palix_l2_squared(a, b); break;
    case vector::AnnMetric::Inner: d = ann::inner_product_distance(a, b); break;
    case vector::AnnMetric::Cosine: d = ann::cosine_distance(a, b); break;
  }
  return PyFloat_FromDouble(d);
}

PyObject* normalize_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"vector_normalize", nullptr, kV, 1, {}};
  PyObject* slots[1];
  if (!bind_fastcall(spec, args, nargs, kw, slots)) return nullptr;
  if (!check_f32_vector_argument(slots[0], "v")) return nullptr;
  std::vector<float> v;
  if (!extract_f32_vector(slots[0], "v", v)) return nullptr;
  vector::normalize_vector(v);  // the cosine index's own rule; zero vectors stay
  return f32_array_from(std::move(v));
}

}  // namespace

PyMethodDef vector_l2_squared_function = {
    kL2Name, fast_method<pair_function<l2_squared, kL2Name>>(), METH_FASTCALL | METH_KEYWORDS,
    "vector_l2_squared(a, b)\n--\n\n"
    "Squared L2 distance between two equal-length float32 vectors."};

PyMethodDef vector_inner_product_function = {
    kInnerName, fast_method<pair_function<dot_f32, kInnerName>>(), METH_FASTCALL | METH_KEYWORDS,
    "vector_inner_product(a, b)\n--\n\n"
    "Inner product (dot) between two equal-length float32 vectors."};

PyMethodDef vector_cosine_function = {
    kCosineName, fast_method<pair_function<cosine, kCosineName>>(), METH_FASTCALL | METH_KEYWORDS,
    "vector_cosine(a, b)\n--\n\n"
    "Cosine distance between two equal-length float32 vectors."};

PyMethodDef vector_distance_function = {
    "vector_distance", fast_method<distance_body>(), METH_FASTCALL | METH_KEYWORDS,
    "vector_distance(a, b, metric=\"l2\")\n--\n\n"
    "Distance under the named metric (l2 = squared L2, inner = -dot, cosine = 1 - cos)."};

PyMethodDef vector_normalize_function = {
    "vector_normalize", fast_method<normalize_body>(), METH_FASTCALL | METH_KEYWORDS,
    "vector_normalize(v)\n--\n\n"
    "L2-normalised copy of `v` as a float32 array."};

}  // namespace orvanta::python
