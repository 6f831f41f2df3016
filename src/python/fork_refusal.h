// The fork refusal every entry of an object over an engine asks before it
// takes any engine lock: a lock that a thread of the parent held at the fork
// stays held in the child for ever, since its holder did not come along.
//
// Layer: python.
#pragma once

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::python {

// True, with OperationalError (the engine's fork refusal) set, when this
// process is a fork of the one that opened `core`. GIL held.
bool refused_in_fork(const DatabaseCore& core);

}  // namespace orvanta::python
