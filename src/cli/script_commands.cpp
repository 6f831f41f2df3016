#include "cli/script_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/core.h>

#include "cli/result_formatter.h"
#include "cli/shell_words.h"
#include "cli/statement_collector.h"
#include "cli/statement_executor.h"
#include "cli/std_streams.h"
#include "common/cancel_token.h"
#include "common/storage_error.h"
#include "core/database_core.h"
#include "core/descriptor_io.h"
#include "core/side_files.h"
#include "sql/session/connection.h"
#include "sql/value/utf8.h"

namespace orvanta::cli {

namespace {

using Kind = DotCommandResult::Kind;
using Args = std::vector<std::string>;

// The largest file read_text_file reads.
constexpr std::uint64_t kMaxScriptBytes = std::uint64_t{1} << 30;

// The file system would see only the part before a NUL byte: another file.
std::optional<std::string> nul_refusal(const std::string& path) {
  if (path.find('\0') == std::string::npos) return std::nullopt;
  return "path contains a NUL byte";
}

// Runs one complete statement of a read file; false after reporting a failure.
bool run_read_statement(std::string_view sql, ShellContext& shell, MessageWriter& writer) {
  const auto start = std::chrono::steady_clock::now();
  auto result = shell.connection.execute(sql);
  if (!result) {
    (void)writer.write(printable_message(fmt::format("Error: {}\n", result.error().message())));
    return false;
  }
  bool ok = true;
  const std::string text = format_result(*result, shell.state);
  if (!text.empty()) ok = print_block(shell.state, writer, text);
  if (shell.state.timer) ok = print_block(shell.state, writer, run_time_line(start)) && ok;
  return ok;
}

// Runs the lines of one file whose canonical path is on top of the read stack.
// Ctrl-C trips the token the whole .read runs under: the script stops there,
// as one statement would, with one message (the interrupted statement's own,
// when one was running).
DotCommandResult run_read_lines(std::string_view text, ShellContext& shell, MessageWriter& writer) {
  bool ok = true;
  bool last_ok = true;
  StatementCollector sql;
  for (const std::string_view raw : lines_with_breaks(text)) {
    if (cancel_requested(shell.database.current_cancel_token())) {
      if (last_ok) {
        (void)writer.write(
            fmt::format("Error: {}\n", StorageError(StorageError::Interrupted{}).message()));
      }
      return {Kind::Failed, {}};
    }
    if (!sql.pending()) {
      const std::string_view line = trim_white_space(without_line_break(raw));
      if (line.empty() || line.starts_with("--")) continue;
      if (line.starts_with('.')) {
        DotCommandResult outcome = dispatch_dot_command(line, shell, writer);
        last_ok = outcome.kind != Kind::Failed;
        switch (outcome.kind) {
          case Kind::Continue: break;
          case Kind::Failed: ok = false; break;
          case Kind::Open:
            (void)writer.write(
                fmt::format("Error: .open is unavailable inside .read ({})\n", outcome.path));
            ok = false;
            break;
          case Kind::Quit: return {ok ? Kind::Quit : Kind::QuitAfterFailure, {}};
          case Kind::QuitAfterFailure: return {Kind::QuitAfterFailure, {}};
        }
        continue;
      }
    }
    sql.add(raw);
    if (!sql.complete()) continue;
    last_ok = run_read_statement(trim_white_space(sql.text()), shell, writer);
    ok = last_ok && ok;
    sql.clear();
  }
  if (sql.pending()) {
    (void)writer.write("Error: incomplete SQL at end of .read input\n");
    ok = false;
  }
  return DotCommandResult::of(ok);
}

}  // namespace

namespace {

// What the file `target` is to `database` ("data file", "key file", ...),
// compared by device and inode, so that a second name or a symbolic link
// is known; none for a file of no database of this shell's.
std::optional<std::string_view> database_file_named(const DatabaseCore& database,
                                                    const struct stat& target) {
  if (database.in_memory()) return std::nullopt;
  for (const DatabaseFile& file : database_files(database.path(), database.key_file_path())) {
    struct stat info {};
    if (::stat(file.path.c_str(), &info) == 0 && info.st_dev == target.st_dev &&
        info.st_ino == target.st_ino)
      return file.label;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string, std::string> read_text_file(const std::string& path) {
  // Non-blocking, so that a FIFO without a writer is refused below rather
  // than waited on; a regular file reads as usual.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_error_text(last_error()));
  // A device or a pipe may never end (/dev/zero): only regular files of a
  // bounded size are read, whole.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(system_error_text(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxScriptBytes) {
    ::close(fd);
    return std::unexpected(fmt::format("the file is {} bytes; at most 1 GiB is read", info.st_size));
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error = last_error();
      ::close(fd);
      return std::unexpected(system_error_text(error));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxScriptBytes) {  // grown since fstat
      ::close(fd);
      return std::unexpected(std::string("the file is more than 1 GiB; at most 1 GiB is read"));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!sql::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = lines_with_breaks(text);
  for (std::string_view& line : lines) line = without_line_break(line);
  return lines;
}

DotCommandResult read_command(const Args& args, ShellContext& shell, MessageWriter& writer) {
  const auto fail = [&](std::string_view text) {
    (void)writer.write(text);
    return DotCommandResult{Kind::Failed, {}};
  };
  if (args.empty()) return fail("Usage: .read FILE\n");
  if (auto refused = nul_refusal(args[0])) {
    return fail(fmt::format("Error resolving file: {}\n", *refused));
  }
  std::error_code error;
  const std::string path = std::filesystem::canonical(args[0], error).string();
  if (error) return fail(fmt::format("Error resolving file: {}\n", system_error_text(error)));
  std::vector<std::string>& stack = shell.state.read_stack;
  // Canonical paths have one spelling each, so comparing the texts compares
  // the components.
  if (std::find(stack.begin(), stack.end(), path) != stack.end()) {
    return fail(fmt::format("Error: recursive .read detected: {}\n", path));
  }
  if (stack.size() >= kMaxReadNesting) {
    return fail(fmt::format("Error: .read nesting exceeds {} files\n", kMaxReadNesting));
  }
  auto text = read_text_file(path);
  if (!text) return fail(fmt::format("Error reading file: {}\n", text.error()));

  stack.push_back(path);
  DotCommandResult outcome = run_read_lines(*text, shell, writer);
  stack.pop_back();
  return outcome;
}

bool output_command(const Args& args, DatabaseCore& database, ShellState& state,
                    MessageWriter& writer) {
  if (args.empty()) {
    state.output.reset();
    (void)writer.write("Output: stdout\n");
    return true;
  }
  const std::string& path = args[0];
  if (auto refused = nul_refusal(path)) {
    (void)writer.write(fmt::format("Error opening output file: {}\n", *refused));
    return false;
  }
  const auto failed = [&](const std::error_code& error) {
    (void)writer.write(fmt::format("Error opening output file: {}\n", system_error_text(error)));
    return false;
  };
  // Results are decrypted data: a new file is readable by its owner only. An
  // existing file keeps its mode, and is cut short only once it is known to
  // be none of the open database's files.
  auto opened = open_path(path, O_WRONLY | O_CREAT | O_NOCTTY, 0600);
  if (!opened) return failed(std::error_code(opened.error().os_code, std::system_category()));
  struct stat target {};
  if (::fstat(opened->get(), &target) != 0) return failed(last_error());
  if (const auto label = database_file_named(database, target)) {
    (void)writer.write(fmt::format("Error opening output file: '{}' is the open database's {}\n",
                                   path, *label));
    return false;
  }
  // Devices and pipes have no length to cut (O_TRUNC ignores them too).
  if (S_ISREG(target.st_mode) && ::ftruncate(opened->get(), 0) != 0) return failed(last_error());
  state.output.emplace(opened->release());
  (void)writer.write(fmt::format("Output: {}\n", path));
  return true;
}

bool width_command(const Args& args, ShellState& state, MessageWriter& writer) {
  if (args.empty()) {
    state.widths.clear();
    (void)writer.write("Column widths reset.\n");
    return true;
  }
  std::vector<std::uint64_t> widths;
  for (const std::string& arg : args) {
    std::string_view digits = arg;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t width = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), width);
    // from_chars would also take a leading "-"; only digits are a width.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' ||
        error != std::errc() || end != digits.data() + digits.size()) {
      (void)writer.write(fmt::format("Error: '{}' is not a valid width\n", arg));
      return false;
    }
    widths.push_back(width);
  }
  state.widths = std::move(widths);
  return true;
}

bool print_block(const ShellState& state, MessageWriter& writer, std::string_view text) {
  Result<void, std::error_code> written =
      state.output ? write_output(state, text) : writer.write(fmt::format("{}\n", text));
  if (!written) {
    (void)writer.write(fmt::format("Error writing output: {}\n", system_error_text(written.error())));
    return false;
  }
  return true;
}

}  // namespace orvanta::cli
