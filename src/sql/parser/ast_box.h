// Value-semantic owning pointer for recursive syntax-tree nodes.
//
// A Box copies its pointee deeply and compares by the pointee's value, so that
// tree structs can default their copy and `==`. An empty Box (default
// constructed) stands for an absent optional child; copying or comparing one
// never dereferences it. Recursion through copies, comparisons and destruction
// is bounded because the parser refuses trees deeper than kMaxTreeDepth.
#pragma once

#include <memory>
#include <utility>

namespace orvanta::sql::parser {

template <class T>
class Box {
 public:
  Box() = default;
  Box(T value);  // NOLINT: implicit by design
  Box(const Box& other);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other);
  Box& operator=(Box&& other) noexcept;
  ~Box();

  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_.get(); }
  T* get() const noexcept { return ptr_.get(); }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

// Defined outside the class so that they are not inline: ast.h declares the
// Box of every node type as instantiated once, in ast_box.cpp, which keeps
// the copy and destruction of the whole tree out of every unit that holds a
// node.
template <class T>
Box<T>::Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}

template <class T>
Box<T>::Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}

template <class T>
Box<T>& Box<T>::operator=(const Box& other) {
  if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
  return *this;
}

template <class T>
Box<T>& Box<T>::operator=(Box&& other) noexcept {
  ptr_ = std::move(other.ptr_);
  return *this;
}

template <class T>
Box<T>::~Box() = default;

}  // namespace orvanta::sql::parser
