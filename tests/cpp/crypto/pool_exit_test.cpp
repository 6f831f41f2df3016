// A process that exits while the thread pool's threads are alive, each
// holding the crypto state a page read leaves on its thread (the cipher
// context, the crypto library's own per-thread state): those threads must
// have ended before the crypto library's exit handler tears the library down,
// or their frees race the teardown.
#include <gtest/gtest.h>

#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "crypto/aes_ctr.h"
#include "crypto/pool_exit_check.h"
#include "crypto/random.h"

namespace orvanta {
namespace {

[[noreturn]] void exit_after_crypto_on_pool_threads() {
  test::check_marked_threads_end_before_crypto_teardown();
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> pool_thread_ran{false};
  tbb::parallel_for(0, 64, [&](int) {
    test::mark_thread_until_it_ends();
    std::array<std::uint8_t, 16> iv{};
    std::array<std::uint8_t, 64> bytes{};
    fill_random(iv);
    aes256_ctr_xor(KeyView(bytes.data(), 32), iv, bytes, bytes);
    if (std::this_thread::get_id() != caller) pool_thread_ran.store(true);
    // The caller's first task holds it until a pool thread has taken one.
    while (!pool_thread_ran.load()) std::this_thread::yield();
  });
  std::exit(0);
}

TEST(PoolExit, PoolThreadsEndBeforeTheCryptoLibraryIsTornDown) {
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "the pool has no threads of its own";
  // A fresh process, so that the pool starts in it rather than being copied
  // by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_after_crypto_on_pool_threads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvanta
