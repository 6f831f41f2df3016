// The environment gate of the extension module: every read of the process
// environment by the engine holds the GIL, under which alone the interpreter
// changes the environment (os.environ, os.putenv, os.unsetenv).
//
// Layer: python.
#pragma once

namespace orvanta::python {

// Installs the gate; called when the module is executed.
void install_gil_environment_gate() noexcept;

}  // namespace orvanta::python
