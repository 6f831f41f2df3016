// Loading "_schema" rows: damaged rows fail the load with the reader's exact
// error (never a crash), and stored texts are re-parsed leniently.
#include <gtest/gtest.h>

#include "catalog_test_support.h"

namespace orvanta::sql::catalog {
namespace {

using test::CatalogDb;
using test::column;
using test::make_table;

// Loads the rows through both refresh paths; both must fail alike.
std::string load_error(const std::vector<std::pair<std::string, Bytes>>& rows) {
  CatalogDb c;
  // The rows go in as raw bytes, so a test can store damaged ones that did not come from the
  // encoder.
  c.put_rows(kSchemaTree, rows);
  auto read = c.load_read();
  // This path fills an existing catalog from inside a write transaction, while load_read returns a
  // new one.
  Catalog catalog;
  auto txn = c.db.writer();
  auto write = catalog.load(c.engine(), *txn);
  // If even one path succeeds the result is "loaded", which matches none of the expected errors,
  // so the calling test fails.
  if (read || write) return "loaded";
  EXPECT_EQ(read.error().message(), write.error().message());
  return read.error().message();
}

TEST(SchemaRowLoad, damaged_rows_fail_with_the_readers_error) {
  // The first byte is judged as the version before the rest is read: 0x01 and 0x0E pass and then
  // fail on the missing data, while 0x00 and 0x0F are refused although more bytes follow. An empty
  // row counts as a bad version, not as truncated.
  const struct {
    Bytes row;
    const char* error;
  } cases[] = {
      {{0x01}, "invalid value: truncated schema metadata"},
      {{0x0E, 0x01}, "invalid value: truncated schema metadata"},
      {{0x00, 0x01, 0x00, 0x74}, "invalid value: invalid schema version"},
      {{0x0F, 0x01, 0x00, 0x74}, "invalid value: invalid schema version"},
      {{}, "invalid value: invalid schema version"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error({{"t", c.row}}), c.error);
}

TEST(SchemaRowLoad, of_two_corrupt_rows_the_one_last_in_key_order_is_named) {
  const Bytes good = *encode_table_schema(make_table("b", {column("a", TypeTag::Integer, 0)}, {0}));
  const Bytes version = {0x00};
  const Bytes truncated = {0x01};
  // The two damaged rows are tried in both orders around a good one. The reported error changes
  // with the order, which shows that the position decides and not the kind of damage.
  EXPECT_EQ(load_error({{"a", version}, {"b", good}, {"c", truncated}}),
            "invalid value: truncated schema metadata");
  EXPECT_EQ(load_error({{"a", truncated}, {"b", good}, {"c", version}}),
            "invalid value: invalid schema version");
}

TEST(SchemaRowLoad, stored_texts_only_the_fallback_dialect_parses_still_load) {
  TableColumn n = column("n", TypeTag::Integer, 1);
  n.default_sql = "`n0` + 1";  // back quotes: generic dialect only
  TableColumn twice = column("twice", TypeTag::Integer, 2);
  twice.generated_sql = "`n` * 2";
  twice.generated_kind = GeneratedKind::Virtual;
  const TableSchema schema =
      make_table("t", {column("id", TypeTag::Integer, 0, false), n, twice}, {0});
  // The text already parses when the schema is built in memory; the checks after the reload show
  // that the loader parses it as well.
  ASSERT_TRUE(schema.columns[1].default_expr);

  CatalogDb c;
  c.put_table(schema);
  auto catalog = c.load_read();
  ASSERT_TRUE(catalog) << catalog.error().message();
  const TableSchema& t = *catalog->lookup_table("t");
  ASSERT_TRUE(t.columns[1].default_expr);
  // The stored text keeps its back quotes, while the parsed column name below is without them.
  EXPECT_EQ(t.columns[1].default_sql, "`n0` + 1");
  const auto* sum = t.columns[1].default_expr->as<Expr::BinaryOp>();
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->left->as<Expr::Column>()->name, "n0");
  ASSERT_TRUE(t.columns[2].generated_expr);
  EXPECT_TRUE(t.has_virtual());
}

TEST(SchemaRowLoad, a_stored_text_that_no_longer_parses_names_itself) {
  const struct {
    const char* what;
    void (*set)(TableColumn&);
    const char* error;
  } cases[] = {
      {"DEFAULT", [](TableColumn& c) { c.default_sql = "1 +"; },
       "invalid value: cannot parse DEFAULT expression: 1 +"},
      {"CHECK", [](TableColumn& c) { c.check_sql = "a >"; },
       "invalid value: cannot parse CHECK expression: a >"},
      {"GENERATED",
       [](TableColumn& c) {
         c.generated_sql = "(";
         c.generated_kind = GeneratedKind::Stored;
       },
       "invalid value: cannot parse GENERATED expression: ("},
  };
  for (const auto& k : cases) {
    TableColumn a = column("a", TypeTag::Integer, 0);
    k.set(a);
    // create and encode_table_schema both accept a text that does not parse. The error appears
    // only when the row is loaded, and it quotes the kind of expression and the text.
    auto s = TableSchema::create("t", {a}, {}, {}, {}, {}, {});
    ASSERT_TRUE(s) << k.what;
    auto row = encode_table_schema(*s);
    ASSERT_TRUE(row) << k.what;
    EXPECT_EQ(load_error({{"t", *row}}), k.error) << k.what;
  }
}

TEST(SchemaRowLoad, invalid_utf8_in_stored_texts_reads_as_replacement_characters) {
  // 0xFF cannot occur in valid UTF-8, so this single byte becomes one replacement character, EF BF
  // BD.
  TableColumn a = column("a\xFF", TypeTag::Text, 0);
  a.default_sql = "'x\xC3'";  // a cut two-byte sequence inside the literal
  // E2 82 starts a three-byte sequence whose last byte is missing; the two bytes together turn
  // into one replacement character.
  auto s = TableSchema::create("t\xE2\x82", {a}, {}, {}, {}, {}, {});
  ASSERT_TRUE(s);
  CatalogDb c;
  c.put_rows(kSchemaTree, {{"t", *encode_table_schema(*s)}});
  auto catalog = c.load_read();
  ASSERT_TRUE(catalog) << catalog.error().message();
  // The row's key is plain "t", but the table is found under the repaired name taken from the
  // row's contents.
  const TableSchema* t = catalog->lookup_table("t\xEF\xBF\xBD");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->columns[0].name, "a\xEF\xBF\xBD");
  EXPECT_EQ(t->columns[0].default_sql, "'x\xEF\xBF\xBD'");
  const auto* lit = t->columns[0].default_expr->as<Expr::Literal>();
  ASSERT_NE(lit, nullptr);
  // The literal holds the repaired character too, so parsing worked on the text after the
  // replacement.
  EXPECT_EQ(lit->value.as_text(), "x\xEF\xBF\xBD");
}

TEST(SchemaRowLoad, every_cut_and_every_damaged_byte_is_an_error_or_a_schema) {
  // The schema combines many optional parts, namely a default, a collation, a virtual column, an
  // index with a column key, an expression key and a predicate, and a foreign key, so that the
  // damage below reaches the encoding of each.
  TableColumn a = column("a", TypeTag::Integer, 0, false);
  TableColumn b = column("b", TypeTag::Text, 1);
  b.default_sql = "'x'";
  b.collation = Collation::NoCase;
  TableColumn g = column("g", TypeTag::Integer, 2);
  g.generated_sql = "a * 2";
  g.generated_kind = GeneratedKind::Virtual;
  IndexSchema ix;
  ix.name = "i";
  ix.columns.push_back({IndexKey::Column{1, Collation::NoCase}});
  // The expression key carries its text but no parsed expression.
  ix.columns.push_back({IndexKey::Expression{nullptr, "a + 1"}});
  ix.predicate_sql = "a > 0";
  ForeignKeyDef fk;
  fk.columns = {0};
  fk.foreign_table = "p";
  fk.referred_columns = {"id"};
  auto s = TableSchema::create("t", {a, b, g}, {0}, {ix}, {}, {fk}, {});
  ASSERT_TRUE(s);
  const Bytes good = *encode_table_schema(*s);
  // The undamaged row must decode, or the failures below would prove nothing about the cuts.
  ASSERT_TRUE(decode_table_schema(good));
  // Runs from the empty row up to one byte short of the whole; no proper prefix may pass as a
  // complete schema.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(decode_table_schema(std::span(good).first(n))) << n;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    // One byte is replaced at a time in a fresh copy, so damage does not add up. Where the byte
    // already has the value, the copy stays valid, which is one reason why success is allowed
    // here.
    for (std::uint8_t v : {0x00, 0x01, 0x7F, 0xFF}) {
      Bytes bad = good;
      bad[i] = v;
      auto r = decode_table_schema(bad);  // any outcome but a crash
      if (!r) {
        EXPECT_FALSE(r.error().message().empty());
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::catalog
