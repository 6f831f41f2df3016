/*
 * Decides whether a word may serve as a column reference, a bare alias or the type of a typed
 * literal. The tests share one helper that compares a token's uppercase text with a fixed list and
 * turns down quoted words. The reserved sets nest: the table alias set contains the column alias
 * set, which contains the identifier set. A word added to the innermost set is therefore barred as
 * a bare alias too.
 */
#include "sql/parser/parser_keywords.h"

#include <string_view>

namespace orvanta::sql::parser {

namespace {

// Quoted words never match, so "select" in double quotes can still name a column. The entries must
// be in uppercase, as the comparison does not fold case.
bool in(const Token& t, std::initializer_list<std::string_view> words) noexcept {
  if (t.kind != TokenKind::Word || t.quote != 0) return false;
  for (std::string_view w : words)
    if (t.upper == w) return true;
  return false;
}

}  // namespace

bool is_reserved_for_identifier(const Token& t) noexcept {
  return in(t, {"SELECT", "FROM", "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT", "OFFSET", "FETCH", "UNION",
                "INTERSECT", "EXCEPT", "INTO", "WINDOW", "QUALIFY", "ON", "USING", "JOIN", "INNER", "CROSS",
                "FULL", "NATURAL", "AND", "OR", "AS", "THEN", "WHEN", "ELSE", "END", "RETURNING", "WITH",
                "DISTINCT", "BY", "IS", "IN", "BETWEEN", "LIKE", "ILIKE", "SIMILAR", "ASC", "DESC", "COLLATE",
                "FOR", "DO", "VALUES", "OUTER", "LATERAL", "ALL", "ANY", "SOME", "NOTNULL", "ESCAPE", "TABLE",
                "CREATE", "DROP", "ALTER", "INSERT", "UPDATE", "DELETE", "SET", "PRIMARY", "REFERENCES",
                "CONSTRAINT", "CHECK", "UNIQUE", "FOREIGN", "LEFT", "RIGHT", "XOR", "DIV", "OVERLAPS"});
}

// OVER is only in this list, so it can still be a column name, but after count(*) it is not
// mistaken for an alias.
bool is_reserved_for_column_alias(const Token& t) noexcept {
  return is_reserved_for_identifier(t) ||
         in(t, {"SEMI", "ANTI", "APPLY", "GLOBAL", "TOP", "MINUS", "OVER", "FILTER", "WITHIN", "EXCLUDE",
                "REPLACE", "RENAME", "AT", "NOT", "REGEXP", "RLIKE", "MATCH", "MEMBER", "OPERATOR"});
}

bool is_reserved_for_table_alias(const Token& t) noexcept {
  return is_reserved_for_column_alias(t) ||
         in(t, {"TABLESAMPLE", "DEFAULT", "OVERWRITE", "ONLY", "STRAIGHT_JOIN", "CONFLICT", "DUPLICATE"});
}

bool is_type_keyword(const Token& t) noexcept {
  return in(t, {"CHAR", "CHARACTER", "VARCHAR", "NVARCHAR", "TEXT", "STRING", "BLOB", "BYTEA", "FLOAT",
                "FLOAT4", "FLOAT8", "FLOAT64", "REAL", "DOUBLE", "TINYINT", "SMALLINT", "INT2", "INT", "INT4",
                "INTEGER", "BIGINT", "INT8", "BOOL", "BOOLEAN", "DATE", "TIME", "TIMETZ", "TIMESTAMP",
                "TIMESTAMPTZ", "JSON", "JSONB", "NUMERIC", "DECIMAL", "DEC", "UUID", "TSVECTOR", "TSQUERY",
                "BIT", "VARBIT"});
}

}  // namespace orvanta::sql::parser
