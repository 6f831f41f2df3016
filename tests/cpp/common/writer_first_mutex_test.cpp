#include "common/writer_first_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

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

// Readers on many threads (each in its own slot, some sharing one) and writers
// that change a plain pair of values: a reader never sees a half-made change,
// and every writer's change lands.
TEST(WriterFirstMutex, ReadersNeverSeeAWriterHalfway) {
  WriterFirstMutex mutex;
  long first = 0;
  long second = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t < 3) {
          std::unique_lock hold(mutex);
          ++first;
          std::this_thread::yield();
          ++second;
        } else if (i % 2 == 0 || !mutex.try_lock_shared()) {
          std::shared_lock hold(mutex);
          if (first != second) ++torn;
        } else {
          if (first != second) ++torn;
          mutex.unlock_shared();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, 3 * 2000);
  EXPECT_EQ(second, 3 * 2000);
}

}  // namespace orvanta
