// Goal, Task, Hypothesis, Evidence and Reflection: the value records the
// belief graph's goal, task and belief methods take and return.
#include "python/agent/agent_records.h"

#include <fmt/core.h>

#include "ai/graph/belief_records.h"
#include "python/agent/agent_names.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/dict_keys.h"
#include "python/entries.h"
#include "python/memory/memory_records.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

// The all-null entry that closes each property table below. CPython finds the end of a PyGetSetDef
// array by its null name, so a table without it would be read past its end.
constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// Both branches hand the caller a reference it owns; None therefore needs Py_NewRef like any other
// returned object.
PyObject* optional_str(const std::optional<std::string>& text) {
  return text ? str_object(*text) : Py_NewRef(Py_None);
}

// ---- Goal ----

using ai::Goal;

// None reads as the empty list.
bool optional_str_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  // An absent argument leaves `out` untouched, so the result is the empty list only because
  // goal_new passes the fields of a fresh Goal.
  return is_absent(o) || extract_str_list(o, name, out);
}

// Binds the arguments into `a`, positional ones first and then the keywords in kKeywords order:
// a[0] is prompt, a[1] acceptance_criteria, a[2] constraints, a[3] target. Reordering kKeywords
// means renumbering the reads below.
PyObject* goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"prompt"};
  static constexpr KeywordOnly kKeywords[] = {
      {"acceptance_criteria", false}, {"constraints", false}, {"target", false}};
  static constexpr ArgSpec spec{"__new__", "Goal", kParams, 1, kKeywords};
  PyObject* a[4];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  Goal goal;
  // The chain stops at the first conversion that fails, leaving that one's exception set.
  // target.emplace() runs only for a given argument, so target="" is kept as an empty string and
  // reads back as "", while None or no argument leaves the optional empty and reads back as None.
  if (!extract_str(a[0], "prompt", goal.prompt) ||
      !optional_str_list(a[1], "acceptance_criteria", goal.acceptance_criteria) ||
      !optional_str_list(a[2], "constraints", goal.constraints) ||
      (!is_absent(a[3]) && !extract_str(a[3], "target", goal.target.emplace()))) {
    return nullptr;
  }
  // The Python object is made only once every field has been converted, so a refused argument
  // never leaves a half-filled Goal behind.
  return create_instance(type, std::move(goal));
}

// The pattern of all getters here: read_record lends the record as a const reference, and the
// lambda returns a new Python object built from it.
PyObject* goal_prompt(PyObject* s) {
  return read_record<Goal>(s, [](const Goal& r) { return str_object(r.prompt); });
}
PyObject* goal_acceptance(PyObject* s) {
  // The list is built for this read alone, so appending to goal.acceptance_criteria changes that
  // temporary list and not the goal.
  return read_record<Goal>(s, [](const Goal& r) { return list_of(r.acceptance_criteria, str_object); });
}
PyObject* goal_constraints(PyObject* s) {
  return read_record<Goal>(s, [](const Goal& r) { return list_of(r.constraints, str_object); });
}
PyObject* goal_target(PyObject* s) {
  return read_record<Goal>(s, [](const Goal& r) { return optional_str(r.target); });
}
PyObject* goal_repr(PyObject* s) {
  return read_record<Goal>(s, [](const Goal& r) {
    return str_object(fmt::format("Goal(prompt={})", repr_quoted(r.prompt)));
  });
}

// The third member of each entry is the setter. It is null throughout, which makes the attributes
// read-only: assigning to one raises AttributeError.
PyGetSetDef goal_properties[] = {
    {"prompt", &getter_entry<goal_prompt>, nullptr, "What the goal asks for.", nullptr},
    {"acceptance_criteria", &getter_entry<goal_acceptance>, nullptr, "What done means.", nullptr},
    {"constraints", &getter_entry<goal_constraints>, nullptr, "Bounds to respect.", nullptr},
    {"target", &getter_entry<goal_target>, nullptr, "The optional target the goal names.",
     nullptr},
    kEnd,
};

// The signature in the doc text is written by hand. A change to kParams, kKeywords or a default in
// goal_new has to be repeated here, as nothing ties the two together.
const ClassRecord goal_record{
    "builtins.Goal",
    "Goal(prompt, *, acceptance_criteria=None, constraints=None, target=None)\n--\n\n"
    "A crystallized goal: what done means plus the bounds to respect.",
    nullptr, goal_properties, &new_entry<goal_new>, &repr_entry<goal_repr>, nullptr,
    &dealloc_instance<Goal>, static_cast<int>(sizeof(Instance<Goal>)),
};
PyTypeObject* g_goal = nullptr;

// ---- Task ----

using ai::Task;

// Every argument is converted before the status is parsed, so a bad
// attempts count is reported even beside a misspelt status.
PyObject* task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"description"};
  static constexpr KeywordOnly kKeywords[] = {
      {"status", false}, {"attempts", false}, {"last_error", false}};
  static constexpr ArgSpec spec{"__new__", "Task", kParams, 1, kKeywords};
  PyObject* a[4];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  Task task;
  // The default goes through parse_task_status like a caller's text. This is a view and not a
  // copy, good only while the literal or the argument behind it lives, so it is parsed before this
  // function returns.
  std::string_view status = "pending";
  // status and attempts are tested against nullptr, not with is_absent as last_error is: an
  // explicit None for either goes to its extractor instead of reading as the default. When
  // attempts is left out, the field keeps the value a new Task has.
  if (!extract_str(a[0], "description", task.description) ||
      (a[1] != nullptr && !extract_str_view(a[1], "status", status)) ||
      (a[2] != nullptr && !extract_u32(a[2], "attempts", task.attempts)) ||
      (!is_absent(a[3]) && !extract_str(a[3], "last_error", task.last_error.emplace())) ||
      !parse_task_status(status, task.status)) {
    return nullptr;
  }
  return create_instance(type, std::move(task));
}

PyObject* task_description(PyObject* s) {
  return read_record<Task>(s, [](const Task& r) { return str_object(r.description); });
}
PyObject* task_status(PyObject* s) {
  // Only the enum value is stored, so the spelling the caller used is gone: a task made with
  // status="InProgress" reads back as "in_progress".
  return read_record<Task>(s, [](const Task& r) { return str_object(ai::task_status_name(r.status)); });
}
PyObject* task_attempts(PyObject* s) {
  // attempts is filled through a 32-bit extractor, and unsigned long has at least 32 bits on every
  // platform, so the count is not cut.
  return read_record<Task>(s, [](const Task& r) { return PyLong_FromUnsignedLong(r.attempts); });
}
PyObject* task_last_error(PyObject* s) {
  return read_record<Task>(s, [](const Task& r) { return optional_str(r.last_error); });
}
PyObject* task_repr(PyObject* s) {
  return read_record<Task>(s, [](const Task& r) {
    // Shows the description and status only; two tasks that differ just in attempts or last_error
    // print alike.
    return str_object(fmt::format("Task(description={}, status={})", repr_quoted(r.description),
                                  ai::task_status_name(r.status)));
  });
}

PyGetSetDef task_properties[] = {
    {"description", &getter_entry<task_description>, nullptr, "What the subtask does.", nullptr},
    {"status", &getter_entry<task_status>, nullptr,
     "\"pending\", \"in_progress\", \"done\" or \"failed\".", nullptr},
    {"attempts", &getter_entry<task_attempts>, nullptr, "The number of recorded failures.",
     nullptr},
    {"last_error", &getter_entry<task_last_error>, nullptr,
     "The error of the last failed attempt, or None.", nullptr},
    kEnd,
};

const ClassRecord task_record{
    "builtins.Task",
    "Task(description, *, status=\"pending\", attempts=0, last_error=None)\n--\n\n"
    "A subtask in the plan DAG.",
    nullptr, task_properties, &new_entry<task_new>, &repr_entry<task_repr>, nullptr,
    &dealloc_instance<Task>, static_cast<int>(sizeof(Instance<Task>)),
};
PyTypeObject* g_task = nullptr;

// ---- Evidence ----

using ai::Evidence;

PyObject* evidence_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kParams[] = {"source", "content"};
  // The number after kParams is how many of the positional parameters are required: both here, but
  // only the first of two in note_new.
  static constexpr ArgSpec spec{"__new__", "Evidence", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  Evidence evidence;
  if (!extract_str(a[0], "source", evidence.source) ||
      !extract_str(a[1], "content", evidence.content)) {
    return nullptr;
  }
  return create_instance(type, std::move(evidence));
}

PyObject* evidence_source(PyObject* s) {
  return read_record<Evidence>(s, [](const Evidence& r) { return str_object(r.source); });
}
PyObject* evidence_content(PyObject* s) {
  return read_record<Evidence>(s, [](const Evidence& r) { return str_object(r.content); });
}

PyGetSetDef evidence_properties[] = {
    {"source", &getter_entry<evidence_source>, nullptr, "Where the observation came from.",
     nullptr},
    {"content", &getter_entry<evidence_content>, nullptr, "The observation itself.", nullptr},
    kEnd,
};

const ClassRecord evidence_record{
    "builtins.Evidence",
    "Evidence(source, content)\n--\n\n"
    "An observation or tool result, linked to what it was derived from.",
    nullptr, evidence_properties, &new_entry<evidence_new>, nullptr, nullptr,
    &dealloc_instance<Evidence>, static_cast<int>(sizeof(Instance<Evidence>)),
};
PyTypeObject* g_evidence = nullptr;

// ---- Hypothesis and Reflection: a text and a 32-bit confidence ----

template <class R, std::string R::*Text>
PyObject* note_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* class_name,
                   const char* text_name) {
  // The text parameter's name differs per class, so the name array and the spec are built on each
  // call instead of being static constexpr. The spec refers to this local array and must not
  // outlive the call.
  const char* const params[] = {text_name, "confidence"};
  const ArgSpec spec{"__new__", class_name, params, 1, {}};
  PyObject* a[2];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;
  R record;
  // Sets the default that the two class signatures promise, confidence=1.0, whatever value R
  // itself starts with. It has to come before the extraction, which overwrites it when the
  // argument is given.
  record.confidence = 1.0f;
  if (!extract_str(a[0], text_name, record.*Text) ||
      (a[1] != nullptr && !extract_f32(a[1], "confidence", record.confidence))) {
    return nullptr;
  }
  return create_instance(type, std::move(record));
}

// The member pointer is a template argument, so each instantiation is a plain function taking only
// the object, the form getter_entry needs. One body thus serves both Hypothesis::summary and
// Reflection::insight.
template <class R, std::string R::*Text>
PyObject* note_text(PyObject* s) {
  return read_record<R>(s, [](const R& r) { return str_object(r.*Text); });
}
template <class R>
PyObject* note_confidence(PyObject* s) {
  // The 32-bit value is widened to a Python float without rounding back: a confidence given as 0.1
  // reads as 0.10000000149011612, while 0.5 reads as exactly 0.5. Compare with a tolerance.
  return read_record<R>(s, [](const R& r) { return PyFloat_FromDouble(r.confidence); });
}

using ai::Hypothesis;
using ai::Reflection;

// Fixes the class and parameter names, leaving the three-argument signature that new_entry takes.
// The names given here are the ones the argument binder and extractors receive, so they must match
// the signature in hypothesis_record.
PyObject* hypothesis_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return note_new<Hypothesis, &Hypothesis::summary>(type, args, kwargs, "Hypothesis", "summary");
}
PyObject* reflection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return note_new<Reflection, &Reflection::insight>(type, args, kwargs, "Reflection", "insight");
}

PyGetSetDef hypothesis_properties[] = {
    {"summary", &getter_entry<note_text<Hypothesis, &Hypothesis::summary>>, nullptr,
     "The candidate approach.", nullptr},
    {"confidence", &getter_entry<note_confidence<Hypothesis>>, nullptr,
     "How much the approach is trusted (a 32-bit value).", nullptr},
    kEnd,
};

PyGetSetDef reflection_properties[] = {
    {"insight", &getter_entry<note_text<Reflection, &Reflection::insight>>, nullptr,
     "The critique or insight.", nullptr},
    {"confidence", &getter_entry<note_confidence<Reflection>>, nullptr,
     "How much the insight is trusted (a 32-bit value).", nullptr},
    kEnd,
};

const ClassRecord hypothesis_record{
    "builtins.Hypothesis",
    "Hypothesis(summary, confidence=1.0)\n--\n\n"
    "A candidate approach, not yet committed, that refines a goal.",
    nullptr, hypothesis_properties, &new_entry<hypothesis_new>, nullptr, nullptr,
    &dealloc_instance<Hypothesis>, static_cast<int>(sizeof(Instance<Hypothesis>)),
};
PyTypeObject* g_hypothesis = nullptr;

const ClassRecord reflection_record{
    "builtins.Reflection",
    "Reflection(insight, confidence=1.0)\n--\n\n"
    "A critique or insight note, linked to what it was derived from.",
    nullptr, reflection_properties, &new_entry<reflection_new>, nullptr, nullptr,
    &dealloc_instance<Reflection>, static_cast<int>(sizeof(Instance<Reflection>)),
};
PyTypeObject* g_reflection = nullptr;

}  // namespace

// The constructors below and the argument converters both get their class through these functions,
// so an object made by goal_into_py passes the class check in goal_of.
PyTypeObject* goal_type() { return class_type(goal_record, g_goal); }
PyTypeObject* task_type() { return class_type(task_record, g_task); }
PyTypeObject* hypothesis_type() { return class_type(hypothesis_record, g_hypothesis); }
PyTypeObject* evidence_type() { return class_type(evidence_record, g_evidence); }
PyTypeObject* reflection_type() { return class_type(reflection_record, g_reflection); }

// Takes the record by value: a caller done with its record can move it in, and one that keeps it
// pays for a copy. No argument parsing happens on this path, unlike in goal_new.
PyObject* goal_into_py(ai::Goal goal) { return create_instance(goal_type(), std::move(goal)); }
PyObject* task_into_py(ai::Task task) { return create_instance(task_type(), std::move(task)); }

PyObject* task_entries_to_list(const std::vector<std::pair<std::uint64_t, ai::Task>>& entries) {
  return list_of(entries, [](const std::pair<std::uint64_t, ai::Task>& entry) -> PyObject* {
    // The id is shown as a signed 64-bit number: ids below 2^63 keep their value, and larger ones
    // come out negative, so 18446744073709551615 would read as -1.
    PyRef id = PyRef::steal(PyLong_FromLongLong(static_cast<std::int64_t>(entry.first)));
    // If the id could not be made, the task is not attempted, so no further Python object is
    // created while an exception is pending. `entries` is const, so the task is copied.
    PyRef task = PyRef::steal(id ? task_into_py(entry.second) : nullptr);
    // PyTuple_Pack takes its own references to both items, so the two PyRefs can release theirs on
    // return. A nullptr from here tells list_of that the element failed.
    return task ? PyTuple_Pack(2, id.get(), task.get()) : nullptr;
  });
}

// The class name and `name` are passed for the error text. `out` receives a copy, so the caller
// may change it or move from it without affecting the Python object.
bool goal_of(PyObject* o, const char* name, ai::Goal& out) {
  return copy_record(o, goal_type(), "Goal", name, out);
}
bool task_of(PyObject* o, const char* name, ai::Task& out) {
  return copy_record(o, task_type(), "Task", name, out);
}
bool hypothesis_of(PyObject* o, const char* name, ai::Hypothesis& out) {
  return copy_record(o, hypothesis_type(), "Hypothesis", name, out);
}
bool evidence_of(PyObject* o, const char* name, ai::Evidence& out) {
  return copy_record(o, evidence_type(), "Evidence", name, out);
}
bool reflection_of(PyObject* o, const char* name, ai::Reflection& out) {
  return copy_record(o, reflection_type(), "Reflection", name, out);
}

}  // namespace orvanta::python
