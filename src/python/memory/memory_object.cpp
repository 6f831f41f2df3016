// The Memory class: a Python handle on the memory engine shared by every
// Memory object over one open database file. Not pinned to a thread; usable
// after the Database that made it is closed.
#include <atomic>
#include <cmath>
#include <memory>
#include <string>

#include "common/identifier.h"
#include "mem/atoms/atom_rows.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "python/errors.h"
#include "python/fork_refusal.h"
#include "python/memory/atom_dict.h"
#include "python/memory/memory_edges.h"
#include "python/memory/memory_methods.h"
#include "python/memory/memory_records.h"
#include "python/memory/model_adapters.h"
#include "python/py_lists.h"

namespace orvanta::python {

namespace {

// The engine with the count of its shares (memory_engine_share): references
// to it whose owners hold this Memory object too.
struct MemoryPayload {
  // Null once release_engine has run, from memory_clear or memory_dealloc, so each reader in this
  // file tests it before use.
  std::shared_ptr<mem::Memory> engine;
  // Kept in its own allocation because each EngineShare co-owns it: a share may outlive this
  // object and must still have a counter to lower.
  std::shared_ptr<std::atomic<long>> shares = std::make_shared<std::atomic<long>>(0);
};

// One share of an engine: one engine reference, counted while it lasts (the
// count rises after the reference is taken and falls before it goes, so a
// traversal in between sees one reference more than it can account for).
struct EngineShare {
  // The members take their references before the body runs, which gives the order described above.
  // Raising the count first would let it stand in for a foreign reference for a moment, and
  // memory_traverse could then match when it should not.
  EngineShare(std::shared_ptr<mem::Memory> e, std::shared_ptr<std::atomic<long>> c)
      : engine(std::move(e)), count(std::move(c)) {
    count->fetch_add(1, std::memory_order_acq_rel);
  }
  // A destructor body runs before the members are destroyed, so the count falls first. In the
  // other order a stale count could hide a foreign reference: with the share's reference gone, the
  // Memory plus one call in flight make 2, and 1 + a stale 1 is also 2, so the models would be
  // visited while the call still uses them.
  ~EngineShare() { count->fetch_sub(1, std::memory_order_acq_rel); }
  // A default copy would take a second reference without raising the count, and the two
  // destructors would then lower it twice.
  EngineShare(const EngineShare&) = delete;
  EngineShare& operator=(const EngineShare&) = delete;

  std::shared_ptr<mem::Memory> engine;
  std::shared_ptr<std::atomic<long>> count;
};

using Self = Instance<MemoryPayload>;

// Raised by the three places that read the payload's engine for a caller: borrow_engine,
// memory_engine_of and memory_engine_share.
constexpr const char* kCleared = "the memory engine was cleared by the garbage collector";

// The shared borrow of the object, empty with the exception set when it is
// refused, the engine is gone or this process is a fork of the engine's. Only
// a finaliser of an object in the Memory's own cycle can see it cleared.
Borrow borrow_engine(PyObject* self) {
  // The borrow comes before the look at the engine because memory_clear leaves the payload alone
  // while a borrow is held. From here to the end of the caller's scope the engine cannot be
  // emptied by the collector.
  Borrow b = Borrow::shared(instance_of<MemoryPayload>(self)->borrow);
  if (!b) return b;
  // A reference and not a copy: a copy would raise use_count for a moment and add an engine
  // reference that no share accounts for.
  const std::shared_ptr<mem::Memory>& engine = instance_of<MemoryPayload>(self)->payload.engine;
  if (!engine) {
    raise(programming_error(kCleared));
    return Borrow();
  }
  // Comes after the null test since it needs the engine's core. The empty Borrow is the one
  // failure signal callers have to check for all the refusals.
  if (refused_in_fork(engine->core())) return Borrow();
  return b;
}

// The engine under a shared borrow of the object; the borrow lives in `b`.
mem::Memory* engine_of(PyObject* self, Borrow& b) {
  // Assigned to the caller's variable so that the borrow outlasts this function. The raw pointer
  // returned owns nothing and may be used only while `b` is alive.
  b = borrow_engine(self);
  return b ? instance_of<MemoryPayload>(self)->payload.engine.get() : nullptr;
}

constexpr const char* kName[] = {"name"};
constexpr const char* kNameEmbedder[] = {"name", "embedder"};
constexpr const char* kReranker[] = {"reranker"};
constexpr const char* kRegionAtom[] = {"region", "atom"};
constexpr const char* kRegion[] = {"region"};
constexpr const char* kEdgeEnds[] = {"region", "src", "dst", "kind"};
// Five names, yet the spec in memory_link requires only the first four, which makes `weight`
// optional. In each table the order of the names is the order of the slots in the bound array `a`.
constexpr const char* kEdgeLink[] = {"region", "src", "dst", "kind", "weight"};
constexpr KeywordOnly kRerankerOptions[] = {{"strategy", false}, {"rrf_k", false}};
// Keyword-only names fill the slots after the positional ones: in memory_fetch_edges `region` is
// a[0], so `src` is a[1] and `limit` is a[4]. Reordering this table means renumbering those uses.
constexpr KeywordOnly kEdgeFilter[] = {
    {"src", false}, {"dst", false}, {"kind", false}, {"limit", false}};

PyObject* memory_create_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  static constexpr ArgSpec spec{"create_region", "Memory", kNameEmbedder, 2, {}};
  // One slot for each name in the spec, required or not; the size has to follow the name tables
  // when a parameter is added.
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string name;
  // Copied into a C++ string while the GIL is held, because the engine call below reads the name
  // with the GIL released and must not touch a Python object there.
  if (!extract_str(a[0], "name", name)) return nullptr;
  Borrow b;
  // The borrow must be in place before without_gil, which dereferences the result of
  // memory_engine_of with no null test. Holding `b` rules out a clear in between, and a cleared or
  // forked engine has already been refused here.
  if (engine_of(self, b) == nullptr) return nullptr;
  std::shared_ptr<mem::Embedder> embedder = embedder_from_object(a[1]);
  if (!embedder) return nullptr;
  // The lambda captures locals of this frame by reference; that holds because without_gil returns
  // only after the work is done. The embedder is moved out and must not be used afterwards.
  auto id = without_gil(self, [&](mem::Memory& engine) {
    return engine.create_region(name, std::move(embedder));
  });
  // Turning the engine's error into an exception creates Python objects, so it waits until
  // without_gil has returned and the GIL is held again.
  if (!id) return raise(memory_error_to_py(id.error()));
  return PyLong_FromLongLong(*id);
}

PyObject* memory_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"region", "Memory", kName, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string name;
  if (!extract_str(a[0], "name", name)) return nullptr;
  Borrow b;
  if (engine_of(self, b) == nullptr) return nullptr;
  auto identity = without_gil(self, [&](mem::Memory& engine) { return engine.region(name); });
  if (!identity) return raise(memory_error_to_py(identity.error()));
  // The result has two layers: the outer one is failure, handled above, and the inner one is
  // whether a region was found. An unknown name is thus None and not an exception.
  if (!*identity) Py_RETURN_NONE;
  return region_identity_into_py(std::move(**identity));
}

PyObject* memory_regions(PyObject* self) {
  Borrow b;
  if (engine_of(self, b) == nullptr) return nullptr;
  auto identities = without_gil(self, [](mem::Memory& engine) { return engine.regions(); });
  if (!identities) return raise(memory_error_to_py(identities.error()));
  // The element is taken by non-const reference so that its contents can be moved into the Python
  // object; `identities` is a local that nobody reads afterwards.
  return list_of(*identities, [](mem::RegionIdentity& identity) {
    return region_identity_into_py(std::move(identity));
  });
}

PyObject* memory_drop_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  static constexpr ArgSpec spec{"drop_region", "Memory", kName, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string name;
  if (!extract_str(a[0], "name", name)) return nullptr;
  Borrow b;
  if (engine_of(self, b) == nullptr) return nullptr;
  auto dropped = without_gil(self, [&](mem::Memory& engine) { return engine.drop_region(name); });
  if (!dropped) return raise(memory_error_to_py(dropped.error()));
  // The region is already gone at this point, so the None passes through
  // note_effect_if_interrupted with a text that says so, in case an interrupt arrived during the
  // call.
  return note_effect_if_interrupted(Py_NewRef(Py_None), "the region was dropped");
}

PyObject* memory_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"remember", "Memory", kRegionAtom, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  if (!extract_str(a[0], "region", region)) return nullptr;
  // Checked before the borrow, so a wrong argument type is reported without touching the engine.
  if (!check_instance(a[1], &PyDict_Type, "dict", "atom")) return nullptr;
  Borrow b;
  if (engine_of(self, b) == nullptr) return nullptr;
  mem::AtomInput atom;
  // The whole dict is read into `atom` while the GIL is held. The engine call that follows works
  // on that C++ value alone, so other threads may change the dict meanwhile without affecting what
  // is stored.
  if (!parse_atom_dict(a[1], atom)) return nullptr;
  auto id = without_gil(self, [&](mem::Memory& engine) { return engine.remember(region, atom); });
  if (!id) return raise(memory_error_to_py(id.error()));
  return PyLong_FromLongLong(*id);
}

PyObject* memory_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"link", "Memory", kEdgeLink, 4, {}};
  PyObject* a[5];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  std::int64_t src = 0;
  std::int64_t dst = 0;
  std::string kind_name;
  double weight = 1.0;  // narrowed to f32 below; None is refused
  // The chain stops at the first argument that fails and leaves that argument's exception set. The
  // test of a[4] is for null, not is_absent: null means `weight` was omitted and 1.0 stands, while
  // anything passed has to convert.
  if (!extract_str(a[0], "region", region) || !extract_i64(a[1], "src", src) ||
      !extract_i64(a[2], "dst", dst) || !extract_str(a[3], "kind", kind_name) ||
      (a[4] != nullptr && !extract_f64(a[4], "weight", weight))) {
    return nullptr;
  }
  Borrow b;
  if (engine_of(self, b) == nullptr) return nullptr;
  // The kind's name is resolved after the borrow, so when both are wrong the caller hears of the
  // unusable engine first. The order also keeps the GIL-free section below free of anything that
  // sets an exception.
  mem::EdgeKind kind{};
  if (!parse_edge_kind(kind_name, kind)) return nullptr;
  auto linked = without_gil(self, [&](mem::Memory& engine) {
    return engine.link(region, src, dst, static_cast<float>(weight), kind, std::nullopt);
  });
  if (!linked) return raise(memory_error_to_py(linked.error()));
  Py_RETURN_NONE;
}

PyObject* memory_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"unlink", "Memory", kEdgeEnds, 4, {}};
  PyObject* a[4];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  std::int64_t src = 0;
  std::int64_t dst = 0;
  std::string kind_name;
  if (!extract_str(a[0], "region", region) || !extract_i64(a[1], "src", src) ||
      !extract_i64(a[2], "dst", dst) || !extract_str(a[3], "kind", kind_name)) {
    return nullptr;
  }
  Borrow b;
  if (engine_of(self, b) == nullptr) return nullptr;
  mem::EdgeKind kind{};
  if (!parse_edge_kind(kind_name, kind)) return nullptr;
  auto removed = without_gil(
      self, [&](mem::Memory& engine) { return engine.unlink(region, src, dst, kind); });
  if (!removed) return raise(memory_error_to_py(removed.error()));
  // A missing edge is an ordinary False; only an engine error raises.
  return PyBool_FromLong(*removed ? 1 : 0);
}

// One end's filter: any id when the argument is absent or None.
bool edge_end_filter(PyObject* o, const char* name, mem::IdFilter& out) {
  // Leaves `out` as the caller built it, and a default filter matches any id. So src=None and no
  // `src` at all behave alike, while src=7 becomes IdFilter::one(7).
  if (is_absent(o)) return true;
  std::int64_t id = 0;
  if (!extract_i64(o, name, id)) return false;
  out = mem::IdFilter::one(id);
  return true;
}

// The evidence of each edge is charged to the calling thread's read budget
// by the engine as it decodes the edge, so nothing is charged here.
PyObject* memory_fetch_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  static constexpr ArgSpec spec{"fetch_edges", "Memory", kRegion, 1, kEdgeFilter};
  PyObject* a[5];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  mem::EdgeQuery query;
  std::string kind_name;
  // `src`, `dst` and `kind` accept None as "no filter". `limit` is tested for null only, so an
  // explicit None goes to extract_u64 like any other value; when it is omitted, the default of
  // EdgeQuery stays.
  if (!extract_str(a[0], "region", region) || !edge_end_filter(a[1], "src", query.src) ||
      !edge_end_filter(a[2], "dst", query.dst) ||
      (!is_absent(a[3]) && !extract_str(a[3], "kind", kind_name)) ||
      (a[4] != nullptr && !extract_u64(a[4], "limit", query.limit))) {
    return nullptr;
  }
  Borrow b;
  if (engine_of(self, b) == nullptr) return nullptr;
  // Absence is tested again on the argument and not on kind_name: an empty text passed by the
  // caller is a kind to be parsed, whereas an omitted one leaves the query without a kind filter.
  if (!is_absent(a[3])) {
    mem::EdgeKind kind{};
    if (!parse_edge_kind(kind_name, kind)) return nullptr;
    query.kind = kind;
  }
  auto edges = without_gil(
      self, [&](mem::Memory& engine) { return engine.fetch_edges(region, query); });
  if (!edges) return raise(memory_error_to_py(edges.error()));
  return list_of(*edges, edge_to_dict);
}

// The strategy named in any ASCII case; false with ValueError otherwise.
bool parse_rerank_strategy(std::string_view text, mem::RerankStrategy& out) {
  // Kept in a named local because the views compared below look into it. "RRF" and "Rrf" both
  // select Rrf, and the error message quotes the lowered text, so 'Foo' is reported as 'foo'.
  const LoweredName lower = ascii_lowercase(text);
  if (lower.view() == "rrf") {
    out = mem::RerankStrategy::Rrf;
  } else if (lower.view() == "replace") {
    out = mem::RerankStrategy::Replace;
  } else {
    const std::string msg = "unknown rerank strategy '" + lower.to_string() + "' (replace|rrf)";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return false;
  }
  return true;
}

// The set_reranker body runs with the GIL held throughout: the slot's lock
// is only held for the swap, never while a reranker runs.
PyObject* memory_set_reranker(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  static constexpr ArgSpec spec{"set_reranker", "Memory", kReranker, 1, kRerankerOptions};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // This default and the 20.0 below are repeated as text in the docstring's signature in
  // `methods`; change them together.
  std::string strategy_text = "rrf";
  if (a[1] != nullptr && !extract_str(a[1], "strategy", strategy_text)) return nullptr;
  double rrf_k_wide = 20.0;
  if (a[2] != nullptr && !extract_f64(a[2], "rrf_k", rrf_k_wide)) return nullptr;
  // Narrowed before the range test below, so that the test sees the value the engine gets: 1e-60
  // is positive as a double but becomes 0.0f here and is refused.
  const auto rrf_k = static_cast<float>(rrf_k_wide);
  Borrow b;
  // The raw pointer is enough here because the GIL is never released around the engine call and
  // `b` keeps the payload from being cleared while the argument conversions below run.
  mem::Memory* engine = engine_of(self, b);
  if (engine == nullptr) return nullptr;
  std::shared_ptr<mem::Reranker> reranker = reranker_from_object(a[0]);
  if (!reranker) return nullptr;
  mem::RerankStrategy strategy{};
  if (!parse_rerank_strategy(strategy_text, strategy)) return nullptr;
  // Applies to the rrf strategy only; with "replace" the value is passed on untested. The float
  // comparison alone would let infinity through, hence isfinite.
  if (strategy == mem::RerankStrategy::Rrf && !(std::isfinite(rrf_k) && rrf_k > 0.0f)) {
    PyErr_SetString(PyExc_ValueError, "rrf_k must be finite and greater than zero");
    return nullptr;
  }
  // Reached only when every argument has been accepted, so a refused call leaves the reranker
  // attached before it in place.
  engine->set_reranker(std::move(reranker), strategy, rrf_k);
  Py_RETURN_NONE;
}

PyObject* memory_clear_reranker(PyObject* self) {
  Borrow b;
  mem::Memory* engine = engine_of(self, b);
  if (engine == nullptr) return nullptr;
  // Detaching uses the same entry point as attaching: a null reranker with strategy None. The 0.0f
  // is a filler, as the positive rrf_k rule belongs to the Rrf strategy.
  engine->set_reranker(nullptr, mem::RerankStrategy::None, 0.0f);
  Py_RETURN_NONE;
}

// These flags promise CPython the (self, args, nargs, kwnames) calling form of the bodies. An
// entry whose flags and body disagree would be called with the wrong arguments.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// CPython keeps pointers into this array, so it needs static lifetime, and it stops at the null
// entry at the end. The text before "--" in each docstring becomes the method's signature for
// introspection; defaults written there are only text and must be kept equal to those in the
// bodies.
PyMethodDef methods[] = {
    {"create_region", fast_method<memory_create_region>(), kFast,
     "create_region($self, name, embedder)\n--\n\nCreate a plaintext region bound to `embedder`."},
    {"create_encrypted_region", fast_method<memory_create_encrypted_region>(), kFast,
     "create_encrypted_region($self, name, embedder)\n--\n\nCreate an encrypted region (per-atom "
     "sealing + crypto-erasure).\n\nRequires a database opened with `region_keys=True`."},
    {"regions", noargs_method<memory_regions>(), METH_NOARGS,
     "regions($self)\n--\n\nIdentities for operational regions whose persisted key state is "
     "live.\n\nNo embedder or attachment is needed, but encrypted rows still authenticate\ntheir "
     "region-key binding. Use `Database.memory_maintenance().regions()` to\ninventory rows whose "
     "content key may already be unavailable."},
    {"region", fast_method<memory_region>(), kFast,
     "region($self, name)\n--\n\nOne operational region identity, including its live key-state "
     "check."},
    {"attach_existing_region", fast_method<memory_attach_existing_region>(), kFast,
     "attach_existing_region($self, name, embedder)\n--\n\nAttach an existing region bound to "
     "`embedder`."},
    {"drop_region", fast_method<memory_drop_region>(), kFast, "drop_region($self, name)\n--\n\n"},
    {"reclassify_region", fast_method<memory_reclassify_region>(), kFast,
     "reclassify_region($self, name, model_id)\n--\n\nCorrect persisted model provenance without "
     "changing vectors.\n\nUse only when the vectors are already right and the recorded "
     "`model_id` is wrong;\nevery engine over the database then needs `attach_existing_region` "
     "with an\nembedder reporting the new id."},
    {"reembed_region", fast_method<memory_reembed_region>(), kFast,
     "reembed_region($self, name, embedder)\n--\n\nRecompute a region's vectors with a different "
     "model, from the stored text.\n\nThe opposite fault to `reclassify_region`: use it when the "
     "vectors themselves\nare wrong. Atom ids are preserved and only the vectors change; the\n"
     "`similar_to` edge web is rebuilt over them. A region holding atoms that\ncarry a vector but "
     "no text is refused. Resumable: after a failure, a call\nwith the same embedder continues "
     "where the last one stopped. Returns a\n`ReembedReport`."},
    {"remember", fast_method<memory_remember>(), kFast,
     "remember($self, region, atom)\n--\n\nStore one atom and return its id.\n\n`atom` is a dict "
     "with \"kind\" and \"text\" (str) and optionally \"payload\"\n(JSON-serialisable), "
     "\"importance\" and \"confidence\" (float), \"created_at\" and\n\"expires_at\" (int "
     "microseconds since the epoch), \"immutable\" (bool) and\n\"embedding\" (a sequence of "
     "floats used in place of embedding the text)."},
    {"remember_if_absent_keyed", fast_method<memory_remember_if_absent_keyed>(), kFast,
     "remember_if_absent_keyed($self, region, atom, key)\n--\n\nStore `atom` under the idempotency `key` unless the key is live.\n\nAn identical retry returns the id stored by the first request with\n`inserted = false`; changed reuse of a live key fails without modifying\nthe stored atom."},
    {"remember_if_absent_keyed_batch", fast_method<memory_remember_if_absent_keyed_batch>(), kFast,
     "remember_if_absent_keyed_batch($self, region, entries)\n--\n\nStore `(atom, key)` pairs in one transaction without replacing any live\nkey. Outcomes keep input order and tell inserts from exact replays."},
    {"remember_replacing_keyed", fast_method<memory_remember_replacing_keyed>(), kFast,
     "remember_replacing_keyed($self, region, atom, key)\n--\n\nMake `atom` the sole occupant of `key` and return its id.\n\nInsert, rebind and the delete of the superseded row commit together, so\nconcurrent writers to one key serialise instead of each inserting; an\nidentical retry returns the stored id untouched. Keys are scoped to\n`(region, kind)`."},
    {"remember_replacing_keyed_batch", fast_method<memory_remember_replacing_keyed_batch>(), kFast,
     "remember_replacing_keyed_batch($self, region, entries)\n--\n\nReplace-by-key for `(atom, key)` pairs in one transaction (one durable\nsync for the whole batch). Returns the ids in order; keys must be distinct\nwithin a batch."},
    {"remember_batch", fast_method<memory_remember_batch>(), kFast,
     "remember_batch($self, region, atoms)\n--\n\nRemember a list of atom dicts in one transaction. Returns their ids."},
    {"recall", fast_method<memory_recall>(), kFast,
     "recall($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None)\n--\n\nHybrid recall by `text` (embedded + keyword-ranked) and/or a precomputed\n`embedding`; returns the top `k` atoms by fused relevance. `options` carries the\nadvanced `RecallQuery` modifiers (payload filter, weights, recency, graph)."},
    {"preflight_mmr", fast_method<memory_preflight_mmr>(), kFast,
     "preflight_mmr($self, region, *, k=4, fetch_k=20, lambda_mult=0.5)\n--\n\nValidate MMR limits and the attached region without embedding or reading atoms."},
    {"recall_mmr", fast_method<memory_recall_mmr>(), kFast,
     "recall_mmr($self, region, *, text=None, embedding=None, k=4, fetch_k=20, lambda_mult=0.5, kinds=None, options=None)\n--\n\nRecall `fetch_k` candidates from a cosine region, then return `k` selected\nby maximal marginal relevance. Graph expansion is not supported."},
    {"profile", fast_method<memory_profile>(), kFast,
     "profile($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None, edge_limit=500)\n--\n\nRecall atoms and return their induced region-local edge subgraph."},
    {"fetch", fast_method<memory_fetch>(), kFast,
     "fetch($self, region, kind, *, payload_filter=None, limit=100, newest=False, after_id=None)\n--\n\nNon-semantic fetch of a `kind`, optionally narrowed by a JSONB `payload_filter`.\n\nAlways id-ascending; `newest` takes the last `limit` rows, `after_id` pages."},
    {"fetch_one", fast_method<memory_fetch_one>(), kFast,
     "fetch_one($self, region, atom_id)\n--\n\n"},
    {"fetch_by_ids", fast_method<memory_fetch_by_ids>(), kFast,
     "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order; missing atoms are returned as `None`."},
    {"count", fast_method<memory_count>(), kFast, "count($self, region, kind)\n--\n\n"},
    {"link", fast_method<memory_link>(), kFast,
     "link($self, region, src, dst, kind, weight=1.0)\n--\n\nLink two atoms with a typed edge "
     "(causes/contradicts/refines/precedes/\nsupersedes/derived_from/depends_on/similar_to)."},
    {"unlink", fast_method<memory_unlink>(), kFast,
     "unlink($self, region, src, dst, kind)\n--\n\nRemove one exact typed edge. Returns false "
     "when it does not exist."},
    {"evict", fast_method<memory_evict>(), kFast,
     "evict($self, region, policy)\n--\n\nEvict atoms by policy; returns the number removed."},
    {"forget", fast_method<memory_forget>(), kFast,
     "forget($self, region, ids, force=False, cascade_dependents=False)\n--\n\nForget atoms, optionally including their transitive provenance dependents.\n\nEncrypted regions use cryptographic erasure and return its receipt."},
    {"verify", fast_method<memory_verify>(), kFast,
     "verify($self, region, ids)\n--\n\nAttest the integrity/origin of atoms (encrypted regions)."},
    {"update_atom_payload", fast_method<memory_update_atom_payload>(), kFast,
     "update_atom_payload($self, region, atom_id, payload)\n--\n\nReplace an atom's JSON payload; returns false for an exact no-op."},
    {"fetch_last", fast_method<memory_fetch_last>(), kFast,
     "fetch_last($self, region, kind)\n--\n\nThe most recently created atom of `kind`, if any."},
    {"fetch_edges", fast_method<memory_fetch_edges>(), kFast,
     "fetch_edges($self, region, *, src=None, dst=None, kind=None, limit=1000)\n--\n\nRead at "
     "most `limit` live region-local edges, optionally filtered by\n`src`/`dst`/`kind`; each is "
     "`{src, dst, kind, weight, evidence}`."},
    {"evolve", fast_method<memory_evolve>(), kFast,
     "evolve($self, region, atom_id, neighbors, max_distance)\n--\n\nRecompute an atom's `similar_to` links by ANN search; returns\n`{links_added, importance}`."},
    {"summarize", fast_method<memory_summarize>(), kFast,
     "summarize($self, region, since_micros, *, after_kind=None, limit=256)\n--\n\nOne bounded kind-summary page since `since_micros`."},
    {"set_reranker", fast_method<memory_set_reranker>(), kFast,
     "set_reranker($self, reranker, *, strategy=\"rrf\", rrf_k=20.0)\n--\n\nAttach a "
     "cross-encoder reranker applied in `recall` before truncation.\n\n`reranker` provides "
     "`model_id` (str) and `rerank_with_cancel(query, passages,\ncancel_token)` returning one "
     "float score per passage. `strategy` is \"rrf\"\n(reciprocal-rank fusion of the fused and "
     "reranked orders, damped by `rrf_k`)\nor \"replace\" (the reranker's scores replace the "
     "fused order)."},
    {"clear_reranker", noargs_method<memory_clear_reranker>(), METH_NOARGS,
     "clear_reranker($self)\n--\n\nDetach the reranker so later `recall`s use linear fusion only "
     "(the default)."},
    {"persist_ann_index", fast_method<memory_persist_ann_index>(), kFast,
     "persist_ann_index($self, region)\n--\n\nFreeze the region's ANN index into a persisted "
     "segment so a later cold reopen\nloads it instead of paying the full PALIX rebuild (sealed "
     "under an erasable\nkey for encrypted regions). Returns the segment manifest dict."},
    {"ann_cache_status", fast_method<memory_ann_cache_status>(), kFast,
     "ann_cache_status($self, region)\n--\n\nHow the region's recall is served: `None` if "
     "nothing is cached yet, else\n{\"source\": \"loaded\", \"segment_b3\": bytes} or "
     "{\"source\": \"built\", \"refusal\": str | None}."},
    {nullptr, nullptr, 0, nullptr},
};

// The engine reference may be the last: it goes without the GIL (closing an
// engine takes its locks and may close the database); the models' references
// it held are released when the GIL comes back.
void release_engine(PyObject* self) {
  destruction_guard([&] {
    // Moving the reference out empties the payload before anything is destroyed, so code that runs
    // during the destruction finds a cleared Memory and not a half-closed engine. It also makes a
    // second call harmless: memory_dealloc after memory_clear finds null and does nothing.
    std::shared_ptr<mem::Memory> engine = std::move(instance_of<MemoryPayload>(self)->payload.engine);
    // Drops this object's reference only. The engine itself goes here if no share, call in flight
    // or other Memory object still holds it.
    if (engine) run_without_gil([&] { engine.reset(); });
  });
}

// The embedders and reranker of the engine lead back to the Memory when one
// of them (its class, its module's globals) reaches it: the collector sees
// them through the Memory while every reference to the engine is the
// Memory's own or a share, whose owner holds the Memory and so is collected
// with it. Any other reference (a call in flight, the Memory object of another
// Database of the file) keeps the models reachable while it lasts and hides
// them: each model reference is visited once at most.
int memory_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, which the collector must be told of.
  // It stands before the early return below so that it is reported even when the models are hidden
  // or the engine is gone.
  Py_VISIT(Py_TYPE(self));
  const MemoryPayload& p = instance_of<MemoryPayload>(self)->payload;
  // The 1 is the payload's own reference. With two shares out, use_count is 3 and equals 1 + 2, so
  // the models are visited; a call in flight makes it 4 and they are skipped. Skipping is the
  // cautious side: objects with references unaccounted for are taken as reachable.
  if (!p.engine || p.engine.use_count() != 1 + p.shares->load(std::memory_order_acquire)) return 0;
  return visit_held_objects_of(*p.engine, visit, arg);
}

// A call in flight (a borrow held) keeps the engine: the cycle is left whole
// for a later collection.
int memory_clear(PyObject* self) {
  // Methods hold a raw engine pointer, or rely on a non-null payload, for as long as their borrow
  // lasts. Emptying the payload under them would break both.
  if (instance_of<MemoryPayload>(self)->borrow.load(std::memory_order_acquire) != 0) return 0;
  release_engine(self);
  return 0;
}

constexpr GcSlots memory_gc{&memory_traverse, &memory_clear};

// The order of the three steps matters. Untracking comes first because release_engine gives up the
// GIL, and another thread's collection must not traverse an object being torn down. The engine is
// released before dealloc_instance, since destroying the payload with the reference still inside
// would run the engine's destructor with the GIL held.
void memory_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  release_engine(self);
  dealloc_instance<MemoryPayload>(self);
}

// The instance size is that of Self, the wrapper holding both the borrow state and the payload,
// and not of MemoryPayload alone.
const ClassRecord record{
    "builtins.Memory",
    "The memory engine over a `Database`. Obtain via `db.memory()`.\n\nShares the engine's "
    "database reference and remains usable after the originating\nPython `Database` handle "
    "closes.",
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &memory_dealloc,
    static_cast<int>(sizeof(Self)),
};

// Null until the type is first asked for; reached only through memory_type, so use that and not
// this variable.
PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* memory_type() { return class_type(record, g_type, &memory_gc); }

const DatabaseCore* core_of(const mem::Memory& engine) noexcept { return &engine.core(); }

// Gives the method bodies outside this file the same refusals as the ones here: a conflicting
// borrow, a cleared engine, a forked process.
Borrow memory_borrow(PyObject* memory) { return borrow_engine(memory); }

// Each object starts with a counter of its own at zero. Two Memory objects over one engine
// therefore give a use_count of 2 against 1 + 0 for either, and neither reports the models until
// the other is gone.
PyObject* memory_into_py(std::shared_ptr<mem::Memory> engine) {
  return create_instance(memory_type(), MemoryPayload{std::move(engine)});
}

// Returns a plain reference that is not entered in the shares, so the collector sees the engine as
// in use from outside while it lasts. That suits a call in flight; an owner that stores the engine
// for longer and also holds the Memory should take memory_engine_share.
std::shared_ptr<mem::Memory> memory_engine_of(PyObject* memory) {
  std::shared_ptr<mem::Memory> engine = instance_of<MemoryPayload>(memory)->payload.engine;
  if (!engine) {
    raise(programming_error(kCleared));
  } else if (refused_in_fork(engine->core())) {
    // Dropping the copy makes null the single sign of failure, with the exception already set in
    // both cases.
    engine.reset();
  }
  return engine;
}

// The caller must keep the Memory object alive for as long as it keeps the result. The count tells
// memory_traverse that this reference belongs to an owner the collector can reach; without such an
// owner the models could be judged garbage while the engine is still in use.
std::shared_ptr<mem::Memory> memory_engine_share(PyObject* memory) {
  const MemoryPayload& p = instance_of<MemoryPayload>(memory)->payload;
  if (!p.engine) {
    raise(programming_error(kCleared));
    return nullptr;
  }
  if (refused_in_fork(p.engine->core())) return nullptr;
  auto share = std::make_shared<EngineShare>(p.engine, p.shares);
  // Fetched now because `share` is moved from on the next line and is null afterwards.
  mem::Memory* engine = share->engine.get();
  // The result points at the engine but owns the EngineShare. Copying it raises the share's
  // reference count and not the engine's, so ten copies still weigh as one engine reference and
  // one count, and the last copy to go runs ~EngineShare, which settles both.
  return std::shared_ptr<mem::Memory>(std::move(share), engine);
}

}  // namespace orvanta::python
