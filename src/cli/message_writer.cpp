/*
 * Passes text to write_all on the descriptor given at construction.
 */
#include "cli/message_writer.h"

#include "cli/std_streams.h"

namespace orvanta::cli {

Result<void, std::error_code> FdWriter::write(std::string_view text) { return write_all(fd_, text); }

}  // namespace orvanta::cli
