// A std::vector with an allocator of the project's own, whose unused capacity
// the address checker sees as out of bounds, as it does for a vector with the
// standard allocator: the standard library annotates only that one, so a read
// past size() within capacity of any other vector would pass unseen.
//
// Outside the address checker this is std::vector itself. Under it, every
// call that changes the size or the block first marks the whole block usable
// ("open"), then, once the call is done, marks [size, capacity) unusable
// again ("closed"). Opening an open block is harmless; closing must start
// from an open one, so calls that take another vector's block (move
// assignment, swap) open both first. A block the allocator hands out is open.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace orvanta {

#if !defined(__SANITIZE_ADDRESS__)
template <class T, class Alloc>
using AnnotatedVector = std::vector<T, Alloc>;
#else
template <class T, class Alloc>
class AnnotatedVector : public std::vector<T, Alloc> {
  using Base = std::vector<T, Alloc>;

 public:
  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::size_type;

  using Base::Base;
  AnnotatedVector() = default;
  AnnotatedVector(const AnnotatedVector& other) : Base(other) { close(); }
  // The block moves with its size, so its marks stay right.
  AnnotatedVector(AnnotatedVector&& other) noexcept = default;
  ~AnnotatedVector() { open(); }

  AnnotatedVector& operator=(const AnnotatedVector& other) {
    Reshape reshape(*this);
    Base::operator=(other);
    return *this;
  }
  AnnotatedVector& operator=(AnnotatedVector&& other) noexcept {
    Reshape mine(*this);
    Reshape theirs(other);
    Base::operator=(std::move(other));
    return *this;
  }
  AnnotatedVector& operator=(std::initializer_list<T> values) {
    Reshape reshape(*this);
    Base::operator=(values);
    return *this;
  }
  void swap(AnnotatedVector& other) noexcept {
    Reshape mine(*this);
    Reshape theirs(other);
    Base::swap(other);
  }
  friend void swap(AnnotatedVector& a, AnnotatedVector& b) noexcept { a.swap(b); }

  template <class... Args>
  void assign(Args&&... args) {
    Reshape reshape(*this);
    Base::assign(std::forward<Args>(args)...);
  }
  void assign(std::initializer_list<T> values) {
    Reshape reshape(*this);
    Base::assign(values);
  }
  void push_back(const T& value) {
    Reshape reshape(*this);
    Base::push_back(value);
  }
  void push_back(T&& value) {
    Reshape reshape(*this);
    Base::push_back(std::move(value));
  }
  template <class... Args>
  decltype(auto) emplace_back(Args&&... args) {
    Reshape reshape(*this);
    return Base::emplace_back(std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator emplace(const_iterator at, Args&&... args) {
    Reshape reshape(*this);
    return Base::emplace(at, std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator insert(const_iterator at, Args&&... args) {
    Reshape reshape(*this);
    return Base::insert(at, std::forward<Args>(args)...);
  }
  iterator insert(const_iterator at, std::initializer_list<T> values) {
    Reshape reshape(*this);
    return Base::insert(at, values);
  }
  template <class... Args>
  iterator erase(Args&&... args) {
    Reshape reshape(*this);
    return Base::erase(std::forward<Args>(args)...);
  }
  void pop_back() {
    Reshape reshape(*this);
    Base::pop_back();
  }
  void clear() noexcept {
    Reshape reshape(*this);
    Base::clear();
  }
  template <class... Args>
  void resize(Args&&... args) {
    Reshape reshape(*this);
    Base::resize(std::forward<Args>(args)...);
  }
  void reserve(size_type n) {
    Reshape reshape(*this);
    Base::reserve(n);
  }
  void shrink_to_fit() {
    Reshape reshape(*this);
    Base::shrink_to_fit();
  }

 private:
  // Opens the block for the call it spans and closes the one left after it.
  class Reshape {
   public:
    explicit Reshape(AnnotatedVector& vector) noexcept : vector_(vector) { vector_.open(); }
    ~Reshape() { vector_.close(); }
    Reshape(const Reshape&) = delete;
    Reshape& operator=(const Reshape&) = delete;

   private:
    AnnotatedVector& vector_;
  };

  void mark(bool usable) noexcept {
    const T* begin = Base::data();
    if (begin == nullptr || Base::capacity() == Base::size()) return;
    const T* used = begin + Base::size();
    const T* end = begin + Base::capacity();
    __sanitizer_annotate_contiguous_container(begin, end, usable ? used : end, usable ? end : used);
  }
  void open() noexcept { mark(true); }
  void close() noexcept { mark(false); }
};
#endif

}  // namespace orvanta
