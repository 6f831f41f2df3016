// The PromptLibrary class: versioned overrides of the agent loop's six
// prompts, set from Python or loaded from the "prompt" atoms of a memory
// region; an id without an override resolves to the shipped text.
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ai/graph/payload_fields.h"
#include "ai/model_calls/prompt_library.h"
#include "llm/wire_json.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/memory_error.h"
#include "python/agent/agent_classes.h"
#include "python/agent/agent_names.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/dict_keys.h"
#include "python/entries.h"
#include "python/record_access.h"
#include "python/errors.h"

namespace orvanta::python {

namespace {

// At most this many prompt atoms are read, the oldest ones.
constexpr std::uint64_t kPromptAtomLimit = 1024;

struct PromptLibraryPayload {
  ai::PromptLibrary library;
};

using Self = Instance<PromptLibraryPayload>;

// The overrides the atoms carry, read oldest first: an atom whose payload
// names none of the six prompts is skipped; a "version" other than a plain
// non-negative integer counts 0; the highest version wins and, among equal
// versions, the later atom. A version past 32 bits is kept as the largest
// 32-bit one (it still wins over every smaller version).
ai::PromptLibrary overrides_from_atoms(const std::vector<mem::UnsealedAtom>& atoms) {
  ai::PromptLibrary library;
  std::array<std::optional<std::uint64_t>, ai::kPromptIdCount> kept{};
  for (const mem::UnsealedAtom& atom : atoms) {
    const std::string* name = llm::json_string_member(atom.payload, "name");
    const std::optional<ai::PromptId> id =
        name != nullptr ? ai::prompt_id_from_name(*name) : std::nullopt;
    if (!id) continue;
    const std::uint64_t version = ai::optional_u64(atom.payload, "version").value_or(0);
    std::optional<std::uint64_t>& best = kept[static_cast<std::size_t>(*id)];
    if (best && version < *best) continue;
    best = version;
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    library.set_override(*id, atom.text, static_cast<std::uint32_t>(std::min(version, kMax32)));
  }
  return library;
}

PyObject* library_into_py(ai::PromptLibrary library) {
  PyTypeObject* type = prompt_library_type();
  return type != nullptr ? create_instance(type, PromptLibraryPayload{std::move(library)})
                         : nullptr;
}

PyObject* library_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr ArgSpec spec{"__new__", "PromptLibrary", {}, 0, {}};
  PyObject* slots[1];
  if (!bind_tuple_dict(spec, args, kwargs, slots)) return nullptr;
  return create_instance(type, PromptLibraryPayload{});
}

PyObject* library_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"id", "version", "text"};
  static constexpr ArgSpec spec{"set", "PromptLibrary", kParams, 3, {}};
  PyObject* a[3];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  auto* inst = instance_of<PromptLibraryPayload>(self);
  Borrow b = Borrow::exclusive(inst->borrow);
  if (!b) return nullptr;
  std::string_view name;
  std::uint32_t version = 0;
  std::string text;
  if (!extract_str_view(a[0], "id", name) || !extract_u32(a[1], "version", version) ||
      !extract_str(a[2], "text", text)) {
    return nullptr;
  }
  ai::PromptId id{};
  if (!parse_prompt_id(name, id)) return nullptr;
  inst->payload.library.set_override(id, std::move(text), version);
  Py_RETURN_NONE;
}

PyObject* library_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kw) {
  static constexpr const char* kParams[] = {"id"};
  static constexpr ArgSpec spec{"resolve", "PromptLibrary", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  auto* inst = instance_of<PromptLibraryPayload>(self);
  Borrow b = Borrow::shared(inst->borrow);
  if (!b) return nullptr;
  std::string_view name;
  if (!extract_str_view(a[0], "id", name)) return nullptr;
  ai::PromptId id{};
  if (!parse_prompt_id(name, id)) return nullptr;
  return str_object(inst->payload.library.resolve(id).text);
}

// The memory read runs without the GIL: it may wait for the engine's
// key-lifecycle lock, whose holder may be waiting for the GIL (a Python
// embedder during a re-embed).
PyObject* library_from_region(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kParams[] = {"memory", "region"};
  static constexpr ArgSpec spec{"from_region", "PromptLibrary", kParams, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  std::string region;
  if (!check_instance(a[0], memory_type(), "Memory", "memory") ||
      !extract_str(a[1], "region", region)) {
    return nullptr;
  }
  std::shared_ptr<mem::Memory> engine = memory_engine_of(a[0]);
  if (!engine) return nullptr;
  std::optional<ai::PromptLibrary> library;
  std::optional<mem::MemoryError> failure;
  run_without_gil([&] {
    // The atoms' plaintext is wiped and freed, and the engine reference
    // (possibly the last) dropped, before the GIL returns.
    auto atoms = engine->fetch_kind(region, "prompt", nullptr, kPromptAtomLimit);
    if (atoms) {
      library = overrides_from_atoms(*atoms);
    } else {
      failure.emplace(std::move(atoms.error()));
    }
    engine.reset();
  });
  if (failure) return raise(memory_error_to_py(*failure));
  return library_into_py(std::move(*library));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"set", fast_method<library_set>(), kFast,
     "set($self, id, version, text)\n--\n\nOverride prompt `id` with `text` at `version`, "
     "replacing any earlier override\nwhatever its version. Keep versions above the shipped "
     "default's (1)."},
    {"resolve", fast_method<library_resolve>(), kFast,
     "resolve($self, id)\n--\n\nThe effective text of prompt `id`: its override, else the "
     "shipped default."},
    {"from_region", fast_method<library_from_region>(), kFast | METH_STATIC,
     "from_region(memory, region)\n--\n\nA library of the overrides stored as \"prompt\" atoms "
     "of `region` (payload\n{\"name\", \"version\"}, the atom's text the prompt): the highest "
     "version wins."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassRecord record{
    "builtins.PromptLibrary",
    "PromptLibrary()\n--\n\nVersioned overrides of the agent's six prompts (planner, execute, "
    "reflect,\nconstraint_critic, acceptance_critic, proposer); an id without an override\n"
    "resolves to the shipped prompt. Hand it to `AgentConfig.set_prompt_library`.",
    methods,
    nullptr,
    &new_entry<library_new>,
    nullptr,
    nullptr,
    &dealloc_instance<PromptLibraryPayload>,
    static_cast<int>(sizeof(Self)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* prompt_library_type() { return class_type(record, g_type); }

bool prompt_library_of(PyObject* o, const char* name, ai::PromptLibrary& out) {
  PromptLibraryPayload copy;
  if (!copy_record(o, prompt_library_type(), "PromptLibrary", name, copy)) return false;
  out = std::move(copy.library);
  return true;
}

}  // namespace orvanta::python
