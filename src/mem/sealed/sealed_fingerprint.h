// The content fingerprint of an encrypted region: one BLAKE3 hash over the
// region's identity and every stored row of it, which ties a persisted
// sealed segment to the exact rows it was built from. The same scan hands
// each key-live row to a visitor (the persist collects points, the loader
// rehydrates vectors).
//
// Hashed, integers little-endian:
//   27-byte label "orvanta.sealed_segment.fp.3"
//   region id (8), embedding dim (2), vector-layer metric code (1)
//   per row in ascending id, rows whose key is not live included:
//     id (8), sealed length (8), sealed bytes, key-live flag (1)
//     live rows only: kind length (8), kind bytes, score f32 bits (4),
//     confidence f32 bits (4), created_at (8, NULL as 0), immutable (1),
//     expires_at: 0 when NULL, else 1 and the value (8)
//
// Layer: mem. Runs on the caller's connection inside whatever lock the
// caller holds; takes none of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/cancel_token.h"
#include "common/result.h"
#include "mem/memory_error.h"

namespace orvanta {
class DatabaseCore;
}
namespace orvanta::sql::session {
class Connection;
}

namespace orvanta::mem {

struct AtomKeyEntry;
struct RegionAttachment;
struct SealedRowColumns;

// One key-live row: its plain columns and its key entry. Answers whether it
// wants more rows; an error ends the scan.
using SealedRowVisitor =
    std::function<Result<bool, MemoryError>(const SealedRowColumns& row, const AtomKeyEntry& key)>;

// The same hash fed row by row, for a scan that reads the rows itself (in
// ascending id).
class SealedFingerprintFeed {
 public:
  explicit SealedFingerprintFeed(const RegionAttachment& attachment);
  ~SealedFingerprintFeed();
  SealedFingerprintFeed(const SealedFingerprintFeed&) = delete;
  SealedFingerprintFeed& operator=(const SealedFingerprintFeed&) = delete;

  // One stored row; `live` its decoded columns when its key is live, null
  // otherwise.
  void row(std::int64_t id, std::span<const std::uint8_t> sealed, const SealedRowColumns* live);
  std::array<std::uint8_t, 32> digest() const;

 private:
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
};

struct SealedFingerprint {
  std::array<std::uint8_t, 32> digest{};
  bool accepting = true;  // whether the visitor still wanted rows at the end
};

// Hashes every row of the region and visits the key-live ones in id order
// while the visitor accepts them (later rows are still hashed).
Result<SealedFingerprint, MemoryError> fingerprint_sealed_rows(
    sql::session::Connection& connection, DatabaseCore& core, const RegionAttachment& attachment,
    const CancelTokenRef& cancel, const SealedRowVisitor& visitor);

}  // namespace orvanta::mem
