// WriterFirstMutex: a reader-writer lock under which a waiting writer keeps new
// readers out, so that a writer gets in as soon as the readers already inside
// leave. std::shared_mutex lets readers keep entering while a writer waits:
// when readers hold the lock for most of their time (a mapped file whose pages
// are authenticated and decrypted in place), overlapping readers could keep a
// writer out indefinitely.
//
// Readers are counted in slots on cache lines of their own, each thread always
// in the same slot, so concurrent readers on different cores write different
// lines (one shared reader count would move between cores twice per read). A
// reader enters its slot and then looks for a writer; a writer raises its flag
// and then waits until every slot is empty. Both sides order their store
// before their load (sequentially consistent), so at least one of them sees
// the other: a reader that finds the flag raised leaves its slot and waits for
// the flag to drop. Writers take turns through a mutex of their own.
//
// Meets the SharedMutex requirements, so std::unique_lock and std::shared_lock
// take it. Not recursive: a thread holding it shared must not take it shared
// again (it would wait behind a waiting writer, which waits for it).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orvanta {

class WriterFirstMutex {
 public:
  WriterFirstMutex() = default;
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  static constexpr std::size_t kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> readers{0};
  };
  // The calling thread's slot: threads take slots round robin.
  Slot& own_slot() noexcept;
  // Leaves `slot`, waking a writer that waits for it to empty.
  void leave(Slot& slot) noexcept;
  // Waits until no reader is inside; the writer flag is raised.
  void drain() noexcept;

  std::array<Slot, kSlots> slots_;
  alignas(64) std::atomic<std::uint32_t> writer_{0};  // 1 while a writer holds or waits
  std::mutex writers_;                                // one writer at a time
};

}  // namespace orvanta
