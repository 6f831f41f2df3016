// BeliefGraph methods over goals, goal statuses and tasks.
#include <optional>
#include <string>
#include <vector>

#include "ai/graph/belief_records.h"
#include "python/agent/agent_names.h"
#include "python/agent/agent_records.h"
#include "python/agent/belief_graph_object.h"
#include "python/arg_binder.h"
#include "python/dict_keys.h"
#include "python/errors.h"

namespace orvanta::python {

namespace {

using Tasks = std::vector<std::pair<std::uint64_t, ai::Task>>;

// Both lists hold exactly one name because read_by_id takes a reference to a one-element array; a
// method with more parameters has to bind its arguments itself, as graph_update_task does.
constexpr const char* kId[] = {"id"};
constexpr const char* kGoalId[] = {"goal_id"};

// Ends the write methods that yield no value: an error becomes the matching Python exception,
// success becomes None. It creates Python objects, so it has to run after graph_without_gil has
// taken the GIL back.
PyObject* done(const Result<void, ai::GraphError>& result) {
  if (!result) return raise(graph_error_to_py(result.error()));
  Py_RETURN_NONE;
}

// The body of the methods that take one atom id and return its record.
template <class Read, class IntoPy>
PyObject* read_by_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                     const char* function, const char* const (&params)[1], Read read,
                     IntoPy into_py) {
  // Built on every call, since the name and the parameter list come from the caller; methods with
  // a fixed signature keep theirs as a static constexpr.
  const ArgSpec spec{function, "BeliefGraph", params, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // Held until the method returns, so that graph_clear sees a nonzero count and leaves the payload
  // in place while the call runs.
  Borrow b = graph_borrow(self);
  std::uint64_t id = 0;
  // The borrow is tested first: when it is refused, the id is not converted and the exception set
  // by graph_borrow is the one the caller sees.
  if (!b || !extract_graph_id(a[0], params[0], id)) return nullptr;
  // `read` runs without the GIL, so it may touch the graph and the id but no Python object.
  auto found = graph_without_gil(self, [&](BeliefGraphState& s) { return read(s.graph, id); });
  if (!found) return raise(graph_error_to_py(found.error()));
  // The result has two layers: the outer one carries a graph error and the inner one tells whether
  // there is a record. An id without a record therefore gives None, not an exception.
  if (!*found) Py_RETURN_NONE;
  // The first star opens the result and the second the optional; the value can be moved out
  // because nothing reads it afterwards.
  return into_py(std::move(**found));
}

}  // namespace

PyObject* graph_add_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"goal"};
  static constexpr ArgSpec spec{"add_goal", "BeliefGraph", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  ai::Goal goal;
  // The goal is turned into a C++ value while the GIL is held; the work below reads only that
  // value.
  if (!b || !goal_of(a[0], "goal", goal)) return nullptr;
  auto id = graph_without_gil(self, [&](BeliefGraphState& s) { return s.graph.add_goal(goal); });
  if (!id) return raise(graph_error_to_py(id.error()));
  return graph_id_to_py(*id);
}

PyObject* graph_add_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"task", "deps", "goal_id"};
  // The 3 is the number of required arguments, here all of them, so a caller without dependencies
  // still has to pass an empty list.
  static constexpr ArgSpec spec{"add_task", "BeliefGraph", kParams, 3, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  ai::Task task;
  std::vector<std::int64_t> deps;
  std::uint64_t goal_id = 0;
  if (!b || !task_of(a[0], "task", task) || !extract_i64_list(a[1], "deps", deps) ||
      !extract_graph_id(a[2], "goal_id", goal_id)) {
    return nullptr;
  }
  // The elements go from signed to unsigned one by one, the same mapping extract_graph_id applies
  // to goal_id: 7 stays 7 and -1 becomes 18446744073709551615.
  const std::vector<std::uint64_t> dep_ids(deps.begin(), deps.end());
  auto id = graph_without_gil(
      self, [&](BeliefGraphState& s) { return s.graph.add_task(task, dep_ids, goal_id); });
  if (!id) return raise(graph_error_to_py(id.error()));
  return graph_id_to_py(*id);
}

PyObject* graph_get_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return read_by_id(
      self, args, nargs, kw, "get_goal", kId,
      [](const ai::BeliefGraph& g, std::uint64_t id) { return g.get_goal(id); }, goal_into_py);
}

PyObject* graph_get_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return read_by_id(
      self, args, nargs, kw, "get_task", kId,
      [](const ai::BeliefGraph& g, std::uint64_t id) { return g.get_task(id); }, task_into_py);
}

PyObject* graph_get_goal_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  // Goes through read_by_id with a parameter called goal_id instead of id, and gives the status
  // back as its name, the same kind of string graph_set_goal_status takes.
  return read_by_id(
      self, args, nargs, kw, "get_goal_status", kGoalId,
      [](const ai::BeliefGraph& g, std::uint64_t id) { return g.get_goal_status(id); },
      [](ai::GoalStatus status) { return str_object(ai::goal_status_name(status)); });
}

PyObject* graph_tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "tasks", [](BeliefGraphState& s) { return s.graph.tasks(); },
      [](const Tasks& tasks) { return task_entries_to_list(tasks); });
}

PyObject* graph_next_unblocked_tasks(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  return graph_call_without_arguments(
      self, args, nargs, kw, "next_unblocked_tasks",
      [](BeliefGraphState& s) { return s.graph.next_unblocked_tasks(); },
      [](const Tasks& tasks) { return task_entries_to_list(tasks); });
}

PyObject* graph_update_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  static constexpr const char* kParams[] = {"id", "task"};
  static constexpr ArgSpec spec{"update_task", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t id = 0;
  ai::Task task;
  // The checks run from left to right and stop at the first failure, so the graph is not touched
  // unless both arguments were converted.
  if (!b || !extract_graph_id(a[0], "id", id) || !task_of(a[1], "task", task)) return nullptr;
  return done(
      graph_without_gil(self, [&](BeliefGraphState& s) { return s.graph.update_task(id, task); }));
}

// The read and the write-back run under the object's task lock.
PyObject* graph_set_task_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kParams[] = {"id", "status"};
  static constexpr ArgSpec spec{"set_task_status", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t id = 0;
  // A view, not a copy: it is parsed into `status` while the GIL is still held, and the work below
  // uses only the parsed value.
  std::string_view name;
  ai::TaskStatus status{};
  if (!b || !extract_graph_id(a[0], "id", id) || !extract_str_view(a[1], "status", name) ||
      !parse_task_status(name, status)) {
    return nullptr;
  }
  return done(graph_without_gil(self, [&](BeliefGraphState& s) {
    // Locked inside the work, after the GIL is released. The holder's engine work may wait for a
    // thread that is calling Python, so waiting here with the GIL held could block both sides for
    // good.
    const std::lock_guard lock(s.task_mutex);
    // The guard is released as this lambda returns, before graph_without_gil drops its reference,
    // so the mutex is unlocked while the state that owns it still exists.
    return s.graph.set_task_status(id, status);
  }));
}

// The read and the write-back run under the object's task lock.
PyObject* graph_record_task_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  static constexpr const char* kParams[] = {"id", "error"};
  static constexpr ArgSpec spec{"record_task_failure", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t id = 0;
  // An owned string, unlike the view in graph_set_task_status, because the text itself is used
  // after the GIL is released.
  std::string error;
  if (!b || !extract_graph_id(a[0], "id", id) || !extract_str(a[1], "error", error)) {
    return nullptr;
  }
  return done(graph_without_gil(self, [&](BeliefGraphState& s) {
    // The same mutex as in graph_set_task_status, so a failure and a status change on one graph
    // state run one after the other.
    const std::lock_guard lock(s.task_mutex);
    // Moving the text out means this work can run only once, which is what graph_without_gil does.
    return s.graph.fail_task(id, std::move(error));
  }));
}

PyObject* graph_set_goal_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  static constexpr const char* kParams[] = {"goal_id", "status"};
  static constexpr ArgSpec spec{"set_goal_status", "BeliefGraph", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t goal_id = 0;
  std::string_view name;
  ai::GoalStatus status{};
  // The name is parsed last because it has to be extracted first; a status that does not parse
  // ends the call before the GIL is released or the graph is touched.
  if (!b || !extract_graph_id(a[0], "goal_id", goal_id) ||
      !extract_str_view(a[1], "status", name) || !parse_goal_status(name, status)) {
    return nullptr;
  }
  return done(graph_without_gil(
      self, [&](BeliefGraphState& s) { return s.graph.set_goal_status(goal_id, status); }));
}

}  // namespace orvanta::python
