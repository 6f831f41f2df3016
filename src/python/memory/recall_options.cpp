// RecallOptions: an immutable bag of recall modifiers, converted once at
// construction so that every recall only copies it.
#include "python/memory/recall_options.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "mem/recall/recall_records.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "python/memory/memory_edges.h"
#include "python/memory/model_callback.h"

namespace orvanta::python {

namespace {

// The payload of one RecallOptions instance. An empty optional means the caller left that modifier
// out, which copy_options relies on to tell "not given" from a given value.
struct OptionsRecord {
  std::optional<sql::JsonValue> payload_filter;
  std::optional<mem::FusionWeights> weights;
  std::optional<std::int64_t> as_of_micros;
  std::optional<mem::GraphExpand> graph_expand;
  bool include_superseded = false;
};

// The expansion's node budget; not settable from Python.
constexpr std::uint64_t kGraphWorkLimit = 10000;

// Fills the weights from a 4-tuple whose order is fixed by `fields`: (0.4, 0.3, 0.2, 0.1) sets
// semantic 0.4, keyword 0.3, recency 0.2 and importance 0.1. When a later item fails, the earlier
// ones are already written, so the caller has to drop `out` on false.
bool weights_from(PyObject* o, mem::FusionWeights& out) {
  if (!extract_tuple(o, "weights", 4)) return false;
  float* fields[] = {&out.semantic, &out.keyword, &out.recency, &out.importance};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    if (!f32_value(PyTuple_GET_ITEM(o, i), *fields[i])) {
      add_argument_note("weights");
      return false;
    }
  }
  return true;
}

// The depth and the kind names; the names are parsed later, after the
// payload filter.
bool graph_expand_from(PyObject* o, std::uint64_t& depth, std::vector<std::string>& kinds) {
  if (!extract_tuple(o, "graph_expand", 2)) return false;
  if (!u64_value(PyTuple_GET_ITEM(o, 0), depth)) {
    add_argument_note("graph_expand");
    return false;
  }
  return extract_str_list(PyTuple_GET_ITEM(o, 1), "graph_expand", kinds);
}

// Checks the arguments in the order weights, as_of_micros, graph_expand, include_superseded,
// payload_filter, edge kind names. The first failure decides the exception, so a call with both a
// bad weight and an unknown edge kind reports the weight. Moving a check changes which error
// Python sees.
PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr KeywordOnly kw[] = {{"payload_filter", false},
                                       {"weights", false},
                                       {"as_of_micros", false},
                                       {"graph_expand", false},
                                       {"include_superseded", false}};
  static constexpr ArgSpec spec{"__new__", "RecallOptions", {}, 0, kw};
  // Filled in the order of `kw`: a[0] is payload_filter and a[4] is include_superseded. A new
  // keyword must keep the table and these indexes in step.
  PyObject* a[5];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  OptionsRecord r;
  // `emplace()` runs only for a present argument, so an omitted one leaves its optional empty. If
  // the conversion then fails, the half-filled record is discarded with `r`.
  if (!is_absent(a[1]) && !weights_from(a[1], r.weights.emplace())) return nullptr;
  if (!is_absent(a[2]) && !extract_i64(a[2], "as_of_micros", r.as_of_micros.emplace())) {
    return nullptr;
  }
  std::uint64_t depth = 0;
  std::vector<std::string> kind_names;
  if (!is_absent(a[3]) && !graph_expand_from(a[3], depth, kind_names)) return nullptr;
  // Compares with nullptr instead of using is_absent, so an explicit None reaches extract_bool and
  // does not count as the default.
  if (a[4] != nullptr && !extract_bool(a[4], "include_superseded", r.include_superseded)) {
    return nullptr;
  }
  if (!is_absent(a[0]) && !py_to_json(a[0], r.payload_filter.emplace())) return nullptr;
  if (!is_absent(a[3])) {
    mem::GraphExpand& graph = r.graph_expand.emplace();
    graph.depth = depth;
    graph.max_nodes = kGraphWorkLimit;
    // Adds one element per name in the given order, keeping duplicates. An empty list leaves
    // edge_kinds empty.
    for (const std::string& name : kind_names) {
      if (!parse_edge_kind(name, graph.edge_kinds.emplace_back())) return nullptr;
    }
  }
  return create_instance(type, std::move(r));
}

const ClassRecord options_record{
    "builtins.RecallOptions",
    "RecallOptions(*, payload_filter=None, weights=None, as_of_micros=None, graph_expand=None, "
    "include_superseded=False)\n--\n\nAdvanced `recall` modifiers (all optional): "
    "`payload_filter`, fusion\n`weights`, `as_of_micros` recency anchor, and `graph_expand`.",
    nullptr,
    nullptr,
    &new_entry<options_new>,
    nullptr,
    nullptr,
    &dealloc_instance<OptionsRecord>,
    static_cast<int>(sizeof(Instance<OptionsRecord>)),
};
PyTypeObject* g_options = nullptr;

// Copies onto a query that already has values. Missing weights leave the query's own weights in
// place, while the other four fields are overwritten even when empty: an unset as_of_micros clears
// one set earlier.
void copy_options(const OptionsRecord& r, mem::RecallQuery& out) {
  out.payload_filter = r.payload_filter;
  if (r.weights) out.weights = *r.weights;
  out.as_of_micros = r.as_of_micros;
  out.graph_expand = r.graph_expand;
  out.include_superseded = r.include_superseded;
}

}  // namespace

PyTypeObject* recall_options_type() { return class_type(options_record, g_options); }

bool recall_target_args(PyObject* text, PyObject* embedding, mem::RecallQuery& out) {
  if (!is_absent(text) && !extract_str(text, "text", out.text.emplace())) return false;
  if (!is_absent(embedding) && !sequence_to_floats(embedding, out.embedding.emplace())) {
    add_argument_note("embedding");
    return false;
  }
  return true;
}

bool recall_filter_args(PyObject* kinds, PyObject* options, mem::RecallQuery& out) {
  if (!is_absent(kinds) && !extract_str_list(kinds, "kinds", out.kinds)) return false;
  if (is_absent(options)) return true;
  if (!check_instance(options, recall_options_type(), "RecallOptions", "options")) return false;
  // The type check above must come first, because instance_of casts without being told whether the
  // object fits. The borrow lives until the function returns and so covers the whole copy.
  Borrow b = Borrow::shared(instance_of<OptionsRecord>(options)->borrow);
  if (!b) return false;
  copy_options(instance_of<OptionsRecord>(options)->payload, out);
  return true;
}

// Meant for a query whose arguments have been converted. The scan stops at the first NaN or
// infinity; a query with text alone skips it.
bool check_recall_query(const mem::RecallQuery& query) {
  if (query.embedding) {
    for (float v : *query.embedding) {
      if (!std::isfinite(v)) return value_error("embedding contains non-finite values (NaN or inf)");
    }
  }
  if (!query.text && !query.embedding) return value_error("text= or embedding= is required");
  return true;
}

}  // namespace orvanta::python
