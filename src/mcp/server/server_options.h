// The MCP server's options and the configuration of its one stdio
// connection.
//
// Layer: mcp (server). Plain records, read by the construction and the
// connection's threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::mcp {

// The parsed command line. The command line refuses the four model options
// outright, so from there they are always absent; the construction still
// checks them.
struct McpServerOptions {
  std::string db_path;                      // --db, required
  std::string region = "default";           // --region
  std::string embedder;                     // --embedder; only "mock" is served
  std::optional<std::string> model_dir;     // --model-dir
  std::optional<std::string> models_dir;    // --models-dir
  std::optional<std::string> reranker;      // --reranker
  std::optional<std::string> reranker_dir;  // --reranker-dir
  std::uint32_t tool_rate_limit = 120;      // tool calls per minute, whole connection
  bool region_encrypted = true;             // --region-mode encrypted (default) or plaintext
  bool allow_protected_memory_erasure = false;
};

// What one stdio connection is configured with.
struct ServeConfig {
  // Bytes of a request before its newline; of a response with its newline.
  std::uint64_t frame_limit = 10485760;
  std::uint32_t tool_rate_limit = 120;  // never 0
  bool allow_protected_memory_erasure = false;
};

}  // namespace orvanta::mcp
