// MemoryError: the one error type of the memory engine. Its variants, in
// this order, are part of the engine's interface: the Python binding picks
// its exception class by variant and shows message() unchanged.
//
// Layer: mem. Lower errors convert implicitly: an SQL or storage error that
// is the storage layer's read-budget refusal becomes ReadLimitExceeded with
// the same three numbers, every other SQL error is carried as Sql and every
// other storage error (cancellation included) as Storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/cancel_token.h"
#include "common/io_error.h"
#include "common/result.h"
#include "common/storage_error.h"
#include "mem/embed_error.h"
#include "sql/value/sql_error.h"

namespace orvanta::mem {

class MemoryError {
 public:
  struct Sql { sql::SqlError error; };
  struct Embedding { EmbedError error; };
  struct Storage { StorageError error; };
  struct Io { IoError error; };
  struct RegionForgotten { std::string region; };
  struct RegionNotFound { std::string region; };
  struct RegionNotAttached { std::string region; };
  struct Cycle { std::int64_t src, dst; };
  struct AtomNotLive { std::int64_t atom_id; std::string region; };
  struct AtomNotMutable { std::int64_t atom_id; std::string region; };
  struct IdempotencyConflict { std::int64_t atom_id; };
  struct DimensionMismatch { std::string region; std::uint16_t stored; std::size_t embedder; };
  struct MetricMismatch { std::string region, stored, embedder; };
  struct ModelMismatch { std::string region, stored, requested; };
  // What the limit refused: a read (the default), an item a write would
  // store that no read under the same limit could return (nothing is
  // stored), or the texts of a recall's candidate window.
  enum class LimitedItem : std::uint8_t { Read, StoredAtom, StoredEvidence, RecallWindow };
  struct ReadLimitExceeded {
    std::uint64_t size, per_item_limit, remaining;
    LimitedItem item = LimitedItem::Read;
  };
  struct WorkLimitExceeded { std::string work; std::uint64_t limit; };
  struct Invalid { std::string message; };

  using Payload = std::variant<Sql, Embedding, Storage, Io, RegionForgotten, RegionNotFound,
                               RegionNotAttached, Cycle, AtomNotLive, AtomNotMutable,
                               IdempotencyConflict, DimensionMismatch, MetricMismatch,
                               ModelMismatch, ReadLimitExceeded, WorkLimitExceeded, Invalid>;
  // Ordinals, equal to the payload's index.
  enum class Kind : std::uint8_t {
    Sql, Embedding, Storage, Io, RegionForgotten, RegionNotFound, RegionNotAttached, Cycle,
    AtomNotLive, AtomNotMutable, IdempotencyConflict, DimensionMismatch, MetricMismatch,
    ModelMismatch, ReadLimitExceeded, WorkLimitExceeded, Invalid,
  };
  static constexpr std::size_t kVariantCount = std::variant_size_v<Payload>;

  template <class T>
    requires std::is_constructible_v<Payload, T&&>
  MemoryError(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  MemoryError(sql::SqlError error);                                 // NOLINT: implicit by design
  MemoryError(StorageError error);                                  // NOLINT: implicit by design
  MemoryError(EmbedError error);                                    // NOLINT: implicit by design

  MemoryError(const MemoryError&);
  MemoryError(MemoryError&&) noexcept;
  MemoryError& operator=(const MemoryError&);
  MemoryError& operator=(MemoryError&&) noexcept;
  ~MemoryError();

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(payload_); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

  // The message shown to users.
  std::string message() const;

 private:
  Payload payload_;
};

static_assert(MemoryError::kVariantCount == 17);

// A message of its own (variant Invalid).
MemoryError invalid(std::string message);
// "stored embedding_dim out of range": a stored region dimension outside
// 0..=65535.
MemoryError err_stored_dim_out_of_range();
// The interrupted error of memory operations: the storage layer's
// cancellation, carried as Storage.
MemoryError interrupted_error();
// An embedder's or reranker's failure: its interruption as the interrupted
// error, a backend failure as Embedding.
MemoryError embed_failure(EmbedError error);
// That error when `cancel` is tripped; nothing without a token.
Result<void, MemoryError> check_cancel(const CancelTokenRef& cancel);
// `error`, or the interrupted error when the token is tripped and `error`
// is the SQL layer stopping on it: an operation cancelled in the middle of
// a statement ends the same way as one stopped at its own checks.
MemoryError settle_cancelled(MemoryError error, const std::shared_ptr<CancelToken>& cancel);
// Whether a key store read failed because its file does not exist.
bool is_missing_file(const StorageError& error) noexcept;
// An encrypted region read while its key store file is missing (not-found
// I/O): the key is not erased, the file is away, and putting it back
// restores the region.
MemoryError region_key_store_missing(const std::string& store_path, std::string_view region);

}  // namespace orvanta::mem
