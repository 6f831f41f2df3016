// WriterFirstMutex: a reader-writer lock under which a waiting writer keeps new
// readers out, so that a writer gets in as soon as the readers already inside
// leave. std::shared_mutex lets readers keep entering while a writer waits:
// when readers hold the lock for most of their time (a mapped file whose pages
// are authenticated and decrypted in place), overlapping readers could keep a
// writer out indefinitely.
//
// Meets the SharedMutex requirements, so std::unique_lock and std::shared_lock
// take it. Not recursive: a thread holding it shared must not take it shared
// again (it would wait behind a waiting writer, which waits for it).
#pragma once

#include <pthread.h>

namespace orvanta {

class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace orvanta
