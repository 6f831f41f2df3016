#include "common/writer_first_mutex.h"

#include <cerrno>

#include "common/internal_error.h"

namespace orvanta {

namespace {

void check(int rc, const char* what) {
  if (rc != 0) unreachable(what);
}

}  // namespace

WriterFirstMutex::WriterFirstMutex() {
  pthread_rwlockattr_t attr;
  check(pthread_rwlockattr_init(&attr), "rwlock attribute init failed");
  // glibc honours writer preference only in its non-recursive kind.
  check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
        "rwlock kind refused");
  check(pthread_rwlock_init(&lock_, &attr), "rwlock init failed");
  pthread_rwlockattr_destroy(&attr);
}

WriterFirstMutex::~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }

void WriterFirstMutex::lock() { check(pthread_rwlock_wrlock(&lock_), "rwlock write lock failed"); }

bool WriterFirstMutex::try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }

void WriterFirstMutex::unlock() { check(pthread_rwlock_unlock(&lock_), "rwlock unlock failed"); }

void WriterFirstMutex::lock_shared() {
  // EAGAIN: the reader count would overflow; wait for a reader to leave.
  int rc;
  while ((rc = pthread_rwlock_rdlock(&lock_)) == EAGAIN) {
  }
  check(rc, "rwlock read lock failed");
}

bool WriterFirstMutex::try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }

void WriterFirstMutex::unlock_shared() { unlock(); }

}  // namespace orvanta
