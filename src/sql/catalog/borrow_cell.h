// BorrowCell<T>: a value that may change while the catalog around it is only
// being read (during lookups and scans), guarded by a borrow counter: 0 free,
// positive while readers hold it, all-ones while a writer holds it.
//
// Layer: sql/catalog. A catalog belongs to one session on one thread, so the
// counter is a re-entrancy guard, not a lock: a reader that finds a writer, or
// a writer that finds any holder, is a broken invariant and throws
// InternalError rather than waiting.
#pragma once

#include <cstdint>
#include <utility>

#include "common/internal_error.h"

namespace orvanta::sql::catalog {

template <class T>
class BorrowCell {
  static constexpr std::uint32_t kWriter = ~std::uint32_t{0};

 public:
  BorrowCell() = default;
  explicit BorrowCell(T value) : value_(std::move(value)) {}
  BorrowCell(BorrowCell&& other) noexcept : value_(std::move(other.value_)) {}
  BorrowCell& operator=(BorrowCell&& other) noexcept {
    value_ = std::move(other.value_);
    return *this;
  }

  class Read {
   public:
    explicit Read(const BorrowCell& cell) : cell_(cell) {
      if (cell_.count_ == kWriter) unreachable("catalog field read while it is being written");
      ++cell_.count_;
    }
    ~Read() { --cell_.count_; }
    Read(const Read&) = delete;
    Read& operator=(const Read&) = delete;
    const T& operator*() const noexcept { return cell_.value_; }
    const T* operator->() const noexcept { return &cell_.value_; }

   private:
    const BorrowCell& cell_;
  };

  class Write {
   public:
    explicit Write(BorrowCell& cell) : cell_(cell) {
      if (cell_.count_ != 0) unreachable("catalog field written while it is borrowed");
      cell_.count_ = kWriter;
    }
    ~Write() { cell_.count_ = 0; }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    T& operator*() const noexcept { return cell_.value_; }
    T* operator->() const noexcept { return &cell_.value_; }

   private:
    BorrowCell& cell_;
  };

  Read read() const { return Read(*this); }
  Write write() { return Write(*this); }

 private:
  T value_{};
  mutable std::uint32_t count_ = 0;
};

}  // namespace orvanta::sql::catalog
