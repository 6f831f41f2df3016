#include "cli/dot_command.h"

#include <algorithm>
#include <array>

#include <fmt/core.h>

#include "cli/script_commands.h"
#include "cli/shell_words.h"
#include "cli/sync_commands.h"
#include "common/identifier.h"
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
  Args& words;
  ~WipedWords() {
    for (std::string& word : words) secure_zero(word.data(), word.size());
  }
};

// Message writes are best effort: a command's outcome does not depend on them.
void say(MessageWriter& writer, std::string_view text) { (void)writer.write(text); }

DotCommandResult failed(MessageWriter& writer, std::string_view text) {
  say(writer, text);
  return {Kind::Failed, {}};
}

const HelpRow* find_command(std::string_view name) {
  const auto* row = std::find_if(kHelp.begin(), kHelp.end(),
                                 [&](const HelpRow& r) { return r.name == name; });
  return row == kHelp.end() ? nullptr : row;
}

DotCommandResult help(const Args& args, MessageWriter& writer) {
  if (args.empty()) {
    std::string text;
    for (const HelpRow& row : kHelp) {
      text += fmt::format("{:<16} {:<12} {}\n", row.name, row.synopsis, row.summary);
    }
    say(writer, text);
    return {};
  }
  const std::string name = args[0].starts_with('.') ? args[0] : "." + args[0];
  const HelpRow* row = find_command(name);
  if (row == nullptr) return failed(writer, fmt::format("Unknown command: {}\n", name));
  say(writer, fmt::format("{} {}  -- {}\n", row->name, row->synopsis, row->summary));
  return {};
}

std::vector<std::string> sorted_tables(const sql::session::Connection& connection) {
  std::vector<std::string> names = connection.tables();
  std::sort(names.begin(), names.end());  // byte order: std::string compares as unsigned char
  return names;
}

// The typed table name alone, else every table.
std::vector<std::string> listed_names(const Args& args, const sql::session::Connection& connection) {
  if (!args.empty()) return {args[0]};
  return sorted_tables(connection);
}

std::string schema_text(std::string_view name, const sql::TableSchema& schema) {
  std::string text = fmt::format("CREATE TABLE {} (\n", name);
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    const sql::TableColumn& column = schema.columns[i];
    if (i > 0) text += ",\n";
    text += fmt::format("  {} {}{}", column.name, column.data_type.to_string(),
                        column.nullable ? "" : " NOT NULL");
  }
  std::string key;
  for (const std::uint16_t position : schema.primary_key) {
    if (position >= schema.columns.size()) continue;
    if (!key.empty()) key += ", ";
    key += schema.columns[position].name;
  }
  if (!key.empty()) text += fmt::format(",\n  PRIMARY KEY ({})", key);
  text += "\n);\n";
  return text;
}

std::string indexes_text(std::string_view name, const sql::TableSchema& schema) {
  std::string text;
  for (const sql::IndexSchema& index : schema.indexes) {
    std::string key;
    for (const sql::IndexKey& part : index.columns) {
      const sql::IndexKey::Column* column = part.column();
      if (column == nullptr || column->position >= schema.columns.size()) continue;
      if (!key.empty()) key += ", ";
      key += schema.columns[column->position].name;
    }
    text += fmt::format("{}{} ON {} ({})\n", index.name, index.unique ? " UNIQUE" : "", name, key);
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
      say(writer, fmt::format("Error: table '{}' not found\n", name));
      ok = false;
      continue;
    }
    say(writer, render(name, *schema));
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

}  // namespace

DotCommandResult dispatch_dot_command(std::string_view line, ShellContext& shell,
                                      MessageWriter& writer) {
  std::vector<std::string> args = split_words(line);
  if (args.empty()) return failed(writer, "Unknown command: . Use .help for available commands.\n");
  const std::string command = ascii_lowercase(args.front()).to_string();
  args.erase(args.begin());
  ShellState& state = shell.state;

  if (find_command(command) == nullptr) {
    return failed(writer,
                  fmt::format("Unknown command: {}. Use .help for available commands.\n", command));
  }
  if (command == ".help") return help(args, writer);
  if (command == ".quit" || command == ".exit") return {Kind::Quit, {}};
  if (command == ".tables") {
    std::string text;
    for (const std::string& name : sorted_tables(shell.connection)) text += name + "\n";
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
  if (command == ".output") return DotCommandResult::of(output_command(args, state, writer));
  if (command == ".width") return DotCommandResult::of(width_command(args, state, writer));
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
    return DotCommandResult::of(ok);
  }
  // The remaining rows of the table (.stats, .audit, .compact, .verify,
  // .upgrade, .rekey, .dump) need
  // subsystems the shell does not reach yet.
  return failed(writer, fmt::format("Error: unsupported: {}\n", command));
}

}  // namespace orvanta::cli
