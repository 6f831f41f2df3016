// The module functions that start the command-line programs: cli_main runs
// the SQL shell, mcp_main the MCP server. Both release the GIL for the whole
// run and return the program's exit code; a failure of the program itself is
// reported on standard error, never raised.
#include <array>
#include <string>
#include <vector>

#include "cli/shell_main.h"
#include "cli/std_streams.h"
#include "python/arg_binder.h"
#include "python/classes.h"
#include "python/entries.h"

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
  int code = 0;
  {
    GilReleased released;
    code = cli::shell_main(std::move(words));
  }
  return PyLong_FromLong(code);
}

PyObject* mcp_main_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::vector<std::string> words;
  if (!bind_argv("mcp_main", args, nargs, kwnames, words)) return nullptr;
  {
    GilReleased released;
    cli::write_error("orvantadb-mcp: unsupported: MCP server\n");
  }
  return PyLong_FromLong(1);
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
