// Storage for an object of static storage duration whose destructor never
// runs. exit() destroys statics while threads of the process may still run
// engine code (a host interpreter ends with calls under way on its other
// threads); an object those threads may use must outlast exit(), so it is
// built in place and left for the process's end to reclaim.
//
// Layer: common.
#pragma once

#include <new>
#include <utility>

namespace orvanta {

template <class T>
class NeverDestroyed {
 public:
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;  // trivial: registers nothing with exit()

  T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T* operator->() noexcept { return &get(); }
  const T* operator->() const noexcept { return &get(); }
  T& operator*() noexcept { return get(); }
  const T& operator*() const noexcept { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace orvanta
