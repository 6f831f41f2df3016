// StorageError: the one error type of the page store, the transaction layer and
// the database core. Upper layers wrap it whole.
//
// The variant order is part of the interface: the Python binding maps errors to
// exception classes by ordinal (StorageError::kind()). Never reorder or insert.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "common/io_error.h"
#include "common/page_id.h"

namespace orvanta {

class StorageError {
 public:
  // Payload structs, one per variant, in ordinal order.
  struct PageTampered { PageId page; };
  struct BadPassphrase {};
  struct DatabaseLocked {};
  // `key_file`, when known, is the path of the key file that was read.
  struct KeyFileMismatch { std::string key_file; };
  struct TransactionTooLarge { std::uint64_t capacity; };
  struct PageIdExhausted {};
  struct TxnIdExhausted {};
  // `detail`, when set, names a limit that was exceeded (the same kind, as
  // callers that test for corruption also stop there); empty: plain damage.
  struct DatabaseCorrupted { std::string detail; };
  struct SlotDowngradeDetected {};
  struct LegacySlotWriteOnV1File {};
  struct ChecksumMismatch { PageId page; };
  struct InvalidPageType { PageId page; std::uint16_t page_type; };
  struct KeyTooLarge { std::uint64_t size, max; };
  struct ValueTooLarge { std::uint64_t size, max; };
  struct ReadBudgetExceeded { std::uint64_t size, max_value, remaining; };
  struct InvalidMagic { std::uint32_t expected, found; };
  struct UnsupportedVersion { std::uint32_t version; };
  struct KeyFileIntegrity {};
  struct InvalidKeyFileMagic { std::string key_file; };
  struct KeyUnwrapFailed {};
  struct NoWriteTransaction {};
  struct WriteTransactionActive {};
  struct PageOutOfBounds { PageId page; };
  struct BufferPoolFull {};
  struct UnsupportedCipher { std::uint8_t cipher; };
  struct UnsupportedKdf { std::uint8_t kdf; };
  struct FipsViolation { std::string detail; };
  struct TableNotFound { std::string name; };
  struct TableAlreadyExists { std::string name; };
  struct NamedTableHashCollision { std::string requested, existing; std::uint32_t hash; };
  struct PassphraseRequired {};
  struct Sync { std::string detail; };
  struct Io { IoError error; };
  // `operation` names a completed operation ("passphrase change"); a constant text.
  struct AuditFailureAfterOperation {
    const char* operation;
    std::shared_ptr<const StorageError> source;
  };
  struct DurabilityFailureAfterOperation { const char* operation; IoError source; };
  struct DurabilityAndAuditFailureAfterOperation {
    const char* operation;
    IoError durability;
    std::shared_ptr<const StorageError> audit;
  };
  struct CorruptOverflowChain { std::string detail; };
  struct RegionSealTampered {};
  struct RegionStoreCorrupt {
    std::string detail;
    // A slot lies past what the store holds: the store is shorter than the
    // tables binding atoms to its slots say (an older copy put back), not a
    // single damaged record.
    bool slot_out_of_bounds = false;
  };
  struct RegionKeysDisabled {};
  struct RegionKeysRequireFile {};
  struct Interrupted {};
  struct TransactionFailed {};
  struct ReopenRequired {};
  struct RegionInUse { std::uint64_t region_id; };
  struct AtomInUse { std::uint64_t atom_id; };
  // An engine used in a process forked from the one that opened it.
  struct ForkedProcess { std::int64_t owner; };

  // X(variant) for each payload above, in ordinal order: the one list from
  // which the payload variant, the Kind ordinals and the debug names are made.
#define ORV_STORAGE_ERROR_VARIANTS(X)                                                   \
  X(PageTampered) X(BadPassphrase) X(DatabaseLocked) X(KeyFileMismatch)                 \
  X(TransactionTooLarge) X(PageIdExhausted) X(TxnIdExhausted) X(DatabaseCorrupted)      \
  X(SlotDowngradeDetected) X(LegacySlotWriteOnV1File) X(ChecksumMismatch)               \
  X(InvalidPageType) X(KeyTooLarge) X(ValueTooLarge) X(ReadBudgetExceeded)              \
  X(InvalidMagic) X(UnsupportedVersion) X(KeyFileIntegrity) X(InvalidKeyFileMagic)      \
  X(KeyUnwrapFailed) X(NoWriteTransaction) X(WriteTransactionActive) X(PageOutOfBounds) \
  X(BufferPoolFull) X(UnsupportedCipher) X(UnsupportedKdf) X(FipsViolation)             \
  X(TableNotFound) X(TableAlreadyExists) X(NamedTableHashCollision)                     \
  X(PassphraseRequired) X(Sync) X(Io) X(AuditFailureAfterOperation)                     \
  X(DurabilityFailureAfterOperation) X(DurabilityAndAuditFailureAfterOperation)         \
  X(CorruptOverflowChain) X(RegionSealTampered) X(RegionStoreCorrupt)                   \
  X(RegionKeysDisabled) X(RegionKeysRequireFile) X(Interrupted) X(TransactionFailed)    \
  X(ReopenRequired) X(RegionInUse) X(AtomInUse) X(ForkedProcess)

 private:
  // std::variant of the types after the first: lets a list of ", T" items
  // form the variant without a trailing comma.
  template <class, class... T>
  struct VariantOfRest {
    using type = std::variant<T...>;
  };

 public:
#define ORV_STORAGE_ERROR_TYPE(variant) , variant
  using Payload = VariantOfRest<void ORV_STORAGE_ERROR_VARIANTS(ORV_STORAGE_ERROR_TYPE)>::type;
#undef ORV_STORAGE_ERROR_TYPE

  // Ordinals, equal to the payload's index in Payload.
  enum class Kind : std::uint8_t {
#define ORV_STORAGE_ERROR_KIND(variant) variant,
    ORV_STORAGE_ERROR_VARIANTS(ORV_STORAGE_ERROR_KIND)
#undef ORV_STORAGE_ERROR_KIND
  };
  static constexpr std::size_t kVariantCount = std::variant_size_v<Payload>;

  template <class T>
    requires std::is_constructible_v<Payload, T&&>
  StorageError(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  StorageError(IoError error);  // NOLINT: conversion from I/O

  // Out of line: copying or destroying the payload variant is costly to
  // compile, so it is done once, not in every unit that passes errors on.
  StorageError(const StorageError&);
  StorageError(StorageError&&) noexcept;
  StorageError& operator=(const StorageError&);
  StorageError& operator=(StorageError&&) noexcept;
  ~StorageError();

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(payload_); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

  // The message shown to users.
  std::string message() const;
  // The variant name and its fields, for diagnostics.
  std::string debug() const;

 private:
  Payload payload_;
};

static_assert(StorageError::kVariantCount == 47);

}  // namespace orvanta
