// Column lists of FROM scopes and of query outputs, with their collations.
#include <gtest/gtest.h>

#include "catalog_test_support.h"
#include "sql/catalog/scope_columns.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"

namespace orvanta::sql::catalog {
namespace {

using frontend::QueryBody;
using frontend::SelectItem;
using frontend::SelectQuery;
using frontend::SelectStmt;
using test::column;
using test::make_table;

// Checks which columns, names and collations are derived for FROM scopes and for the outputs of
// queries, CTEs and RETURNING lists. item, star and select_from put the query structures together
// by hand, without parsing SQL, and the fixture's of resolves a SELECT against a catalog that
// holds orders(Id, Label). A derivation has three outcomes: an error, success without a list, or a
// list. This is why tests check the result first and the optional inside it second.
SelectItem item(Expr e, std::optional<std::string> alias = std::nullopt) {
  return SelectItem{SelectItem::Expression{std::move(e), std::move(alias)}};
}
SelectItem star() { return SelectItem{SelectItem::AllColumns{}}; }

SelectStmt select_from(std::string table, std::optional<std::string> alias,
                       std::vector<SelectItem> items) {
  SelectStmt s;
  s.from = std::move(table);
  s.from_alias = std::move(alias);
  s.columns = std::move(items);
  return s;
}

std::vector<std::string> names(const ColumnList& list) {
  std::vector<std::string> out;
  for (const TableColumn& c : list) out.push_back(c.name);
  return out;
}

class ScopeColumns : public ::testing::Test {
 protected:
  Catalog catalog;
  void SetUp() override {
    // The names are in mixed case so that the tests can tell the table's spelling from the one a
    // query uses. NOCASE on Label makes a collation visible wherever it is carried along.
    TableColumn label = column("Label", TypeTag::Text, 1);
    label.collation = Collation::NoCase;
    catalog.put_table(make_table("orders", {column("Id", TypeTag::Integer, 0, false), label}, {0}));
  }
  Result<std::optional<ColumnList>, SqlError> of(SelectStmt s, const CteColumnScope& ctes = {}) {
    return query_body_output_columns(QueryBody{std::move(s)}, catalog, ctes);
  }
};

TEST_F(ScopeColumns, scope_columns_carry_the_lowered_alias_and_the_source_column) {
  // The scope starts with a column of another table, so the new ones must be appended and not
  // replace it.
  ColumnList scope{column("x.a", TypeTag::Integer, 0)};
  ASSERT_TRUE(extend_scope_columns(scope, *catalog.lookup_table("orders"), "Orders"));
  EXPECT_EQ(names(scope), (std::vector<std::string>{"x.a", "orders.Id", "orders.Label"}));
  // Positions count within the scope: Id is column 0 of its table but 1 here.
  EXPECT_EQ(scope[1].position, 1u);
  EXPECT_FALSE(scope[1].nullable);
  EXPECT_EQ(scope[2].collation, Collation::NoCase);
  EXPECT_EQ(scope[2].data_type, DataType(TypeTag::Text));
  EXPECT_FALSE(scope[2].default_expr);
}

TEST_F(ScopeColumns, projection_items_are_named_by_alias_or_sql_text_with_their_collation) {
  Expr collated = Expr::Collate{frontend::boxed(frontend::make_column("id")), Collation::Rtrim};
  // The table is found although ORDERS is written in another case. The item label keeps the
  // query's spelling, while the star at the end brings Id and Label as the table spells them.
  auto out = of(select_from("ORDERS", "o",
                            {item(frontend::make_column("label")), item(frontend::make_column("id"), "Key"),
                             item(std::move(collated), "c"), star()}));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(*out);
  // A star's columns are named as the rows name them: without their item.
  EXPECT_EQ(names(**out), (std::vector<std::string>{"label", "Key", "c", "Id", "Label"}));
  const ColumnList& cols = **out;
  EXPECT_EQ(cols[0].collation, Collation::NoCase);  // the column it names
  EXPECT_EQ(cols[1].collation, Collation::Binary);
  EXPECT_EQ(cols[2].collation, Collation::Rtrim);   // explicit COLLATE
  // The type is not carried over: even a bare reference to a TEXT column is reported as Null.
  EXPECT_EQ(cols[0].data_type, DataType(TypeTag::Null));
  // Positions are those in the output, so the star's Id has 3 and not its table position 0.
  for (std::size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(cols[i].position, i);
  // Binary is 0, NoCase 1 and Rtrim 2, listed in output order.
  EXPECT_EQ(output_collations(cols), (std::vector<std::uint8_t>{1, 0, 2, 0, 1}));
}

// What each output column answers to: an alias or a bare column whole, a
// qualified reference's column whole, other text past its last '.', and over
// a join a star's columns keep their item in the name and answer as there.
TEST_F(ScopeColumns, output_columns_answer_to_the_names_their_items_give) {
  SelectStmt s = select_from(
      "orders", "o",
      {item(Expr::QualifiedColumn{"o", "Label"}), item(frontend::make_column("a.b")),
       item(Expr::QualifiedColumn{"o", "Id"}, "x.y"),
       item(frontend::make_binary(Expr::QualifiedColumn{"o", "Id"}, frontend::BinaryOperator::Add,
                                  frontend::make_literal(Value::integer(1)))),
       star()});
  // Joining orders to itself under a second alias makes the star yield the columns of both o and
  // p, whose names are then told apart by their qualifier.
  s.joins.push_back(frontend::JoinClause{frontend::JoinType::Cross, frontend::TableRef{"orders", "p", std::nullopt},
                                         std::nullopt, std::nullopt});
  auto out = of(std::move(s));
  ASSERT_TRUE(out && *out);
  std::vector<std::string> answers;
  // The name alone does not settle the answer: "a.b" is a bare column and answers whole, while
  // "o.Label" answers as "Label". answer_from therefore has to travel with the name.
  for (const TableColumn& c : **out) answers.emplace_back(name_answer(c.name, c.answer_from));
  EXPECT_EQ(names(**out), (std::vector<std::string>{"o.Label", "a.b", "x.y", "o.Id + 1", "o.Id", "o.Label", "p.Id",
                                                    "p.Label"}));
  EXPECT_EQ(answers, (std::vector<std::string>{"Label", "a.b", "x.y", "Id + 1", "Id", "Label", "Id", "Label"}));
}

TEST_F(ScopeColumns, missing_tables_and_table_functions_derive_nothing) {
  auto missing = of(select_from("nope", std::nullopt, {star()}));
  ASSERT_TRUE(missing);
  // An unknown table is not an error here; the call succeeds and gives no list.
  EXPECT_FALSE(*missing);
  SelectStmt fn = select_from("generate_series", std::nullopt, {star()});
  // The presence of arguments is what turns the FROM name into a table function call.
  fn.from_args = std::vector<Expr>{frontend::make_literal(Value::integer(1))};
  auto function = of(std::move(fn));
  ASSERT_TRUE(function);
  EXPECT_FALSE(*function);
}

TEST_F(ScopeColumns, cte_aliases_and_collations_reach_later_ctes_and_the_body) {
  SelectQuery q;
  frontend::CteDefinition first;
  first.name = "a";
  // The aliases rename by position: Id becomes k and Label becomes lab.
  first.column_aliases = {"k", "lab"};
  first.body.body = QueryBody{select_from("orders", std::nullopt, {star()})};
  frontend::CteDefinition second;
  second.name = "b";
  // lab exists only through the aliases of a, so b resolves only if the earlier CTE is already in
  // scope.
  second.body.body = QueryBody{select_from("a", std::nullopt, {item(frontend::make_column("lab"))})};
  q.ctes.push_back(std::move(first));
  q.ctes.push_back(std::move(second));
  q.body = QueryBody{select_from("b", "x", {star()})};
  auto out = query_output_columns(q, catalog);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(*out);
  ASSERT_EQ(names(**out), std::vector<std::string>{"lab"});
  // NOCASE has come from orders.Label through a and b to the star of the body.
  EXPECT_EQ((**out)[0].collation, Collation::NoCase);
}

TEST_F(ScopeColumns, returning_lists_derive_columns_and_plain_dml_has_none) {
  frontend::UpdateStmt update;
  update.table = "orders";
  QueryBody plain{frontend::boxed(std::move(update))};
  auto none = query_body_output_columns(plain, catalog, {});
  ASSERT_TRUE(none);
  // Without RETURNING an UPDATE has no output columns, which is again success without a list.
  EXPECT_FALSE(*none);

  frontend::DeleteStmt del;
  del.table = "orders";
  del.returning = std::vector<SelectItem>{item(frontend::make_column("id"))};
  auto out = query_body_output_columns(QueryBody{frontend::boxed(std::move(del))}, catalog, {});
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(names(**out), std::vector<std::string>{"id"});
}

TEST_F(ScopeColumns, reaching_65536_columns_is_an_error) {
  std::vector<TableColumn> wide;
  // 40000 columns fit the 16-bit counter and the limit for one table. Crossing the table with
  // itself gives 80000, so the limit is passed while the star's columns are being collected.
  for (std::uint16_t i = 0; i < 40000; ++i) wide.push_back(column("c" + std::to_string(i), TypeTag::Integer, i));
  catalog.put_table(make_table("wide", std::move(wide), {}));
  SelectStmt s = select_from("wide", "a", {star()});
  s.joins.push_back(frontend::JoinClause{frontend::JoinType::Cross, frontend::TableRef{"wide", "b", std::nullopt},
                                         std::nullopt, std::nullopt});
  auto out = of(std::move(s));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "invalid value: schema exceeds 65535 logical columns");
}

}  // namespace
}  // namespace orvanta::sql::catalog
