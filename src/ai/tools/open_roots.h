// The allowed roots of the file tools, each opened once when the tools are
// built. Every call then resolves beneath these descriptors and never looks
// a root up by its path again, so whoever can rename the root, or any
// directory above it, cannot point a call elsewhere once the tools exist.
// The paths keep their meaning for the caller: messages, answers, and the
// matching of a link's target to a root all go by them. So each call also
// checks that every root's path still names the directory held for it
// (check_in_place); a root moved, removed or replaced by another directory
// fails the calls until the tools are built again.
//
// Layer: ai (tools), Linux.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/link_free_open.h"
#include "ai/tools/path_resolution.h"
#include "ai/tools/tool.h"
#include "common/result.h"
#include "io/posix_file.h"

namespace orvanta::ai {

// Canonical root paths, each with an O_PATH descriptor of the directory that
// path named when it was opened: the root itself, or for a root that is a
// file, the directory holding it (a file is opened anew by its name on each
// call, so that a call reaches the file its path names then, as an editor's
// save by rename leaves it). Immutable once built; the descriptors stay open
// for the object's lifetime (an open beneath them needs them only while it
// runs: the descriptor it gives back stands on its own). Move-only.
class OpenRoots {
 public:
  // No roots: a tool that resolves nothing.
  OpenRoots() = default;

  // Each allowed path canonicalised and opened, in the order given,
  // duplicates kept, through `road` (which the checks then use as well). No
  // link is followed in opening the canonical path: one found there means a
  // rename raced the canonicalisation, and the root is taken again, up to a
  // few times. The first root that cannot be taken refuses all with Failed
  // "allowed root {given} is not resolvable: {os error}" under `tool`. A root
  // that is no directory is kept: it then names only itself.
  static Result<OpenRoots, ToolError> open(const std::vector<std::string>& allowed, std::string_view tool,
                                           LinkFreeOpen road = &open_without_links);

  const RootList& paths() const noexcept { return paths_; }
  // The directory paths()[index] is, or that holds it when it is a file.
  int directory(std::size_t index) const noexcept { return held_[index].directory.get(); }
  // The file's name in directory(index) for a root that is a file; empty
  // when the root is that directory itself.
  const std::string& file_name(std::size_t index) const noexcept { return held_[index].file_name; }

  // Whether every root's directory is still the one its path names, resolved
  // without following a link (same device and inode; the descriptor held
  // keeps the inode from being reused). Failed under `tool` for the first
  // that is not: "allowed root {path} was moved or removed since the tools
  // were built; build the tools again" (for a root that is a file, its
  // directory's path is named too), or "allowed root {path} cannot be
  // checked: {os error}" when its path cannot be looked up for another
  // reason.
  Result<void, ToolError> check_in_place(std::string_view tool) const;

 private:
  struct Held {
    FileDescriptor directory;
    std::string directory_path;  // the path that names `directory`
    std::string file_name;       // empty for a directory root
  };

  RootList paths_;
  std::vector<Held> held_;  // same order as paths_
  LinkFreeOpen road_ = &open_without_links;
};

}  // namespace orvanta::ai
