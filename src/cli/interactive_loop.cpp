#include "cli/interactive_loop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <fmt/core.h>

#include "cli/dot_command.h"
#include "cli/line_editor.h"
#include "cli/result_formatter.h"
#include "cli/script_commands.h"
#include "cli/shell_helper.h"
#include "cli/shell_words.h"
#include "cli/statement_executor.h"
#include "cli/std_streams.h"
#include "cli/terminal.h"
#include "common/lossy_utf8.h"
#include "common/never_destroyed.h"
#include "core/cancel_scope.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "sql/session/connection.h"

namespace orvanta::cli {

namespace {

using sql::session::Connection;
using Kind = DotCommandResult::Kind;

constexpr std::string_view kMainPrompt = "orvanta> ";
constexpr std::string_view kTransactionPrompt = "orvanta*> ";
constexpr std::string_view kContinuationPrompt = "   ...> ";

// The token of the statement that runs at the terminal, or null between
// statements. The handler below only reads it and trips the token (an atomic
// store), which is safe in a signal handler on any thread.
std::atomic<CancelToken*> g_running_statement{nullptr};

// Ctrl-C while a statement runs (the terminal is cooked then) cancels that
// statement; it neither ends the shell nor reaches a host interpreter's
// handler. At the editor's prompt it arrives as a key. The previous
// disposition comes back at the end.
class InterruptCancels {
 public:
  InterruptCancels() {
    struct sigaction action {};
    action.sa_handler = [](int) {
      if (CancelToken* token = g_running_statement.load(std::memory_order_acquire)) token->trip();
    };
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
  }
  ~InterruptCancels() {
    if (installed_) (void)::sigaction(SIGINT, &previous_, nullptr);
  }
  InterruptCancels(const InterruptCancels&) = delete;
  InterruptCancels& operator=(const InterruptCancels&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

// Runs `work` (a statement or a dot-command) with a cancel token of its own
// that Ctrl-C trips: a running query stops, and so does a sync command waiting
// for its peer. The token outlives the work until the next one starts, so
// that a handler that read it just before the work ended still trips live
// memory.
template <class Work>
auto run_cancellable(DatabaseCore& database, Work&& work) {
  static NeverDestroyed<CancelTokenRef> last_token;
  *last_token = std::make_shared<CancelToken>();
  ScopedCancel scope(&database, *last_token);
  g_running_statement.store(last_token->get(), std::memory_order_release);
  struct Clear {
    ~Clear() { g_running_statement.store(nullptr, std::memory_order_release); }
  } clear;
  return work();
}

void run_cancellable_statement(DatabaseCore& database, Connection& connection,
                               std::string_view sql, const ShellState& state) {
  run_cancellable(database, [&] { run_statement(connection, sql, state); });
}

class Repl {
 public:
  Repl(ReplStart start, ShellState& state)
      : database_(std::move(start.database)), path_(std::move(start.path)),
        passphrase_(std::move(start.passphrase)), init_(std::move(start.init)),
        cmd_(std::move(start.cmd)), state_(state) {}

  void run() {
    history_path_ = history_file_path();
    if (history_path_) {
      create_history_directory(*history_path_);
      editor_.history().load(*history_path_);
    }
    editor_.set_helper(&helper_);
    bool open = start_database();
    while (open) open = main_loop();
    connection_.reset();
    if (history_path_) editor_.history().save(*history_path_);
    database_.reset();
  }

 private:
  // The opening phase; false when the run must end.
  bool start_database() {
    auto connection = Connection::open(database_);
    if (!connection) {
      write_error(fmt::format("Error opening connection: {}\n", printable_message(connection.error().message())));
      return false;
    }
    // The open is recorded only now that the connection is open too.
    if (auto finished = database_->finish_open(); !finished) {
      write_error(fmt::format("Error opening database: {}\n", printable_message(finished.error().message())));
      return false;
    }
    connection_.emplace(std::move(*connection));
    helper_.refresh_completions(*connection_);
    if (init_) run_init_file(*init_);
    if (cmd_) run_cmd(*cmd_);
    buffer_.clear();
    return true;
  }

  ShellContext context() { return ShellContext{*database_, *connection_, state_, &passphrase_}; }

  void run_init_file(const std::string& path) {
    auto text = read_text_file(path);
    if (!text) return;
    std::string pending;
    for (const std::string_view raw : split_lines(*text)) {
      const std::string_view line = trim_white_space(raw);
      if (line.empty() || line.starts_with("--")) continue;
      if (line.starts_with('.')) {
        CollectingWriter collected;
        ShellContext shell = context();
        (void)dispatch_dot_command(line, shell, collected);  // quitting and opening have no effect
        if (!collected.collected().empty()) {
          const auto& bytes = collected.collected();
          write_or_report(lossy_utf8({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
        }
        continue;
      }
      pending += raw;
      pending += ' ';
      if (!is_statement_complete(pending)) continue;
      auto result = connection_->execute(trim_white_space(pending));
      pending.clear();
      if (!result) {
        write_error(fmt::format("Error: {}\n", printable_message(result.error().message())));
        continue;
      }
      const std::string rendered = format_result(*result, state_);
      if (!rendered.empty()) write_or_report(rendered);
    }
    // An unfinished statement at the end of the file is dropped.
  }

  void write_or_report(std::string_view text) {
    if (auto written = write_output(state_, text); !written) {
      write_error(fmt::format("Error writing output: {}\n", system_error_text(written.error())));
    }
  }

  void run_cmd(const std::string& text) {
    const std::string_view trimmed = trim_white_space(text);
    if (!trimmed.empty() && trimmed.front() == '.') {
      FdWriter out(STDOUT_FILENO);
      ShellContext shell = context();
      (void)dispatch_dot_command(trimmed, shell, out);
      return;
    }
    run_cancellable_statement(*database_, *connection_, trimmed, state_);
  }

  std::string_view prompt() const {
    if (!buffer_.empty()) return kContinuationPrompt;
    return connection_->in_transaction() ? kTransactionPrompt : kMainPrompt;
  }

  // One pass of the main loop; false when the run ends.
  bool main_loop() {
    for (;;) {
      ReadOutcome read = editor_.read(prompt());
      switch (read.kind) {
        case ReadOutcome::Kind::Interrupted:
          buffer_.clear();
          continue;
        case ReadOutcome::Kind::EndOfInput: return false;
        case ReadOutcome::Kind::Failed:
          write_error(fmt::format("Error: {}\n", read.error));
          return false;
        case ReadOutcome::Kind::Input: break;
      }
      const std::string_view line = trim_white_space(read.text);
      if (line.empty()) continue;
      if (!buffer_.empty() || !line.starts_with('.')) {
        buffer_ += read.text;
        buffer_ += ' ';
        if (!is_statement_complete(buffer_)) continue;
        run_cancellable_statement(*database_, *connection_, trim_white_space(buffer_), state_);
        buffer_.clear();
        helper_.refresh_completions(*connection_);
        continue;
      }
      FdWriter out(STDOUT_FILENO);
      ShellContext shell = context();
      const DotCommandResult outcome =
          run_cancellable(*database_, [&] { return dispatch_dot_command(line, shell, out); });
      switch (outcome.kind) {
        case Kind::Continue:
        case Kind::Failed:
          helper_.refresh_completions(*connection_);
          continue;
        case Kind::Quit:
        case Kind::QuitAfterFailure:
          return false;
        case Kind::Open:
          return open_other(outcome.path);
      }
    }
  }

  // .open PATH; false when no database could be opened again.
  bool open_other(const std::string& path) {
    auto typed = read_hidden_line("Enter passphrase: ");
    if (!typed) {
      write_error(fmt::format("Error: {}\n", system_error_text(typed.error())));
      return true;
    }
    connection_.reset();
    database_.reset();  // the last reference: the database closes here
    auto opened = open_file(path, *typed);
    if (opened) {
      database_ = std::move(*opened);
      path_ = path;
      passphrase_ = std::move(*typed);
      return start_database();
    }
    write_error(fmt::format("Error opening {}: {}\n", path, opened.error()));
    auto again = open_file(path_, passphrase_);
    if (!again) {
      write_error(fmt::format("Fatal: cannot reopen original database: {}\n", again.error()));
      return false;
    }
    database_ = std::move(*again);
    return start_database();
  }

  static Result<std::shared_ptr<DatabaseCore>, std::string> open_file(const std::string& path,
                                                                     const SecretBuffer& passphrase) {
    // The file system would see only the part before a NUL byte: another file.
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path contains a NUL byte"));
    DatabaseBuilder builder(path);
    builder.passphrase(passphrase.span());
    auto opened = std::move(builder).open_pending();  // finished by start_database()
    if (!opened) return std::unexpected(opened.error().message());
    return std::move(*opened);
  }

  std::shared_ptr<DatabaseCore> database_;
  std::string path_;
  SecretBuffer passphrase_;
  std::optional<std::string> init_;
  std::optional<std::string> cmd_;
  ShellState& state_;

  std::optional<Connection> connection_;
  std::optional<std::string> history_path_;
  LineEditor editor_;
  ShellHelper helper_;
  std::string buffer_;  // the statement being collected
};

}  // namespace

void run_repl(ReplStart start, ShellState& state) {
  InterruptCancels interrupt;
  Repl repl(std::move(start), state);
  repl.run();
}

}  // namespace orvanta::cli
