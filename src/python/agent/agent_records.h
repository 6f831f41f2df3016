// The record classes of the belief graph: Goal, Task, Hypothesis, Evidence,
// Reflection (agent_records.cpp) and SelfModel, CoInstantiationCheck,
// ChainReport, VerifiedExport (audit_records.cpp). Each object holds one
// engine record by value, never changes, and builds a new Python value on
// every property read.
//
// Layer: python. GIL held.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::ai {
struct Goal;
struct Task;
struct Hypothesis;
struct Evidence;
struct Reflection;
struct SelfModel;
struct CoInstantiationCheck;
struct ChainReport;
}  // namespace orvanta::ai

namespace orvanta::python {

// An exported verified artifact, as read back from its atom.
struct VerifiedExportRecord {
  std::int64_t atom = 0;
  bool lemma = false;  // the atom's kind is exactly "verified_lemma"
  std::string artifact;
  double score = 0.0;
  std::string checker_id;
  std::string checker_version;
  std::int64_t checked_at_micros = 0;
};

PyTypeObject* goal_type();
PyTypeObject* task_type();
PyTypeObject* hypothesis_type();
PyTypeObject* evidence_type();
PyTypeObject* reflection_type();
PyTypeObject* self_model_type();
PyTypeObject* coinstantiation_check_type();
PyTypeObject* chain_report_type();
PyTypeObject* verified_export_type();

// New objects holding the record; nullptr with the exception set.
PyObject* goal_into_py(ai::Goal goal);
PyObject* task_into_py(ai::Task task);
PyObject* self_model_into_py(ai::SelfModel model);
PyObject* check_into_py(ai::CoInstantiationCheck check);
PyObject* chain_report_into_py(ai::ChainReport report);
PyObject* verified_export_into_py(VerifiedExportRecord record);

// [(id, Task), ...] in the given order.
PyObject* task_entries_to_list(const std::vector<std::pair<std::uint64_t, ai::Task>>& entries);
// [CoInstantiationCheck, ...] in the given order.
PyObject* checks_to_list(const std::vector<ai::CoInstantiationCheck>& checks);

// A copy of the record an argument object holds: TypeError with the note
// naming `name` when it is not an instance of the class.
bool goal_of(PyObject* o, const char* name, ai::Goal& out);
bool task_of(PyObject* o, const char* name, ai::Task& out);
bool hypothesis_of(PyObject* o, const char* name, ai::Hypothesis& out);
bool evidence_of(PyObject* o, const char* name, ai::Evidence& out);
bool reflection_of(PyObject* o, const char* name, ai::Reflection& out);
bool self_model_of(PyObject* o, const char* name, ai::SelfModel& out);
bool check_of(PyObject* o, const char* name, ai::CoInstantiationCheck& out);

}  // namespace orvanta::python
