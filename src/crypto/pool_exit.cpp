#include "crypto/pool_exit.h"

#include <openssl/crypto.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "common/engine_work.h"
#include "common/process_id.h"

// The address checker's leak check, which its runtime defines: null without
// it. Its own check runs among the exit handlers, which _Exit skips.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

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

// Runs first among the exit handlers. With engine work still under way on
// other threads, the rest of exit() (the crypto library's teardown, every
// library's statics) would be freed under that work: the process ends here
// instead, with exit()'s status and its streams flushed. Nothing durable is
// lost: a commit under way is whole or absent at the next open, as after a
// kill. Under the address checker its leak check runs first, as it would at
// the end of exit(): the work still under way holds its blocks on the
// threads' stacks, where the check sees them.
void end_beside_engine_work(int status, void*) noexcept {
  // A forked child has none of the parent's threads, nor their work.
  if (current_process_id() != pool_exit_owner || !engine_work_under_way()) return;
  std::fflush(nullptr);
  if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
  std::_Exit(status);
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
    // Registered last, so run first.
    return std::atexit(join_pool_threads) == 0 && on_exit(end_beside_engine_work, nullptr) == 0;
  }();
  (void)registered;
}

}  // namespace orvanta
