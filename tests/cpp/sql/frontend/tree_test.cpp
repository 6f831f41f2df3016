// The engine's trees as plain values: deep copies are independent, every
// variant renders in its debug form, and the shapes the executors rely on
// (nested EXPLAIN, ragged VALUES rows) are valid trees.
#include <gtest/gtest.h>

#include "lowering_test_util.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/query.h"
#include "sql/frontend/statement.h"
#include "sql/frontend/tree_debug.h"

namespace orvanta::sql::frontend {
namespace {

using test::select_of;

// Builds expression and statement trees by hand, without parsing SQL, and checks them mainly
// through debug_string. The expected strings therefore pin the exact rendering, including field
// order and how absent values print. Other checks reach into the trees with as, which gives a null
// pointer when the node holds another type. Copies are tested by changing one tree, or by
// comparing payload addresses, and then looking at both sides.
Expr integer_literal(std::int64_t v) { return make_literal(Value::integer(v)); }

TEST(EngineTrees, CopiesAreDeepAndIndependent) {
  // The tree has a plain column on the left and a boxed subquery on the right, so the copy is
  // tested both for a direct child and for one that sits behind a further box.
  Expr original = make_binary(make_column("a"), BinaryOperator::Add,
                              Expr::ScalarSubquery{boxed(select_of(integer_literal(1)))});
  Expr copy = original.clone();
  auto* b = copy.as<Expr::BinaryOp>();
  // Stops the test here if the cast fails, since the next lines dereference the pointer.
  ASSERT_NE(b, nullptr);
  // Both edits go through the copy only. If either child were shared, the name "a" or the
  // subquery's column list would change in the original's rendering below.
  b->left->as<Expr::Column>()->name = "changed";
  b->right->as<Expr::ScalarSubquery>()->subquery->columns.clear();
  EXPECT_EQ(debug_string(original),
            "BinaryOp { left: Column(\"a\"), op: Add, right: ScalarSubquery(SelectStmt { columns: "
            "[Expr { expr: Literal(Integer(1)), alias: None }], from: None, from_alias: None, "
            "from_subquery: None, from_args: None, from_json_table: None, joins: [], distinct: false, "
            "where_clause: None, order_by: [], limit: None, offset: None, group_by: [], having: None }) }");
  // Proves that the edits took effect; without it, the check above would also pass if they had
  // changed nothing.
  EXPECT_NE(debug_string(original), debug_string(copy));
}

// One line per variant, in the variant order.
TEST(EngineTrees, EveryExpressionVariantHasItsDebugForm) {
  // Nodes with many fields are filled in here by name; the table below copies them in.
  Expr::InSet in_set;
  in_set.expr = boxed(make_column("x"));
  in_set.values.insert(Value::integer(2));
  in_set.values.insert(Value::integer(1));
  in_set.values.insert(Value::real(1.0));  // equal to INTEGER 1: one member
  in_set.families.bits = 3;
  in_set.has_null = true;

  Expr::Case case_expr;
  case_expr.conditions.emplace_back(make_column("c"), integer_literal(1));
  case_expr.else_result = boxed(integer_literal(2));

  WindowSpec spec;
  spec.partition_by.push_back(make_column("p"));
  // The third value, false, renders as Some(false), which differs from leaving the null order
  // unset. The last two are absent and render as None.
  spec.order_by.push_back(OrderByItem{make_column("o"), true, false, std::nullopt, std::nullopt});
  // Only the Preceding bound carries an expression. The unbounded end leaves its box empty, and
  // its rendering prints the kind alone.
  spec.frame = WindowFrame{WindowFrameUnits::Rows, FrameBound{FrameBound::Kind::Preceding, boxed(integer_literal(1))},
                           FrameBound{FrameBound::Kind::UnboundedFollowing, {}}};

  // The table is built by a lambda called on the spot, so it can be filled step by step and still
  // be const. It captures by reference to reach the nodes built above.
  const std::vector<std::pair<Expr, std::string>> cases = [&] {
    std::vector<std::pair<Expr, std::string>> v;
    // Double quotes inside the text are escaped in the rendering, while the single quote is left
    // as it is.
    v.emplace_back(make_literal(Value::text("it's \"q\"")), R"(Literal(Text("it's \"q\"")))");
    v.emplace_back(Expr::BoundColumn{Value::integer(7), Collation::NoCase},
                   "BoundColumn { value: Integer(7), collation: NoCase }");
    v.emplace_back(Expr::InputRef{3, std::nullopt}, "InputRef { index: 3, collation: None }");
    v.emplace_back(make_column("a"), R"(Column("a"))");
    v.emplace_back(Expr::QualifiedColumn{"s.t", "c"}, R"(QualifiedColumn { table: "s.t", column: "c" })");
    v.emplace_back(make_binary(integer_literal(1), BinaryOperator::VectorInner, integer_literal(2)),
                   "BinaryOp { left: Literal(Integer(1)), op: VectorInner, right: Literal(Integer(2)) }");
    v.emplace_back(make_unary(UnaryOperator::Neg, integer_literal(5)), "UnaryOp { op: Neg, expr: Literal(Integer(5)) }");
    v.emplace_back(Expr::IsNull{boxed(make_column("a"))}, R"(IsNull(Column("a")))");
    v.emplace_back(Expr::IsNotNull{boxed(make_column("a"))}, R"(IsNotNull(Column("a")))");
    v.emplace_back(Expr::Function{"SUM", {}, true, boxed(make_column("f"))},
                   R"(Function { name: "SUM", args: [], distinct: true, filter: Some(Column("f")) })");
    v.emplace_back(Expr::CountStar{}, "CountStar");
    // An empty list is a valid node and renders as [].
    v.emplace_back(Expr::InList{boxed(make_column("a")), {}, true},
                   R"(InList { expr: Column("a"), list: [], negated: true })");
    v.emplace_back(Expr::Exists{boxed(SelectStmt{}), true},
                   "Exists { subquery: SelectStmt { columns: [], from: None, from_alias: None, "
                   "from_subquery: None, from_args: None, from_json_table: None, joins: [], "
                   "distinct: false, where_clause: None, order_by: [], limit: None, offset: None, "
                   "group_by: [], having: None }, negated: true }");
    // The members print in ascending order although 2 was inserted first. The REAL 1.0 finds
    // INTEGER 1 already present, so the earlier member stays and the set prints two values.
    v.emplace_back(in_set,
                   R"(InSet { expr: Column("x"), values: {Integer(1), Integer(2)}, )"
                   "families: ConversionFamilies(3), has_null: true, negated: false, collation: Binary }");
    v.emplace_back(Expr::Between{boxed(make_column("x")), boxed(integer_literal(1)), boxed(integer_literal(2)), true},
                   R"(Between { expr: Column("x"), low: Literal(Integer(1)), high: Literal(Integer(2)), )"
                   "negated: true }");
    v.emplace_back(Expr::IsDistinctFrom{boxed(make_column("a")), boxed(make_column("b")), true},
                   R"(IsDistinctFrom { left: Column("a"), right: Column("b"), negated: true })");
    // The empty braces leave the escape box unset, which renders as None.
    v.emplace_back(Expr::Like{boxed(make_column("x")), boxed(make_literal(Value::text("A%"))), {}, false},
                   R"(Like { expr: Column("x"), pattern: Literal(Text("A%")), escape: None, negated: false })");
    v.emplace_back(case_expr,
                   R"(Case { operand: None, conditions: [(Column("c"), Literal(Integer(1)))], )"
                   "else_result: Some(Literal(Integer(2))) }");
    v.emplace_back(Expr::Coalesce{{integer_literal(1)}}, "Coalesce([Literal(Integer(1))])");
    v.emplace_back(Expr::Cast{boxed(make_column("v")), DataType::vector(3)},
                   R"(Cast { expr: Column("v"), data_type: VECTOR(3) })");
    v.emplace_back(Expr::Parameter{2}, "Parameter(2)");
    v.emplace_back(Expr::WindowFunction{"ROW_NUMBER", {}, spec},
                   R"(WindowFunction { name: "ROW_NUMBER", args: [], spec: WindowSpec { partition_by: )"
                   R"([Column("p")], order_by: [OrderByItem { expr: Column("o"), descending: true, )"
                   "nulls_first: Some(false), output_ordinal: None, output_name: None }], frame: "
                   "Some(WindowFrame { units: Rows, start: Preceding(Literal(Integer(1))), end: "
                   "UnboundedFollowing }) } }");
    v.emplace_back(Expr::Collate{boxed(make_column("a")), Collation::Rtrim},
                   R"(Collate { expr: Column("a"), collation: Rtrim })");
    v.emplace_back(Expr::TypedNullRecord{"MyType"}, R"(TypedNullRecord("MyType"))");
    // A default-constructed Value is the SQL null, so the second element renders as Literal(Null).
    v.emplace_back(Expr::ArrayLiteral{{integer_literal(1), make_literal(Value())}},
                   "ArrayLiteral([Literal(Integer(1)), Literal(Null)])");
    v.emplace_back(Expr::Quantified{boxed(make_column("a")), BinaryOperator::Gt, Quantifier::All,
                                    Expr::Quantified::Array{boxed(make_column("arr"))}},
                   R"(Quantified { left: Column("a"), op: Gt, quantifier: All, right: Array(Column("arr")) })");
    return v;
  }();
  for (const auto& [expr, want] : cases) EXPECT_EQ(debug_string(expr), want);
}

TEST(EngineTrees, NestedExplainAndRaggedValuesAreValidStatements) {
  InsertStmt insert;
  insert.table = "t";
  InsertSource::Values values;
  // The rows have one and two values on purpose: the tree itself does not require VALUES rows to
  // be equally long.
  values.rows.push_back({integer_literal(1)});
  values.rows.push_back({integer_literal(1), integer_literal(2)});
  insert.source.source = std::move(values);
  Statement inner_insert = make_statement(std::move(insert));

  SelectQuery query;
  query.body.node = select_of(integer_literal(1));
  // The two levels carry different flags, false inside and true outside.
  Statement explain = make_statement(Statement::Explain{
      boxed(make_statement(Statement::Explain{boxed(make_statement(std::move(query))), false})), true});

  EXPECT_EQ(explain.kind(), StatementKind::Explain);
  // These references point into explain, so it must outlive them. The kind is asserted before the
  // next level is dereferenced.
  const Statement& middle = *explain.as<Statement::Explain>()->inner;
  ASSERT_EQ(middle.kind(), StatementKind::Explain);
  const Statement& innermost = *middle.as<Statement::Explain>()->inner;
  ASSERT_NE(innermost.as<SelectQuery>(), nullptr);
  EXPECT_NE(innermost.as<SelectQuery>()->body.as_select(), nullptr);
  // Asking for the wrong payload type gives null rather than a reinterpreted object.
  EXPECT_EQ(innermost.as<InsertStmt>(), nullptr);

  const Statement copy = explain;  // deep copy through three boxes
  EXPECT_EQ(debug_string(copy), debug_string(explain));
  // Only the opening of the rendering is compared, enough to show the nesting order; the full text
  // is printed on failure.
  EXPECT_TRUE(debug_string(explain).starts_with(
      "Explain { inner: Explain { inner: Select(SelectQuery { ctes: [], recursive: false, body: Select("))
      << debug_string(explain);
  EXPECT_EQ(debug_string(inner_insert),
            R"(Insert(InsertStmt { table: "t", columns: [], source: Values([[Literal(Integer(1))], )"
            "[Literal(Integer(1)), Literal(Integer(2))]]), on_conflict: None, returning: None })");
}

TEST(EngineTrees, SimpleStatementsRenderTheirPayloads) {
  const std::vector<std::pair<Statement, std::string>> cases = [] {
    std::vector<std::pair<Statement, std::string>> v;
    v.emplace_back(make_statement(Statement::Begin{AccessMode::ReadOnly}), "Begin { access_mode: ReadOnly }");
    v.emplace_back(make_statement(Statement::Commit{}), "Commit");
    v.emplace_back(make_statement(Statement::RollbackTo{"sp1"}), R"(RollbackTo("sp1"))");
    // A negative offset keeps its sign, and the flag beside it renders as local: true.
    v.emplace_back(make_statement(Statement::SetTimezone{TimeZoneSetting{TimeZoneSetting::OffsetSeconds{-3600}}, true}),
                   "SetTimezone { zone: OffsetSeconds(-3600), local: true }");
    v.emplace_back(make_statement(ReindexTarget{ReindexTarget::Kind::TableOrIndex, "x"}),
                   R"(Reindex(TableOrIndex("x")))");
    v.emplace_back(make_statement(TruncateStmt{{"a", "b"}}), R"(Truncate(TruncateStmt { tables: ["a", "b"] }))");
    // The operation is nested inside the statement's payload, so the rendering shows both levels.
    AlterTableStmt alter{"t", AlterTableOp{AlterTableOp::DisableTrigger{"tr"}}};
    v.emplace_back(make_statement(std::move(alter)),
                   R"(AlterTable(AlterTableStmt { table: "t", op: DisableTrigger { name: "tr" } }))");
    return v;
  }();
  for (const auto& [statement, want] : cases) EXPECT_EQ(debug_string(statement), want);
}

// Trigger bodies hold whole statements: the tree recurses through them, and
// the boxed payloads are reached through Statement::as.
TEST(EngineTrees, TriggerBodiesAndBoxedPayloadsAreReachable) {
  CreateTriggerStmt trigger;
  trigger.name = "tr";
  trigger.target = "t";
  trigger.events.push_back(TriggerEvent{TriggerEvent::Kind::Update, {"a"}});
  DeleteStmt del;
  del.table = "log";
  del.where_clause = make_binary(make_column("id"), BinaryOperator::Eq, integer_literal(1));
  // The body holds a complete Statement, so copying or rendering the trigger has to recurse into
  // it.
  trigger.body.push_back(make_statement(std::move(del)));
  // The body's text is a separate field set by hand; nothing in this test derives it from the tree
  // or compares the two.
  trigger.body_sql = "DELETE FROM log WHERE id = 1";
  const Statement statement = make_statement(std::move(trigger));

  const Statement copy = statement;
  ASSERT_NE(copy.as<CreateTriggerStmt>(), nullptr);
  // Different addresses show that the copy owns its own payload instead of sharing the original's.
  EXPECT_NE(copy.as<CreateTriggerStmt>(), statement.as<CreateTriggerStmt>());
  // The size is asserted first because the next line indexes the first element.
  ASSERT_EQ(copy.as<CreateTriggerStmt>()->body.size(), 1u);
  EXPECT_EQ(copy.as<CreateTriggerStmt>()->body[0].kind(), StatementKind::Delete);
  EXPECT_EQ(copy.as<AlterTableStmt>(), nullptr);
  // Timing, granularity and if_not_exists were not set above, so this also pins their defaults:
  // Before, ForEachRow and false.
  EXPECT_EQ(debug_string(copy),
            R"(CreateTrigger(CreateTriggerStmt { name: "tr", target: "t", timing: Before, events: [Update(["a"])], )"
            R"(granularity: ForEachRow, referencing: None, when_sql: None, when_expr: None, body_sql: "DELETE FROM )"
            R"(log WHERE id = 1", body: [Delete(DeleteStmt { table: "log", where_clause: Some(BinaryOp { left: )"
            R"(Column("id"), op: Eq, right: Literal(Integer(1)) }), returning: None })], if_not_exists: false }))");
}

}  // namespace
}  // namespace orvanta::sql::frontend
