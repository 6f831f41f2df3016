// Diagnostics of the MCP server: single lines on standard error, each
// "orvantadb-mcp: " followed by the text, written in one write so that lines
// of different threads never interleave. Standard output carries frames only.
//
// Layer: mcp (server).
#pragma once

#include <string_view>

namespace orvanta::mcp {

// A failure to write has nowhere to go and is ignored.
void write_diagnostic_line(std::string_view text);

}  // namespace orvanta::mcp
