// Memory.recall, recall_mmr, preflight_mmr and profile: arguments converted
// with the GIL held, one engine call without it, hits turned into AtomHits.
#include <string>

#include "core/database_core.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "mem/recall/recall_entry.h"
#include "mem/recall/recall_hooks.h"
#include "mem/recall/recall_records.h"
#include "python/arg_binder.h"
#include "python/errors.h"
#include "python/memory/atom_hit.h"
#include "python/memory/memory_edges.h"
#include "python/memory/memory_methods.h"
#include "python/memory/recall_options.h"
#include "python/py_lists.h"

namespace orvanta::python {

namespace {

constexpr const char* kRegion[] = {"region"};
// region is the only named parameter, so these start at a[1]: text, embedding, k, kinds and
// options occupy a[1] to a[5].
constexpr KeywordOnly kRecallArgs[] = {
    {"text", false}, {"embedding", false}, {"k", false}, {"kinds", false}, {"options", false}};
// Repeats the recall keywords in the same order and puts edge_limit last, which keeps a[1] to a[5]
// the same in both functions.
constexpr KeywordOnly kProfileArgs[] = {{"text", false},  {"embedding", false},
                                        {"k", false},     {"kinds", false},
                                        {"options", false}, {"edge_limit", false}};
// fetch_k and lambda_mult sit between k and kinds, so the filter arguments move to a[6] and a[7]
// here.
constexpr KeywordOnly kMmrArgs[] = {{"text", false},        {"embedding", false},
                                    {"k", false},           {"fetch_k", false},
                                    {"lambda_mult", false}, {"kinds", false},
                                    {"options", false}};
constexpr KeywordOnly kPreflightArgs[] = {{"k", false}, {"fetch_k", false}, {"lambda_mult", false}};

// An optional count argument: `fallback` when absent, None refused.
bool count_arg(PyObject* o, const char* name, std::uint64_t fallback, std::uint64_t& out) {
  // The fallback is stored before the test, so an absent argument succeeds with out already set.
  out = fallback;
  return o == nullptr || extract_u64(o, name, out);
}

bool lambda_arg(PyObject* o, float& out) {
  double wide = 0.5;
  if (o != nullptr && !extract_f64(o, "lambda_mult", wide)) return false;
  out = static_cast<float>(wide);
  return true;
}

}  // namespace

PyObject* memory_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"recall", "Memory", kRegion, 1, kRecallArgs};
  PyObject* a[6];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  mem::RecallQuery query;
  // The query is filled piece by piece, and check_recall_query comes last because it judges the
  // finished query. The first step that fails ends the chain with its Python error set.
  if (!extract_str(a[0], "region", region) || !recall_target_args(a[1], a[2], query) ||
      !count_arg(a[3], "k", 10, query.k) || !recall_filter_args(a[4], a[5], query) ||
      !check_recall_query(query)) {
    return nullptr;
  }
  auto hits = without_gil(
      self, [&](mem::Memory& engine) { return engine.recall(region, std::move(query)); });
  if (!hits) return raise(memory_error_to_py(hits.error()));
  return atom_hits_to_list(std::move(*hits));
}

PyObject* memory_profile(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"profile", "Memory", kRegion, 1, kProfileArgs};
  PyObject* a[7];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  mem::RecallQuery query;
  std::uint64_t edge_limit = 0;
  // Same chain as in recall with edge_limit added, 500 when absent. It stays a separate local
  // because it limits the edges of the profile and is not part of the query.
  if (!extract_str(a[0], "region", region) || !recall_target_args(a[1], a[2], query) ||
      !count_arg(a[3], "k", 10, query.k) || !recall_filter_args(a[4], a[5], query) ||
      !count_arg(a[6], "edge_limit", 500, edge_limit) || !check_recall_query(query)) {
    return nullptr;
  }
  auto profile = without_gil(self, [&](mem::Memory& engine) {
    return engine.profile(region, std::move(query), edge_limit);
  });
  if (!profile) return raise(memory_error_to_py(profile.error()));
  // Edges and atoms are separate members of the profile, so moving the atoms out below does not
  // disturb the edges or the edges_truncated flag read later.
  PyRef edges = PyRef::steal(list_of(profile->edges, edge_to_dict));
  if (!edges) return nullptr;
  PyRef atoms = PyRef::steal(atom_hits_to_list(std::move(profile->atoms)));
  if (!atoms) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  // Py_True and Py_False are passed as borrowed references; the dictionary takes its own, so there
  // is nothing to release for them.
  if (!dict || PyDict_SetItemString(dict.get(), "atoms", atoms.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "edges", edges.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "edges_truncated",
                           profile->edges_truncated ? Py_True : Py_False) < 0) {
    return nullptr;
  }
  return dict.release();
}

// The engine makes the MMR checks in their order (cancellation, lambda,
// candidate count, graph expansion, then the region's own limits) before it
// embeds or reads anything.
PyObject* memory_recall_mmr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  static constexpr ArgSpec spec{"recall_mmr", "Memory", kRegion, 1, kMmrArgs};
  PyObject* a[8];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  mem::RecallQuery query;
  mem::MmrRequest mmr;
  // The two counts go to different places: k, the number of results, to mmr.k, and fetch_k, the
  // number of candidates, to query.k. With both absent the engine gets mmr.k 4 and query.k 20, and
  // check_recall_query sees the 20.
  if (!extract_str(a[0], "region", region) || !recall_target_args(a[1], a[2], query) ||
      !count_arg(a[3], "k", 4, mmr.k) || !count_arg(a[4], "fetch_k", 20, query.k) ||
      !lambda_arg(a[5], mmr.lambda_mult) || !recall_filter_args(a[6], a[7], query) ||
      !check_recall_query(query)) {
    return nullptr;
  }
  auto hits = without_gil(self, [&](mem::Memory& engine) {
    // The cancel token is taken from the engine's core inside the lambda, so it is the one current
    // when the call starts.
    return engine.recall_mmr(region, std::move(query), mmr, engine.core().current_cancel_token());
  });
  if (!hits) return raise(memory_error_to_py(hits.error()));
  return atom_hits_to_list(std::move(*hits));
}

// Lets a caller test the MMR numbers against a region without giving text or an embedding. The
// defaults 4, 20 and 0.5 repeat those of recall_mmr and have to change together with them, or the
// two calls would judge different requests.
PyObject* memory_preflight_mmr(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  static constexpr ArgSpec spec{"preflight_mmr", "Memory", kRegion, 1, kPreflightArgs};
  PyObject* a[4];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::uint64_t k = 0;
  std::uint64_t fetch_k = 0;
  float lambda_mult = 0.5f;
  if (!extract_str(a[0], "region", region) || !count_arg(a[1], "k", 4, k) ||
      !count_arg(a[2], "fetch_k", 20, fetch_k) || !lambda_arg(a[3], lambda_mult)) {
    return nullptr;
  }
  auto checked = without_gil(self, [&](mem::Memory& engine) {
    return engine.preflight_mmr(region, k, fetch_k, lambda_mult);
  });
  // Only success or failure matters: an engine error is raised, and a passed check returns None.
  if (!checked) return raise(memory_error_to_py(checked.error()));
  Py_RETURN_NONE;
}

}  // namespace orvanta::python
