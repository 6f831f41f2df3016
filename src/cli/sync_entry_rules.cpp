/*
 * Judges one incoming entry at a time. In both checks an empty optional means no objection and a
 * text is the reason to refuse. The definition check only decodes the value; the key check reads
 * through the caller's transaction and puts its cheap tests before the twin search. Storage
 * failures travel apart, as the error of the Result, so that a failed read is not taken for a
 * refused row.
 */
#include "cli/sync_entry_rules.h"

#include <fmt/core.h>

#include <algorithm>

#include "common/identifier.h"
#include "common/lossy_utf8.h"
#include "sql/catalog/definition_rows.h"
#include "sql/catalog/key_twins.h"
#include "sql/catalog/schema_rows.h"
#include "txn/write_txn.h"

namespace orvanta::cli {
namespace {

// Keeps only whether the decode worked: the decoded definition is dropped and the decoder's
// message becomes the reason.
template <class T>
std::optional<std::string> failure_of(const Result<T, sql::SqlError>& decoded) {
  if (decoded) return std::nullopt;
  return decoded.error().message();
}

}  // namespace

std::optional<std::string> SqlPatchEntryRules::unreadable_definition(
    std::string_view tree, std::span<const std::uint8_t>, std::span<const std::uint8_t> value) const {
  namespace catalog = sql::catalog;
  // A tree other than these four is not judged, so no text can also mean that the entry is no
  // definition.
  if (tree == catalog::kSchemaTree) return failure_of(catalog::decode_table_schema(value));
  if (tree == catalog::kViewsTree) return failure_of(catalog::decode_view_def(value));
  if (tree == catalog::kTriggersTree) return failure_of(catalog::decode_trigger_def(value));
  if (tree == catalog::kMatviewsTree) return failure_of(catalog::decode_matview_def(value));
  return std::nullopt;
}

Result<std::optional<std::string>, StorageError> SqlPatchEntryRules::key_twin(
    WriteTxn& txn, std::string_view table, std::span<const std::uint8_t> key) const {
  // A key without the REAL code byte holds no REAL item, so no twin: told
  // before the table's definition is looked up.
  if (std::find(key.begin(), key.end(), static_cast<std::uint8_t>(sql::StorageTypeCode::Real)) ==
      key.end()) {
    return std::optional<std::string>();
  }
  // Only a table SQL defines keys its rows by the dialect's values.
  const LoweredName lowered = ascii_lowercase(table);
  // This view points into `lowered`, which must outlive the lookup.
  const std::string_view name = lowered.view();
  auto defined = txn.table_get(
      sql::catalog::kSchemaTree,
      std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  if (!defined) {
    // Without a schema tree no table is defined by SQL, so this error is an answer, not a failure.
    if (defined.error().is<StorageError::TableNotFound>()) return std::optional<std::string>();
    return std::unexpected(std::move(defined).error());
  }
  if (!*defined) return std::optional<std::string>();
  auto twin = sql::catalog::find_key_twin(txn, table, key, sql::catalog::kAllItems);
  const std::string shown = lossy_utf8_text(table);
  if (!twin) {
    // A storage error is unwrapped and passed on as one; the other errors become a refusal text.
    if (const auto* storage = twin.error().get_if<sql::SqlError::Storage>()) {
      return std::unexpected(storage->error);
    }
    return fmt::format("table '{}' has a row whose key cannot be read here: {}", shown,
                       twin.error().message());
  }
  if (!*twin) return std::optional<std::string>();
  return fmt::format(
      "table '{}' would hold two rows under one key: the sending side's key and one here are "
      "equal in SQL (0.0 and -0.0, or NaN and -NaN) but stored apart; nothing of '{}' was applied",
      shown, shown);
}

}  // namespace orvanta::cli
