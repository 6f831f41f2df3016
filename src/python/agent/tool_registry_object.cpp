// The ToolRegistry class: the tools an Agent will take, Python tools and
// the configured built-in ones. Every method keeps the GIL; the registry
// guards itself with its borrow counter (changes exclusive, reads shared).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "ai/tools/file_tools.h"
#include "ai/tools/memory_tools.h"
#include "ai/tools/path_resolution.h"
#include "ai/tools/program_name_check.h"
#include "ai/tools/run_command.h"
#include "ai/tools/tool.h"
#include "ai/tools/tool_registry.h"
#include "python/agent/agent_classes.h"
#include "python/agent/llm_dicts.h"
#include "python/agent/py_tool.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/dict_keys.h"
#include "python/entries.h"
#include "python/errors.h"

namespace orvanta::python {

namespace {

using K = DictKey;

// The memory tools hold shares of the engines of `memories`, which this
// object holds and reports for them.
struct ToolRegistryPayload {
  // Each successful add_mem_recall or add_mem_remember appends one strong reference, even for a
  // Memory already listed. The traversal visits each entry, so the references reported match the
  // references held.
  std::vector<PyRef> memories;
  ai::ToolRegistry registry;
};

using Self = Instance<ToolRegistryPayload>;

// Takes no borrow itself. Methods must hold one from borrow_of before they use the result; the
// collector's slots read the counter instead.
ai::ToolRegistry& registry_of(PyObject* self) {
  return instance_of<ToolRegistryPayload>(self)->payload.registry;
}

// The counter is zero when the registry is free and negative during an exclusive borrow;
// registry_traverse and registry_clear rely on this.
BorrowCounter& borrow_of(PyObject* self) { return instance_of<ToolRegistryPayload>(self)->borrow; }

// A built tool registered, or its error raised.
PyObject* register_built(PyObject* self, Result<std::unique_ptr<ai::Tool>, ai::ToolError> tool) {
  // The caller holds the exclusive borrow. A tool that could not be built leaves the registry as
  // it was.
  if (!tool) return raise(tool_error_to_py(tool.error()));
  registry_of(self).register_tool(std::move(*tool));
  Py_RETURN_NONE;
}

// One path through the file-system path protocol; it must then be a str,
// kept as the bytes of the interpreter's file-system encoding.
bool fs_path_value(PyObject* o, std::string& out) {
  // PyOS_FSPath passes str and bytes through and calls `__fspath__` on other objects, so the str
  // check has to come after it: pathlib.Path("/a") is accepted, b"/a" is refused.
  PyRef path = PyRef::steal(PyOS_FSPath(o));
  if (!path) return false;
  if (!PyUnicode_Check(path.get())) return conversion_type_error(path.get(), "str");
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return false;
  // The length is given explicitly, so a NUL character inside the path is kept and does not cut
  // the text short.
  out.assign(PyBytes_AS_STRING(encoded.get()),
             static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

// On failure the exception is already pending when the note with the argument's name is added, so
// the caller only has to return.
bool extract_path(PyObject* o, const char* name, std::string& out) {
  if (fs_path_value(o, out)) return true;
  add_argument_note(name);
  return false;
}

// `allowed` of the file tools: a sequence (not a str) of paths.
bool extract_path_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  PyRef items;
  if (!extract_sequence(o, name, items)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  // The paths are gathered apart and moved out at the end, so a bad entry leaves `out` untouched.
  std::vector<std::string> paths(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!extract_path(PyList_GET_ITEM(items.get(), i), name, paths[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  out = std::move(paths);
  return true;
}

// The spec has no parameters, so the call takes no arguments. `slots` has one element because C++
// has no arrays of length zero.
PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ArgSpec spec{"__new__", "ToolRegistry", {}, 0, {}};
  PyObject* slots[1];
  if (!bind_tuple_dict(spec, args, kwargs, slots)) return nullptr;
  return create_instance(type, ToolRegistryPayload{});
}

PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  static constexpr const char* kParams[] = {"tool"};
  static constexpr ArgSpec spec{"register", "ToolRegistry", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // Taken before the tool object is read: attribute look-ups can run Python code, and a call from
  // there back into this registry must meet the borrow and not a registry in the middle of a
  // change.
  Borrow b = Borrow::exclusive(borrow_of(self));
  if (!b) return nullptr;
  // Null means an exception is pending, and nothing has been registered yet.
  std::unique_ptr<ai::Tool> tool = py_tool_from_object(a[0]);
  if (!tool) return nullptr;
  registry_of(self).register_tool(std::move(tool));
  Py_RETURN_NONE;
}

using FileToolMaker = Result<std::unique_ptr<ai::Tool>, ai::ToolError> (*)(
    const std::vector<std::string>&);

// add_list_dir, add_file_read and add_file_write.
template <FileToolMaker Make, const char* Method>
PyObject* registry_add_file_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  // Each pair of Make and Method gives a function of its own, with its own static spec, so the
  // binder knows which method was called.
  static constexpr const char* kParams[] = {"allowed"};
  static constexpr ArgSpec spec{Method, "ToolRegistry", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // Held while the paths are converted too, because an `__fspath__` written in Python may call
  // this registry again.
  Borrow b = Borrow::exclusive(borrow_of(self));
  if (!b) return nullptr;
  std::vector<std::string> allowed;
  if (!extract_path_list(a[0], "allowed", allowed)) return nullptr;
  return register_built(self, Make(allowed));
}

PyObject* registry_add_run_command(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  static constexpr const char* kParams[] = {"allowed", "workdir", "timeout_ms"};
  static constexpr ArgSpec spec{"add_run_command", "ToolRegistry", kParams, 3, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = Borrow::exclusive(borrow_of(self));
  if (!b) return nullptr;
  std::vector<std::string> allowed;
  std::string workdir;
  std::uint64_t timeout_ms = 0;
  // The arguments are converted from left to right and the first bad one raises, so a wrong
  // `allowed` is reported before a wrong `workdir`.
  if (!extract_str_list(a[0], "allowed", allowed) || !extract_path(a[1], "workdir", workdir) ||
      !extract_u64(a[2], "timeout_ms", timeout_ms)) {
    return nullptr;
  }
  // A refused program is named as the caller wrote it, unquoted (the
  // runtime's builder quotes it); a bad working directory is still reported
  // first, by the builder.
  if (ai::canonical_path(workdir)) {
    // With allowed = ["ls", "/bin/sh"] the loop passes over ls and raises "allowed program /bin/sh
    // must be a bare basename". Only the first refused name is reported. When `workdir` does not
    // resolve, the loop is skipped and the builder below reports the error.
    for (const std::string& program : allowed) {
      if (ai::check_program_basename(program)) continue;
      return raise(tool_error_to_py(ai::ToolError::failed(
          "run_command", fmt::format("allowed program {} must be a bare basename", program))));
    }
  }
  return register_built(self, ai::make_run_command_tool(allowed, workdir, timeout_ms));
}

// add_mem_recall and add_mem_remember: the tool shares the engine of
// `memory` and keeps it alive; the region is looked up only when the tool runs.
template <class MemoryTool, const char* Method>
PyObject* registry_add_memory_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kw) {
  static constexpr const char* kParams[] = {"memory", "region"};
  static constexpr ArgSpec spec{Method, "ToolRegistry", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = Borrow::exclusive(borrow_of(self));
  if (!b) return nullptr;
  // A view into the caller's str, good only for this call; the tool outlives the call and so gets
  // a std::string copy below.
  std::string_view region;
  // The type check must come before memory_engine_share, which is handed the bare object.
  if (!check_instance(a[0], memory_type(), "Memory", "memory") ||
      !extract_str_view(a[1], "region", region)) {
    return nullptr;
  }
  // From here the tool can outlive the Python Memory object, because it owns a share of the engine
  // and not a reference to that object.
  std::shared_ptr<mem::Memory> engine = memory_engine_share(a[0]);
  if (!engine) return nullptr;
  registry_of(self).register_tool(std::make_unique<MemoryTool>(std::move(engine), std::string(region)));
  // Recorded only once the tool is registered. The two lists travel together: take_registry_tools
  // hands over both, so whoever receives the tools can also report the Memory objects behind them.
  instance_of<ToolRegistryPayload>(self)->payload.memories.push_back(PyRef::borrow(a[0]));
  Py_RETURN_NONE;
}

PyObject* registry_names(PyObject* self) {
  // Readers may overlap, but a change in progress makes this fail, and the method returns with the
  // exception pending.
  Borrow b = Borrow::shared(borrow_of(self));
  if (!b) return nullptr;
  return list_of(registry_of(self).names(), str_object);
}

// The `name` argument of contains and permissions, read under the shared
// borrow kept in `b`.
bool name_argument(const ArgSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kw, Borrow& b, std::string_view& name) {
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return false;
  // `b` belongs to the caller, so the borrow outlasts this function and also covers the look-up
  // made with `name`. The name is a view into the argument's str and must not be kept past the
  // call.
  b = Borrow::shared(borrow_of(self));
  return b && extract_str_view(a[0], "name", name);
}

constexpr const char* kName[] = {"name"};

PyObject* registry_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  static constexpr ArgSpec spec{"contains", "ToolRegistry", kName, 1, {}};
  Borrow b;
  std::string_view name;
  if (!name_argument(spec, self, args, nargs, kw, b, name)) return nullptr;
  return PyBool_FromLong(registry_of(self).contains(name) ? 1 : 0);
}

PyObject* registry_specs(PyObject* self) {
  Borrow b = Borrow::shared(borrow_of(self));
  if (!b) return nullptr;
  return list_of(registry_of(self).specs(), tool_spec_to_dict);
}

// A path's text as UTF-8, invalid sequences replaced by U+FFFD.
PyObject* path_object(const std::filesystem::path& path) {
  // The replacement loses information: a file name holding the lone byte 0xFF shows U+FFFD in its
  // place, so the text returned may not open the same file again.
  const std::string& bytes = path.native();
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
}

// A new dict of the group's fields, stolen by dict_put.
PyObject* group_object(const std::optional<ai::NetworkPermissions>& network) {
  // A group that was not declared becomes None, which differs from a declared group with an empty
  // list.
  if (!network) return Py_NewRef(Py_None);
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict ||
      !dict_put(dict.get(), K::AllowDomains, list_of(network->allow_domains, str_object))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* group_object(const std::optional<ai::FilesystemPermissions>& fs) {
  if (!fs) return Py_NewRef(Py_None);
  PyRef dict = PyRef::steal(PyDict_New());
  // The steps are joined by ||, so building stops at the first failure, and the PyRef then drops
  // the half-filled dict.
  if (!dict || !dict_put(dict.get(), K::Read, list_of(fs->read, path_object)) ||
      !dict_put(dict.get(), K::Write, list_of(fs->write, path_object))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* group_object(const std::optional<ai::ExecPermissions>& exec) {
  if (!exec) return Py_NewRef(Py_None);
  PyRef dict = PyRef::steal(PyDict_New());
  // The programs and the working directory are text, and the timeout stays an integer in
  // milliseconds.
  if (!dict || !dict_put(dict.get(), K::Programs, list_of(exec->programs, str_object)) ||
      !dict_put(dict.get(), K::WorkingDir, path_object(exec->working_dir)) ||
      !dict_put(dict.get(), K::TimeoutMs, PyLong_FromUnsignedLongLong(exec->timeout_ms))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* registry_permissions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kw) {
  static constexpr ArgSpec spec{"permissions", "ToolRegistry", kName, 1, {}};
  Borrow b;
  std::string_view name;
  if (!name_argument(spec, self, args, nargs, kw, b, name)) return nullptr;
  const std::optional<ai::ToolPermissions> permissions = registry_of(self).permissions(name);
  // An unknown name gives None and not an exception. A registered tool gives a dict with the keys
  // for network, filesystem and exec, each None when that group is not declared; a tool with only
  // file access thus has None under two of them.
  if (!permissions) Py_RETURN_NONE;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || !dict_put(dict.get(), K::Network, group_object(permissions->network)) ||
      !dict_put(dict.get(), K::Filesystem, group_object(permissions->filesystem)) ||
      !dict_put(dict.get(), K::Exec, group_object(permissions->exec))) {
    return nullptr;
  }
  return dict.release();
}

// Named arrays because a string literal cannot be a template argument. The same array serves as
// the method table's name and the binder's, so the two cannot drift apart.
constexpr char kAddListDir[] = "add_list_dir";
constexpr char kAddFileRead[] = "add_file_read";
constexpr char kAddFileWrite[] = "add_file_write";
constexpr char kAddMemRecall[] = "add_mem_recall";
constexpr char kAddMemRemember[] = "add_mem_remember";

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// CPython splits the part of a doc string before "--" off as the text signature. It must keep this
// exact form, and its parameters should agree with the method's kParams.
PyMethodDef methods[] = {
    {"register", fast_method<registry_register>(), kFast,
     "register($self, tool)\n--\n\nRegister a Python tool: any object with `name`, "
     "`description`,\n`input_schema` (a JSON-Schema dict) and `call(args: dict) -> str`."},
    {kAddMemRecall, fast_method<registry_add_memory_tool<ai::MemRecallTool, kAddMemRecall>>(),
     kFast,
     "add_mem_recall($self, memory, region)\n--\n\nRegister the built-in semantic-recall tool "
     "over a memory region."},
    {kAddMemRemember,
     fast_method<registry_add_memory_tool<ai::MemRememberTool, kAddMemRemember>>(), kFast,
     "add_mem_remember($self, memory, region)\n--\n\nRegister the built-in remember tool over a "
     "memory region."},
    {kAddFileRead, fast_method<registry_add_file_tool<ai::make_file_read_tool, kAddFileRead>>(),
     kFast,
     "add_file_read($self, allowed)\n--\n\nRegister an allowlisted file-read tool; paths are "
     "canonicalised at build time."},
    {kAddFileWrite,
     fast_method<registry_add_file_tool<ai::make_file_write_tool, kAddFileWrite>>(), kFast,
     "add_file_write($self, allowed)\n--\n\nRegister an allowlisted file-write tool."},
    {kAddListDir, fast_method<registry_add_file_tool<ai::make_list_dir_tool, kAddListDir>>(),
     kFast,
     "add_list_dir($self, allowed)\n--\n\nRegister an allowlisted directory-listing tool."},
    {"add_run_command", fast_method<registry_add_run_command>(), kFast,
     "add_run_command($self, allowed, workdir, timeout_ms)\n--\n\nRegister a tool that runs "
     "allowlisted programs, `allowed` being program\nbasenames; each call is killed after "
     "`timeout_ms`. No shell: the arguments\nare a literal argument vector."},
    {"names", noargs_method<registry_names>(), METH_NOARGS,
     "names($self)\n--\n\nThe registered tool names."},
    {"contains", fast_method<registry_contains>(), kFast, "contains($self, name)\n--\n\n"},
    {"specs", noargs_method<registry_specs>(), METH_NOARGS,
     "specs($self)\n--\n\nThe tool specs (`name`, `description`, `input_schema`) the agent "
     "advertises."},
    {"permissions", fast_method<registry_permissions>(), kFast,
     "permissions($self, name)\n--\n\nA named tool's declared permissions as a dict, if it is "
     "registered."},
    {nullptr, nullptr, 0, nullptr},
};

// A Python tool leads back to the registry when it reaches it; the registry
// owns its tools alone. No tool is visited while one is being added.
int registry_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the type is reported as well.
  Py_VISIT(Py_TYPE(self));
  // A collection can start inside an allocation made while a tool is being added. Reporting fewer
  // references than are held only makes the collector keep the registry for now.
  if (borrow_of(self).load(std::memory_order_acquire) < 0) return 0;
  for (const PyRef& memory : instance_of<ToolRegistryPayload>(self)->payload.memories)
    Py_VISIT(memory.get());
  return visit_held_objects_of(registry_of(self), visit, arg);
}

// A call in flight (a borrow held) keeps the tools for a later collection.
// They go first, without the GIL: a memory tool may hold the last reference
// to its engine, whose close takes engine locks.
int registry_clear(PyObject* self) {
  // Unlike the traversal, this also stops for a shared borrow, since a reader would lose the tools
  // it is reading.
  if (borrow_of(self).load(std::memory_order_acquire) != 0) return 0;
  // The payload is moved out before anything is destroyed, so code that runs during the
  // destruction finds a valid, empty registry.
  ToolRegistryPayload dropped = std::exchange(instance_of<ToolRegistryPayload>(self)->payload,
                                              ToolRegistryPayload());
  destruction_guard([&] {
    run_without_gil([&] { dropped.registry = ai::ToolRegistry(); });
    // Done once the GIL is held again, because dropping a PyRef changes a Python reference count.
    dropped.memories.clear();
  });
  return 0;
}

constexpr GcSlots registry_gc{&registry_traverse, &registry_clear};

const ClassRecord record{
    "builtins.ToolRegistry",
    "ToolRegistry()\n--\n\nTools to hand an `Agent`, which takes them and leaves this registry "
    "empty.",
    methods,
    nullptr,
    &new_entry<registry_new>,
    nullptr,
    nullptr,
    &dealloc_gc_instance<ToolRegistryPayload>,
    static_cast<int>(sizeof(Self)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* tool_registry_type() { return class_type(record, g_type, &registry_gc); }

// The type is not checked here, so `registry` must already be known to be a ToolRegistry. When the
// borrow fails, an exception is pending and both outputs are untouched.
bool take_registry_tools(PyObject* registry, ai::ToolRegistry& out, std::vector<PyRef>& memories) {
  Borrow b = Borrow::exclusive(borrow_of(registry));
  if (!b) return false;
  // The registry stays usable but empty: a second taker gets no tools unless some are added again.
  out = std::exchange(registry_of(registry), ai::ToolRegistry());
  memories = std::exchange(instance_of<ToolRegistryPayload>(registry)->payload.memories, {});
  return true;
}

}  // namespace orvanta::python
