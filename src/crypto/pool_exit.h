// The thread pool's threads hold crypto state of their own: the cipher
// contexts of aes_ctr.cpp and key_wrap.cpp, and the crypto library's per-thread
// error queue and random generators. A thread frees that state as it ends.
// Left alone, the pool ends its threads from its own exit code, which runs
// after the crypto library's exit handler has torn the library down (or while
// it does): the frees then race the teardown and can free twice. So the
// pool's threads are joined by an exit handler that runs before the crypto
// library's.
//
// Layer: crypto.
#pragma once

namespace orvanta {

// Registers, once per process, the exit handler that joins the pool's
// threads, and one run before it that ends the process at once, with exit()'s
// status, when engine work is still under way on other threads
// (common/engine_work.h): the library teardowns that follow would be freed
// under it. Called wherever crypto state is first made on a thread (the
// thread's cipher contexts, a cipher session, the random generator; the
// engine's other calls into the crypto library keep no per-thread state), so
// that the handler exists before the process can exit with such a thread
// alive.
// The join is skipped in a forked child (which has none of the threads) and
// when exit is called from a pool thread, and does not happen while anything
// else still holds the pool (an arena not yet destroyed, another thread that
// used the pool and has not ended, pooled work the exiting thread is inside):
// the pool then keeps its threads to the end of the process.
void join_pool_threads_at_exit() noexcept;

}  // namespace orvanta
