#include "python/library_startup.h"

#include <openssl/crypto.h>

#include "crypto/pool_exit.h"
#include "txn/pool_threads.h"

namespace orvanta::python {

void start_libraries() noexcept {
  // Reads OPENSSL_CONF and the configuration it names; every later use finds
  // the library initialised. A failure is met, and reported, by that use.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // Before any call can be under way when the host exits.
  join_pool_threads_at_exit();
  // The first parallel work starts the scheduler, which looks up its
  // instrumentation hooks, TBB_VERSION and its allocator's settings; it
  // starts the pool's threads too, those the process can start.
  start_pool_threads();
}

}  // namespace orvanta::python
