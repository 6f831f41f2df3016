#include "crypto/pool_exit.h"

#include <openssl/crypto.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>

#include "common/process_id.h"

namespace orvanta {
namespace {

std::int64_t pool_exit_owner = 0;  // the process that registered the handler

void join_pool_threads() noexcept {
  // A slot past the first is a pool thread's, or an outside thread's inside
  // an arena's work: the join would wait for the caller itself.
  if (current_process_id() != pool_exit_owner || tbb::this_task_arena::current_thread_index() > 0)
    return;
  try {
    // A handle taken now still reaches the pool's threads: finalizing the
    // last handle waits until every one of them has ended.
    tbb::task_scheduler_handle handle{tbb::attach{}};
    (void)tbb::finalize(handle, std::nothrow);
  } catch (const std::exception&) {
    // No memory for the handle: the threads stay, as without this handler.
  }
}

}  // namespace

void join_pool_threads_at_exit() noexcept {
  // Exit handlers run in reverse order of registration. The crypto library
  // registers its own when it initialises, so it is initialised first, as
  // its own first use would (asking for no option returns at once, having
  // done nothing). The pool's exit code was registered when the pool's
  // library was loaded, before any code that can call this.
  static const bool registered = [] {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return false;
    pool_exit_owner = current_process_id();
    return std::atexit(join_pool_threads) == 0;
  }();
  (void)registered;
}

}  // namespace orvanta
