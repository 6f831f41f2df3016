// A thread that Python ends (pthread_exit once the interpreter finalizes)
// unwinds with an exception that has no object: `catch
// (abi::__forced_unwind&)`, the documented way to let that unwind pass,
// binds its reference to null, which the undefined-behaviour checker reports
// and stops at. A function holding such a catch on a road the unwind takes
// is left out of that checker: only small wrappers do, whose work runs in
// functions of its own. (GCC honours the narrower "null" on plain functions
// but not on templates.)
#pragma once

#define ORVANTA_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))
