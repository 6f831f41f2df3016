// View, trigger and materialized-view rows: their bytes, their round trips,
// and the decoders' refusals.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "sql/catalog/definition_rows.h"

namespace orvanta::sql::catalog {
namespace {

// Two upper-case digits per byte with single spaces between them, so {1, 254} becomes "01 FE". A
// mismatch then shows up as readable text.
std::string hex(const Bytes& b) {
  std::string out;
  for (std::uint8_t v : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", v);
  return out;
}

TEST(DefinitionRows, trigger_events_and_transition_aliases_encode_and_decode) {
  TriggerDef t;
  t.name = "tg";
  t.timing = TriggerTiming::After;
  // One event without columns and one with two, so both forms of the event list are encoded.
  t.events = {{TriggerEvent::Kind::Insert, {}}, {TriggerEvent::Kind::Update, {"a", "b"}}};
  t.table_name = "T";
  t.granularity = TriggerGranularity::Statement;
  t.transition_tables = TransitionTables{std::nullopt, "old_rows"};
  t.when_sql = "";
  t.body_sql = "x";
  t.created = -2;
  const Bytes row = *encode_trigger_def(t);
  // The exact bytes are pinned because a round trip alone would still pass if encoder and decoder
  // changed together, while rows already stored could no longer be read.
  EXPECT_EQ(hex(row),
            "01 02 00 74 67 01 02 00 00 02 02 00 01 00 61 01 00 62 01 00 54 01 01 00 00 08 00 6F 6C "
            "64 5F 72 6F 77 73 01 00 00 00 00 01 00 00 00 78 01 FE FF FF FF FF FF FF FF");
  auto back = decode_trigger_def(row);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);  // the empty WHEN text stays present
}

TEST(DefinitionRows, views_and_matviews_round_trip) {
  const ViewDef v{"V", "SELECT 1", {}};
  const Bytes vrow = *encode_view_def(v);
  EXPECT_EQ(hex(Bytes(vrow.end() - 2, vrow.end())), "00 00");  // no aliases: count 0
  EXPECT_EQ(*decode_view_def(vrow), v);
  // The aliased view covers the other branch, where a count is followed by names.
  const ViewDef aliased{"w", "SELECT 1, 2", {"a", "b"}};
  EXPECT_EQ(*decode_view_def(*encode_view_def(aliased)), aliased);
  const MatviewDef m{"M", "SELECT 2", "m_rows", true, 1234};
  EXPECT_EQ(*decode_matview_def(*encode_matview_def(m)), m);
}

TEST(DefinitionRows, decoders_refuse_bad_versions_tags_and_short_rows) {
  TriggerDef t;
  t.name = "t";
  t.events = {{TriggerEvent::Kind::Delete, {}}};
  // The offsets used below hold only for this row: a one-letter name, one event without columns
  // and an empty table name. Changing any of these moves them.
  const Bytes good = *encode_trigger_def(t);
  // version 0, name "t" (4 bytes), timing at 4, event count 5..6, first event tag at 7.
  auto with = [&](std::size_t at, std::uint8_t v) {
    // Works on a copy, so each case differs from the good row in a single byte.
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // The only event takes one byte at 7, so the table name starts at 8. Being empty, it is just its
  // two-byte length, which puts the granularity at 10.
  const std::size_t granularity = 8 + 2;  // after the empty table name
  const struct {
    Bytes row;
    Result<TriggerDef, SqlError> (*decode)(std::span<const std::uint8_t>);
    const char* error;
  } cases[] = {
      {with(4, 3), decode_trigger_def, "invalid trigger timing tag"},
      {with(7, 3), decode_trigger_def, "invalid trigger event tag"},
      {with(granularity, 2), decode_trigger_def, "invalid trigger granularity tag"},
      {with(0, 2), decode_trigger_def, "invalid trigger definition version"},
      {Bytes{}, decode_trigger_def, "invalid trigger definition version"},
      {Bytes{1, 5}, decode_trigger_def, "truncated schema metadata"},
      {Bytes(good.begin(), good.end() - 1), decode_trigger_def, "truncated schema metadata"},
  };
  // An empty row is reported as a bad version, because the version is checked first. A row that
  // has a valid version but ends early is reported as truncated.
  for (const auto& c : cases) {
    auto r = c.decode(c.row);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.error);
  }
  // The view decoder follows the same order: {2, 0, 0} fails on its version, and {1, 0} ends
  // inside the first length.
  for (const auto& [row, error] : {std::pair{Bytes{2, 0, 0}, "invalid view definition version"},
                                   std::pair{Bytes{1, 0}, "truncated schema metadata"}}) {
    EXPECT_EQ(decode_view_def(row).error().message(), std::string("invalid value: ") + error);
  }
  EXPECT_EQ(decode_matview_def(Bytes{2, 0, 0}).error().message(),
            "invalid value: invalid matview definition version");
  // Trailing bytes are ignored.
  Bytes longer = good;
  longer.push_back(0xEE);
  EXPECT_TRUE(decode_trigger_def(longer));
}

TEST(DefinitionRows, writers_key_rows_by_lower_cased_name_and_check_sizes) {
  test::CatalogDb c;
  auto txn = c.db.writer();
  ASSERT_TRUE(write_matview_row(*txn, MatviewDef{"Sales", "SELECT 1", "r1", true, 1}));
  // Differs from the first name only in case, so it replaces that row. The tree holds one row
  // afterwards, and the lookup under "sales" finds the second definition.
  ASSERT_TRUE(write_matview_row(*txn, MatviewDef{"SALES", "SELECT 2", "r2", true, 2}));
  EXPECT_EQ(*txn->table_info(kMatviewsTree), 1u);
  auto stored = txn->table_get(kMatviewsTree, test::bytes_of("sales"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(decode_matview_def(std::span((*stored)->data(), (*stored)->size()))->select_sql, "SELECT 2");

  TriggerDef huge;
  // One more than 65535, the largest value a two-byte length can hold. The refusal comes from the
  // encoding, before the name is used as a key.
  huge.name = std::string(65536, 'n');
  auto refused = write_trigger_row(*txn, huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid value: schema metadata field exceeds 65535 bytes or entries");
  TriggerDef long_key;
  // 3000 characters fit the length field, so the row encodes. The name is also the tree key,
  // though, and there it is too long, so this error comes from the storage layer and arrives
  // wrapped.
  long_key.name = std::string(3000, 'n');
  auto too_long = write_trigger_row(*txn, long_key);
  ASSERT_FALSE(too_long);
  // This has to be an ASSERT, since the next line dereferences the pointer from get_if, which is
  // null for any other kind of error.
  ASSERT_TRUE(too_long.error().is<SqlError::Storage>());
  EXPECT_TRUE(too_long.error().get_if<SqlError::Storage>()->error.is<StorageError::KeyTooLarge>());
}

}  // namespace
}  // namespace orvanta::sql::catalog
