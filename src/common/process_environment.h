// Reads of the process environment that a concurrent change cannot meet.
//
// Layer: common, POSIX. glibc's setenv may move the `environ` array (and
// free the old one) and unsetenv shifts its entries, under a lock of its own
// that no reader can take: a walk of `environ`, or a getenv, on one thread
// while another changes the environment may read freed memory. Every read of
// the environment in this system goes through here. An embedding
// application whose changes of the environment all happen under a lock of
// its own (the Python interpreter changes it only while holding the GIL)
// installs a gate that holds that lock around each read; without a gate the
// environment is read as it stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/secret_buffer.h"

namespace orvanta {

// Runs `read(context)` while no change of the environment can happen. It may
// let an exception of `read` pass, releasing what it holds.
using EnvironmentGate = void (*)(void (*read)(void* context), void* context);

// Installs the gate of the embedding application; once, before any thread
// reads the environment.
void install_environment_gate(EnvironmentGate gate) noexcept;

// Runs `work(context)` inside the gate: for a library's one-time start-up
// that reads the environment itself. `work` must not wait for a lock that a
// thread may hold while it waits for the gate.
void run_inside_environment_gate(void (*work)(void* context), void* context);

template <class Work>
void inside_environment_gate(Work&& work) {
  using W = std::remove_reference_t<Work>;
  run_inside_environment_gate([](void* context) { (*static_cast<W*>(context))(); },
                              const_cast<void*>(static_cast<const void*>(&work)));
}

// Calls `visit(entry)` for each "NAME=value" entry of the environment, in
// order, all inside the gate. `visit` must copy what it keeps, and must not
// change the environment, wait for a lock or call into the application.
void visit_environment_entries(void (*visit)(std::string_view entry, void* context), void* context);

template <class Visit>
void for_each_environment_entry(Visit&& visit) {
  using V = std::remove_reference_t<Visit>;
  visit_environment_entries(
      [](std::string_view entry, void* context) { (*static_cast<V*>(context))(entry); },
      const_cast<void*>(static_cast<const void*>(&visit)));
}

// The value of the first variable named `name`, copied; none when it is
// not set (or `name` is empty or holds '=' or NUL). Not for secrets: the
// copy is an ordinary string.
std::optional<std::string> environment_variable(std::string_view name);

// The same, copied into a buffer that wipes itself: for passphrases and keys.
std::optional<SecretBuffer> secret_environment_variable(std::string_view name);

// The value part of `entry` when it is the variable `name`.
std::optional<std::string_view> entry_value(std::string_view entry, std::string_view name);

}  // namespace orvanta
