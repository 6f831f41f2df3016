// Whether the TBB pool has threads besides the caller's: more than one core,
// and the pool's parallelism not limited to one. Work handed to the pool
// without them would wait for the caller, so it is done inline instead.
//
// Layer: txn.
#pragma once

namespace orvanta {

bool pool_has_threads() noexcept;

// Where a limit on threads may bite (thread_limits_near), starts the pool's
// threads now, before any work: as many as it would use, or as many as the
// process can start, less a margin for threads started elsewhere (a key
// derivation's, a connection's own, the host's), the pool limited to those
// for the rest of the process. The pool otherwise starts its threads as work
// comes, and a thread it cannot start then ends the process (the start throws
// on a pool thread, where nothing can catch it). Started, its threads stay
// until the pool is joined at exit, so later work, however much memory or
// however many threads the process holds by then, starts none; limited, the
// pool runs its work on the threads it has, down to the caller's alone.
// Where none is near, the pool starts its threads as work comes, as before.
// Called once, on the host's first thread, before the pool's first work.
void start_pool_threads() noexcept;

}  // namespace orvanta
