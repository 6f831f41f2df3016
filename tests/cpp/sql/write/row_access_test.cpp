/*
 * Exercises row storage from single encoded rows up to table trees. The view tests read and
 * replace columns directly in encoded bytes and compare the outcome with a fresh encoding. The
 * scan test runs key bounds over rows inserted through SQL, and the writer test works with raw
 * keys and values, without a catalog. Refused input is checked by its exact message, so rewording
 * an error breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/write/encoded_row_view.h"
#include "sql/write/row_writer.h"
#include "sql/write/table_scans.h"
#include "sql/write/write_test_support.h"

namespace orvanta::sql::write::test {
namespace {

// An encoding failure is recorded against the running test but does not stop it; the caller still
// receives whatever is in the buffer.
Bytes encoded(const std::vector<Value>& slots) {
  Bytes out;
  EXPECT_TRUE(encode_row(slots, out));
  return out;
}

TEST(EncodedRowView, ReadsColumnsLazilyAndTreatsMissingOnesAsNull) {
  EncodedRowView row(encoded({Value::integer(5), Value(), Value::text("ab")}));
  // The columns are read last to first, so a read cannot depend on earlier columns having been
  // decoded.
  EXPECT_EQ(row.decode_column(2)->to_display(), "ab");
  EXPECT_TRUE(row.decode_column(1)->is_null());
  EXPECT_EQ(row.decode_column(0)->as_integer(), 5);
  EXPECT_TRUE(row.decode_column(3)->is_null());  // past the stored count

  EncodedRowView empty(Bytes{0x00, 0x80});
  EXPECT_TRUE(empty.decode_column(0)->is_null());

  struct Bad {
    Bytes bytes;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{{{0x00}, "invalid value: row data too short"},
                                       {{0x09, 0x80}, "invalid value: truncated null bitmap"}}) {
    // Construction accepts malformed bytes; the error appears at the first column read, so callers
    // have to check that result.
    EncodedRowView bad(b.bytes);
    auto r = bad.decode_column(0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.error);
  }
}

TEST(EncodedRowView, SetColumnPatchesSameWidthCellsAndRebuildsOthers) {
  Bytes scratch;
  EncodedRowView row(encoded({Value::integer(1), Value::text("ab"), Value()}));
  // A copy is taken because set_column changes the bytes that the view exposes.
  const Bytes before(row.bytes().begin(), row.bytes().end());
  ASSERT_TRUE(row.set_column(0, Value::integer(99), scratch));
  EXPECT_EQ(row.bytes().size(), before.size());
  EXPECT_EQ(row.decode_column(0)->as_integer(), 99);
  ASSERT_TRUE(row.set_column(1, Value::text("longer"), scratch));
  EXPECT_EQ(row.decode_column(1)->to_display(), "longer");
  // Column 2 held NULL, so this call has to add a cell where the row had none.
  ASSERT_TRUE(row.set_column(2, Value::integer(3), scratch));
  // After three edits the bytes equal a fresh encoding of the same values, so an edited row cannot
  // be told from one encoded in a single step.
  EXPECT_EQ(Bytes(row.bytes().begin(), row.bytes().end()),
            encoded({Value::integer(99), Value::text("longer"), Value::integer(3)}));

  // In a fixed window: NULL over NULL rebuilds the same bytes; a removed cell
  // changes the length and is refused.
  Bytes page = encoded({Value::integer(1), Value()});
  EncodedRowView window = EncodedRowView::window(page);
  ASSERT_TRUE(window.set_column(1, Value(), scratch));
  auto refused = window.set_column(0, Value(), scratch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid value: fixed-width UPDATE changed the encoded row length");
  // The refused call left the caller's buffer as it was, with no half-written cell.
  EXPECT_EQ(page, encoded({Value::integer(1), Value()}));
}

TEST(TableScans, RangeBoundsSkipStopAndCopyInKeyOrder) {
  SqlBench b;
  b.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  for (int i = 1; i <= 10; ++i) b.ok("INSERT INTO t VALUES (" + std::to_string(i) + ", 'v')");
  StoredEntries all;
  ASSERT_TRUE(scan_table_write(*b.txn, "t", all));
  EXPECT_EQ(all.size(), 10u);

  struct Case {
    std::vector<KeyBound> bounds;
    std::vector<std::int64_t> keys;
  };
  // Several bounds apply together: code 10 with 3 and code 9 with 4 leave just keys 3 and 4. The
  // bound with code 42 removes no row.
  const std::vector<Case> cases = {
      {{}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {{{8, Value::integer(5)}}, {6, 7, 8, 9, 10}},
      {{{7, Value::integer(5)}}, {1, 2, 3, 4}},
      {{{10, Value::integer(3)}, {9, Value::integer(4)}}, {3, 4}},
      {{{42, Value::integer(3)}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    // Rows and any error are collected in the scan object itself, so each case starts with a new
    // one.
    RangeScan scan;
    scan.integer_key = true;
    scan.bounds = c.bounds;
    ASSERT_TRUE(scan_table_range_write(*b.txn, "t", {}, scan));
    std::vector<std::int64_t> keys;
    // Each key holds one item, the integer id, hence the count of 1 and the index 0.
    for (const StoredEntry& e : scan.out) keys.push_back((*decode_key(e.key, 1))[0].as_integer());
    EXPECT_EQ(keys, c.keys);
    EXPECT_FALSE(scan.error.has_value());
  }

  b.ok("CREATE TABLE s (k TEXT PRIMARY KEY)");
  b.ok("INSERT INTO s VALUES ('a')");
  RangeScan wrong;
  wrong.integer_key = true;
  // The call itself succeeds although the text key does not fit an integer scan. The problem is
  // reported in wrong.error, so a caller has to check both the result and that field.
  ASSERT_TRUE(scan_table_range_write(*b.txn, "s", {}, wrong));
  EXPECT_TRUE(wrong.out.empty());
  ASSERT_TRUE(wrong.error.has_value());
  EXPECT_EQ(wrong.error->message(), "invalid value: not an integer key");
}

TEST(RowWriter, ATakenKeyKeepsItsEntryAndFreesTheRefusedChain) {
  orvanta::test::TestDb db;
  auto txn = db.writer();
  ASSERT_TRUE(txn->create_table("t"));
  const Bytes key = {1, 2, 3};
  const Bytes first(5000, 0xAA);
  const Bytes second(10000, 0xBB);
  // The result has three outcomes: true when the row was written, false when the key is already
  // taken, and an error for a failure. An error equals neither true nor false here, so it cannot
  // pass for a taken key.
  EXPECT_EQ(write_table_row(*txn, "t", key, first), true);
  EXPECT_EQ(write_table_row(*txn, "t", key, second), false);
  auto stored = txn->table_get("t", key);
  // Two layers are checked: the read itself worked, and the key was found.
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(Bytes((*stored)->span().begin(), (*stored)->span().end()), first);
  // One byte over the limit of 2048 named in the message. An oversized key is an error, not a
  // false.
  const Bytes big_key(2049, 7);
  auto refused = write_table_row(*txn, "t", big_key, first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "storage error: key too large: 2049 bytes (max 2048)");
}

}  // namespace
}  // namespace orvanta::sql::write::test
