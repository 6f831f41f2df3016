// SelfModel, CoInstantiationCheck, ChainReport and VerifiedExport: the value
// records of the audit chain, the self-model chain and verified exports.
#include <fmt/core.h>

#include "ai/graph/belief_graph.h"
#include "ai/graph/coinstantiation_check.h"
#include "ai/graph/self_model_chain.h"
#include "python/agent/agent_dicts.h"
#include "python/agent/agent_records.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/dict_keys.h"
#include "python/entries.h"
#include "python/memory/memory_records.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

// The closing row shared by the four property tables of this file. CPython stops at the null name;
// a table without it would be read past its end.
constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// Ids are unsigned in the graph and signed in Python.
PyObject* id_object(std::uint64_t id) {
  // Reinterprets the 64 bits as signed. Ids below 2^63 look the same on both sides, while 2^64 - 1
  // appears as -1. The constructors cast back the other way, so an id read from one record can be
  // passed to another unchanged.
  return PyLong_FromLongLong(static_cast<std::int64_t>(id));
}

// ---- SelfModel ----

using ai::SelfModel;

// Implements SelfModel(identity, *, goal_ref=None). Arguments are bound first, then converted, and
// the instance is created last, so a failure at any earlier step leaves no half-built Python
// object.
PyObject* self_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"identity"};
  // The false marks goal_ref as optional; its absence is dealt with after binding.
  static constexpr KeywordOnly kKeywords[] = {{"goal_ref", false}};
  static constexpr ArgSpec spec{"__new__", "SelfModel", kParams, 1, kKeywords};
  // One slot per parameter, positional ones first: a[0] is identity and a[1] is goal_ref. The
  // array size must grow with the two parameter lists.
  PyObject* a[2];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  SelfModel model;
  std::int64_t goal_ref = 0;
  // The checks short-circuit, so the first conversion that fails ends the call and its error is
  // the one Python sees. goal_ref is converted only when it was given.
  if (!extract_str(a[0], "identity", model.identity) ||
      (!is_absent(a[1]) && !extract_i64(a[1], "goal_ref", goal_ref))) {
    return nullptr;
  }
  // Left unset when the argument is absent, so "no goal" stays distinct from goal 0. A goal_ref of
  // -1 is stored as 2^64 - 1 and reads back as -1.
  if (!is_absent(a[1])) model.goal_ref = static_cast<std::uint64_t>(goal_ref);
  // Uses the type Python passed to __new__, where self_model_into_py uses self_model_type().
  return create_instance(type, std::move(model));
}

PyObject* self_model_identity(PyObject* s) {
  return read_record<SelfModel>(s, [](const SelfModel& r) { return str_object(r.identity); });
}
// Tests presence, so a stored goal of 0 is returned as 0. None needs Py_NewRef because a getter
// hands its caller an owned reference.
PyObject* self_model_goal_ref(PyObject* s) {
  return read_record<SelfModel>(s, [](const SelfModel& r) {
    return r.goal_ref ? id_object(*r.goal_ref) : Py_NewRef(Py_None);
  });
}
// Shows the identity alone. Two models with the same identity and different goals print alike, so
// compare goal_ref to tell them apart.
PyObject* self_model_repr(PyObject* s) {
  return read_record<SelfModel>(s, [](const SelfModel& r) {
    return str_object(fmt::format("SelfModel(identity={})", repr_quoted(r.identity)));
  });
}

PyGetSetDef self_model_properties[] = {
    {"identity", &getter_entry<self_model_identity>, nullptr, "Who the agent is.", nullptr},
    {"goal_ref", &getter_entry<self_model_goal_ref>, nullptr,
     "The atom id of the goal the agent serves, or None.", nullptr},
    kEnd,
};

// CPython takes the text before "--" and the blank line as the signature for inspect and help(),
// and shows the rest as the docstring. That works only while the first line starts with the
// class's own name followed by a parenthesis.
const ClassRecord self_model_record{
    "builtins.SelfModel",
    "SelfModel(identity, *, goal_ref=None)\n--\n\n"
    "The agent's description of itself: who it is and the goal it serves.",
    nullptr, self_model_properties, &new_entry<self_model_new>, &repr_entry<self_model_repr>,
    nullptr, &dealloc_instance<SelfModel>, static_cast<int>(sizeof(Instance<SelfModel>)),
};
PyTypeObject* g_self_model = nullptr;

// ---- CoInstantiationCheck ----

using Check = ai::CoInstantiationCheck;

// Builds a check that is not yet part of a chain. The verdict, version, timestamp and hashes are
// not parameters, so Python code cannot choose them here.
PyObject* check_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The order of these names fixes the indexes of a[] below and is also the positional order
  // callers rely on. Moving a name means moving its extraction too.
  static constexpr const char* kParams[] = {"action_id",       "goal_ref",
                                            "self_model_ref",  "has_provenance",
                                            "constraints_satisfied", "drift_count",
                                            "drift_bound"};
  static constexpr ArgSpec spec{"__new__", "CoInstantiationCheck", kParams, 7, {}};
  PyObject* a[7];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  // Everything is converted into locals first; Check::create runs only after all seven have
  // succeeded.
  std::string action_id;
  std::int64_t goal_ref = 0;
  std::int64_t self_model_ref = 0;
  bool has_provenance = false;
  bool constraints_satisfied = false;
  std::uint32_t drift_count = 0;
  std::uint32_t drift_bound = 0;
  if (!extract_str(a[0], "action_id", action_id) || !extract_i64(a[1], "goal_ref", goal_ref) ||
      !extract_i64(a[2], "self_model_ref", self_model_ref) ||
      !extract_bool(a[3], "has_provenance", has_provenance) ||
      !extract_bool(a[4], "constraints_satisfied", constraints_satisfied) ||
      !extract_u32(a[5], "drift_count", drift_count) ||
      !extract_u32(a[6], "drift_bound", drift_bound)) {
    return nullptr;
  }
  // Check::create settles the verdict from these inputs. By the rule in the class text, two true
  // flags with drift_count 3 and drift_bound 2 give "drift", a count of 2 gives "pass", and one
  // false flag gives "violation" whatever the counts are.
  return create_instance(
      type, Check::create(std::move(action_id), static_cast<std::uint64_t>(goal_ref),
                          static_cast<std::uint64_t>(self_model_ref), has_provenance,
                          constraints_satisfied, drift_count, drift_bound));
}

// These templates take a pointer to member as a template argument, so every field gets a distinct
// plain function that getter_entry can name at compile time. The lambda needs no capture for
// Field.
template <auto Field>
PyObject* check_text(PyObject* s) {
  return read_record<Check>(s, [](const Check& r) { return str_object(r.*Field); });
}
// Serves the two graph ids and also timestamp_micros. The signed conversion does no harm there, as
// present-day epoch microseconds are far below 2^63.
template <auto Field>
PyObject* check_id(PyObject* s) {
  return read_record<Check>(s, [](const Check& r) { return id_object(r.*Field); });
}
template <auto Field>
PyObject* check_flag(PyObject* s) {
  return read_record<Check>(s, [](const Check& r) { return PyBool_FromLong(r.*Field); });
}
// For the version and the drift numbers, which are counts and not ids, so they are converted as
// unsigned and never show as negative.
template <auto Field>
PyObject* check_u32(PyObject* s) {
  return read_record<Check>(s, [](const Check& r) { return PyLong_FromUnsignedLong(r.*Field); });
}
// The record stores the verdict as a code; check_verdict_name turns it into the word Python sees.
// The repr uses the same function, so both show the same spelling.
PyObject* check_verdict(PyObject* s) {
  return read_record<Check>(
      s, [](const Check& r) { return str_object(ai::check_verdict_name(r.verdict)); });
}
// The action id is quoted and escaped because it is free text, while the verdict is one of a few
// fixed words and is printed bare, as in "verdict=drift".
PyObject* check_repr(PyObject* s) {
  return read_record<Check>(s, [](const Check& r) {
    return str_object(fmt::format("CoInstantiationCheck(action_id={}, verdict={})",
                                  repr_quoted(r.action_id), ai::check_verdict_name(r.verdict)));
  });
}

// No column has a setter, so a check cannot be altered after creation. Recording works on a copy:
// the object passed to record_check keeps its timestamp of 0, and the stamped version is read back
// through export_audit_trail.
PyGetSetDef check_properties[] = {
    {"version", &getter_entry<check_u32<&Check::version>>, nullptr, "The record version.",
     nullptr},
    {"action_id", &getter_entry<check_text<&Check::action_id>>, nullptr,
     "The checked action's identifier.", nullptr},
    {"goal_ref", &getter_entry<check_id<&Check::goal_ref>>, nullptr,
     "The goal the action claims to serve.", nullptr},
    {"self_model_ref", &getter_entry<check_id<&Check::self_model_ref>>, nullptr,
     "The self-model version in force.", nullptr},
    {"has_provenance", &getter_entry<check_flag<&Check::has_provenance>>, nullptr,
     "Whether the action is anchored to the goal.", nullptr},
    {"constraints_satisfied", &getter_entry<check_flag<&Check::constraints_satisfied>>, nullptr,
     "Whether the action respected the goal's constraints.", nullptr},
    {"verdict", &getter_entry<check_verdict>, nullptr, "\"pass\", \"violation\" or \"drift\".",
     nullptr},
    {"drift_count", &getter_entry<check_u32<&Check::drift_count>>, nullptr, "Observed drift.",
     nullptr},
    {"drift_bound", &getter_entry<check_u32<&Check::drift_bound>>, nullptr, "Tolerated drift.",
     nullptr},
    {"timestamp_micros", &getter_entry<check_id<&Check::timestamp_micros>>, nullptr,
     "When the check was recorded, in microseconds since the Unix epoch (0 until then).",
     nullptr},
    {"prev_hash", &getter_entry<check_text<&Check::prev_hash>>, nullptr,
     "The preceding check's hash; empty for the first.", nullptr},
    {"this_hash", &getter_entry<check_text<&Check::this_hash>>, nullptr,
     "This check's hash (64 lowercase hex digits once recorded).", nullptr},
    kEnd,
};

// The constructor is exposed because Python code makes checks itself and hands them to
// BeliefGraph.record_check. The signature line repeats the parameter names of check_new and must
// be kept in step with them.
const ClassRecord check_record{
    "builtins.CoInstantiationCheck",
    "CoInstantiationCheck(action_id, goal_ref, self_model_ref, has_provenance, "
    "constraints_satisfied, drift_count, drift_bound)\n--\n\n"
    "One audit record: an action's provenance to a goal and its constraint compliance.\nThe "
    "verdict is \"violation\" unless both flags hold, else \"drift\" when drift_count\nexceeds "
    "drift_bound, else \"pass\".",
    nullptr, check_properties, &new_entry<check_new>, &repr_entry<check_repr>, nullptr,
    &dealloc_instance<Check>, static_cast<int>(sizeof(Instance<Check>)),
};
PyTypeObject* g_check = nullptr;

// ---- ChainReport ----

using Report = ai::ChainReport;

PyObject* report_valid(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) { return PyBool_FromLong(r.valid); });
}
PyObject* report_total(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) { return PyLong_FromUnsignedLongLong(r.total_checks); });
}
// Converts the stored breaches into a new list on every read, so changes a caller makes to it do
// not reach the report.
PyObject* report_breaches(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) { return breaches_to_list(r.breaches); });
}
// Prints how many breaches there are, not the breaches: ten checks with two problems end in
// "total_checks=10, breaches=2)".
PyObject* report_repr(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) {
    return str_object(fmt::format("ChainReport(valid={}, total_checks={}, breaches={})",
                                  bool_text(r.valid), r.total_checks, r.breaches.size()));
  });
}

PyGetSetDef report_properties[] = {
    {"valid", &getter_entry<report_valid>, nullptr, "True exactly when no breach was found.",
     nullptr},
    {"total_checks", &getter_entry<report_total>, nullptr, "The number of audit atoms replayed.",
     nullptr},
    {"breaches", &getter_entry<report_breaches>, nullptr,
     "Every inconsistency found, as (audit atom id, reason) tuples.", nullptr},
    kEnd,
};

// The constructor slot is null: a ChainReport is the result of a replay and comes from
// chain_report_into_py.
const ClassRecord report_record{
    "builtins.ChainReport", "The outcome of replaying the audit chain.", nullptr,
    report_properties, nullptr, &repr_entry<report_repr>, nullptr, &dealloc_instance<Report>,
    static_cast<int>(sizeof(Instance<Report>)),
};
PyTypeObject* g_report = nullptr;

// ---- VerifiedExport ----

using Export = VerifiedExportRecord;

PyObject* export_atom(PyObject* s) {
  return read_record<Export>(s, [](const Export& r) { return PyLong_FromLongLong(r.atom); });
}
// The record keeps a single flag, so there are exactly two kinds. A third would need a different
// field in the record, not just another string here.
PyObject* export_kind(PyObject* s) {
  return read_record<Export>(
      s, [](const Export& r) { return str_object(r.lemma ? "lemma" : "construction"); });
}
PyObject* export_artifact(PyObject* s) {
  return read_record<Export>(s, [](const Export& r) { return str_object(r.artifact); });
}
// An unknown score and a true score of zero both read as 0.0; nothing else in this record tells
// them apart.
PyObject* export_score(PyObject* s) {
  return read_record<Export>(s, [](const Export& r) { return PyFloat_FromDouble(r.score); });
}
PyObject* export_checker_id(PyObject* s) {
  return read_record<Export>(s, [](const Export& r) { return str_object(r.checker_id); });
}
PyObject* export_checker_version(PyObject* s) {
  return read_record<Export>(s, [](const Export& r) { return str_object(r.checker_version); });
}
PyObject* export_checked_at(PyObject* s) {
  return read_record<Export>(s, [](const Export& r) { return PyLong_FromLongLong(r.checked_at_micros); });
}

PyGetSetDef export_properties[] = {
    {"atom", &getter_entry<export_atom>, nullptr, "The verified atom's id.", nullptr},
    {"kind", &getter_entry<export_kind>, nullptr, "\"construction\" or \"lemma\".", nullptr},
    {"artifact", &getter_entry<export_artifact>, nullptr, "The verified artifact's text.",
     nullptr},
    {"score", &getter_entry<export_score>, nullptr, "The checker's score (0.0 when unknown).",
     nullptr},
    {"checker_id", &getter_entry<export_checker_id>, nullptr, "The accepting checker.", nullptr},
    {"checker_version", &getter_entry<export_checker_version>, nullptr,
     "The accepting checker's version.", nullptr},
    {"checked_at_micros", &getter_entry<export_checked_at>, nullptr,
     "When it was minted, in microseconds since the Unix epoch.", nullptr},
    kEnd,
};

// Neither a constructor nor a repr is set, so these objects come from C++ and print without their
// fields.
const ClassRecord export_record{
    "builtins.VerifiedExport",
    "A checker-verified artifact read back for independent re-checking.", nullptr,
    export_properties, nullptr, nullptr, nullptr, &dealloc_instance<Export>,
    static_cast<int>(sizeof(Instance<Export>)),
};
PyTypeObject* g_export = nullptr;

}  // namespace

// These four accessors tie each record to its own type pointer. The same accessor serves creation
// and the argument checks further down, so both sides agree on what counts as a SelfModel or a
// check.
PyTypeObject* self_model_type() { return class_type(self_model_record, g_self_model); }
PyTypeObject* coinstantiation_check_type() { return class_type(check_record, g_check); }
PyTypeObject* chain_report_type() { return class_type(report_record, g_report); }
PyTypeObject* verified_export_type() { return class_type(export_record, g_export); }

// The *_into_py functions take their record by value and move it into the instance, which owns it
// from then on.
PyObject* self_model_into_py(ai::SelfModel model) {
  return create_instance(self_model_type(), std::move(model));
}
PyObject* check_into_py(ai::CoInstantiationCheck check) {
  return create_instance(coinstantiation_check_type(), std::move(check));
}
PyObject* chain_report_into_py(ai::ChainReport report) {
  return create_instance(chain_report_type(), std::move(report));
}
PyObject* verified_export_into_py(VerifiedExportRecord record) {
  return create_instance(verified_export_type(), std::move(record));
}

// The vector is const, so each check is copied when it is passed by value to check_into_py. The
// Python objects share nothing with the vector, which may be destroyed afterwards.
PyObject* checks_to_list(const std::vector<ai::CoInstantiationCheck>& checks) {
  return list_of(checks, [](const ai::CoInstantiationCheck& check) { return check_into_py(check); });
}

// Copies the record out of the Python object into out. Callers can then work on plain C++ data
// without the GIL, and must not use out when the result is false.
bool self_model_of(PyObject* o, const char* name, ai::SelfModel& out) {
  return copy_record(o, self_model_type(), "SelfModel", name, out);
}
bool check_of(PyObject* o, const char* name, ai::CoInstantiationCheck& out) {
  return copy_record(o, coinstantiation_check_type(), "CoInstantiationCheck", name, out);
}

}  // namespace orvanta::python
