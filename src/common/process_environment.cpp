/*
 * Walks the process environment and copies out single variables, with every walk run through one
 * process-wide gate function. A lookup scans the entries inside the gate and copies its match
 * there, so no view into the environment outlives the gate call.
 */
#include "common/process_environment.h"

#include <atomic>

extern char** environ;

namespace orvanta {

namespace {

void ungated(void (*read)(void*), void* context) { read(context); }

// Never null: installing a null gate puts the pass-through back, so callers invoke it without a
// check.
std::atomic<EnvironmentGate> g_gate{&ungated};

struct Visit {
  void (*visit)(std::string_view, void*);
  void* context;
};

}  // namespace

void install_environment_gate(EnvironmentGate gate) noexcept {
  g_gate.store(gate != nullptr ? gate : &ungated, std::memory_order_release);
}

void run_inside_environment_gate(void (*work)(void*), void* context) {
  g_gate.load(std::memory_order_acquire)(work, context);
}

void visit_environment_entries(void (*visit)(std::string_view entry, void* context), void* context) {
  Visit v{visit, context};
  g_gate.load(std::memory_order_acquire)(
      [](void* c) {
        const Visit& v = *static_cast<const Visit*>(c);
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) v.visit(*entry, v.context);
      },
      &v);
}

std::optional<std::string_view> entry_value(std::string_view entry, std::string_view name) {
  // The size test comes first so that indexing at name.size() stays inside the entry. For PATH,
  // "PATH=" gives an empty value, while "PATHX=1" gives none.
  if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
    return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

namespace {

// The first value of `name`, copied into a Value while the entries are read.
template <class Value>
std::optional<Value> first_value(std::string_view name) {
  std::optional<Value> value;
  // Without this test the name "A=B" would match the entry "A=B=c", whose variable is A.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return value;
  for_each_environment_entry([&](std::string_view entry) {
    // The walk cannot be stopped early, so entries after the first match are skipped here.
    if (value) return;
    if (std::optional<std::string_view> found = entry_value(entry, name)) {
      if constexpr (std::is_same_v<Value, SecretBuffer>) {
        value.emplace(std::span(reinterpret_cast<const std::uint8_t*>(found->data()), found->size()));
      } else {
        value.emplace(*found);
      }
    }
  });
  return value;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) { return first_value<std::string>(name); }

std::optional<SecretBuffer> secret_environment_variable(std::string_view name) {
  return first_value<SecretBuffer>(name);
}

}  // namespace orvanta
