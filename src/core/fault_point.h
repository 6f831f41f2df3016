// Named fault points in the core's file operations, through which tests make a
// chosen step fail (or stop the process there) to check what the files look
// like afterwards.
//
// Layer: core. Production code never installs a hook; then a fault point costs
// one thread-local load. A hook is installed per thread, so tests that run
// concurrently do not see each other's faults.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/io_error.h"
#include "common/result.h"

namespace orvanta {

// Called with the name of each fault point reached on the installing thread;
// an error returned makes that step fail with it.
using FaultHook = std::function<std::optional<IoError>(std::string_view point)>;

// Installs `hook` on the calling thread for the guard's lifetime; the hook in
// place before is restored afterwards.
class ScopedFaultHook {
 public:
  explicit ScopedFaultHook(FaultHook hook);
  ~ScopedFaultHook();
  ScopedFaultHook(const ScopedFaultHook&) = delete;
  ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;

 private:
  FaultHook previous_;
};

// Reports reaching `point`; an error when the installed hook asks for one.
Result<void, IoError> fault_point(std::string_view point);

}  // namespace orvanta
