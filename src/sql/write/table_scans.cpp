#include "sql/write/table_scans.h"

#include "sql/catalog/named_tree_scan.h"
#include "sql/value/data_type.h"
#include "sql/rows/key_encoding.h"
#include "txn/write_txn.h"
#include "sql/value/value_equals.h"

namespace orvanta::sql::write {

namespace {

Result<Value, SqlError> first_key_value(std::span<const std::uint8_t> key, bool integer_key,
                                        std::size_t key_columns) {
  if (integer_key) {
    if (key.empty() || key[0] != static_cast<std::uint8_t>(storage_code_of(TypeTag::Integer))) {
      return std::unexpected(invalid_value("not an integer key"));
    }
    const DecodedKeyInt d = ORV_TRY(decode_key_int(key.subspan(1)));
    return Value::integer(d.value);
  }
  std::vector<Value> values = ORV_TRY(decode_key(key, key_columns));
  if (values.empty()) return Value();
  return std::move(values[0]);
}

bool bound_holds(int cmp, std::uint8_t op) {
  switch (op) {
    case 7: return cmp < 0;
    case 8: return cmp > 0;
    case 9: return cmp <= 0;
    case 10: return cmp >= 0;
    default: return true;
  }
}

}  // namespace

BoundTest test_key_bounds(std::span<const std::uint8_t> key, bool integer_key,
                          std::size_t key_columns, std::span<const KeyBound> bounds,
                          std::optional<SqlError>& error) {
  auto first = first_key_value(key, integer_key, key_columns);
  if (!first) {
    error = std::move(first).error();
    return BoundTest::Error;
  }
  for (const KeyBound& b : bounds) {
    if (bound_holds(Value::cmp_mixed(*first, b.value), b.op)) continue;
    // A NaN lies at an end of the key order by its sign: it never ends a walk.
    return (b.op == 7 || b.op == 9) && !is_real_nan(*first) ? BoundTest::Stop : BoundTest::Skip;
  }
  return BoundTest::Holds;
}

Result<void, SqlError> scan_table_write(WriteTxn& txn, std::string_view table, StoredEntries& out) {
  return catalog::scan_named_tree(txn, table, [&](catalog::EntryBytes k, catalog::EntryBytes v) -> Result<void, SqlError> {
    out.push_back(StoredEntry{Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end())});
    return {};
  });
}

Result<void, SqlError> scan_table_range_write(WriteTxn& txn, std::string_view table,
                                              std::span<const std::uint8_t> start, RangeScan& scan) {
  return catalog::scan_named_table_write(
      txn, table, start, [&](catalog::EntryBytes k, catalog::EntryBytes v) -> Result<bool, SqlError> {
        switch (test_key_bounds(k, scan.integer_key, scan.key_columns, scan.bounds, scan.error)) {
          case BoundTest::Holds:
            scan.out.push_back(
                StoredEntry{Bytes(k.begin(), k.end()), scan.keys_only ? Bytes() : Bytes(v.begin(), v.end())});
            return true;
          case BoundTest::Skip: return true;
          case BoundTest::Stop:
          case BoundTest::Error: return false;
        }
        return false;
      });
}

}  // namespace orvanta::sql::write
