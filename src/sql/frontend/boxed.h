// Boxed<T>: the owning pointer of one child record inside the engine's trees.
//
// Layer: sql/frontend. A Boxed copies its pointee deeply, so every tree record
// is a plain value. Deletion and copying go through the free functions
// `boxed_delete` and `boxed_clone`, declared beside each boxed type and defined
// in the .cpp that sees it complete: a header that only forward-declares a
// child type (an Expr holding a SelectStmt) still compiles every destructor.
// An empty Boxed stands for an absent child; nothing dereferences one.
//
// Recursion through copies and destruction is bounded by the height of the
// parsed input, which the parser caps, plus a constant added by lowering.
#pragma once

#include <memory>
#include <utility>

namespace orvanta::sql::frontend {

// Calls the boxed type's own `boxed_delete`, found by argument-dependent lookup.
struct BoxedDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    boxed_delete(p);
  }
};

template <class T>
class Boxed {
 public:
  Boxed() noexcept = default;
  explicit Boxed(std::unique_ptr<T, BoxedDeleter> owned) noexcept : ptr_(std::move(owned)) {}
  Boxed(const Boxed& other) : ptr_(other.ptr_ ? boxed_clone(*other.ptr_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) ptr_.reset(other.ptr_ ? boxed_clone(*other.ptr_) : nullptr);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_.get(); }
  T* get() const noexcept { return ptr_.get(); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

 private:
  std::unique_ptr<T, BoxedDeleter> ptr_;
};

// A new box holding `value` (T must be complete here).
template <class T>
Boxed<T> boxed(T value) {
  return Boxed<T>(std::unique_ptr<T, BoxedDeleter>(std::make_unique<T>(std::move(value)).release()));
}

// The definitions behind boxed_delete and boxed_clone for one complete type.
#define ORV_BOXED_DEFINE(T)                                                   \
  void boxed_delete(T* p) noexcept { std::default_delete<T>()(p); }          \
  T* boxed_clone(const T& v) { return std::make_unique<T>(v).release(); }

}  // namespace orvanta::sql::frontend
