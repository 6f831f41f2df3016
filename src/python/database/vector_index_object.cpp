// The VectorIndex and Filter classes: the engine's filtered ANN index built
// once from NumPy arrays and searched in process memory, and the conjunctive
// attribute filter its searches take. Both are immutable after construction,
// so methods only take shared borrows.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "ann/filter.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/database/numpy_vector.h"
#include "python/entries.h"
#include "python/errors.h"
#include "vector/ann_index.h"

namespace orvanta::python {

namespace {

// The build's own default beam width: a search without `ef` uses at least it.
constexpr std::uint64_t kDefaultBeamWidth = 128;
// The largest value a uint16_t can hold, which is the type the dimension is cast to when the index
// is built.
constexpr std::size_t kMaxDim = 65535;

// The pointer is never null in a live object: index_new creates the instance only after a
// successful build, and index_of dereferences it without a test. The const pointee keeps every
// method to read access.
struct VectorIndexPayload {
  std::unique_ptr<const vector::AnnIndex> index;
};

struct FilterPayload {
  ann::Filter filter;
};

// Each slot is paired with its class record in the accessors at the end of the file; a slot must
// not be shared between the two classes.
PyTypeObject* g_index_type = nullptr;
PyTypeObject* g_filter_type = nullptr;

// Gives the same spelling that the `metric` property documents. The switch has no default, so a
// compiler that checks enum coverage can point here when a metric is added.
const char* metric_name(vector::AnnMetric m) {
  switch (m) {
    case vector::AnnMetric::L2: return "l2";
    case vector::AnnMetric::Inner: return "inner";
    case vector::AnnMetric::Cosine: return "cosine";
  }
  return "";
}

// Returns nullptr so that a caller can set the exception and leave in one statement.
PyObject* value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

bool is_non_finite(float v) { return !std::isfinite(v); }

// ---- VectorIndex ----

constexpr const char* kIndexPositional[] = {"vectors", "ids", "metric"};
constexpr KeywordOnly kIndexKeywords[] = {{"attrs", false}};

// Works from cheap checks to costly ones: argument types, metric name, shapes, a scan of all
// values, and only then the copy and the build. Nothing is allocated for the rows until every
// check has passed.
PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ArgSpec spec{"__new__", "VectorIndex", kIndexPositional, 2, kIndexKeywords};
  // Slots follow the spec: the three positional names first, then the keyword-only `attrs` at
  // index 3. An omitted `metric` is a null slot and keeps "l2", while an explicit None is not null
  // and goes on to extract_str.
  PyObject* a[4];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  ArrayView vectors, ids, attrs;
  if (!array_argument(a[0], "vectors", 2, ArrayItem::F32, vectors)) return nullptr;
  if (!array_argument(a[1], "ids", 1, ArrayItem::I64, ids)) return nullptr;
  std::string metric_text = "l2";
  if (a[2] != nullptr && !extract_str(a[2], "metric", metric_text)) return nullptr;
  const bool with_attrs = !is_absent(a[3]);
  if (with_attrs && !array_argument(a[3], "attrs", 2, ArrayItem::U32, attrs)) return nullptr;

  vector::AnnMetric metric;
  if (!parse_vector_metric(metric_text, metric)) return nullptr;
  const std::size_t rows = vectors.rows;
  const std::size_t dim = vectors.cols;
  if (rows == 0) return value_error("vectors must have at least one row");
  // Keeps the later narrowing to uint16_t lossless: 65535 still fits, but 65536 would turn into 0.
  if (dim == 0 || dim > kMaxDim) return value_error(fmt::format("dim {} out of range (1..=65535)", dim));
  if (ids.rows != rows) {
    return value_error(fmt::format("ids length {} != {} vector rows", ids.rows, rows));
  }
  // NaN compares false with everything, so a single such value would leave distances without a
  // usable order. The scan visits rows * dim values and stops at the first bad one.
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < dim; ++c) {
      if (is_non_finite(vectors.at<float>(r, c))) {
        return value_error("vectors contains non-finite values (NaN or inf)");
      }
    }
  }
  if (with_attrs && attrs.rows != rows) return value_error("attrs rows must match vectors rows");
  // An arity of 0 stands for no attributes, whether `attrs` was left out or has zero columns; the
  // copy loop then skips the attribute step.
  const std::size_t arity = with_attrs ? attrs.cols : 0;

  // Every row is copied while the GIL is held, so the build never reads the
  // arrays and the caller may change them as soon as it runs.
  WipingVector<float> block(rows * dim);
  std::vector<std::uint64_t> row_ids(rows);
  // Attributes are stored by column although the array is read by row: with 3 rows and arity 2
  // this is two vectors of three codes, and columns[1][2] is attribute 1 of row 2. `codes` is one
  // row's buffer, reused on every pass.
  ann::AttributeColumns columns(arity, std::vector<std::uint32_t>(rows));
  std::vector<std::uint32_t> codes(arity);
  for (std::size_t r = 0; r < rows; ++r) {
    // Rows lie back to back in the block, so with dim 4 row 2 fills floats 8 to 11.
    vectors.copy_row(r, block.data() + r * dim);
    // The cast keeps the 64 bits and changes only their reading: id -1 is stored as
    // 18446744073709551615, and search returns ids as uint64 in that form.
    row_ids[r] = static_cast<std::uint64_t>(ids.at<std::int64_t>(r, 0));
    if (arity > 0) {
      attrs.copy_row(r, codes.data());
      for (std::size_t j = 0; j < arity; ++j) columns[j][r] = codes[j];
    }
  }
  // Empty until the build has run, which lets the lambda construct the result in place and hand it
  // out.
  std::optional<Result<vector::AnnIndex, vector::AnnBuildError>> built;
  // The lambda must touch no Python object, since it runs without the GIL. It takes only local
  // buffers and plain values, and the three buffers are moved from, so they must not be used
  // afterwards.
  run_without_gil([&] {
    built.emplace(vector::AnnIndex::build(std::move(block), std::move(row_ids), std::move(columns),
                                          metric, static_cast<std::uint16_t>(dim)));
  });
  // The exception is created here, not in the lambda, because that needs the GIL. `*built` is the
  // result and `**built` the index inside it.
  if (!*built) return raise(new_exception(ExceptionKind::Data, (*built).error().display()));
  auto index = std::make_unique<const vector::AnnIndex>(std::move(**built));
  return create_instance(type, VectorIndexPayload{std::move(index)});
}

// Needs `self` to be a VectorIndex. The reference points into the object, so callers use it only
// while they hold their borrow.
const vector::AnnIndex& index_of(PyObject* self) {
  return *instance_of<VectorIndexPayload>(self)->payload.index;
}

constexpr const char* kSearchPositional[] = {"query", "k"};
constexpr KeywordOnly kSearchKeywords[] = {{"ef", false}, {"filter", false}};

// Takes the borrow first, then converts the arguments, and copies the query only when the others
// are accepted. The search itself runs with the GIL held.
PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"search", "VectorIndex", kSearchPositional, 1, kSearchKeywords};
  PyObject* a[4];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = Borrow::shared(instance_of<VectorIndexPayload>(self)->borrow);
  if (!b) return nullptr;
  if (!check_f32_vector_argument(a[0], "query")) return nullptr;
  std::uint64_t k = 10;
  if (a[1] != nullptr && !extract_u64(a[1], "k", k)) return nullptr;
  // Kept optional so that an explicit ef of 0 stays distinct from no ef at all.
  std::optional<std::uint64_t> ef;
  if (!is_absent(a[2])) {
    std::uint64_t v = 0;
    if (!extract_u64(a[2], "ef", v)) return nullptr;
    ef = v;
  }
  const ann::Filter* filter = nullptr;
  if (!is_absent(a[3])) {
    // The type test must come before instance_of, which reads the object as a Filter. The pointer
    // stays valid for the call because the caller's arguments keep the object alive.
    if (!check_instance(a[3], filter_type(), "Filter", "filter")) return nullptr;
    filter = &instance_of<FilterPayload>(a[3])->payload.filter;
  }

  std::vector<float> query;
  if (!extract_f32_vector(a[0], "query", query)) return nullptr;
  const vector::AnnIndex& index = index_of(self);
  if (query.size() != index.dim()) {
    return value_error(fmt::format("query dim {} != index dim {}", query.size(), index.dim()));
  }
  // Four times k, unless that would overflow 64 bits, in which case k itself is used. Without
  // `ef`, k=10 gives 40 and the beam becomes 128, while k=50 gives a beam of 200. A given `ef` is
  // passed on as it is, even below 128.
  const std::uint64_t wide_k = k > std::numeric_limits<std::uint64_t>::max() / 4 ? k : 4 * k;
  const std::uint64_t beam = ef ? *ef : std::max(wide_k, kDefaultBeamWidth);
  const std::span<const ann::FilterCondition> conditions =
      filter != nullptr ? std::span<const ann::FilterCondition>(filter->conditions())
                        : std::span<const ann::FilterCondition>();
  auto hits = index.search_metric(query, static_cast<std::size_t>(k), static_cast<std::size_t>(beam),
                                  conditions);
  // A refused search becomes a ValueError, whereas a failed build raises the Data kind of
  // exception.
  if (!hits) return value_error(hits.error().display());

  // Sized by the hits, not by k, so a shorter result yields shorter arrays. Entry i of both arrays
  // describes the same hit.
  std::vector<std::uint64_t> ids(hits->size());
  std::vector<float> distances(hits->size());
  for (std::size_t i = 0; i < hits->size(); ++i) {
    ids[i] = (*hits)[i].row_id;
    distances[i] = (*hits)[i].distance;
  }
  PyObject* id_array = u64_array_from(std::move(ids));
  if (id_array == nullptr) return nullptr;
  PyObject* distance_array = f32_array_from(std::move(distances));
  if (distance_array == nullptr) {
    Py_DECREF(id_array);
    return nullptr;
  }
  // PyTuple_Pack takes its own references, so both local ones are dropped whether it succeeds or
  // not; on failure `pair` is null and is returned as the error.
  PyObject* pair = PyTuple_Pack(2, id_array, distance_array);
  Py_DECREF(id_array);
  Py_DECREF(distance_array);
  return pair;
}

Py_ssize_t index_len(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<VectorIndexPayload>(self)->borrow);
  // -1 is how a length slot reports an exception; the object-returning methods use nullptr.
  if (!b) return -1;
  return static_cast<Py_ssize_t>(index_of(self).row_ids().size());
}

PyObject* index_dim(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<VectorIndexPayload>(self)->borrow);
  if (!b) return nullptr;
  return PyLong_FromUnsignedLong(index_of(self).dim());
}

PyObject* index_metric(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<VectorIndexPayload>(self)->borrow);
  if (!b) return nullptr;
  return PyUnicode_FromString(metric_name(index_of(self).metric()));
}

PyObject* index_repr(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<VectorIndexPayload>(self)->borrow);
  if (!b) return nullptr;
  const vector::AnnIndex& index = index_of(self);
  // The metric is printed without quotes, for example VectorIndex(len=3, dim=4, metric=l2).
  const std::string text = fmt::format("VectorIndex(len={}, dim={}, metric={})",
                                       index.row_ids().size(), index.dim(),
                                       metric_name(index.metric()));
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyMethodDef index_methods[] = {
    {"search", fast_method<index_search>(), METH_FASTCALL | METH_KEYWORDS,
     "search($self, query, k=10, *, ef=None, filter=None)\n--\n\n"
     "The k nearest rows to `query` (a float32 vector) as (ids uint64, distances float32),\n"
     "nearest first. `ef` widens the search beam; `filter` restricts the rows by attribute."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef index_properties[] = {
    {"dim", &getter_entry<index_dim>, nullptr, "The vector dimension.", nullptr},
    {"metric", &getter_entry<index_metric>, nullptr,
     "The distance metric: \"l2\", \"inner\" or \"cosine\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The payload type in the deallocator and in the instance size must be the one index_new stores,
// or the memory would be misread.
const ClassRecord index_record{
    "builtins.VectorIndex",
    "VectorIndex(vectors, ids, metric=\"l2\", *, attrs=None)\n--\n\n"
    "An in-memory filtered approximate-nearest-neighbour index over float32 vectors with\n"
    "int64 ids and optional uint32 attribute columns. It is immutable: rebuild it to change\n"
    "its contents.",
    index_methods,
    index_properties,
    &new_entry<index_new>,
    &repr_entry<index_repr>,
    &len_entry<index_len>,
    &dealloc_instance<VectorIndexPayload>,
    static_cast<int>(sizeof(Instance<VectorIndexPayload>)),
};

// ---- Filter ----

PyObject* constraints_error(PyObject* o, const char* what) {
  PyErr_SetString(PyExc_TypeError,
                  fmt::format("argument 'constraints': expected {}, got '{}' object", what,
                              type_name_of(o))
                      .c_str());
  // The note is attached to the exception set just above, so the order matters.
  add_argument_note("constraints");
  return nullptr;
}

// A str is itself a sequence and would otherwise be split into characters. Lists, tuples and bytes
// pass; a dict or set does not.
bool is_sequence_not_str(PyObject* o) {
  return PySequence_Check(o) && !PyUnicode_Check(o);
}

// One (attr, values) tuple; false with the exception set.
bool convert_constraint(PyObject* item, ann::FilterCondition& out) {
  if (!PyTuple_Check(item)) {
    constraints_error(item, "a tuple (attr, values)");
    return false;
  }
  // A wrong length is a ValueError, while an item that is not a tuple, even a two-item list, is a
  // TypeError.
  if (PyTuple_GET_SIZE(item) != 2) {
    PyErr_SetString(PyExc_ValueError,
                    fmt::format("expected a tuple of size 2, got one of size {}",
                                PyTuple_GET_SIZE(item))
                        .c_str());
    add_argument_note("constraints");
    return false;
  }
  std::uint64_t attr = 0;
  if (!extract_u64(PyTuple_GET_ITEM(item, 0), "constraints", attr)) return false;
  PyObject* values = PyTuple_GET_ITEM(item, 1);
  if (!is_sequence_not_str(values)) {
    constraints_error(values, "a sequence of int values");
    return false;
  }
  // Yields a new reference to the list or tuple itself, or to a new list built from another
  // sequence. It must be released on every path below; the items read from it are borrowed.
  PyObject* fast = PySequence_Fast(values, "values must be a sequence");
  if (fast == nullptr) {
    add_argument_note("constraints");
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out.attribute = static_cast<std::size_t>(attr);
  // An empty `values` is kept as a condition with no admitted value, not dropped.
  out.values.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!extract_u32(PySequence_Fast_GET_ITEM(fast, i), "constraints",
                     out.values[static_cast<std::size_t>(i)])) {
      Py_DECREF(fast);
      return false;
    }
  }
  Py_DECREF(fast);
  return true;
}

constexpr const char* kFilterPositional[] = {"constraints"};

// With no constraints the condition list stays empty, and by the class's rule such a filter passes
// every row. One bad item fails the whole construction, and the conditions converted so far are
// discarded.
PyObject* filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ArgSpec spec{"__new__", "Filter", kFilterPositional, 0, {}};
  PyObject* a[1];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  std::vector<ann::FilterCondition> conditions;
  if (!is_absent(a[0])) {
    if (!is_sequence_not_str(a[0])) return constraints_error(a[0], "a sequence of (attr, values) tuples");
    PyObject* fast = PySequence_Fast(a[0], "constraints must be a sequence");
    if (fast == nullptr) {
      add_argument_note("constraints");
      return nullptr;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    conditions.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!convert_constraint(PySequence_Fast_GET_ITEM(fast, i),
                              conditions[static_cast<std::size_t>(i)])) {
        Py_DECREF(fast);
        return nullptr;
      }
    }
    Py_DECREF(fast);
  }
  return create_instance(type, FilterPayload{ann::Filter::make(std::move(conditions))});
}

constexpr const char* kEqPositional[] = {"attr", "val"};

PyObject* filter_eq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"eq", "Filter", kEqPositional, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::uint64_t attr = 0;
  std::uint32_t val = 0;
  if (!extract_u64(a[0], "attr", attr) || !extract_u32(a[1], "val", val)) return nullptr;
  PyTypeObject* type = filter_type();
  // One condition with one value: eq(2, 7) builds the same condition as Filter([(2, [7])]).
  std::vector<ann::FilterCondition> one{{static_cast<std::size_t>(attr), {val}}};
  return create_instance(type, FilterPayload{ann::Filter::make(std::move(one))});
}

PyObject* filter_strength(PyObject* self) {
  Borrow b = Borrow::shared(instance_of<FilterPayload>(self)->borrow);
  if (!b) return nullptr;
  return PyLong_FromSize_t(instance_of<FilterPayload>(self)->payload.filter.strength());
}

// `eq` is static, so its first parameter carries no instance and it takes no borrow, unlike
// `strength`.
PyMethodDef filter_methods[] = {
    {"eq", fast_method<filter_eq>(), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "eq(attr, val)\n--\n\nThe filter admitting the rows whose attribute `attr` equals `val`."},
    {"strength", noargs_method<filter_strength>(), METH_NOARGS,
     "strength($self)\n--\n\nThe number of distinct attributes the filter constrains."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassRecord filter_record{
    "builtins.Filter",
    "Filter(constraints=None)\n--\n\n"
    "A conjunctive attribute filter for VectorIndex.search: a row passes when, for every\n"
    "(attr, values) constraint, its attribute `attr` holds one of `values`.",
    filter_methods,
    nullptr,
    &new_entry<filter_new>,
    nullptr,
    nullptr,
    &dealloc_instance<FilterPayload>,
    static_cast<int>(sizeof(Instance<FilterPayload>)),
};

}  // namespace

// Other code reaches the classes through these accessors, not through the slots, as search and
// `eq` do with filter_type.
PyTypeObject* vector_index_type() { return class_type(index_record, g_index_type); }
PyTypeObject* filter_type() { return class_type(filter_record, g_filter_type); }

}  // namespace orvanta::python
