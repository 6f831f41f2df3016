// Stored definitions of views, triggers and materialized views: their records
// and their rows in the catalog trees "_views", "_triggers" and "_matviews".
//
// Layer: sql/catalog. All three rows are version 1, little-endian, with short
// texts (u16 length), long texts (u32 length) and optional short texts (length
// 0 for none). Bytes after the last field are ignored when read.
//
// "_views" row:
//   FIELD            ENCODING
//   version          u8, 1
//   name             short text
//   query text       long text
//   alias count      u16
//   column aliases   that many short texts
//
// "_triggers" row:
//   version          u8, 1
//   name             short text
//   timing           u8: 0 BEFORE, 1 AFTER, 2 INSTEAD OF
//   event count      u16
//   events           per event u8: 0 INSERT, 1 DELETE, 2 UPDATE; UPDATE is
//                    followed by a u16 column count and the short-text names
//   table name       short text
//   granularity      u8: 0 FOR EACH ROW, 1 FOR EACH STATEMENT
//   transition flag  u8: non-zero is followed by the optional short texts of
//                    the new-table alias, then the old-table alias
//   WHEN flag        u8: non-zero is followed by the condition as long text
//   body             long text
//   enabled          u8, non-zero true
//   created          i64 microseconds since the Unix epoch
//
// "_matviews" row:
//   version          u8, 1
//   name             short text
//   select text      long text
//   backing table    short text
//   populated        u8, non-zero true
//   refreshed_at     i64 microseconds since the Unix epoch
//
// Rows are keyed by the object's name with ASCII letters lower-cased.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/value/sql_error.h"
#include "sql/value/value.h"

namespace orvanta {
class WriteTxn;
}

namespace orvanta::sql::catalog {

inline constexpr std::string_view kSchemaTree = "_schema";
inline constexpr std::string_view kViewsTree = "_views";
inline constexpr std::string_view kTriggersTree = "_triggers";
inline constexpr std::string_view kMatviewsTree = "_matviews";

// Creates the catalog tree `tree` ("_views", "_triggers", "_matviews") when it
// does not exist, before a definition row is written into it. A table of that
// name (made before such names were refused) owns the tree then: the catalog
// does not read it, and nothing is written into it until the table is
// renamed; the refusal names the table and says how.
Result<void, SqlError> claim_catalog_tree(WriteTxn& txn, std::string_view tree);

struct ViewDef {
  std::string name;
  std::string sql;                          // the view's query text
  std::vector<std::string> column_aliases;  // empty without a column list
  bool operator==(const ViewDef&) const = default;
};

enum class TriggerTiming : std::uint8_t { Before = 0, After = 1, InsteadOf = 2 };
enum class TriggerGranularity : std::uint8_t { Row = 0, Statement = 1 };

struct TriggerEvent {
  enum class Kind : std::uint8_t { Insert = 0, Delete = 1, Update = 2 };
  Kind kind = Kind::Insert;
  std::vector<std::string> columns;  // UPDATE OF; empty for every column
  bool operator==(const TriggerEvent&) const = default;
};

struct TransitionTables {
  std::optional<std::string> new_table_alias;
  std::optional<std::string> old_table_alias;
  bool operator==(const TransitionTables&) const = default;
};

struct TriggerDef {
  std::string name;
  std::vector<TriggerEvent> events;  // in the order written
  std::string table_name;            // as written at CREATE TRIGGER
  TriggerTiming timing = TriggerTiming::Before;
  TriggerGranularity granularity = TriggerGranularity::Row;
  std::optional<TransitionTables> transition_tables;
  std::optional<std::string> when_sql;
  std::string body_sql;
  bool enabled = true;
  std::int64_t created = 0;  // microseconds since the Unix epoch
  bool operator==(const TriggerDef&) const = default;
};

struct MatviewDef {
  std::string name;
  std::string select_sql;
  std::string backing_table;  // the table that holds the view's rows
  bool populated = false;
  std::int64_t refreshed_at = 0;  // microseconds since the Unix epoch
  bool operator==(const MatviewDef&) const = default;
};

Result<Bytes, SqlError> encode_view_def(const ViewDef& def);
Result<Bytes, SqlError> encode_trigger_def(const TriggerDef& def);
Result<Bytes, SqlError> encode_matview_def(const MatviewDef& def);

Result<ViewDef, SqlError> decode_view_def(std::span<const std::uint8_t> bytes);
Result<TriggerDef, SqlError> decode_trigger_def(std::span<const std::uint8_t> bytes);
Result<MatviewDef, SqlError> decode_matview_def(std::span<const std::uint8_t> bytes);

// Encode, create the tree when missing, and insert or replace the row under
// the lower-cased name; storage failures come back as SqlError::Storage.
Result<void, SqlError> write_trigger_row(WriteTxn& txn, const TriggerDef& def);
Result<void, SqlError> write_matview_row(WriteTxn& txn, const MatviewDef& def);

}  // namespace orvanta::sql::catalog
