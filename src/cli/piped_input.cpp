#include "cli/piped_input.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "cli/dot_command.h"
#include "cli/shell_words.h"
#include "cli/statement_collector.h"
#include "cli/statement_executor.h"
#include "cli/std_streams.h"
#include "core/database_core.h"
#include "sql/session/connection.h"
#include "sql/value/utf8.h"

namespace orvanta::cli {

namespace {

// Reads a descriptor line by line through a buffer of its own rather than a C
// library stream, which a hosting Python process may share on the same
// descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) noexcept : fd_(fd) {}

  // The next line with its line break, if it has one; none at the end of
  // input; the reason when input cannot be read or is not UTF-8.
  Result<std::optional<std::string>, std::string> next() {
    for (;;) {
      const std::size_t end = pending_.find('\n', scanned_);
      if (end != std::string::npos) return take(end + 1);
      scanned_ = pending_.size();
      if (at_end_) return pending_.empty() ? std::nullopt : take(pending_.size());
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(system_error_text(last_error()));
      if (n == 0) at_end_ = true;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  Result<std::optional<std::string>, std::string> take(std::size_t length) {
    std::string line = pending_.substr(0, length);
    pending_.erase(0, length);
    scanned_ = 0;
    if (!sql::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()})) {
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return line;
  }

  int fd_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  bool at_end_ = false;
};

}  // namespace

int run_piped_input(std::shared_ptr<DatabaseCore> database, ShellState& state) {
  DatabaseCore& core = *database;
  auto connection = sql::session::Connection::open(std::move(database));
  if (!connection) {
    write_error(fmt::format("Error: {}\n", printable_message(connection.error().message())));
    return 1;
  }
  if (auto finished = core.finish_open(); !finished) {
    write_error(fmt::format("Error opening database: {}\n", printable_message(finished.error().message())));
    return 1;
  }
  ShellContext shell{core, *connection, state};
  FdWriter out(STDOUT_FILENO);
  LineReader input(STDIN_FILENO);
  bool failed = false;
  StatementCollector sql;
  for (bool reading = true; reading;) {
    auto read = input.next();
    if (!read) {
      write_error(fmt::format("Error reading stdin: {}\n", read.error()));
      return 1;
    }
    if (!*read) break;
    const std::string& raw = **read;
    if (!sql.pending()) {
      const std::string_view line = trim_white_space(without_line_break(raw));
      if (line.empty()) continue;
      if (line.starts_with('.')) {
        const DotCommandResult outcome = dispatch_dot_command(line, shell, out);
        switch (outcome.kind) {
          case DotCommandResult::Kind::Continue: break;
          case DotCommandResult::Kind::Failed: failed = true; break;
          case DotCommandResult::Kind::Quit: reading = false; break;
          case DotCommandResult::Kind::QuitAfterFailure:
            failed = true;
            reading = false;
            break;
          case DotCommandResult::Kind::Open:
            write_error(fmt::format("Error: .open is unavailable in piped input ({})\n", outcome.path));
            failed = true;
            break;
        }
        continue;
      }
    }
    sql.add(raw);
    if (!sql.complete()) continue;
    if (!run_piped_statement(*connection, trim_white_space(sql.text()), state)) failed = true;
    sql.clear();
  }
  // The end of input, and a quitting command, still run a pending statement.
  if (const std::string_view last = trim_white_space(sql.text()); !last.empty()) {
    if (!run_piped_statement(*connection, last, state)) failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace orvanta::cli
