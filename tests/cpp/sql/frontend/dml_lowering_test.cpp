// INSERT, UPDATE and DELETE through parse_sql: lowered trees and the refused
// forms with their messages.
#include <gtest/gtest.h>

#include <string>

#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

using test::parsed_compact;

struct DmlCase {
  const char* sql;
  const char* want;  // substring of the debug rendering, or the whole error message
};

TEST(DmlLowering, LoweredTrees) {
  const DmlCase cases[] = {
      {"INSERT INTO MyTable (A, b) VALUES (1, 2)", "table: \"mytable\", columns: [\"a\", \"b\"]"},
      {"INSERT INTO \"MyTable\" VALUES (1)", "table: \"mytable\""},
      {"INSERT INTO t VALUES (1), (2, 3)", "Values"},
      {"INSERT INTO t SELECT * FROM u LIMIT 5", "Select"},
      {"UPDATE t SET a = 1 RETURNING *", "AllColumns"},
      {"DELETE FROM t WHERE a = 1", "Delete"},
  };
  for (const DmlCase& c : cases) {
    const std::string got = parsed_compact(c.sql);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.sql << "\n  got: " << got;
  }
}

TEST(DmlLowering, RefusedForms) {
  const DmlCase cases[] = {
      {"INSERT INTO t DEFAULT VALUES", "parse error: INSERT requires VALUES or SELECT"},
      {"INSERT INTO t VALUES (1, DEFAULT)", "unsupported: DEFAULT in VALUES"},
      {"INSERT INTO t VALUES (1, 2), (default, 3)", "unsupported: DEFAULT in VALUES"},
      {"INSERT OR IGNORE INTO t VALUES (1)", "unsupported: INSERT OR conflict policy"},
      {"INSERT IGNORE INTO t VALUES (1)", "unsupported: INSERT IGNORE"},
      {"REPLACE INTO t VALUES (1)", "unsupported: REPLACE INTO"},
      {"INSERT INTO t VALUES (1) ORDER BY 1", "unsupported: ORDER BY on INSERT VALUES"},
      {"INSERT INTO t WITH w AS (SELECT 1) VALUES (1) ORDER BY 1", "unsupported: WITH on INSERT VALUES"},
      {"INSERT INTO t VALUES (1) LIMIT 1", "unsupported: LIMIT/OFFSET on INSERT VALUES"},
      {"INSERT INTO t VALUES (1) RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"INSERT INTO t VALUES (1) ON CONFLICT (a) DO UPDATE SET b = (SELECT 1) RETURNING (SELECT 1)",
       "unsupported: subqueries in ON CONFLICT"},
      {"UPDATE t SET a = 1 FROM u", "unsupported: UPDATE FROM"},
      {"UPDATE t SET (a, b) = (1, 2)", "unsupported: tuple assignment"},
      {"UPDATE t SET a = 1 RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"DELETE FROM a, b", "unsupported: multi-table DELETE"},
      {"DELETE FROM t USING u", "unsupported: DELETE USING"},
  };
  for (const DmlCase& c : cases) EXPECT_EQ(test::parsed(c.sql), c.want) << c.sql;
}

// A target alias is removed: alias-qualified references become plain columns
// at the top level and table-qualified ones inside subqueries, where a source
// that would capture them is renamed.
TEST(DmlTargetAlias, Rewrites) {
  const DmlCase cases[] = {
      {"UPDATE t AS a SET x = a.y WHERE a.id = 1",
       "assignments: [(\"x\", Column(\"y\"))], where_clause: Some(BinaryOp { left: Column(\"id\")"},
      {"UPDATE t AS a SET x = 1 RETURNING a.y", "Expr { expr: Column(\"y\"), alias: Some(\"a.y\") }"},
      {"UPDATE t AS a SET x = (SELECT max(v) FROM s WHERE s.k = a.k)",
       "QualifiedColumn { table: \"s\", column: \"k\" }, op: Eq, right: QualifiedColumn { table: \"t\", column: \"k\" }"},
      {"UPDATE t AS a SET x = (SELECT max(v) FROM t WHERE t.k = a.k)",
       "from: Some(\"t\"), from_alias: Some(\"__orvanta_dml_scope_0\")"},
      {"UPDATE t AS a SET x = (SELECT max(v) FROM t WHERE t.k = a.k)",
       "left: QualifiedColumn { table: \"__orvanta_dml_scope_0\", column: \"k\" }, op: Eq, right: QualifiedColumn { table: \"t\", column: \"k\" }"},
      {"DELETE FROM t AS a WHERE a.id = 1", "where_clause: Some(BinaryOp { left: Column(\"id\")"},
      {"INSERT INTO t AS a VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v + a.v",
       "left: QualifiedColumn { table: \"excluded\", column: \"v\" }, op: Add, right: Column(\"v\")"},
  };
  for (const DmlCase& c : cases) {
    const std::string got = parsed_compact(c.sql);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.sql << "\n  got: " << got;
  }
}

TEST(DmlTargetAlias, RefusedForms) {
  const DmlCase cases[] = {
      {"UPDATE t AS a SET x = 1 WHERE t.id = 1", "column 't.id' not found"},
      {"DELETE FROM t AS a RETURNING (SELECT 1)",
       "unsupported: subqueries in RETURNING or ON CONFLICT expressions"},
      {"DELETE FROM t RETURNING (SELECT 1)", "unsupported: subqueries in RETURNING"},
      {"INSERT INTO t AS a VALUES (a.x)", "column 'a.x' not found"},
      {"INSERT INTO t AS excluded VALUES (1) ON CONFLICT (k) DO UPDATE SET v = excluded.v",
       "column 'excluded.v' is ambiguous"},
      {"UPDATE t AS a SET x = (SELECT 1 FROM s JOIN s ON true)", "unsupported: duplicate source qualifier 's'"},
      {"UPDATE t AS a SET x = (SELECT * FROM t JOIN u ON true)",
       "unsupported: joined wildcard projection whose source qualifier captures a DML target alias"},
  };
  for (const DmlCase& c : cases) EXPECT_EQ(test::parsed(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::frontend
