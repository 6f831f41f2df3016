// The module functions that start the command-line programs: cli_main runs
// the SQL shell, mcp_main the MCP server. Both release the GIL for the whole
// run and return the program's exit code; a failure of the program itself is
// reported on standard error, never raised.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/shell_main.h"
#include "io/standard_descriptors.h"
#include "mcp/server/diagnostic_line.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/server_options.h"
#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/entries.h"
#include "python/signal_watch.h"
#include "sql/value/value_cast.h"

namespace orvanta::python {

namespace {

constexpr std::array<const char*, 1> kArgv = {"argv"};

// Binds the one parameter `argv` of `function` and copies its words out.
bool bind_argv(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::vector<std::string>& words) {
  const ArgSpec spec{function, nullptr, kArgv, 1, {}};
  PyObject* slots[1];
  if (!bind_fastcall(spec, args, nargs, kwnames, slots)) return false;
  return extract_str_list(slots[0], "argv", words);
}

PyObject* cli_main_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<std::string> words;
  if (!bind_argv("cli_main", args, nargs, kwnames, words)) return nullptr;
  const int code = run_without_gil([&] { return cli::shell_main(std::move(words)); });
  return PyLong_FromLong(code);
}

using McpArguments = Result<mcp::McpServerOptions, std::string>;

std::unexpected<std::string> refused(std::string message) {
  return std::unexpected(std::move(message));
}

// An unsigned 32-bit count: an optional "+", then only digits; never 0.
std::optional<std::uint32_t> positive_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// The MCP server's command line, without the program name. Options are matched
// by their whole text; a value is the next word, whatever it looks like.
McpArguments parse_mcp_arguments(const std::vector<std::string>& words) {
  if (!words.empty() && words.front() == "pull") {
    return refused("pull needs a build with model download support");
  }
  mcp::McpServerOptions options;
  std::optional<std::string> db_path;
  std::optional<std::string> embedder;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    const bool has_value = i + 1 < words.size();
    const auto value = [&]() -> const std::string& { return words[++i]; };
    if (word == "--db") {
      if (!has_value) return refused("--db needs a path");
      db_path = value();
    } else if (word == "--region") {
      if (!has_value) return refused("--region needs a name");
      options.region = value();
    } else if (word == "--embedder") {
      if (!has_value) return refused("--embedder needs a name");
      embedder = value();
    } else if (word == "--region-mode") {
      const std::string mode = has_value ? value() : "(nothing)";
      if (mode != "encrypted" && mode != "plaintext") {
        return refused("--region-mode must be encrypted|plaintext, got " + mode);
      }
      options.region_encrypted = mode == "encrypted";
    } else if (word == "--tool-rate-limit") {
      if (!has_value) return refused("--tool-rate-limit needs calls per minute");
      const std::optional<std::uint32_t> limit = positive_u32(value());
      if (!limit) return refused("--tool-rate-limit must be a positive integer");
      options.tool_rate_limit = *limit;
    } else if (word == "--allow-protected-memory-erasure") {
      options.allow_protected_memory_erasure = true;
    } else if (word == "--reranker" || word == "--model-dir" || word == "--reranker-dir") {
      return refused(word + " needs a build with semantic embeddings and reranking");
    } else if (word == "--models-dir") {
      return refused("--models-dir needs a build with model download support");
    } else {
      return refused("unknown argument: " + word);
    }
  }
  if (!db_path) return refused("--db <path> is required");
  if (!embedder) {
    return refused(
        "--embedder <name> is required; choose a semantic model or pass --embedder mock explicitly "
        "for keyword-only recall");
  }
  options.db_path = std::move(*db_path);
  options.embedder = std::string(sql::trim_unicode_space(*embedder));
  if (options.embedder.empty()) return refused("--embedder needs a non-empty name");
  return options;
}

// Parses the command line and serves one connection; 0, or 1 after any
// failure, which is reported as one line on standard error.
int run_mcp(const std::vector<std::string>& words) {
  auto served = [&]() -> Result<void, std::string> {
    auto options = parse_mcp_arguments(words);
    if (!options) return std::unexpected(std::move(options).error());
    return mcp::McpServer::from_options(*options);
  }();
  if (served) return 0;
  mcp::write_diagnostic_line(served.error());
  return 1;
}

PyObject* mcp_main_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<std::string> words;
  if (!bind_argv("mcp_main", args, nargs, kwnames, words)) return nullptr;
  // The server's standard streams are its transport: one that is closed
  // stays on /dev/null, so that no file opened later takes its number.
  occupy_standard_descriptors();
  int code = 0;
  {
    // The server's wait for standard input ends on Ctrl-C.
    const SignalWatch watch(nullptr, CallKind::Waits);
    code = run_without_gil([&] { return run_mcp(words); });
  }
  return PyLong_FromLong(code);
}

}  // namespace

PyMethodDef cli_main_function = {
    "cli_main", fast_method<cli_main_body>(), METH_FASTCALL | METH_KEYWORDS,
    "cli_main(argv)\n--\n\n"
    "Run the Orvanta CLI with the given argv; returns the process exit code. Backs\n"
    "the `orvantadb` console-script."};

PyMethodDef mcp_main_function = {
    "mcp_main", fast_method<mcp_main_body>(), METH_FASTCALL | METH_KEYWORDS,
    "mcp_main(argv)\n--\n\n"
    "Run the MCP CLI with `argv`; returns the exit code. Serving blocks until the\n"
    "client closes stdin. Passphrase from `ORVANTA_KEY`."};

}  // namespace orvanta::python
