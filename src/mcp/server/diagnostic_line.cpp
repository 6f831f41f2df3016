/*
 * Assembles prefix, text and newline in one buffer, so a single call hands the whole line to
 * standard error.
 */
#include "mcp/server/diagnostic_line.h"

#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/descriptor_io.h"

namespace orvanta::mcp {

void write_diagnostic_line(std::string_view text) {
  std::string line;
  // The 16 extra bytes are the 15-character prefix and the newline.
  line.reserve(text.size() + 16);
  line.append("orvantadb-mcp: ").append(text).push_back('\n');
  (void)write_all(STDERR_FILENO,
                  std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

}  // namespace orvanta::mcp
