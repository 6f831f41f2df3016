/*
 * Holds secret bytes in one owned heap block and zeroes that block before it is freed, whether by
 * growth, assignment, clear() or destruction. Copies and appends go through resize(), the one
 * place that decides on growth; moves hand the block over without copying.
 */
#include "common/secret_buffer.h"

#include <string.h>  // explicit_bzero

#include <cstring>
#include <memory>

namespace orvanta {

// explicit_bzero is glibc's vectorised memset behind a barrier the optimiser
// may not remove: the same guarantee as OPENSSL_cleanse, several times faster
// on page-sized bodies.
void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

SecretBuffer::SecretBuffer(std::size_t size) { resize(size); }

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBuffer::SecretBuffer(const SecretBuffer& other) { append(other.span()); }

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
  if (this != &other) {
    clear();
    append(other.span());
  }
  return *this;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  // The source must give up the pointer, or both destructors would free the same block.
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

void SecretBuffer::reserve_exact(std::size_t capacity) {
  auto* fresh = new std::uint8_t[capacity];
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  // The full capacity is wiped, not just size_, and before delete[], since the block may not be
  // touched afterwards.
  secure_zero(data_, capacity_);
  delete[] data_;
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBuffer::resize(std::size_t size) {
  // Growth at least doubles: from capacity 16, a size of 20 allocates 32 and a size of 50
  // allocates 50.
  if (size > capacity_) reserve_exact(size > capacity_ * 2 ? size : capacity_ * 2);
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  // Shrinking keeps the allocation, so the dropped tail is wiped now.
  if (size < size_) secure_zero(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::size_t old = size_;
  resize(size_ + bytes.size());
  std::memcpy(data_ + old, bytes.data(), bytes.size());
}

void SecretBuffer::clear() noexcept {
  secure_zero(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
}

}  // namespace orvanta
