// The file tools: list_dir lists one directory level, file_read returns the
// text of a UTF-8 file, file_write creates or overwrites a text file, each
// confined to the allowed roots it was built with.
//
// Layer: ai (tools). The tools are immutable and hold no lock; several threads
// may call one tool at once. Each keeps its roots open (open_roots.h) for its
// lifetime, and every file it touches is opened beneath them. A call fails,
// naming the root, when a root's path no longer names the directory held for
// it, checked before the call and again after it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/open_roots.h"
#include "ai/tools/tool.h"
#include "common/result.h"

namespace orvanta::ai {

// file_read refuses files above this many bytes; a file of exactly this size is read.
inline constexpr std::size_t kFileReadCapBytes = 1048576;

// Each takes its opened roots (see OpenRoots::open); none gives a tool that
// resolves nothing.
class ListDirTool final : public Tool {
 public:
  explicit ListDirTool(OpenRoots roots) : roots_(std::move(roots)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) const override;

 private:
  OpenRoots roots_;
};

class FileReadTool final : public Tool {
 public:
  explicit FileReadTool(OpenRoots roots) : roots_(std::move(roots)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) const override;

 private:
  OpenRoots roots_;
};

class FileWriteTool final : public Tool {
 public:
  explicit FileWriteTool(OpenRoots roots) : roots_(std::move(roots)) {}
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override;
  Result<std::string, ToolError> call(const sql::JsonValue& arguments) const override;

 private:
  OpenRoots roots_;
};

// The tools built from directories as a caller gives them, each canonicalised
// and opened now (Failed "allowed root {} is not resolvable: {}" otherwise).
Result<std::unique_ptr<Tool>, ToolError> make_list_dir_tool(const std::vector<std::string>& allowed);
Result<std::unique_ptr<Tool>, ToolError> make_file_read_tool(const std::vector<std::string>& allowed);
Result<std::unique_ptr<Tool>, ToolError> make_file_write_tool(const std::vector<std::string>& allowed);

// The steps after resolution, apart so that the window between resolving a
// path and opening it can be exercised. `resolved` is a canonical path inside
// one of the roots' paths; it is opened beneath them (see open_beneath), its final
// component not followed, and "path outside allowed roots" is the answer when
// the way to it has left the roots since it was resolved.
//
// The file's text: opened, a directory refused, the size cap checked before
// reading and again while reading (special files report no size), then UTF-8
// checked.
Result<std::string, ToolError> read_resolved_file(const OpenRoots& roots, const std::string& resolved);
// Creates or truncates `target` (mode 0666 before the umask) and writes every
// byte of `contents`.
Result<void, ToolError> write_resolved_file(const OpenRoots& roots, const std::string& target,
                                            std::string_view contents);

}  // namespace orvanta::ai
