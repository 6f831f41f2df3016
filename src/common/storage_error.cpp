/*
 * Renders a StorageError in two forms: a sentence for users and a name with its fields for
 * diagnostics. message() visits the payload with MessageOf, which takes its constant wording from
 * fixed_message(). debug() puts the name from kNames before whatever DebugFieldsOf returns. Both
 * visitors have a template overload for empty payload structs, so a variant that gains its first
 * field stops compiling until both have an overload for it. An error that holds another
 * StorageError is rendered by recursion into that error's message() or debug().
 */
#include "common/storage_error.h"

#include <fmt/core.h>

#include <array>
#include <string_view>

namespace orvanta {
namespace {

using E = StorageError;

// Indexed by payload_.index(). The names and the Payload alternatives expand from the same list,
// so count and order agree: index 0 is "PageTampered", index 2 "DatabaseLocked".
constexpr std::array<std::string_view, E::kVariantCount> kNames = {
#define ORV_STORAGE_ERROR_NAME(variant) #variant,
    ORV_STORAGE_ERROR_VARIANTS(ORV_STORAGE_ERROR_NAME)
#undef ORV_STORAGE_ERROR_NAME
};

// Fixed texts of the variants without payload.
std::string_view fixed_message(E::Kind kind) {
  // A new variant without fields needs a case here. The default hides a forgotten one from the
  // compiler, and message() would then return an empty string.
  switch (kind) {
    case E::Kind::BadPassphrase: return "incorrect passphrase or wrong key file";
    case E::Kind::DatabaseLocked: return "database file is locked by another process";
    // KeyFileMismatch, InvalidKeyFileMagic and DatabaseCorrupted do carry a field. Their text here
    // is the opening of the message, or all of it when the field is empty.
    case E::Kind::KeyFileMismatch: return "key file does not match data file (file_id mismatch)";
    case E::Kind::PageIdExhausted: return "database page ID space is exhausted";
    case E::Kind::TxnIdExhausted: return "database transaction ID space is exhausted";
    case E::Kind::DatabaseCorrupted: return "database file is corrupted";
    case E::Kind::SlotDowngradeDetected:
      return "commit-slot downgrade detected: this file requires authenticated (V1) slots but "
             "holds a valid legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with "
             "the binary that wrote it or restore from a trusted backup";
    case E::Kind::LegacySlotWriteOnV1File:
      return "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: "
             "stale named-table entries exceed the V1 slot capacity";
    case E::Kind::KeyFileIntegrity: return "key file integrity check failed (HMAC mismatch)";
    case E::Kind::InvalidKeyFileMagic: return "invalid key file magic";
    case E::Kind::KeyUnwrapFailed: return "key unwrap failed (AES-KW integrity check)";
    case E::Kind::NoWriteTransaction: return "no write transaction active";
    case E::Kind::WriteTransactionActive: return "a write transaction is already active";
    case E::Kind::BufferPoolFull: return "buffer pool is full and all pages are pinned";
    case E::Kind::PassphraseRequired: return "passphrase is required";
    case E::Kind::RegionSealTampered:
      return "region content failed authentication (wrong key or erased region)";
    case E::Kind::RegionKeysDisabled:
      return "per-region cryptographic erasure is not enabled for this database";
    case E::Kind::RegionKeysRequireFile:
      return "per-region cryptographic erasure requires a file-backed database (not in-memory)";
    case E::Kind::Interrupted: return "the operation was cancelled";
    case E::Kind::TransactionFailed:
      return "write transaction cannot be committed because an earlier mutation failed; roll it "
             "back";
    case E::Kind::ReopenRequired:
      return "an earlier commit's durability is unknown; reopen the database before writing";
    default: return {};
  }
}

// For user messages only; the debug rendering formats the PageId directly, so the two may show a
// page differently.
std::string pid(PageId id) { return page_id_display(id); }

// A null pointer is accepted and gives a placeholder, so an outer error built without a source can
// still be rendered.
std::string nested(const std::shared_ptr<const StorageError>& e) {
  return e ? e->message() : std::string("unknown error");
}

// A payload struct does not tell its own ordinal, so the visitor carries it for the
// fixed_message() lookups. `kind` must belong to the payload being visited; message() ensures this
// by passing its own kind().
struct MessageOf {
  E::Kind kind;
  template <class T>
    requires std::is_empty_v<T>
  std::string operator()(const T&) const { return std::string(fixed_message(kind)); }
  std::string operator()(const E::PageTampered& e) const {
    return fmt::format("page {} failed MAC verification: data has been tampered with", pid(e.page));
  }
  // With key_file "/k/a" the result is: key file does not match data file (file_id mismatch):
  // '/k/a' is the key file of another database; put back this database's own key file (or recreate
  // it from a key backup). "own " brings its trailing space along, so that the empty string in the
  // next overload leaves no double space.
  std::string operator()(const E::KeyFileMismatch& e) const {
    return key_file_refusal(e.key_file, "is the key file of another database", "own ");
  }
  std::string operator()(const E::InvalidKeyFileMagic& e) const {
    return key_file_refusal(e.key_file, "is not a key file", "");
  }
  // The fixed text, then (when it is known) the key file, what it is, and
  // what to do.
  std::string key_file_refusal(const std::string& key_file, std::string_view what,
                               std::string_view own) const {
    std::string text(fixed_message(kind));
    // Without a path there is no file to point at, so the advice is dropped together with it.
    if (key_file.empty()) return text;
    return fmt::format("{}: '{}' {}; put back this database's {}key file (or recreate it from a "
                       "key backup)",
                       text, key_file, what, own);
  }
  std::string operator()(const E::TransactionTooLarge& e) const {
    return fmt::format("transaction requires more pages than buffer pool capacity ({})", e.capacity);
  }
  std::string operator()(const E::ChecksumMismatch& e) const {
    return fmt::format("page checksum mismatch on page {} (post-decrypt integrity failure)", pid(e.page));
  }
  std::string operator()(const E::InvalidPageType& e) const {
    return fmt::format("invalid page type {} on page {}", e.page_type, pid(e.page));
  }
  std::string operator()(const E::KeyTooLarge& e) const {
    return fmt::format("key too large: {} bytes (max {})", e.size, e.max);
  }
  std::string operator()(const E::ValueTooLarge& e) const {
    return fmt::format("value too large: {} bytes (max {})", e.size, e.max);
  }
  // Both bounds are printed because either can be the one passed: a value of 900 bytes fits a
  // limit of 1000 but not the 500 bytes that remain.
  std::string operator()(const E::ReadBudgetExceeded& e) const {
    return fmt::format("read materialization budget exceeded: value is {} bytes, per-value limit "
                       "is {} bytes, {} bytes remain", e.size, e.max_value, e.remaining);
  }
  // Zero-padded to eight hex digits, the full width of the 32-bit fields, so the two values line
  // up for comparison: 0x1F prints as 0x0000001F.
  std::string operator()(const E::InvalidMagic& e) const {
    return fmt::format("invalid magic number: expected 0x{:08X}, found 0x{:08X}", e.expected, e.found);
  }
  std::string operator()(const E::UnsupportedVersion& e) const {
    return fmt::format("unsupported format version: {}", e.version);
  }
  std::string operator()(const E::PageOutOfBounds& e) const {
    return fmt::format("page {} is out of bounds (beyond high water mark)", pid(e.page));
  }
  // fmt prints a std::uint8_t as a number, not as a character, so cipher 1 reads "unsupported
  // cipher: 1".
  std::string operator()(const E::UnsupportedCipher& e) const {
    return fmt::format("unsupported cipher: {}", e.cipher);
  }
  std::string operator()(const E::UnsupportedKdf& e) const {
    return fmt::format("unsupported KDF algorithm: {}", e.kdf);
  }
  std::string operator()(const E::FipsViolation& e) const { return "FIPS mode violation: " + e.detail; }
  std::string operator()(const E::TableNotFound& e) const { return "table not found: " + e.name; }
  std::string operator()(const E::TableAlreadyExists& e) const { return "table already exists: " + e.name; }
  // The width of 10 in {:#010x} counts the 0x prefix, which leaves eight digits: 0xBEEF prints as
  // 0x0000beef.
  std::string operator()(const E::NamedTableHashCollision& e) const {
    return fmt::format("table name {} collides with existing table {} in commit-slot hash {:#010x}",
                       e.requested, e.existing, e.hash);
  }
  // A detail replaces the fixed text instead of following it, so it must read as a whole message
  // by itself.
  std::string operator()(const E::DatabaseCorrupted& e) const {
    return e.detail.empty() ? std::string(fixed_message(kind)) : e.detail;
  }
  std::string operator()(const E::Sync& e) const { return "sync error: " + e.detail; }
  std::string operator()(const E::Io& e) const { return "I/O error: " + e.error.display(); }
  // Says first that the operation completed, so the audit failure is not read as a failure of the
  // operation itself.
  std::string operator()(const E::AuditFailureAfterOperation& e) const {
    return fmt::format("{} completed, but audit logging failed: {}", e.operation, nested(e.source));
  }
  std::string operator()(const E::DurabilityFailureAfterOperation& e) const {
    return fmt::format("{} completed, but its directory entry could not be confirmed durable: {}",
                       e.operation, e.source.display());
  }
  // Joins the two single-failure messages. Only the audit part can be missing, since the
  // durability error is held by value.
  std::string operator()(const E::DurabilityAndAuditFailureAfterOperation& e) const {
    return fmt::format("{} completed, but its directory entry could not be confirmed durable: {}; "
                       "audit logging also failed: {}",
                       e.operation, e.durability.display(), nested(e.audit));
  }
  std::string operator()(const E::CorruptOverflowChain& e) const {
    return "corrupted overflow chain: " + e.detail;
  }
  std::string operator()(const E::RegionStoreCorrupt& e) const {
    // A detail about the atom key store begins with "atom" (its texts are
    // worded so, or tagged "atom key store: " when they are not).
    constexpr std::string_view kAtomTag = "atom key store: ";
    // Must come before the plain "atom" test, which the tag would also pass. "atom key store: bad
    // length" loses its tag and becomes "atom key store is corrupt: bad length"; under the other
    // test the store would be named twice.
    if (e.detail.starts_with(kAtomTag))
      return "atom key store is corrupt: " + e.detail.substr(kAtomTag.size());
    // Here "atom" is part of the sentence and stays: "atom 7 has no slot" becomes "atom key store
    // is corrupt: atom 7 has no slot".
    if (e.detail.starts_with("atom")) return "atom key store is corrupt: " + e.detail;
    // Whatever does not begin with "atom" is put down to the region store, so the wording of a
    // detail decides which store the user is told about. The slot_out_of_bounds flag appears in
    // neither rendering.
    return "region key store is corrupt: " + e.detail;
  }
  std::string operator()(const E::RegionInUse& e) const {
    return fmt::format("memory region {} is in use by another operation", e.region_id);
  }
  std::string operator()(const E::AtomInUse& e) const {
    return fmt::format("memory atom {} is in use by an external callback", e.atom_id);
  }
  std::string operator()(const E::ForkedProcess& e) const {
    return fmt::format(
        "database was opened by process {} and this process is a fork of it: a forked process "
        "cannot use its parent's open databases; open it in this process once the parent has "
        "closed it, or start processes with the 'spawn' method",
        e.owner);
  }
};

// Counterpart of nested(): a null source prints as None, and a present one prints bare, with no
// wrapper around it.
std::string nested_debug(const std::shared_ptr<const StorageError>& e) {
  return e ? e->debug() : std::string("None");
}

// Field lists of the debug rendering: "(a, b)" for positional, "{ n: v }" for named.
struct DebugFieldsOf {
  // No fields means no brackets either: debug() then yields the bare variant name.
  template <class T>
    requires std::is_empty_v<T>
  std::string operator()(const T&) const { return {}; }
  std::string operator()(const E::PageTampered& e) const { return fmt::format("(PageId({}))", e.page); }
  // The doubled braces are fmt escapes for single ones. The leading space is needed because
  // debug() adds no separator: a capacity of 64 gives "TransactionTooLarge { capacity: 64 }",
  // while positional forms follow the name directly.
  std::string operator()(const E::TransactionTooLarge& e) const {
    return fmt::format(" {{ capacity: {} }}", e.capacity);
  }
  std::string operator()(const E::ChecksumMismatch& e) const { return fmt::format("(PageId({}))", e.page); }
  std::string operator()(const E::InvalidPageType& e) const {
    return fmt::format("(PageId({}), {})", e.page, e.page_type);
  }
  std::string operator()(const E::KeyTooLarge& e) const {
    return fmt::format(" {{ size: {}, max: {} }}", e.size, e.max);
  }
  std::string operator()(const E::ValueTooLarge& e) const {
    return fmt::format(" {{ size: {}, max: {} }}", e.size, e.max);
  }
  std::string operator()(const E::ReadBudgetExceeded& e) const {
    return fmt::format(" {{ size: {}, max_value: {}, remaining: {} }}", e.size, e.max_value, e.remaining);
  }
  // Decimal here, unlike the hex of the user message: 0x1F shows as 31.
  std::string operator()(const E::InvalidMagic& e) const {
    return fmt::format(" {{ expected: {}, found: {} }}", e.expected, e.found);
  }
  std::string operator()(const E::UnsupportedVersion& e) const { return fmt::format("({})", e.version); }
  std::string operator()(const E::PageOutOfBounds& e) const { return fmt::format("(PageId({}))", e.page); }
  std::string operator()(const E::UnsupportedCipher& e) const { return fmt::format("({})", e.cipher); }
  std::string operator()(const E::UnsupportedKdf& e) const { return fmt::format("({})", e.kdf); }
  std::string operator()(const E::FipsViolation& e) const {
    return "(" + debug_quoted(e.detail) + ")";
  }
  std::string operator()(const E::TableNotFound& e) const {
    return "(" + debug_quoted(e.name) + ")";
  }
  std::string operator()(const E::TableAlreadyExists& e) const {
    return "(" + debug_quoted(e.name) + ")";
  }
  std::string operator()(const E::NamedTableHashCollision& e) const {
    return fmt::format(" {{ requested: {}, existing: {}, hash: {} }}", debug_quoted(e.requested),
                       debug_quoted(e.existing), e.hash);
  }
  // Plain damage keeps its bare name.
  std::string operator()(const E::DatabaseCorrupted& e) const {
    return e.detail.empty() ? std::string() : "(" + debug_quoted(e.detail) + ")";
  }
  std::string operator()(const E::Sync& e) const { return "(" + debug_quoted(e.detail) + ")"; }
  std::string operator()(const E::Io& e) const { return "(" + e.error.debug() + ")"; }
  // The source is rendered in full inside the braces, so a chain of wrapped errors prints down to
  // its innermost one.
  std::string operator()(const E::AuditFailureAfterOperation& e) const {
    return fmt::format(" {{ operation: {}, source: {} }}", debug_quoted(e.operation),
                       nested_debug(e.source));
  }
  std::string operator()(const E::DurabilityFailureAfterOperation& e) const {
    return fmt::format(" {{ operation: {}, source: {} }}", debug_quoted(e.operation), e.source.debug());
  }
  std::string operator()(const E::DurabilityAndAuditFailureAfterOperation& e) const {
    return fmt::format(" {{ operation: {}, durability: {}, audit: {} }}", debug_quoted(e.operation),
                       e.durability.debug(), nested_debug(e.audit));
  }
  std::string operator()(const E::CorruptOverflowChain& e) const {
    return "(" + debug_quoted(e.detail) + ")";
  }
  std::string operator()(const E::RegionStoreCorrupt& e) const {
    return "(" + debug_quoted(e.detail) + ")";
  }
  std::string operator()(const E::RegionInUse& e) const {
    return fmt::format(" {{ region_id: {} }}", e.region_id);
  }
  std::string operator()(const E::AtomInUse& e) const { return fmt::format(" {{ atom_id: {} }}", e.atom_id); }
  std::string operator()(const E::ForkedProcess& e) const { return fmt::format(" {{ owner: {} }}", e.owner); }
  // An unknown path prints as the bare name, the same look as a variant without fields, so the
  // name may or may not be followed by a bracket.
  std::string operator()(const E::KeyFileMismatch& e) const {
    return e.key_file.empty() ? std::string() : "(" + debug_quoted(e.key_file) + ")";
  }
  std::string operator()(const E::InvalidKeyFileMagic& e) const {
    return e.key_file.empty() ? std::string() : "(" + debug_quoted(e.key_file) + ")";
  }
};

}  // namespace

// Naming Io picks the alternative explicitly, so an IoError passed on as a StorageError has
// Kind::Io.
StorageError::StorageError(IoError error) : payload_(Io{std::move(error)}) {}

// Out of line on purpose (see the header).
StorageError::StorageError(const StorageError&) = default;
// A moved-from error keeps its kind, because moving a std::variant leaves its index alone, but its
// fields are spent: a moved-from audit source is null and renders as "unknown error".
StorageError::StorageError(StorageError&&) noexcept = default;
// Copies share a nested error through its shared_ptr instead of cloning it; it is const, so no
// copy can change what another one reports.
StorageError& StorageError::operator=(const StorageError&) = default;
StorageError& StorageError::operator=(StorageError&&) noexcept = default;
StorageError::~StorageError() = default;

std::string StorageError::message() const { return std::visit(MessageOf{kind()}, payload_); }

std::string StorageError::debug() const {
  // The string_view is turned into a std::string first so that the fields can be appended with +.
  // An owner of 42 gives "ForkedProcess { owner: 42 }".
  return std::string(kNames[payload_.index()]) + std::visit(DebugFieldsOf{}, payload_);
}

}  // namespace orvanta
