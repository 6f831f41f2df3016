// Golden bytes of the stored table schema, both ways, and its limits.
#include <gtest/gtest.h>

#include "sql/rows/schema_encoding.h"
#include "sql/sql_test_util.h"

namespace orvanta::sql {
namespace {

using test::hex;
using test::to_hex;

// Pins the stored form of a table schema byte by byte and the errors for values that break it.
// Small builders make schemas, encode_table_schema turns them into bytes that are compared as hex
// text, and decode_table_schema_bytes reads them back. Encoding the decoded schema again must give
// the same text, which exposes any stored field the decoder loses. The refusal tests use short
// hand-written values, or a valid encoding altered or cut near its end, and compare the exact
// message.
TableColumn column(std::string name, DataType type, std::uint16_t position, bool nullable) {
  TableColumn c;
  c.name = std::move(name);
  c.data_type = type;
  c.position = position;
  c.nullable = nullable;
  return c;
}

TableSchema simple_table() {
  // After the name and the columns come the primary key, indexes, CHECK constraints, foreign keys
  // and dropped physical positions. The result is dereferenced unchecked, so the arguments must
  // form a valid schema.
  return *TableSchema::create("t", {column("id", TypeTag::Integer, 0, false),
                                    column("name", TypeTag::Text, 1, true)},
                              {0}, {}, {}, {}, {});
}

// Counts and short lengths take two bytes, low byte first. 0E is the version, 01 00 74 the name t
// and 02 00 the column count. Column id has type 04, nullable 00 and position 00 00; the second
// has 02, 01 and 01 00. The last line gives one key column, 0, then fifteen zero bytes for the
// later sections, all empty. Upper case and spacing must match to_hex exactly.
constexpr const char* kSimpleTable =
    "0E 01 00 74 02 00 "
    "02 00 69 64 04 00 00 00 "
    "04 00 6E 61 6D 65 02 01 01 00 "
    "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TEST(SchemaEncodingGolden, simple_table_both_ways) {
  auto bytes = encode_table_schema(simple_table());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(to_hex(*bytes), kSimpleTable);

  auto decoded = decode_table_schema_bytes(hex(kSimpleTable));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->name, "t");
  ASSERT_EQ(decoded->columns.size(), 2u);
  EXPECT_EQ(decoded->columns[0].name, "id");
  EXPECT_FALSE(decoded->columns[0].nullable);
  EXPECT_EQ(decoded->columns[1].data_type, DataType(TypeTag::Text));
  EXPECT_EQ(decoded->primary_key, (std::vector<std::uint16_t>{0}));
  EXPECT_EQ(to_hex(*encode_table_schema(*decoded)), kSimpleTable);
}

TEST(SchemaEncodingGolden, vector_column_carries_its_dimension) {
  auto s = TableSchema::create("v", {column("e", DataType::vector(3), 0, true)}, {}, {}, {}, {}, {});
  auto bytes = encode_table_schema(*s);
  ASSERT_TRUE(bytes.has_value());
  // Twelve bytes print as 35 characters, two digits each with a space between. The dimension 03 00
  // follows the type byte 0F directly; the integer and text columns above store no such field.
  EXPECT_EQ(to_hex(*bytes).substr(0, 35), "0E 01 00 76 01 00 01 00 65 0F 03 00");
  auto back = decode_table_schema_bytes(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->columns[0].data_type, DataType::vector(3));
}

TableSchema rich_table() {
  std::vector<TableColumn> cols = {column("a", TypeTag::Integer, 0, false),
                                   column("b", TypeTag::Text, 1, true),
                                   column("c", TypeTag::Interval, 2, true)};
  cols[1].collation = Collation::NoCase;
  cols[1].default_sql = "'x'";
  cols[1].check_sql = "length(b) > 0";
  cols[2].collation = kNoCollation;
  cols[2].generated_kind = GeneratedKind::Virtual;
  cols[2].generated_sql = "a * 2";
  IndexSchema ix;
  ix.name = "ix";
  ix.columns.push_back({IndexKey::Column{0, Collation::Rtrim}});
  // The first member stays null because encoding needs only the SQL text. In the key list the
  // expression shows as FF FF instead of a column position.
  ix.columns.push_back({IndexKey::Expression{nullptr, "lower(b)"}});
  ix.predicate_sql = "a > 0";
  ix.kind = {IndexKind::Tag::Gin, 1};
  ix.ann_filter_cols = {1};
  TableCheckConstraint check{std::nullopt, nullptr, "a < 10"};
  ForeignKeyDef fk;
  fk.columns = {0};
  fk.foreign_table = "p";
  fk.referred_columns = {"id"};
  fk.on_delete = FkAction::Cascade;
  fk.on_update = FkAction::SetNull;
  fk.deferrable = true;
  fk.initially_deferred = true;
  // Slot 0 is dropped and key column a takes no slot, so b and c land in slots 1 and 2. The strict
  // flag is no argument of create and is set afterwards.
  auto s = TableSchema::create("r", std::move(cols), {0}, {ix}, {check}, {fk}, {0});
  s->strict = true;
  return *s;
}

TEST(SchemaEncodingGolden, every_section_round_trips) {
  auto bytes = encode_table_schema(rich_table());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // The runs below are searched as text. In the one for sections 16 and 17 the final 01 is already
  // the strict flag, which follows the index kind.
  const std::string h = to_hex(*bytes);
  // Section 6: key parts (a, expression), unique 0.
  EXPECT_NE(h.find("02 00 69 78 02 00 00 00 FF FF 00"), std::string::npos);
  // Sections 16, 17: part collations (Rtrim, 0), GIN with JsonbPathOps.
  EXPECT_NE(h.find("02 00 02 00 01 01 01"), std::string::npos);
  // Sections 8, 9: the unnamed CHECK and the unnamed foreign key start with an
  // empty short string.
  EXPECT_NE(h.find("01 00 00 00 06 00 61 20 3C 20 31 30 "
                   "01 00 00 00 01 00 00 00 01 00 70 01 00 02 00 69 64"),
            std::string::npos);
  // Section 19: one expression part at index 1, its SQL as a long string.
  EXPECT_NE(h.find("01 00 01 00 08 00 00 00 6C 6F 77 65 72 28 62 29"), std::string::npos);

  auto back = decode_table_schema_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(to_hex(*encode_table_schema(*back)), h);
  EXPECT_TRUE(back->strict);
  EXPECT_EQ(back->columns[2].generated_kind, GeneratedKind::Virtual);
  EXPECT_TRUE(back->has_virtual());
  EXPECT_EQ(back->indexes[0].columns[1].expression()->sql, "lower(b)");
  // An unnamed constraint is stored with name length 0, which must come back as no name, not as an
  // empty one.
  EXPECT_FALSE(back->check_constraints[0].name.has_value());
  EXPECT_EQ(back->foreign_keys[0].on_update, FkAction::SetNull);
  EXPECT_TRUE(back->foreign_keys[0].initially_deferred);
  EXPECT_EQ(back->dropped_physical_positions(), (std::vector<std::uint16_t>{0}));
}

TEST(SchemaEncodingLimits, oversized_fields_are_refused) {
  // Lengths are stored in two bytes, so 65535 is the largest and 65536 would wrap to 0. Creating
  // the schema succeeds; the encoder applies this limit.
  auto long_name = TableSchema::create("t", {column(std::string(65536, 'n'), TypeTag::Integer, 0, true)},
                                       {}, {}, {}, {}, {});
  auto r = encode_table_schema(*long_name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "invalid value: schema metadata field exceeds 65535 bytes or entries");

  std::vector<IndexSchema> many(65536);
  auto many_indexes = TableSchema::create("t", {column("a", TypeTag::Integer, 0, true)}, {},
                                          std::move(many), {}, {}, {});
  auto m = encode_table_schema(*many_indexes);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "invalid value: schema metadata field exceeds 65535 bytes or entries");
}

TEST(SchemaDecodeRejects, malformed_values) {
  // Each value is sound up to the byte under test: 10 stands where a type is read, and the closing
  // 04 of the version 07 value where a collation is read. 0E 01 ends inside the two-byte name
  // length. An empty value counts as a bad version, not as truncated.
  const struct {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"0F", "invalid schema version"},
      {"00", "invalid schema version"},
      {"0E 01", "truncated schema metadata"},
      {"01 01 00 74 01 00 01 00 61 10 01 00 00 00 00", "unknown data type tag"},
      {"07 01 00 74 01 00 01 00 61 04 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 04",
       "unknown collation tag"},
      // The kind's text is read before the kind is judged.
      {"05 01 00 74 01 00 01 00 61 04 01 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00",
       "unknown GENERATED kind tag"},
      {"05 01 00 74 01 00 01 00 61 04 01 00 00 00 00 00 00 00 00 00 00 00 00 00 03",
       "truncated schema metadata"},
      {"", "invalid schema version"},
  };
  for (const auto& c : cases) {
    auto r = decode_table_schema_bytes(hex(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.bytes;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.error) << c.bytes;
  }
}

// t(a INTEGER) with one ordered index on a and one foreign key. Counted from
// the end, its value holds: on_delete at -13, on_update at -12, the index kind
// at -6, strict at -5, the expression-part count at -4..-3 and the ANN filter
// count at -2..-1.
Bytes one_index_one_fk() {
  // The offsets hold only for this shape. A second index, an expression key or a filter column
  // would shift the bytes that the next test patches.
  IndexSchema ix;
  ix.name = "i";
  ix.columns.push_back({IndexKey::Column{0, Collation::Binary}});
  ForeignKeyDef fk;
  fk.columns = {0};
  fk.foreign_table = "p";
  fk.referred_columns = {"id"};
  auto s = TableSchema::create("t", {column("a", TypeTag::Integer, 0, true)}, {}, {ix}, {}, {fk}, {});
  return *encode_table_schema(*s);
}

TEST(SchemaDecodeRejects, later_sections_name_their_faults) {
  const Bytes good = one_index_one_fk();
  ASSERT_TRUE(decode_table_schema_bytes(good).has_value());
  const std::size_t n = good.size();
  const struct {
    std::vector<std::pair<std::size_t, std::uint8_t>> changes;  // (offset from the end, byte)
    std::size_t keep;                                           // bytes kept from the end cut
    const char* error;
  } cases[] = {
      {{{13, 5}}, 0, "unknown FK on_delete tag"},
      {{{12, 5}}, 0, "unknown FK on_update tag"},
      {{{6, 4}}, 0, "unknown IndexKind tag"},
      {{{6, 1}}, 5, "GIN index missing opclass tag"},
      {{{6, 2}}, 5, "FTS index missing config_id"},
      {{{6, 3}}, 5, "ANN index missing metric tag"},
      {{{6, 1}, {5, 2}}, 0, "unknown GIN opclass tag"},
      {{{6, 3}, {5, 3}}, 0, "unknown ANN metric tag"},
      {{}, 3, "truncated schema metadata"},  // the expression-part count is cut
      {{}, 2, "truncated ANN filter columns"},
  };
  for (const auto& c : cases) {
    Bytes bytes = good;
    for (const auto& [from_end, byte] : c.changes) bytes[n - from_end] = byte;
    // Bytes are patched at offsets from the full length, then the last c.keep bytes are removed.
    // With {6, 1} and 5 the kind becomes GIN and is the last byte left, so its opclass is missing.
    // With nothing removed, the strict byte at -5 is read as the opclass instead, and 2 is
    // unknown.
    bytes.resize(n - c.keep);
    auto r = decode_table_schema_bytes(bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().message(), std::string("invalid value: ") + c.error);
  }

  // An expression key whose SQL text is cut short.
  const auto rich = *encode_table_schema(rich_table());
  const std::string h = to_hex(rich);
  // Each byte prints as two digits and a space, so a text offset divided by 3 is the byte offset.
  // Keeping two bytes from there leaves "lo" of the eight that the stored length promises.
  const std::size_t sql_at = h.find("6C 6F 77 65 72") / 3;  // "lower"
  auto cut = decode_table_schema_bytes(std::span(rich).first(sql_at + 2));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "invalid value: truncated expression-key SQL");
}

TEST(SchemaDecode, version_one_rows_have_only_columns_and_key) {
  // A version 1 value ends right after the key count, here 00 00. Fields of later sections keep
  // their defaults, so strict is false.
  auto r = decode_table_schema_bytes(hex("01 01 00 74 01 00 01 00 61 04 01 00 00 00 00"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->columns[0].name, "a");
  EXPECT_FALSE(r->strict);
}

}  // namespace
}  // namespace orvanta::sql
