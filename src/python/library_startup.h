// The one-time start-ups of the libraries under the engine that read the
// environment themselves (getenv), past the environment gate: run when the
// module is imported, holding the GIL, so that no Python code changes the
// environment meanwhile.
//
// Layer: python.
#pragma once

namespace orvanta::python {

// The crypto library's configuration and the thread pool's scheduler (with
// its allocator and instrumentation look-ups). libcurl stays loaded on first
// use, inside the environment gate (llm/curl_library.h).
void start_libraries() noexcept;

}  // namespace orvanta::python
