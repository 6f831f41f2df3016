/*
 * Turns view, trigger and materialized view definitions into versioned binary rows and back, and
 * stores trigger and materialized view rows in their catalog trees. The rows carry no field names,
 * so each decoder must read exactly the sequence its encoder writes. Storing a row first claims
 * the tree, which creates it on first use and refuses a name held by an ordinary table, and then
 * inserts under the lower-cased definition name.
 */
#include "sql/catalog/definition_rows.h"

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/catalog/metadata_codec.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

// Shared by all three row kinds. The decoders accept this value alone, so raising it makes rows
// already stored unreadable unless check_header also learns the old one.
constexpr std::uint8_t kDefinitionVersion = 1;

// The version byte and the minimum length every definition row has.
Result<void, SqlError> check_header(std::span<const std::uint8_t> bytes, const char* version_error) {
  // The empty test guards the read of the first byte, so an empty row gives the version error. A
  // row of bytes {1, 0} passes here and is reported as truncated below.
  if (bytes.empty() || bytes[0] != kDefinitionVersion) {
    return std::unexpected(invalid_value(version_error));
  }
  if (bytes.size() < 3) return std::unexpected(invalid_value("truncated schema metadata"));
  return {};
}

Result<void, SqlError> write_row(WriteTxn& txn, std::string_view tree, std::string_view name,
                                 const Bytes& row) {
  // Has to precede the insert, because the tree may not exist yet and its name may belong to a
  // table.
  ORV_CHECK(claim_catalog_tree(txn, tree));
  const LoweredName key = ascii_lowercase(name);
  // A view into `key`, which must therefore stay alive until the insert returns.
  const std::string_view k = key.view();
  auto inserted = txn.table_insert(
      tree, std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size()), row);
  if (!inserted) return std::unexpected(SqlError(std::move(inserted).error()));
  return {};
}

}  // namespace

Result<void, SqlError> claim_catalog_tree(WriteTxn& txn, std::string_view tree) {
  const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(tree.data()), tree.size());
  auto table = txn.table_get(kSchemaTree, key);
  // A missing schema tree means that no table is recorded, so the name cannot clash and the claim
  // goes on. Other storage errors are passed up.
  if (!table && !table.error().is<StorageError::TableNotFound>()) {
    return std::unexpected(SqlError(std::move(table).error()));
  }
  // The first test is for a successful read, the second for a row being found.
  if (table && *table) {
    return std::unexpected(SqlError::Unsupported{fmt::format(
        "table '{0}' holds the reserved name of the catalog tree '{0}', which keeps definitions of this kind: "
        "rename it first (ALTER TABLE \"{0}\" RENAME TO new_name)",
        tree)});
  }
  auto created = txn.create_table(tree);
  // An existing tree is the normal case from the second definition on. It can be taken for the
  // catalog's own only because the check above ruled out a table of that name.
  if (!created && !created.error().is<StorageError::TableAlreadyExists>()) {
    return std::unexpected(SqlError(std::move(created).error()));
  }
  return {};
}

Result<Bytes, SqlError> encode_view_def(const ViewDef& def) {
  Bytes out;
  MetadataWriter w(out);
  w.u8(kDefinitionVersion);
  ORV_CHECK(w.short_text(def.name));
  ORV_CHECK(w.long_text(def.sql));
  // The count goes before the aliases because the decoder has no other way to tell where the list
  // ends.
  ORV_CHECK(w.u16_count(def.column_aliases.size()));
  for (const std::string& alias : def.column_aliases) ORV_CHECK(w.short_text(alias));
  return out;
}

Result<Bytes, SqlError> encode_trigger_def(const TriggerDef& def) {
  Bytes out;
  MetadataWriter w(out);
  w.u8(kDefinitionVersion);
  ORV_CHECK(w.short_text(def.name));
  w.u8(static_cast<std::uint8_t>(def.timing));
  ORV_CHECK(w.u16_count(def.events.size()));
  for (const TriggerEvent& event : def.events) {
    w.u8(static_cast<std::uint8_t>(event.kind));
    // Only update events carry a column list. A trigger on delete and on update of `a` is stored
    // as count 2, the delete tag, the update tag, count 1 and then "a".
    if (event.kind != TriggerEvent::Kind::Update) continue;
    ORV_CHECK(w.u16_count(event.columns.size()));
    for (const std::string& column : event.columns) ORV_CHECK(w.short_text(column));
  }
  ORV_CHECK(w.short_text(def.table_name));
  w.u8(static_cast<std::uint8_t>(def.granularity));
  // A flag byte precedes each optional part, and nothing follows a zero flag. The decoder relies
  // on this to know whether to read on.
  w.u8(def.transition_tables ? 1 : 0);
  if (def.transition_tables) {
    ORV_CHECK(w.optional_short_text(def.transition_tables->new_table_alias));
    ORV_CHECK(w.optional_short_text(def.transition_tables->old_table_alias));
  }
  w.u8(def.when_sql ? 1 : 0);
  if (def.when_sql) ORV_CHECK(w.long_text(*def.when_sql));
  ORV_CHECK(w.long_text(def.body_sql));
  w.u8(def.enabled ? 1 : 0);
  // The signed value keeps its bit pattern: -1 is stored as 64 one bits, and the cast in the
  // decoder gives -1 again.
  w.u64(static_cast<std::uint64_t>(def.created));
  return out;
}

Result<Bytes, SqlError> encode_matview_def(const MatviewDef& def) {
  Bytes out;
  MetadataWriter w(out);
  w.u8(kDefinitionVersion);
  ORV_CHECK(w.short_text(def.name));
  ORV_CHECK(w.long_text(def.select_sql));
  ORV_CHECK(w.short_text(def.backing_table));
  w.u8(def.populated ? 1 : 0);
  w.u64(static_cast<std::uint64_t>(def.refreshed_at));
  return out;
}

Result<ViewDef, SqlError> decode_view_def(std::span<const std::uint8_t> bytes) {
  ORV_CHECK(check_header(bytes, "invalid view definition version"));
  // Skips the version byte; check_header has made sure that it is there.
  MetadataReader r(bytes.subspan(1));
  ViewDef def;
  def.name = ORV_TRY(r.short_text());
  def.sql = ORV_TRY(r.long_text());
  const std::uint16_t n = ORV_TRY(r.u16());
  for (std::uint16_t i = 0; i < n; ++i) def.column_aliases.push_back(ORV_TRY(r.short_text()));
  return def;
}

Result<TriggerDef, SqlError> decode_trigger_def(std::span<const std::uint8_t> bytes) {
  ORV_CHECK(check_header(bytes, "invalid trigger definition version"));
  MetadataReader r(bytes.subspan(1));
  TriggerDef def;
  def.name = ORV_TRY(r.short_text());
  const std::uint8_t timing = ORV_TRY(r.u8());
  // Tags are range-checked before the cast, so a damaged row gives an error and not an enum value
  // without a name.
  if (timing > 2) return std::unexpected(invalid_value("invalid trigger timing tag"));
  def.timing = static_cast<TriggerTiming>(timing);
  const std::uint16_t events = ORV_TRY(r.u16());
  for (std::uint16_t i = 0; i < events; ++i) {
    const std::uint8_t tag = ORV_TRY(r.u8());
    if (tag > 2) return std::unexpected(invalid_value("invalid trigger event tag"));
    TriggerEvent event{static_cast<TriggerEvent::Kind>(tag), {}};
    if (event.kind == TriggerEvent::Kind::Update) {
      const std::uint16_t columns = ORV_TRY(r.u16());
      for (std::uint16_t k = 0; k < columns; ++k) event.columns.push_back(ORV_TRY(r.short_text()));
    }
    def.events.push_back(std::move(event));
  }
  def.table_name = ORV_TRY(r.short_text());
  const std::uint8_t granularity = ORV_TRY(r.u8());
  if (granularity > 1) return std::unexpected(invalid_value("invalid trigger granularity tag"));
  def.granularity = static_cast<TriggerGranularity>(granularity);
  // Any non-zero byte counts as set, although the encoder writes only 1.
  if (ORV_TRY(r.u8()) != 0) {
    TransitionTables t;
    // The new-table alias comes before the old-table one, as in the encoder. Swapping the two
    // reads would exchange the aliases without any error.
    t.new_table_alias = ORV_TRY(r.optional_short_text());
    t.old_table_alias = ORV_TRY(r.optional_short_text());
    def.transition_tables = std::move(t);
  }
  if (ORV_TRY(r.u8()) != 0) def.when_sql = ORV_TRY(r.long_text());
  def.body_sql = ORV_TRY(r.long_text());
  def.enabled = ORV_TRY(r.u8()) != 0;
  def.created = static_cast<std::int64_t>(ORV_TRY(r.u64()));
  return def;
}

Result<MatviewDef, SqlError> decode_matview_def(std::span<const std::uint8_t> bytes) {
  ORV_CHECK(check_header(bytes, "invalid matview definition version"));
  MetadataReader r(bytes.subspan(1));
  MatviewDef def;
  def.name = ORV_TRY(r.short_text());
  def.select_sql = ORV_TRY(r.long_text());
  def.backing_table = ORV_TRY(r.short_text());
  def.populated = ORV_TRY(r.u8()) != 0;
  def.refreshed_at = static_cast<std::int64_t>(ORV_TRY(r.u64()));
  return def;
}

Result<void, SqlError> write_trigger_row(WriteTxn& txn, const TriggerDef& def) {
  // Encoding comes first, so a definition that cannot be encoded fails before the tree is claimed
  // or the transaction touched.
  const Bytes row = ORV_TRY(encode_trigger_def(def));
  return write_row(txn, kTriggersTree, def.name, row);
}

Result<void, SqlError> write_matview_row(WriteTxn& txn, const MatviewDef& def) {
  const Bytes row = ORV_TRY(encode_matview_def(def));
  // The key is the view's own name; the name of its backing table is only a field inside the row.
  return write_row(txn, kMatviewsTree, def.name, row);
}

}  // namespace orvanta::sql::catalog
