/*
 * Turns the command-line words into a ShellOptions, or into an exit code once the parser has
 * produced help, version or error text. parse_shell_options builds a Parser, whose constructor
 * registers the options and binds them to its members, then parses the words and copies the
 * members into the result. Help, version and errors leave the parser as exceptions and meet in one
 * handler, which writes the text itself.
 */
#include "cli/shell_options.h"

#include <unistd.h>

#include <sstream>

#include <CLI/CLI.hpp>

#include "cli/std_streams.h"

namespace orvanta::cli {

namespace {

constexpr const char* kVersion = "2.7.0";

std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return "orvanta";
  const std::string& path = argv.front();
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string usage_line(const std::string& name) {
  return "Usage: " + name + " [OPTIONS] <DATABASE> [SQL]";
}

// Wipes the bytes of a text that held the passphrase.
void wipe(std::string& text) { secure_zero(text.data(), text.size()); }

// The parser's own help layout with the usage line of the shell's messages.
class ShellFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string name) const override {
    return usage_line(name) + "\n";
  }
};

struct Parser {
  CLI::App app{"Interactive SQL shell for Orvanta encrypted database"};
  // The mode, header and null_value texts are copied out whether or not the option was given, so
  // these initial values are the effective defaults. Keep them equal to those in ShellOptions and
  // in the help texts below.
  std::string database, sql, passphrase, mode = "box", header = "on", null_value = "NULL";
  std::string init, cmd;
  bool create = false, no_color = false;
  CLI::Option* database_opt = nullptr;
  CLI::Option* sql_opt = nullptr;
  CLI::Option* passphrase_opt = nullptr;
  CLI::Option* init_opt = nullptr;
  CLI::Option* cmd_opt = nullptr;

  explicit Parser(const std::string& name) {
    app.name(name);
    app.formatter(std::make_shared<ShellFormatter>());
    app.set_version_flag("-V,--version", std::string("orvanta ") + kVersion,
                         "Print version information and exit");
    // Names without a dash make positionals, filled in the order they are added: the first free
    // word is the database, the second the SQL. Neither is required, so a run without a path still
    // parses.
    database_opt = app.add_option("DATABASE", database, "Path to database file")->type_name("");
    sql_opt = app.add_option("SQL", sql, "SQL to execute (non-interactive mode)")->type_name("");
    app.add_flag("--create", create, "Create a new database");
    passphrase_opt = value("--passphrase", passphrase, "PASSPHRASE",
                           "Passphrase (prompted if omitted)");
    value("--mode", mode, "MODE", "Output mode: box, table, csv, json, line [default: box]");
    value("--header", header, "HEADER", "Show column headers [default: on]");
    value("--null-value", null_value, "NULL_VALUE", "NULL display string [default: NULL]");
    app.add_flag("--no-color", no_color, "Disable colors");
    init_opt = value("--init", init, "INIT", "Read/execute commands from FILE on startup");
    cmd_opt = value("--cmd", cmd, "CMD", "Execute TEXT before interactive input");
    const std::string usage = usage_line(name);
    // The usage line is captured by value because the app calls this after the constructor has
    // returned.
    app.failure_message([usage](const CLI::App*, const CLI::Error& e) {
      return std::string("error: ") + e.what() + "\n\n" + usage +
             "\n\nFor more information, try '--help'.\n";
    });
  }

  // Runs on both ways out of parse_shell_options, by result and by error.
  ~Parser() {
    wipe(passphrase);
    if (passphrase_opt != nullptr) {
      // The parser keeps the raw words it matched; the option's own copy is
      // the passphrase too.
      for (const std::string& word : passphrase_opt->results()) wipe(const_cast<std::string&>(word));
    }
  }
  // The app holds references to this object's members, so a copied app would still parse into the
  // original.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  CLI::Option* value(const char* flag, std::string& target, const char* value_name,
                     const char* help) {
    return app.add_option(flag, target, help)->option_text(std::string("<") + value_name + ">");
  }
};

}  // namespace

Result<ShellOptions, int> parse_shell_options(const std::vector<std::string>& argv) {
  Parser parser(program_name(argv));
  std::vector<std::string> words;
  words.reserve(argv.size());
  // This overload of parse takes its words last first and without the program name: {"orvanta",
  // "a.db", "SELECT 1"} becomes {"SELECT 1", "a.db"}. An empty argv or a lone program name gives
  // no words.
  for (std::size_t i = argv.size(); i > 1; --i) words.push_back(argv[i - 1]);
  try {
    parser.app.parse(words);
  } catch (const CLI::ParseError& e) {
    for (std::string& word : words) wipe(word);
    std::ostringstream out;
    std::ostringstream err;
    const int code = parser.app.exit(e, out, err);
    (void)write_all(STDOUT_FILENO, out.str());
    write_error(err.str());
    // Help and version also arrive as ParseError, with code 0; the parser's various error codes
    // all become 2.
    return std::unexpected(code == 0 ? 0 : 2);
  }
  for (std::string& word : words) wipe(word);

  ShellOptions options;
  // The count tells an option that was given, even with an empty text, from one left out, which
  // stays nullopt.
  if (parser.database_opt->count() > 0) options.database = parser.database;
  if (parser.sql_opt->count() > 0) options.sql = parser.sql;
  options.create = parser.create;
  if (parser.passphrase_opt->count() > 0) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(parser.passphrase.data());
    options.passphrase = SecretBuffer(std::span(bytes, parser.passphrase.size()));
  }
  options.mode = parser.mode;
  options.header = parser.header;
  options.null_value = parser.null_value;
  options.no_color = parser.no_color;
  if (parser.init_opt->count() > 0) options.init = parser.init;
  if (parser.cmd_opt->count() > 0) options.cmd = parser.cmd;
  return options;
}

}  // namespace orvanta::cli
