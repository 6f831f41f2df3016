#include "sync/apply_patch.h"

#include <algorithm>

#include "sync/patch_entry_rules.h"
#include "sync/sync_tree.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sync {
namespace {

enum class Outcome : std::uint8_t { Applied, KeptLocal, Unchanged };

// The local value's canonical form when the stored bytes are not canonical.
std::optional<Bytes> canonical_rewrite(const CrdtValue& local) {
  if (local.canonical) return std::nullopt;
  return encode_crdt_value(local.kind, local.stamp, local.payload);
}

// One CRDT entry against the table's current value: later stamp wins, equal
// stamps keep the byte-wise greater value (a prefix orders first), so two
// databases exchanging values in either direction end equal.
Result<Outcome, StorageError> merge_crdt_entry(WriteTxn& txn, std::string_view table,
                                               const PatchEntry& entry) {
  const std::optional<SecretBuffer> stored = ORV_TRY(txn.table_get(table, entry.key));
  const std::optional<CrdtValue> local =
      stored ? CrdtValue::read(stored->span()) : std::optional<CrdtValue>();
  if (!local) {
    ORV_CHECK(txn.table_insert(table, entry.key, entry.value));
    return Outcome::Applied;
  }
  const std::optional<Bytes> rewrite = canonical_rewrite(*local);
  Outcome outcome = Outcome::KeptLocal;
  if (local->stamp < *entry.stamp) {
    outcome = Outcome::Applied;
  } else if (local->stamp == *entry.stamp) {
    const std::span<const std::uint8_t> mine =
        rewrite ? std::span<const std::uint8_t>(*rewrite) : stored->span();
    const auto order = std::lexicographical_compare_three_way(
        entry.value.begin(), entry.value.end(), mine.begin(), mine.end());
    outcome = order > 0 ? Outcome::Applied : order < 0 ? Outcome::KeptLocal : Outcome::Unchanged;
  }
  if (outcome == Outcome::Applied) {
    ORV_CHECK(txn.table_insert(table, entry.key, entry.value));
  } else if (rewrite) {
    ORV_CHECK(txn.table_insert(table, entry.key, *rewrite));
  }
  return outcome;
}

Result<void, StorageError> apply_entries(WriteTxn& txn, std::string_view table, const Patch& patch,
                                         const PatchEntryRules* rules, ApplyStats& stats) {
  // Twins are looked for after each put, so that two of one patch are found
  // as well as one beside a stored row.
  const bool twins = rules != nullptr && !is_catalog_tree_name(table);
  for (const PatchEntry& entry : patch.entries) {
    if (!patch.crdt) {
      if (entry.kind == EntryKind::Tombstone) {
        ORV_CHECK(txn.table_delete(table, entry.key));
      } else {
        ORV_CHECK(txn.table_insert(table, entry.key, entry.value));
        if (twins) {
          if (std::optional<std::string> twin = ORV_TRY(rules->key_twin(txn, table, entry.key))) {
            return std::unexpected(StorageError::Sync{std::move(*twin)});
          }
        }
      }
      ++stats.applied;
      continue;
    }
    switch (ORV_TRY(merge_crdt_entry(txn, table, entry))) {
      case Outcome::Applied: ++stats.applied; break;
      case Outcome::KeptLocal: ++stats.kept_local; break;
      case Outcome::Unchanged: ++stats.unchanged; break;
    }
  }
  return {};
}

}  // namespace

Result<std::optional<ApplyStats>, StorageError> apply_patch(TxnManager& manager,
                                                            std::string_view table,
                                                            const Patch& patch,
                                                            std::uint64_t expected_generation,
                                                            const PatchEntryRules* rules) {
  if (auto valid = validate_patch(patch); !valid) {
    return std::unexpected(StorageError::Sync{valid.error().message()});
  }
  std::unique_ptr<WriteTxn> txn = ORV_TRY(manager.begin_write(expected_generation));
  if (!txn) return std::nullopt;
  if (auto created = txn->create_table(table);
      !created && !created.error().is<StorageError::TableAlreadyExists>()) {
    return std::unexpected(std::move(created).error());
  }
  ApplyStats stats;
  if (auto applied = apply_entries(*txn, table, patch, rules, stats); !applied) {
    // Dropping the transaction rolls every entry back; the mark keeps it
    // from being used for anything else first.
    txn->mark_failed(applied.error().is<StorageError::Interrupted>());
    return std::unexpected(std::move(applied).error());
  }
  stats.new_generation = ORV_TRY(WriteTxn::commit(std::move(txn)));
  return stats;
}

}  // namespace orvanta::sync
