// CREATE INDEX through parse_sql: key parts, predicates, index kinds and the
// WITH options of GIN and ANN.
#include <gtest/gtest.h>

#include <string>

#include "sql/frontend/parse_sql.h"
#include "statement_test_util.h"

namespace orvanta::sql::frontend {
namespace {

// The lowered index, or a failure with the error message.
CreateIndexStmt index_of(const char* sql) {
  auto r = parse_sql(sql, false);
  if (!r || r->size() != 1 || !(*r)[0].as<CreateIndexStmt>()) {
    ADD_FAILURE() << sql << ": " << (r ? "not one CREATE INDEX" : r.error().message());
    return {};
  }
  return *(*r)[0].as<CreateIndexStmt>();
}

TEST(CreateIndexLowering, KeyParts) {
  const CreateIndexStmt i = index_of("CREATE UNIQUE INDEX IF NOT EXISTS Ix ON T (A, lower(b), (c), d COLLATE NOCASE, "
                                     "lower(e) COLLATE BINARY) WHERE a > 0");
  EXPECT_EQ(i.index_name, "Ix");
  EXPECT_EQ(i.table_name, "T");
  EXPECT_EQ(i.columns, (std::vector<std::string>{"A", "lower(b)", "c", "d", "lower(e)"}));
  ASSERT_EQ(i.key_exprs.size(), 5u);
  EXPECT_FALSE(i.key_exprs[0]);
  EXPECT_TRUE(i.key_exprs[1]);
  EXPECT_FALSE(i.key_exprs[2]);
  EXPECT_FALSE(i.key_exprs[3]);
  EXPECT_TRUE(i.key_exprs[4]);
  EXPECT_EQ(i.collations[0], std::nullopt);
  EXPECT_EQ(i.collations[1], std::nullopt);
  EXPECT_EQ(i.collations[3], Collation::NoCase);
  EXPECT_EQ(i.collations[4], Collation::Binary);
  EXPECT_EQ(i.predicate_sql, "a > 0");
  EXPECT_TRUE(i.predicate_expr);
  EXPECT_TRUE(i.unique);
  EXPECT_TRUE(i.if_not_exists);
  EXPECT_EQ(i.kind.tag, IndexKind::Tag::BTree);
}

TEST(CreateIndexLowering, KindsAndOptions) {
  const struct {
    const char* sql;
    IndexKind::Tag tag;
    std::uint8_t parameter;
    std::vector<std::string> filters;
  } cases[] = {
      {"CREATE INDEX i ON t USING btree (a) WITH (fillfactor = 70)", IndexKind::Tag::BTree, 0, {}},
      {"CREATE INDEX i ON t USING GIN (j)", IndexKind::Tag::Gin, 0, {}},
      {"CREATE INDEX i ON t USING GIN (j) WITH (OPS = 'JSONB_PATH_OPS')", IndexKind::Tag::Gin, 1, {}},
      {"CREATE INDEX i ON t USING GIN (j) WITH (ops = jsonb_path_ops)", IndexKind::Tag::Gin, 1, {}},
      {"CREATE INDEX i ON t USING GIN (j) WITH (ops = 'jsonb_ops', ops = 'jsonb_path_ops')", IndexKind::Tag::Gin, 1,
       {}},
      {"CREATE INDEX i ON t USING Ann (v)", IndexKind::Tag::Ann, 0, {}},
      {"CREATE INDEX i ON t USING ANN (v) WITH (metric = 'IP')", IndexKind::Tag::Ann, 1, {}},
      {"CREATE INDEX i ON t USING ann (v) WITH (metric = cosine, filters = ' Tenant , ,kind ')", IndexKind::Tag::Ann,
       2, {"tenant", "kind"}},
  };
  for (const auto& c : cases) {
    const CreateIndexStmt i = index_of(c.sql);
    EXPECT_EQ(i.kind.tag, c.tag) << c.sql;
    EXPECT_EQ(i.kind.parameter, c.parameter) << c.sql;
    EXPECT_EQ(i.ann_filter_cols, c.filters) << c.sql;
  }
}

TEST(CreateIndexLowering, RefusedForms) {
  const struct {
    const char* sql;
    const char* want;
  } cases[] = {
      {"CREATE INDEX ON t (a)", "parse error: index name required"},
      {"CREATE UNIQUE INDEX i ON t (a) NULLS NOT DISTINCT", "unsupported: UNIQUE NULLS NOT DISTINCT"},
      {"CREATE INDEX i ON t (lower(a) COLLATE NOCASE)", "unsupported: expression index keys require BINARY collation"},
      {"CREATE INDEX i ON t (a) WHERE b > random()",
       "unsupported: partial index predicate cannot contain non-deterministic functions"},
      {"CREATE INDEX i ON t (a) WHERE b IN (SELECT 1)", "unsupported: partial index predicate cannot contain subqueries"},
      {"CREATE INDEX i ON t (now())", "unsupported: volatile function NOW() not allowed in index expression"},
      {"CREATE INDEX i ON t ((a + $1))", "unsupported: index expression cannot contain bound parameters"},
      {"CREATE INDEX i ON t (a) WHERE a > $1", "unsupported: partial index predicate cannot contain bound parameters"},
      {"CREATE INDEX i ON t USING hash (a)", "unsupported: index method HASH; supported: BTREE, GIN, FTS, ANN"},
      {"CREATE INDEX i ON t USING fts (body) WITH (config = 'german')",
       "unsupported: unknown text search configuration: german"},
      {"CREATE INDEX i ON t USING fts (body) WITH (config)", "unsupported: FTS WITH option must be `key = value`, got: config"},
      {"CREATE INDEX i ON t USING GIN (j) WITH (ops = 'gin_trgm_ops')",
       "unsupported: GIN opclass 'gin_trgm_ops'; supported: jsonb_ops, jsonb_path_ops"},
      {"CREATE INDEX i ON t USING GIN (j) WITH (ops = 1)", "unsupported: GIN ops value must be a string literal, got: 1"},
      {"CREATE INDEX i ON t USING GIN (j) WITH (ops)", "unsupported: GIN WITH option must be `key = value`, got: ops"},
      {"CREATE INDEX i ON t USING GIN (j) WITH (fastupdate = off)",
       "unsupported: GIN WITH option: unknown key 'fastupdate' (only 'ops' supported)"},
      {"CREATE INDEX i ON t USING GIN (j) WITH (a.b = 1)", "unsupported: GIN WITH option key: a.b"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (m = 16)", "unsupported: ANN 'm' value must be a string literal, got: 16"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (m = 'x')",
       "unsupported: ANN WITH option: unknown key 'm' (supported: metric, filters)"},
      {"CREATE INDEX i ON t USING ANN (v) WITH (metric = 'hamming')",
       "unsupported: ANN metric 'hamming'; supported: l2, inner, cosine"},
  };
  for (const auto& c : cases) EXPECT_EQ(test::parsed(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace orvanta::sql::frontend
