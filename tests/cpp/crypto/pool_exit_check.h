// For tests of a process that exits while the thread pool's threads are
// alive: each thread that takes part marks itself for as long as it lives,
// and the crypto library's exit handler, before it tears the library down,
// ends the process with status 3 unless every marked thread has ended. The
// exiting thread's own mark ends before any exit handler runs.
#pragma once

#include <openssl/crypto.h>

#include <atomic>
#include <unistd.h>

namespace orvanta::test {

inline std::atomic<int> pool_exit_marks_made{0};
inline std::atomic<int> pool_exit_marks_ended{0};

inline void mark_thread_until_it_ends() {
  struct Mark {
    Mark() { pool_exit_marks_made.fetch_add(1); }
    ~Mark() { pool_exit_marks_ended.fetch_add(1); }
  };
  thread_local Mark mark;
}

// Registers the check (once per process); status 4 when it cannot.
inline void check_marked_threads_end_before_crypto_teardown() {
  if (OPENSSL_atexit([] {
        if (pool_exit_marks_ended.load() != pool_exit_marks_made.load()) _exit(3);
      }) != 1)
    _exit(4);
}

}  // namespace orvanta::test
