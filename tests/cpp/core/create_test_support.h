// Shared steps of the tests that stop, hold up or race creates in child
// processes: the fault points one whole create passes, and children forked
// with a fault hook of their own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/endian.h"
#include "core/fault_point.h"
#include "core/key_slot_format.h"
#include "engine_test_support.h"

namespace orvanta::testing {

// Rounds of a test that races or kills processes at random, at least
// `floor`. Under a sanitizer every process of a round runs many times
// slower, and what the sanitizer looks for (faults of memory and threads
// inside a process) a tenth of the rounds reaches as well; the plain build
// runs them all, for the interleavings.
inline int process_rounds(int rounds, int floor) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::min(rounds, std::max(rounds / 10, floor));
#else
  (void)floor;
  return rounds;
#endif
}

// How a new file gets its name: the road the file system leaves. Link: the
// hard link of a file made unnamed (O_TMPFILE). Rename: a file system
// without hard links or unnamed files (FAT, exFAT), which renames a named
// temporary without replacing. ExclusiveCreate: one that has no such rename
// either (a FUSE driver), which creates the final name exclusively.
// UnnamedExclusiveCreate: one that makes unnamed files but refuses to link
// them, which creates the final name exclusively and fills it from the
// unnamed file, so that no temporary is ever beside it.
enum class Naming { Link, Rename, ExclusiveCreate, UnnamedExclusiveCreate };

inline const char* naming_name(Naming naming) {
  switch (naming) {
    case Naming::Link: return "link";
    case Naming::Rename: return "rename";
    case Naming::ExclusiveCreate: return "exclusive create";
    case Naming::UnnamedExclusiveCreate: return "unnamed, then exclusive create";
  }
  return "?";
}

// What the file system answers at fault point `point` on the road `naming`
// (the errors FAT gives, injected where they stand for the call's result).
inline std::optional<IoError> refused_on(Naming naming, std::string_view point) {
  if (naming == Naming::Link) return std::nullopt;
  if (point.ends_with(".link")) return IoError::from_errno(EPERM);
  if (naming == Naming::UnnamedExclusiveCreate) return std::nullopt;
  if (point.ends_with(".open_unnamed")) return IoError::from_errno(EOPNOTSUPP);
  if (naming == Naming::ExclusiveCreate && point.ends_with(".rename"))
    return IoError::from_errno(EINVAL);
  return std::nullopt;
}

// Makes the calling thread's file operations take the road `naming`.
class ScopedNaming {
 public:
  explicit ScopedNaming(Naming naming)
      : hook_([naming](std::string_view p) { return refused_on(naming, p); }) {}

 private:
  ScopedFaultHook hook_;
};

// The fault points that one whole create on the road `naming` passes, in
// order, recorded once in a directory of their own.
inline const std::vector<std::string>& whole_create_points(Naming naming = Naming::Link) {
  static std::map<Naming, std::vector<std::string>> recorded;
  auto [at, fresh] = recorded.try_emplace(naming);
  if (!fresh) return at->second;
  ScratchDir dir;
  std::vector<std::string>& points = at->second;
  auto record = [&](std::string_view p) -> std::optional<IoError> {
    points.emplace_back(p);
    return refused_on(naming, p);
  };
  auto hook = std::make_unique<ScopedFaultHook>(record);
  auto core = fast_builder(dir.file("main.db")).create();
  EXPECT_TRUE(core.has_value()) << describe(core.error());
  hook.reset();  // the close is no step of the create
  return points;
}

inline std::size_t create_point_index(std::string_view point, Naming naming = Naming::Link) {
  const auto& points = whole_create_points(naming);
  const auto it = std::find(points.begin(), points.end(), point);
  EXPECT_NE(it, points.end()) << point;
  return static_cast<std::size_t>(it - points.begin());
}

// Forks a child that runs `body` with `at_point` called at each fault point
// it passes (with the point's index), its files named on the road `naming`;
// the child exits 0 when `body` returns true and 1 otherwise, without running
// any destructor of the parent's.
inline pid_t fork_with_hook(std::function<void(std::size_t, std::string_view)> at_point,
                            const std::function<bool()>& body, Naming naming = Naming::Link) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::size_t seen = 0;
  ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
    at_point(seen++, p);
    return refused_on(naming, p);
  });
  ::_exit(body() ? 0 : 1);
}

// A child that creates `db` with the default passphrase.
inline pid_t fork_create(const std::string& db,
                         std::function<void(std::size_t, std::string_view)> at_point,
                         Naming naming = Naming::Link) {
  return fork_with_hook(
      std::move(at_point), [&db] { return fast_builder(db).create().has_value(); }, naming);
}

// The header area of a key store (key_slot_format.h) with the fields a judge
// reads without the store's key, bound to `binding`; the rest zeros.
inline std::vector<std::uint8_t> key_store_bytes(std::uint32_t magic, std::uint64_t binding) {
  std::vector<std::uint8_t> out(kKeySlotHeaderAreaSize, 0);
  store_u32_le(out.data(), magic);
  store_u32_le(out.data() + 4, kKeySlotVersion);
  store_u64_le(out.data() + 8, binding);
  return out;
}

inline int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

inline bool exited_with(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

}  // namespace orvanta::testing
