/*
 * Runs one dot-command line: the line is split into words, the first is lowercased and looked up
 * in the help table, and a chain of comparisons hands the remaining words to a handler. Handlers
 * change the shell's settings in place, write their messages through the MessageWriter, and report
 * the outcome as a DotCommandResult. Leaving the shell and opening another database are not
 * carried out here: the result's kind, with the path for an open, tells the caller to do it.
 */
#include "cli/dot_command.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "cli/audit_listing.h"
#include "cli/dump_command.h"
#include "cli/maintenance_commands.h"
#include "cli/result_formatter.h"
#include "cli/script_commands.h"
#include "cli/std_streams.h"
#include "cli/shell_words.h"
#include "cli/sync_commands.h"
#include "common/identifier.h"
#include "common/printable_text.h"
#include "common/secret_buffer.h"
#include "core/database_core.h"
#include "sql/session/connection.h"

namespace orvanta::cli {

namespace {

using Kind = DotCommandResult::Kind;
using Args = std::vector<std::string>;

struct HelpRow {
  std::string_view name;
  std::string_view synopsis;
  std::string_view summary;
};

// Both the help text and the gate for dispatch_dot_command, which refuses a name that has no row
// before it tries the handlers. A new command therefore needs a row here, a branch there, and a
// higher array size: an extra row does not compile, while too large a size leaves blank rows in
// the help output. Names are lowercase with their dot, the form the lookup uses.
constexpr std::array<HelpRow, 27> kHelp = {{
    {".help", "[CMD]", "Show help for dot-commands"},
    {".quit", "", "Exit the shell"},
    {".exit", "", "Exit the shell"},
    {".tables", "", "List all tables"},
    {".schema", "[TABLE]", "Show CREATE TABLE statement"},
    {".indexes", "[TABLE]", "Show indexes"},
    {".mode", "MODE", "Set output mode (box/table/csv/json/line)"},
    {".headers", "on|off", "Toggle column headers"},
    {".nullvalue", "STRING", "Set NULL display string"},
    {".timer", "on|off", "Toggle query timing"},
    {".changes", "on|off", "Toggle 'N row(s) affected' display"},
    {".stats", "", "Show database statistics"},
    {".backup", "PATH", "Create a hot backup"},
    {".compact", "PATH", "Compact database to a new file"},
    {".verify", "", "Run integrity check"},
    {".upgrade", "", "Upgrade the file to the authenticated slot format (one-way)"},
    {".audit", "[verify]", "Show or verify audit log"},
    {".rekey", "", "Change database passphrase"},
    {".dump", "[TABLE]", "Dump CREATE + INSERT statements"},
    {".read", "FILE", "Execute SQL from a file"},
    {".open", "PATH", "Open a different database"},
    {".output", "[FILE]", "Redirect output to file (no arg = stdout)"},
    {".width", "N...", "Set column widths for box/table mode"},
    {".sync", "HOST:PORT KEY", "Push tables to a remote peer"},
    {".listen", "[PORT] KEY", "Listen for one incoming sync"},
    {".keygen", "", "Generate a sync key"},
    {".nodeid", "", "Show this database's node ID"},
}};

// Overwrites every word with zeros when it goes.
struct WipedWords {
  // A reference, so the caller's own strings are overwritten. The guard must be declared after the
  // vector it refers to: it is then destroyed first, while the words still exist.
  Args& words;
  ~WipedWords() {
    for (std::string& word : words) secure_zero(word.data(), word.size());
  }
};

// Message writes are best effort: a command's outcome does not depend on them.
void say(MessageWriter& writer, std::string_view text) { (void)writer.write(text); }

// For messages that may quote typed words or engine errors: the text passes through
// printable_message, which `say` by itself does not do. The failed result carries no text of its
// own.
DotCommandResult failed(MessageWriter& writer, std::string_view text) {
  say(writer, printable_message(text));
  return {Kind::Failed, {}};
}

// Exact comparison, so callers bring the leading dot. The pointer refers into the constant table
// and stays valid; null means no such command.
const HelpRow* find_command(std::string_view name) {
  const auto* row = std::find_if(kHelp.begin(), kHelp.end(),
                                 [&](const HelpRow& r) { return r.name == name; });
  return row == kHelp.end() ? nullptr : row;
}

DotCommandResult help(const Args& args, MessageWriter& writer) {
  if (args.empty()) {
    std::string text;
    for (const HelpRow& row : kHelp) {
      // The widths pad but do not cut: "HOST:PORT KEY" has 13 characters in a column of 12, so
      // that row's summary starts one place further right.
      text += fmt::format("{:<16} {:<12} {}\n", row.name, row.synopsis, row.summary);
    }
    say(writer, text);
    return {};
  }
  // "tables" and ".tables" find the same row.
  const std::string name = args[0].starts_with('.') ? args[0] : "." + args[0];
  const HelpRow* row = find_command(name);
  if (row == nullptr) return failed(writer, fmt::format("Unknown command: {}\n", name));
  say(writer, fmt::format("{} {}  -- {}\n", row->name, row->synopsis, row->summary));
  return {};
}

std::vector<std::string> sorted_tables(const sql::session::Connection& connection) {
  std::vector<std::string> names = connection.tables_as_named();
  std::sort(names.begin(), names.end());  // byte order: std::string compares as unsigned char
  return names;
}

// The typed table name alone, else every table.
std::vector<std::string> listed_names(const Args& args, const sql::session::Connection& connection) {
  // The typed name is not checked here; per_table reports it when the schema lookup finds nothing.
  // Words after the first are ignored.
  if (!args.empty()) return {args[0]};
  return sorted_tables(connection);
}

// Has the parameters per_table passes to its `render`, as indexes_text does.
std::string schema_text(std::string_view name, const sql::TableSchema& schema) {
  return create_table_text(name, schema, NameStyle::AsStored);
}

// An index the engine named after its table ("__uq_<table>_0", "__pk_...",
// "__fk_...") carries a TEMP table's internal name: shown under the name the
// session gives the table, as the table itself is.
std::string shown_index_name(const sql::IndexSchema& index, std::string_view name, const sql::TableSchema& schema) {
  if (!schema.temporary) return index.name;
  const std::string_view stored = index.name;
  for (const std::string_view prefix : {"__uq_", "__pk_", "__fk_"}) {
    // For a TEMP table stored as "x1" and shown as "Tmp", the index "__uq_x1_0" matches the prefix
    // "__uq_" and then "x1"; the rest is "_0", which gives "__uq_tmp_0". An index name that does
    // not have this shape is returned unchanged below.
    if (!stored.starts_with(prefix) || !stored.substr(prefix.size()).starts_with(schema.name)) continue;
    const std::string_view rest = stored.substr(prefix.size() + schema.name.size());
    return fmt::format("{}{}{}", prefix, ascii_lowercase(name).view(), rest);
  }
  return index.name;
}

std::string indexes_text(std::string_view name, const sql::TableSchema& schema) {
  std::string text;
  // A unique index reads "i UNIQUE ON t (a)". A table without indexes gives empty text, so
  // .indexes shows nothing for it and still succeeds.
  for (const sql::IndexSchema& index : schema.indexes) {
    text += fmt::format("{}{} ON {} ({})\n", shown_index_name(index, name, schema), index.unique ? " UNIQUE" : "",
                        name, index_key_list(index, schema, NameStyle::AsStored));
  }
  return text;
}

// .schema and .indexes: `render` for each found table, a not-found line for
// each name that is missing.
template <typename Render>
DotCommandResult per_table(const Args& args, ShellContext& shell, MessageWriter& writer,
                           Render render) {
  bool ok = true;
  for (const std::string& name : listed_names(args, shell.connection)) {
    const std::optional<sql::TableSchema> schema = shell.connection.table_schema(name);
    if (!schema) {
      say(writer, printable_message(fmt::format("Error: table '{}' not found\n", name)));
      // One missing name makes the command fail but does not stop the loop, so the names after it
      // are still shown.
      ok = false;
      continue;
    }
    std::string text = render(name, *schema);
    // Line feeds are kept because the rendered text uses them to end its own lines; .tables, which
    // escapes a bare name, does not keep them.
    if (shows_escapes(shell.state.mode)) escape_control_characters(text, 0, /*keep_line_feeds=*/true);
    say(writer, text);
  }
  return DotCommandResult::of(ok);
}

// .headers, .timer and .changes: exactly "on" or "off".
DotCommandResult switch_setting(const Args& args, bool& setting, std::string_view usage,
                                MessageWriter& writer) {
  if (!args.empty() && args[0] == "on") {
    setting = true;
  } else if (!args.empty() && args[0] == "off") {
    setting = false;
  } else {
    // A missing argument also ends here: unlike .mode, these commands do not print the current
    // value. The setting keeps its old value.
    return failed(writer, usage);
  }
  return {};
}

DotCommandResult mode(const Args& args, ShellState& state, MessageWriter& writer) {
  if (args.empty()) {
    say(writer, fmt::format("Current mode: {}\n", output_mode_name(state.mode)));
    return {};
  }
  const std::optional<OutputMode> parsed = parse_output_mode(args[0]);
  if (!parsed) {
    // The mode in force stays as it was.
    return failed(writer,
                  fmt::format("Unknown mode: {}. Use: box, table, csv, json, line\n", args[0]));
  }
  state.mode = *parsed;
  return {};
}

DotCommandResult null_value(const Args& args, ShellState& state, MessageWriter& writer) {
  if (args.empty()) {
    say(writer, fmt::format("Current null display: \"{}\"\n", state.null_value));
  } else {
    state.null_value = args[0];
  }
  return {};
}

DotCommandResult open(const Args& args, ShellContext& shell, MessageWriter& writer) {
  if (args.empty()) return failed(writer, "Usage: .open PATH\n");
  // Checked before the caller is told to switch databases, so the user decides whether the pending
  // changes are committed or rolled back.
  if (shell.connection.in_transaction()) return failed(writer, "Error: COMMIT or ROLLBACK first\n");
  return {Kind::Open, args[0]};
}

DotCommandResult backup(const Args& args, ShellContext& shell, MessageWriter& writer) {
  if (args.empty()) return failed(writer, "Usage: .backup PATH\n");
  // The file system would see only the part before a NUL byte: another file.
  if (args[0].find('\0') != std::string::npos) {
    return failed(writer, "Error: path contains a NUL byte\n");
  }
  if (auto done = shell.database.backup(args[0]); !done) {
    return failed(writer, fmt::format("Error: {}\n", done.error().message()));
  }
  say(writer, fmt::format("Backup created: {}\n", args[0]));
  return {};
}

DotCommandResult dump(const Args& args, ShellContext& shell, MessageWriter& writer) {
  // The dump goes straight to a descriptor, the .output file when one is set, while refusals and
  // errors go through `writer`.
  const int fd = shell.state.output ? shell.state.output->fd() : STDOUT_FILENO;
  // Left empty, it stands for a dump without a table name. When set, it is a view into args[0],
  // which outlives the call.
  std::optional<std::string_view> table;
  if (!args.empty()) table = args[0];
  // Asked before the dump starts, so a refused dump writes nothing to the descriptor.
  if (auto refusal = dump_refusal(shell.connection, table)) return failed(writer, *refusal + "\n");
  auto dumped = dump_command(shell.connection, table, fd);
  if (!dumped) {
    return failed(writer, fmt::format("Error writing dump: {}\n", system_error_text(dumped.error())));
  }
  // Two ways to fail: an error above is a failed write, described by its system error text, while
  // a value of false makes the command fail without a further message here.
  return DotCommandResult::of(*dumped);
}

DotCommandResult audit(const Args& args, ShellContext& shell, MessageWriter& writer) {
  // The size test comes first, so args[0] exists when it is read. "VERIFY" is accepted too, while
  // "verify" followed by another word gets the usage line.
  if (args.size() == 1 && ascii_lowercase(args[0]).view() == "verify") {
    return DotCommandResult::of(audit_verify_command(shell.database, writer));
  }
  if (!args.empty()) return failed(writer, "Usage: .audit [verify]\n");
  return DotCommandResult::of(audit_listing_command(shell.database, writer));
}

}  // namespace

DotCommandResult dispatch_dot_command(std::string_view line, ShellContext& shell,
                                      MessageWriter& writer) {
  std::vector<std::string> args = split_words(line);
  if (args.empty()) return failed(writer, "Unknown command: . Use .help for available commands.\n");
  // Lowercased into a string of its own, because the next step erases the word it came from. After
  // that, args[0] is the command's first argument, as the handlers expect.
  const std::string command = ascii_lowercase(args.front()).to_string();
  args.erase(args.begin());
  ShellState& state = shell.state;

  // Unknown names stop here, so the message at the end of the chain can be reached just by a name
  // that has a row in kHelp but no branch below.
  if (find_command(command) == nullptr) {
    return failed(writer,
                  fmt::format("Unknown command: {}. Use .help for available commands.\n", command));
  }
  if (command == ".help") return help(args, writer);
  if (command == ".quit" || command == ".exit") return {Kind::Quit, {}};
  if (command == ".tables") {
    std::string text;
    for (const std::string& name : sorted_tables(shell.connection)) {
      // Marks where this name starts in the shared text, so the escaping touches the new name and
      // not the line feeds after earlier ones. A line feed inside a name is escaped as well, which
      // keeps one table to a line.
      const std::size_t at = text.size();
      text += name;
      if (shows_escapes(state.mode)) escape_control_characters(text, at, /*keep_line_feeds=*/false);
      text += '\n';
    }
    say(writer, text);
    return {};
  }
  if (command == ".schema") return per_table(args, shell, writer, schema_text);
  if (command == ".indexes") return per_table(args, shell, writer, indexes_text);
  if (command == ".mode") return mode(args, state, writer);
  if (command == ".headers") return switch_setting(args, state.headers, "Usage: .headers on|off\n", writer);
  if (command == ".timer") return switch_setting(args, state.timer, "Usage: .timer on|off\n", writer);
  if (command == ".changes") return switch_setting(args, state.changes, "Usage: .changes on|off\n", writer);
  if (command == ".nullvalue") return null_value(args, state, writer);
  if (command == ".open") return open(args, shell, writer);
  if (command == ".backup") return backup(args, shell, writer);
  if (command == ".read") return read_command(args, shell, writer);
  if (command == ".output") return DotCommandResult::of(output_command(args, shell.database, state, writer));
  if (command == ".width") return DotCommandResult::of(width_command(args, state, writer));
  if (command == ".stats") return DotCommandResult::of(stats_command(shell.database, writer));
  if (command == ".verify") return DotCommandResult::of(verify_command(shell.database, writer));
  if (command == ".compact") return DotCommandResult::of(compact_command(args, shell.database, writer));
  if (command == ".rekey") {
    // A failed change lets the shell go on with the next line, while a missing terminal ends it
    // with a failure.
    switch (rekey_command(shell.database, shell.passphrase, writer)) {
      case RekeyOutcome::Changed: return {};
      case RekeyOutcome::Failed: return DotCommandResult::of(false);
      // What follows in the input would be the passphrases: stop here.
      case RekeyOutcome::NeedsTerminal: return {DotCommandResult::Kind::QuitAfterFailure, {}};
    }
  }
  if (command == ".upgrade") return DotCommandResult::of(upgrade_command(shell.database, writer));
  if (command == ".dump") return dump(args, shell, writer);
  if (command == ".audit") return audit(args, shell, writer);
  if (command == ".keygen") {
    keygen_command(writer);
    return {};
  }
  if (command == ".nodeid") return DotCommandResult::of(nodeid_command(shell.database, writer));
  if (command == ".sync" || command == ".listen") {
    // The words hold the sync key's text: wiped however the command ends.
    const WipedWords wiped{args};
    const bool ok = command == ".sync"
                        ? sync_command(args, shell.database, shell.connection, writer)
                        : listen_command(args, shell.database, shell.connection, writer);
    // The result is built from a plain bool, so it holds nothing of the words that are wiped on
    // return.
    return DotCommandResult::of(ok);
  }
  // Every row of the table is served above.
  return failed(writer, fmt::format("Error: unsupported: {}\n", command));
}

}  // namespace orvanta::cli
