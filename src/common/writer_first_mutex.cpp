/*
 * Readers announce themselves in a slot before looking at the writer flag, and writers raise the
 * flag before looking at the slots, so every entry path here either gets in or takes its
 * announcement back.
 */
#include "common/writer_first_mutex.h"

namespace orvanta {

WriterFirstMutex::Slot& WriterFirstMutex::own_slot() noexcept {
  static std::atomic<std::size_t> next{0};
  // The index belongs to the thread, not to one mutex, so unlock_shared must run on the thread
  // that locked; the 17th thread (16 % 16) shares slot 0.
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[slot];
}

void WriterFirstMutex::leave(Slot& slot) noexcept {
  if (slot.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      writer_.load(std::memory_order_seq_cst) != 0) {
    slot.readers.notify_all();
  }
}

void WriterFirstMutex::drain() noexcept {
  for (Slot& slot : slots_) {
    // Reloaded after each wake, since a count may go from 3 to 2 without reaching zero.
    for (std::uint32_t n; (n = slot.readers.load(std::memory_order_seq_cst)) != 0;) {
      slot.readers.wait(n, std::memory_order_seq_cst);
    }
  }
}

void WriterFirstMutex::lock() {
  writers_.lock();
  writer_.store(1, std::memory_order_seq_cst);
  drain();
}

bool WriterFirstMutex::try_lock() {
  if (!writers_.try_lock()) return false;
  writer_.store(1, std::memory_order_seq_cst);
  for (const Slot& slot : slots_) {
    if (slot.readers.load(std::memory_order_seq_cst) != 0) {
      unlock();
      return false;
    }
  }
  return true;
}

void WriterFirstMutex::unlock() {
  // Cleared before writers_ is released; afterwards, this store could erase the next writer's
  // flag.
  writer_.store(0, std::memory_order_seq_cst);
  writer_.notify_all();
  writers_.unlock();
}

void WriterFirstMutex::lock_shared() {
  Slot& slot = own_slot();
  for (;;) {
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (writer_.load(std::memory_order_seq_cst) == 0) return;
    // Leaving comes before waiting, or drain would wait for this reader while it waits for the
    // flag.
    leave(slot);
    writer_.wait(1, std::memory_order_seq_cst);
  }
}

bool WriterFirstMutex::try_lock_shared() {
  Slot& slot = own_slot();
  slot.readers.fetch_add(1, std::memory_order_seq_cst);
  if (writer_.load(std::memory_order_seq_cst) == 0) return true;
  leave(slot);
  return false;
}

void WriterFirstMutex::unlock_shared() { leave(own_slot()); }

}  // namespace orvanta
