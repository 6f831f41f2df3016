// A std::vector with an allocator of the project's own, whose unused capacity
// the address checker sees as out of bounds, as it does for a vector with the
// standard allocator: the standard library annotates only that one, so a read
// past size() within capacity of any other vector would pass unseen.
//
// Outside the address checker this is std::vector itself. Under it, the
// boundary between the used part of the block and its unusable rest moves
// with each call that changes the size or the block: before the call, up to
// as far as the call may write inside the block it has ("its reach"; the
// whole block when the call may give that block back, so that the allocator
// can wipe it whole); after it, to the new size. The cost is the distance the
// boundary moves: a push_back is O(1), as for the standard vector, and a new
// block is closed once. Calls that take another vector's block (move
// assignment, swap) open both blocks whole first. A block the allocator hands
// out is open.
//
// The standard vector is a private base: a function of the standard library
// that takes a std::vector (std::erase, std::erase_if) would change the size
// behind the boundary, so it does not compile on this class; the unqualified
// erase and erase_if find the ones below. Outside the checker they are the
// standard ones, found the same way.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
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
class AnnotatedVector : private std::vector<T, Alloc> {
  using Base = std::vector<T, Alloc>;

 public:
  using typename Base::allocator_type;
  using typename Base::const_iterator;
  using typename Base::const_pointer;
  using typename Base::const_reference;
  using typename Base::const_reverse_iterator;
  using typename Base::difference_type;
  using typename Base::iterator;
  using typename Base::pointer;
  using typename Base::reference;
  using typename Base::reverse_iterator;
  using typename Base::size_type;
  using typename Base::value_type;

  using Base::at;
  using Base::back;
  using Base::begin;
  using Base::capacity;
  using Base::cbegin;
  using Base::cend;
  using Base::crbegin;
  using Base::crend;
  using Base::data;
  using Base::empty;
  using Base::end;
  using Base::front;
  using Base::get_allocator;
  using Base::max_size;
  using Base::operator[];
  using Base::rbegin;
  using Base::rend;
  using Base::size;

  using Base::Base;
  AnnotatedVector() = default;
  // Elements read one at a time grow the block as they come: its rest is
  // closed once they are all in.
  template <std::input_iterator It>
  AnnotatedVector(It first, It last, const Alloc& alloc = Alloc()) : Base(first, last, alloc) {
    close();
  }
  AnnotatedVector(const AnnotatedVector& other) : Base(other) { close(); }
  // The block moves with its size, so its marks stay right.
  AnnotatedVector(AnnotatedVector&& other) noexcept = default;
  ~AnnotatedVector() { open(); }

  AnnotatedVector& operator=(const AnnotatedVector& other) {
    Reshape reshape(*this, kWhole);
    Base::operator=(other);
    return *this;
  }
  AnnotatedVector& operator=(AnnotatedVector&& other) noexcept {
    Reshape mine(*this, kWhole);
    Reshape theirs(other, kWhole);
    Base::operator=(std::move(other));
    return *this;
  }
  AnnotatedVector& operator=(std::initializer_list<T> values) {
    Reshape reshape(*this, kWhole);
    Base::operator=(values);
    return *this;
  }
  void swap(AnnotatedVector& other) noexcept {
    Reshape mine(*this, kWhole);
    Reshape theirs(other, kWhole);
    Base::swap(other);
  }
  friend void swap(AnnotatedVector& a, AnnotatedVector& b) noexcept { a.swap(b); }
  friend bool operator==(const AnnotatedVector& a, const AnnotatedVector& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  friend auto operator<=>(const AnnotatedVector& a, const AnnotatedVector& b) {
    return static_cast<const Base&>(a) <=> static_cast<const Base&>(b);
  }

  template <class... Args>
  void assign(Args&&... args) {
    Reshape reshape(*this, kWhole);
    Base::assign(std::forward<Args>(args)...);
  }
  void assign(std::initializer_list<T> values) {
    Reshape reshape(*this, kWhole);
    Base::assign(values);
  }
  void push_back(const T& value) {
    Reshape reshape(*this, 1);
    Base::push_back(value);
  }
  void push_back(T&& value) {
    Reshape reshape(*this, 1);
    Base::push_back(std::move(value));
  }
  template <class... Args>
  decltype(auto) emplace_back(Args&&... args) {
    Reshape reshape(*this, 1);
    return Base::emplace_back(std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator emplace(const_iterator at, Args&&... args) {
    Reshape reshape(*this, 1);
    return Base::emplace(at, std::forward<Args>(args)...);
  }
  template <class... Args>
  iterator insert(const_iterator at, Args&&... args) {
    Reshape reshape(*this, kWhole);
    return Base::insert(at, std::forward<Args>(args)...);
  }
  iterator insert(const_iterator at, std::initializer_list<T> values) {
    Reshape reshape(*this, values.size());
    return Base::insert(at, values);
  }
  template <class... Args>
  iterator erase(Args&&... args) {
    Reshape reshape(*this, 0);
    return Base::erase(std::forward<Args>(args)...);
  }
  void pop_back() {
    Reshape reshape(*this, 0);
    Base::pop_back();
  }
  void clear() noexcept {
    Reshape reshape(*this, 0);
    Base::clear();
  }
  void resize(size_type n) {
    Reshape reshape(*this, n > Base::size() ? n - Base::size() : 0);
    Base::resize(n);
  }
  void resize(size_type n, const T& value) {
    Reshape reshape(*this, n > Base::size() ? n - Base::size() : 0);
    Base::resize(n, value);
  }
  void reserve(size_type n) {
    Reshape reshape(*this, kWhole);
    Base::reserve(n);
  }
  void shrink_to_fit() {
    Reshape reshape(*this, kWhole);
    Base::shrink_to_fit();
  }

 private:
  // A call's reach that takes in the whole block.
  static constexpr size_type kWhole = static_cast<size_type>(-1);

  // Opens the block as far as the call it spans may write, and closes what
  // lies past the size left after it.
  class Reshape {
   public:
    Reshape(AnnotatedVector& vector, size_type reach) noexcept
        : vector_(vector),
          block_(vector.data()),
          capacity_(vector.capacity()),
          open_to_(reach >= capacity_ - vector.size() ? capacity_ : vector.size() + reach) {
      vector_.move_boundary(vector_.size(), open_to_);
    }
    ~Reshape() {
      // A new block comes open whole.
      const bool same_block = vector_.data() == block_ && vector_.capacity() == capacity_;
      vector_.move_boundary(same_block ? open_to_ : vector_.capacity(), vector_.size());
    }
    Reshape(const Reshape&) = delete;
    Reshape& operator=(const Reshape&) = delete;

   private:
    AnnotatedVector& vector_;
    const T* block_;
    size_type capacity_;
    size_type open_to_;
  };

  // Moves the boundary between the usable and the unusable part of the
  // block from element `from` to element `to`.
  void move_boundary(size_type from, size_type to) noexcept {
    const T* begin = Base::data();
    if (begin == nullptr || from == to) return;
    __sanitizer_annotate_contiguous_container(begin, begin + Base::capacity(), begin + from, begin + to);
  }
  void open() noexcept { move_boundary(Base::size(), Base::capacity()); }
  void close() noexcept { move_boundary(Base::capacity(), Base::size()); }
};

// std::erase and std::erase_if, through the class's own erase.
template <class T, class Alloc, class Pred>
typename AnnotatedVector<T, Alloc>::size_type erase_if(AnnotatedVector<T, Alloc>& vector, Pred pred) {
  const auto kept_end = std::remove_if(vector.begin(), vector.end(), pred);
  const auto removed = static_cast<typename AnnotatedVector<T, Alloc>::size_type>(vector.end() - kept_end);
  vector.erase(kept_end, vector.end());
  return removed;
}
template <class T, class Alloc, class U>
typename AnnotatedVector<T, Alloc>::size_type erase(AnnotatedVector<T, Alloc>& vector, const U& value) {
  return erase_if(vector, [&](const T& element) { return element == value; });
}
#endif

}  // namespace orvanta
