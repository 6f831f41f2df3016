// The allowed roots of the file tools, each opened once when the tools are
// built. Every call then resolves beneath these descriptors and never looks
// a root up by its path again, so whoever can rename the root, or any
// directory above it, cannot point a call elsewhere once the tools exist.
// The paths keep their meaning for the caller: messages, answers, and the
// matching of a link's target to a root all go by them.
//
// Layer: ai (tools), Linux.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/path_resolution.h"
#include "ai/tools/tool.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta::ai {

// Canonical root paths, each with an O_PATH descriptor of what that path
// named when it was opened. Immutable once built; the descriptors stay open
// for the object's lifetime (an open beneath them needs them only while it
// runs: the descriptor it gives back stands on its own). Move-only.
class OpenRoots {
 public:
  // No roots: a tool that resolves nothing.
  OpenRoots() = default;

  // Each allowed path canonicalised and opened, in the order given,
  // duplicates kept. The first that cannot be refuses all with Failed
  // "allowed root {given} is not resolvable: {os error}" under `tool`. A
  // root that is no directory is kept: it then names only itself.
  static Result<OpenRoots, ToolError> open(const std::vector<std::string>& allowed, std::string_view tool);

  const RootList& paths() const noexcept { return paths_; }
  // The descriptor of paths()[index].
  int descriptor(std::size_t index) const noexcept { return descriptors_[index].get(); }

 private:
  RootList paths_;
  std::vector<FileDescriptor> descriptors_;  // same order as paths_
};

}  // namespace orvanta::ai
