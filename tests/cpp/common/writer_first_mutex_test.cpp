#include "common/writer_first_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace orvanta {

TEST(WriterFirstMutex, WaitingWriterKeepsNewReadersOut) {
  WriterFirstMutex mutex;
  std::shared_lock first_reader(mutex);

  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock hold(mutex);
    writer_in = true;
  });

  // Once the writer waits, a new reader is refused; until then it may still
  // get in, so poll (and let go at once) until the refusal shows.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writer_in);

  first_reader.unlock();
  writer.join();
  EXPECT_TRUE(writer_in);
  // Free again: readers and writers both get in.
  EXPECT_TRUE(mutex.try_lock_shared());
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
  mutex.unlock_shared();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace orvanta
