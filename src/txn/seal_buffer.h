// SealBuffer: room for pages sealed on their way to the file.
//
// Layer: txn. A buffer holds ciphertext only, and every byte handed to a
// writer is sealed into it first, so it is neither zeroed when made nor wiped
// when released. Released buffers go back to a small process-wide pool: the
// first large commit of each database opened takes one already touched
// instead of paying to fault in fresh memory (2 MiB for a parallel seal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvanta {

class SealBuffer {
 public:
  // A buffer of at least `bytes`, from the pool when one there is large
  // enough.
  explicit SealBuffer(std::size_t bytes);
  ~SealBuffer();
  SealBuffer(const SealBuffer&) = delete;
  SealBuffer& operator=(const SealBuffer&) = delete;

  std::span<std::uint8_t> bytes() noexcept { return {data_.get(), size_}; }

  // Buffers the pool holds now (for tests).
  static std::size_t pooled();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace orvanta
