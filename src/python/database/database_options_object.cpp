// The DatabaseOptions class: create-time settings that connect applies to a
// database it opens or creates. Immutable once built; names are checked here,
// ranges by the engine when it opens.
#include <string>

#include <fmt/core.h>

#include "core/database_builder.h"
#include "python/arg_binder.h"
#include "python/class_builder.h"
#include "python/classes.h"
#include "python/entries.h"

namespace orvanta::python {

namespace {

using Self = Instance<OpenOptions>;

// Shifts only the bytes A to Z, so the result does not depend on the locale and non-ASCII UTF-8
// bytes pass through unchanged. 'F' (70) becomes 70 - 65 + 97 = 102, 'f'.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The result is false in every case, so a parser can set the ValueError and fail in one return
// statement. Callers pass the name already lower-cased, so "Fast" is reported as 'fast'.
bool unknown_name(const char* what, const std::string& name, const char* choices) {
  PyErr_SetString(PyExc_ValueError,
                  fmt::format("unknown {} '{}' ({})", what, name, choices).c_str());
  return false;
}

// On an unknown name `out` keeps its old value; the same holds for the two parsers below.
bool parse_sync_mode(std::string name, SyncMode& out) {
  name = ascii_lower(std::move(name));
  if (name == "full") {
    out = SyncMode::Full;
  } else if (name == "normal") {
    out = SyncMode::Normal;
  } else if (name == "off") {
    out = SyncMode::Off;
  } else {
    return unknown_name("sync_mode", name, "full|normal|off");
  }
  return true;
}

bool parse_kdf(std::string name, KdfId& out) {
  name = ascii_lower(std::move(name));
  if (name == "argon2id") {
    out = KdfId::Argon2id;
  } else if (name == "pbkdf2" || name == "pbkdf2hmacsha256") {
    // Both spellings select PBKDF2, but the error text lists only the short one.
    out = KdfId::Pbkdf2;
  } else {
    return unknown_name("kdf", name, "argon2id|pbkdf2");
  }
  return true;
}

bool parse_argon2_profile(std::string name, Argon2Profile& out) {
  name = ascii_lower(std::move(name));
  if (name == "iot") {
    out = Argon2Profile::Iot;
  } else if (name == "desktop") {
    out = Argon2Profile::Desktop;
  } else if (name == "server") {
    out = Argon2Profile::Server;
  } else {
    return unknown_name("argon2_profile", name, "iot|desktop|server");
  }
  return true;
}

// Converts all the Python values first and maps the names to enums afterwards. A value that fails
// conversion is therefore reported ahead of an unknown name, even one given for an earlier
// keyword.
PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The position of a keyword here is its index in `a` below, so reordering this table means
  // renumbering the slots.
  static constexpr KeywordOnly kw[] = {{"secure_delete", false},     {"cache_size", false},
                                       {"sync_mode", false},         {"kdf", false},
                                       {"pbkdf2_iterations", false}, {"argon2_profile", false}};
  static constexpr ArgSpec spec{"__new__", "DatabaseOptions", {}, 0, kw};
  PyObject* a[6];
  if (!bind_tuple_dict(spec, args, kwargs, a)) return nullptr;

  OpenOptions o;
  std::optional<std::string> sync_mode, kdf, profile;
  // Only a null slot counts as omitted here, whereas the other slots are tested with is_absent.
  if (a[0] != nullptr && !extract_bool(a[0], "secure_delete", o.secure_delete)) return nullptr;
  if (!is_absent(a[1])) {
    std::uint64_t v = 0;
    if (!extract_u64(a[1], "cache_size", v)) return nullptr;
    if (v > kMaxCacheSize) {
      const std::string msg = fmt::format("cache_size must be at most {} pages, got {}", kMaxCacheSize, v);
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return nullptr;
    }
    o.cache_size = v;
  }
  // An absent slot is a success that leaves the optional empty; false means the conversion failed.
  auto text = [](PyObject* slot, const char* name, std::optional<std::string>& out) {
    if (is_absent(slot)) return true;
    std::string s;
    if (!extract_str(slot, name, s)) return false;
    out = std::move(s);
    return true;
  };
  if (!text(a[2], "sync_mode", sync_mode) || !text(a[3], "kdf", kdf)) return nullptr;
  if (!is_absent(a[4])) {
    std::uint32_t v = 0;
    if (!extract_u32(a[4], "pbkdf2_iterations", v)) return nullptr;
    o.pbkdf2_iterations = v;
  }
  if (!text(a[5], "argon2_profile", profile)) return nullptr;

  if (sync_mode) {
    // This starting value is no default: it is overwritten on success and dropped on failure.
    SyncMode m = SyncMode::Full;
    if (!parse_sync_mode(*sync_mode, m)) return nullptr;
    o.sync_mode = m;
  }
  if (kdf) {
    KdfId k = KdfId::Argon2id;
    if (!parse_kdf(*kdf, k)) return nullptr;
    o.kdf = k;
  }
  if (profile) {
    Argon2Profile p = Argon2Profile::Desktop;
    if (!parse_argon2_profile(*profile, p)) return nullptr;
    o.argon2_profile = p;
  }
  return create_instance(type, o);
}

const ClassRecord record{
    "builtins.DatabaseOptions",
    "DatabaseOptions(*, secure_delete=False, cache_size=None, sync_mode=None, kdf=None, "
    "pbkdf2_iterations=None, argon2_profile=None)\n--\n\n"
    "Create-time security/durability knobs for [`connect`] (all optional).",
    nullptr,
    nullptr,
    &new_entry<options_new>,
    nullptr,
    nullptr,
    &dealloc_instance<OpenOptions>,
    static_cast<int>(sizeof(Self)),
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* database_options_type() { return class_type(record, g_type); }

bool database_options_of(PyObject* options, const char* name, OpenOptions& out) {
  // The shared borrow lasts until return, so the payload is copied under it. If it is refused,
  // `out` is unchanged. The cast result is used without a check, so `options` must already be an
  // instance.
  Borrow b = Borrow::shared(instance_of<OpenOptions>(options)->borrow);
  if (!b) {
    add_argument_note(name);
    return false;
  }
  out = instance_of<OpenOptions>(options)->payload;
  return true;
}

}  // namespace orvanta::python
