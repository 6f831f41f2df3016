/*
 * Folds failures of the SQL, storage and embedding layers into one MemoryError payload and renders
 * each payload as text. The converting constructors for SQL and storage errors lift a read-budget
 * refusal out of its wrapping, so callers meet the same ReadLimitExceeded from either layer.
 * Cancellation has one form, a Storage payload holding Interrupted: check_cancel produces it
 * between steps, embed_failure maps an interrupted embedder onto it, and settle_cancelled recovers
 * it from a failed SQL call.
 */
#include "mem/memory_error.h"

#include <fmt/core.h>

namespace orvanta::mem {
namespace {

// The storage layer's read-budget refusal inside `error`, if that is what it is.
const StorageError::ReadBudgetExceeded* read_budget_refusal(const StorageError& error) {
  // The pointer looks into `error`, so callers must copy the fields out before they move the error
  // on.
  return error.get_if<StorageError::ReadBudgetExceeded>();
}

// The refusal is tested first because the fallback moves the error away.
MemoryError::Payload from_storage(StorageError error) {
  if (const auto* refusal = read_budget_refusal(error))
    return MemoryError::ReadLimitExceeded{refusal->size, refusal->max_value, refusal->remaining};
  return MemoryError::Storage{std::move(error)};
}

// A storage error met while running a statement arrives wrapped in the SQL error, so the refusal
// is looked for one level down. Other storage failures, interruptions included, stay inside Sql,
// which is why settle_cancelled searches there.
MemoryError::Payload from_sql(sql::SqlError error) {
  if (const auto* storage = error.get_if<sql::SqlError::Storage>()) {
    if (const auto* refusal = read_budget_refusal(storage->error))
      return MemoryError::ReadLimitExceeded{refusal->size, refusal->max_value, refusal->remaining};
  }
  return MemoryError::Sql{std::move(error)};
}

// std::visit needs a call that accepts every payload alternative, so a new alternative needs an
// overload here before message() compiles.
struct MessageOf {
  std::string operator()(const MemoryError::Sql& e) const { return e.error.message(); }
  std::string operator()(const MemoryError::Embedding& e) const {
    // An interruption is not a backend failure, so the backend's own text is left out.
    if (e.error.kind == EmbedError::Kind::Interrupted) return "embedding operation interrupted";
    return fmt::format("embedding backend error: {}", e.error.message);
  }
  std::string operator()(const MemoryError::Storage& e) const { return e.error.message(); }
  std::string operator()(const MemoryError::Io& e) const { return e.error.display(); }
  std::string operator()(const MemoryError::RegionForgotten& e) const {
    return fmt::format(
        "region '{}' has been forgotten: its content key was cryptographically erased", e.region);
  }
  std::string operator()(const MemoryError::RegionNotFound& e) const {
    return fmt::format("region '{}' not found (call create_region first)", e.region);
  }
  std::string operator()(const MemoryError::RegionNotAttached& e) const {
    return fmt::format(
        "region '{}' exists but is not attached to an embedder in this engine (call "
        "attach_existing_region first)",
        e.region);
  }
  std::string operator()(const MemoryError::Cycle& e) const {
    return fmt::format("link {}->{} would create a cycle", e.src, e.dst);
  }
  std::string operator()(const MemoryError::AtomNotLive& e) const {
    return fmt::format("atom {} is not live in region '{}'", e.atom_id, e.region);
  }
  std::string operator()(const MemoryError::AtomNotMutable& e) const {
    return fmt::format("atom {} is not live and mutable in region '{}'", e.atom_id, e.region);
  }
  std::string operator()(const MemoryError::IdempotencyConflict& e) const {
    return fmt::format("idempotency key is already bound to atom {} with a different request",
                       e.atom_id);
  }
  std::string operator()(const MemoryError::DimensionMismatch& e) const {
    return fmt::format("region '{}' exists with dim {}, embedder has dim {}", e.region, e.stored,
                       e.embedder);
  }
  std::string operator()(const MemoryError::MetricMismatch& e) const {
    return fmt::format("region '{}' exists with metric {}, embedder has {}", e.region, e.stored,
                       e.embedder);
  }
  std::string operator()(const MemoryError::ModelMismatch& e) const {
    // The order of the repeated names carries the advice. With stored 'a' and requested 'b', it
    // says to reclassify if the vectors really came from 'b', and to re-embed if they came from
    // 'a' and 'b' is wanted.
    return fmt::format(
        "region '{}' exists for model '{}', requested '{}'; if its vectors really came from '{}' "
        "and only the label is wrong, call reclassify_region, and if they came from '{}' and you "
        "want '{}', call reembed_region",
        e.region, e.stored, e.requested, e.requested, e.stored, e.requested);
  }
  std::string operator()(const MemoryError::ReadLimitExceeded& e) const {
    using Item = MemoryError::LimitedItem;
    // The two stored items are refused writes and name only the size and the per-item limit; the
    // two read items also give what remained of the budget.
    switch (e.item) {
      case Item::StoredAtom:
        return fmt::format(
            "atom not stored: its kind, text and payload come to {} bytes, above the {} bytes "
            "one atom may hold",
            e.size, e.per_item_limit);
      case Item::StoredEvidence:
        return fmt::format(
            "edge evidence not stored: it comes to {} bytes, above the {} bytes one item may "
            "hold",
            e.size, e.per_item_limit);
      case Item::RecallWindow:
        return fmt::format(
            "recall window texts exceed the request's read budget: item is {} bytes, per-item "
            "limit is {} bytes, {} bytes remain",
            e.size, e.per_item_limit, e.remaining);
      case Item::Read:
        break;
    }
    // All three numbers are needed to see which bound was hit: an item of 50 bytes under a
    // per-item limit of 100 is still refused when 20 bytes remain.
    return fmt::format(
        "memory read limit exceeded: item is {} bytes, per-item limit is {} bytes, {} bytes "
        "remain",
        e.size, e.per_item_limit, e.remaining);
  }
  std::string operator()(const MemoryError::WorkLimitExceeded& e) const {
    return fmt::format("{} exceeds the work limit of {}", e.work, e.limit);
  }
  std::string operator()(const MemoryError::Invalid& e) const { return e.message; }
};

}  // namespace

MemoryError::MemoryError(sql::SqlError error) : payload_(from_sql(std::move(error))) {}
MemoryError::MemoryError(StorageError error) : payload_(from_storage(std::move(error))) {}
// Even an interrupted embedder stays an Embedding payload here; embed_failure is the route that
// turns it into the common interruption.
MemoryError::MemoryError(EmbedError error) : payload_(Embedding{std::move(error)}) {}
MemoryError::MemoryError(const MemoryError&) = default;
MemoryError::MemoryError(MemoryError&&) noexcept = default;
MemoryError& MemoryError::operator=(const MemoryError&) = default;
MemoryError& MemoryError::operator=(MemoryError&&) noexcept = default;
MemoryError::~MemoryError() = default;

std::string MemoryError::message() const { return std::visit(MessageOf{}, payload_); }

MemoryError invalid(std::string message) { return MemoryError::Invalid{std::move(message)}; }

MemoryError err_stored_dim_out_of_range() { return invalid("stored embedding_dim out of range"); }

// The StorageError converts through from_storage, finds no refusal there and ends as a Storage
// payload.
MemoryError interrupted_error() { return StorageError(StorageError::Interrupted{}); }

MemoryError embed_failure(EmbedError error) {
  if (error.kind == EmbedError::Kind::Interrupted) return interrupted_error();
  return MemoryError(std::move(error));
}

Result<void, MemoryError> check_cancel(const CancelTokenRef& cancel) {
  if (cancel_requested(cancel)) return std::unexpected(interrupted_error());
  return {};
}

// Replaces an error only when the token is tripped and the SQL failure wraps a storage
// interruption. Any other failure is returned unchanged even after a cancel, so a real fault is
// not hidden by it.
MemoryError settle_cancelled(MemoryError error, const std::shared_ptr<CancelToken>& cancel) {
  if (!cancel_requested(cancel)) return error;
  const auto* failed = error.get_if<MemoryError::Sql>();
  // A payload other than Sql gives null here and falls through, so an interruption already held as
  // Storage is returned as it came.
  const auto* storage = failed ? failed->error.get_if<sql::SqlError::Storage>() : nullptr;
  if (storage != nullptr && storage->error.get_if<StorageError::Interrupted>() != nullptr) return interrupted_error();
  return error;
}

// Built as an Io payload, not a Storage one, so the message can name both the store and the
// region.
MemoryError region_key_store_missing(const std::string& store_path, std::string_view region) {
  return MemoryError::Io{IoError::custom(
      IoErrorKind::NotFound,
      fmt::format("the region key store {} is missing: region '{}' cannot be read until the "
                  "file is put back",
                  store_path, region))};
}

// Only an I/O error of kind NotFound counts. Other I/O errors give false, and verify_sealed_chunk
// then passes them on as they are instead of reporting the store missing.
bool is_missing_file(const StorageError& error) noexcept {
  const auto* io = error.get_if<StorageError::Io>();
  return io != nullptr && io->error.kind == IoErrorKind::NotFound;
}

}  // namespace orvanta::mem
