// How the memory engine hears about key erasures: listener interfaces it
// registers with the engine (held weakly), the lists that hold them, and the
// deferred values listeners hand back, which the erasure's caller releases
// only after it has left every lock.
//
// Layer: core. A list's mutex is held only to copy out its live listeners and
// prune dead ones; listeners are always called with no engine lock held, so
// they may re-enter the engine and take the memory engine's own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvanta {

// An opaque owned value produced by a listener (the memory engine returns
// the attachments it detached). Released by whoever holds it last.
class Deferred {
 public:
  virtual ~Deferred() = default;
};
using DeferredValue = std::unique_ptr<Deferred>;

class RegionListener {
 public:
  virtual ~RegionListener() = default;
  // Called after a region key was erased or the region changed; returns one
  // deferred value or null.
  virtual DeferredValue region_changed(std::uint64_t region_id) = 0;
};

class AtomListener {
 public:
  virtual ~AtomListener() = default;
  // Called after atom keys were erased.
  virtual std::vector<DeferredValue> atoms_changed(std::span<const std::uint64_t> atom_ids) = 0;
};

// Ordered weak references to listeners; entries whose listener is gone are
// dropped at the next registration or notification.
template <class Listener>
class ListenerList {
 public:
  void add(const std::shared_ptr<Listener>& listener) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(entries_, [](const std::weak_ptr<Listener>& w) { return w.expired(); });
    entries_.push_back(listener);
  }
  // Strong references to the live listeners, in list order; dead entries go.
  std::vector<std::shared_ptr<Listener>> live() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::shared_ptr<Listener>> strong;
    std::erase_if(entries_, [&](const std::weak_ptr<Listener>& w) {
      std::shared_ptr<Listener> listener = w.lock();
      if (!listener) return true;
      strong.push_back(std::move(listener));
      return false;
    });
    return strong;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Listener>> entries_;
};

// The deferred values an erasure collects for its caller, behind a
// single-borrow flag: borrowing while borrowed is a broken invariant.
class DeferredList {
 public:
  class Borrow {
   public:
    explicit Borrow(DeferredList& list) : list_(&list) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { list_->borrowed_ = false; }
    std::vector<DeferredValue>& values() noexcept { return list_->values_; }

   private:
    DeferredList* list_;
  };

  DeferredList() = default;
  DeferredList(const DeferredList&) = delete;
  DeferredList& operator=(const DeferredList&) = delete;

  // Throws InternalError when already borrowed.
  Borrow borrow();
  // Everything collected so far; release it outside every lock.
  std::vector<DeferredValue> take();

 private:
  bool borrowed_ = false;
  std::vector<DeferredValue> values_;
};

// What an erasure's caller passes besides the arguments.
struct ListenerContext {
  DeferredList& deferred;
};

}  // namespace orvanta
