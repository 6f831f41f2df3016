/*
 * Renders an access path as one line of EXPLAIN text. The path's variant alternative selects the
 * form of a USING clause, whose terms are joined with commas. An empty clause means no key or
 * index narrows the read and makes the line a SCAN; otherwise it is a SEARCH. Primary key terms
 * show their actual values as literals, while index terms show placeholders or a count of probes.
 */
#include "sql/plan/explain_access.h"

#include <fmt/core.h>

#include "common/float_text.h"
#include "common/identifier.h"
#include "sql/value/value_text.h"

namespace orvanta::sql::plan {

namespace {

// An operator that is not a comparison becomes "?", so a line can still be rendered.
const char* op_symbol(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::NotEq: return "!=";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::GtEq: return ">=";
    default: return "?";
  }
}

std::string join(const std::vector<std::string>& terms) {
  std::string out;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ", ";
    out += terms[i];
  }
  return out;
}

// The position is not checked and must be valid for `table`; the returned reference lives as long
// as the schema does.
const std::string& column_name(const TableSchema& table, std::size_t position) {
  return table.columns[position].name;
}

std::string using_clause(const AccessPath& path, const TableSchema& table) {
  std::vector<std::string> terms;
  const auto& pk = table.primary_key;
  if (const auto* p = std::get_if<PkLookup>(&path)) {
    // Stops at the shorter of the two lists, so neither a partial key nor surplus values index out
    // of range.
    for (std::size_t i = 0; i < p->values.size() && i < pk.size(); ++i) {
      terms.push_back(fmt::format("{} = {}", column_name(table, pk[i]), render_sql_literal(p->values[i])));
    }
    return fmt::format("USING PRIMARY KEY ({})", join(terms));
  }
  if (const auto* p = std::get_if<PkPrefixScan>(&path)) {
    for (std::size_t i = 0; i < p->values.size() && i < pk.size(); ++i) {
      terms.push_back(fmt::format("{} = {}", column_name(table, pk[i]), render_sql_literal(p->values[i])));
    }
    return fmt::format("USING PRIMARY KEY PREFIX ({})", join(terms));
  }
  if (const auto* p = std::get_if<PkRangeScan>(&path)) {
    // All bounds apply to the first primary key column: `>= 5` and `< 9` on id become "id >= 5, id
    // < 9".
    for (const KeyBound& b : p->bounds) {
      terms.push_back(fmt::format("{} {} {}", pk.empty() ? std::string("?") : column_name(table, pk[0]),
                                  op_symbol(b.op), render_sql_literal(b.value)));
    }
    return fmt::format("USING PRIMARY KEY RANGE ({})", join(terms));
  }
  if (const auto* p = std::get_if<IndexScan>(&path)) {
    // With index columns (a, b), one equality column and a lower bound on b, the terms read "a =
    // ?, b > ?".
    for (std::size_t i = 0; i < p->equality_columns && i < p->columns.size(); ++i) {
      terms.push_back(fmt::format("{} = ?", column_name(table, p->columns[i])));
    }
    // The probed column is the one right after the equality prefix. Only the number of probes is
    // shown, as in "b IN (3 values)", which keeps the line short for long lists.
    if (p->probed && p->equality_columns < p->columns.size()) {
      const std::size_t n = p->probes.size();
      terms.push_back(fmt::format("{} IN ({} {})", column_name(table, p->columns[p->equality_columns]), n,
                                  n == 1 ? "value" : "values"));
    }
    if (!p->bounds.empty() && p->equality_columns < p->columns.size()) {
      const std::string& name = column_name(table, p->columns[p->equality_columns]);
      for (const KeyBound& b : p->bounds) terms.push_back(fmt::format("{} {} ?", name, op_symbol(b.op)));
    }
    // Without terms the index is walked with no restriction, so its name stands alone, without
    // empty parentheses.
    if (terms.empty()) return fmt::format("USING INDEX {}", p->index_name);
    return fmt::format("USING INDEX {} ({})", p->index_name, join(terms));
  }
  if (std::holds_alternative<InvertedScan>(path)) return "USING INVERTED INDEX";
  // Every other alternative falls through to an empty clause, which explain_access_path turns into
  // a SCAN line.
  return {};
}

}  // namespace

// The text is for display and cannot always be read back: binary types give a fixed placeholder,
// and a vector gives only its length, so three elements show as VECTOR(3).
std::string render_sql_literal(const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: return "NULL";
    case TypeTag::Integer: return std::to_string(v.as_integer());
    case TypeTag::Real: return shortest_text(v.as_real());
    case TypeTag::Text: return fmt::format("'{}'", v.as_text());
    case TypeTag::Blob: return "BLOB";
    case TypeTag::Boolean: return v.as_boolean() ? "true" : "false";
    case TypeTag::Time: return fmt::format("TIME '{}'", format_time(v.as_time()));
    case TypeTag::Date: return fmt::format("DATE '{}'", format_date(v.as_date()));
    case TypeTag::Timestamp: return fmt::format("TIMESTAMP '{}'", format_timestamp(v.as_timestamp()));
    case TypeTag::Interval: {
      const Interval& i = v.as_interval();
      return fmt::format("INTERVAL '{}'", format_interval(i.months, i.days, i.micros));
    }
    case TypeTag::Json: return fmt::format("JSON '{}'", v.as_json());
    case TypeTag::Jsonb: return "JSONB '<binary>'";
    case TypeTag::TsVector: return "TSVECTOR '<binary>'";
    case TypeTag::TsQuery: return "TSQUERY '<binary>'";
    case TypeTag::Array: return v.to_display();
    case TypeTag::Vector: return fmt::format("VECTOR({})", v.as_vector().size());
  }
  // Reached only by a tag outside the listed cases. The switch has no default, which lets a
  // compiler warn when a new tag is not handled.
  return "?";
}

std::string explain_access_path(std::string_view table_name, std::optional<std::string_view> alias,
                                const AccessPath& path, const TableSchema& table,
                                std::optional<std::uint64_t> row_count) {
  std::string suffix;
  // An alias that differs from the table name only in case adds nothing and is left out; any other
  // is shown in lower case, so alias U on users gives " AS u".
  if (alias && !eq_ignore_ascii_case(*alias, table_name)) {
    suffix = " AS " + ascii_lowercase(*alias).to_string();
  }
  const std::string clause = using_clause(path, table);
  if (clause.empty()) {
    // The count reads differently by kind: a scan ends in "rows=10", as it reads them all, while a
    // search ends in "of 10 rows", the total it selects from.
    if (row_count) return fmt::format("SCAN TABLE {}{} rows={}", table_name, suffix, *row_count);
    return fmt::format("SCAN TABLE {}{}", table_name, suffix);
  }
  if (row_count) {
    return fmt::format("SEARCH TABLE {}{} {} of {} rows", table_name, suffix, clause, *row_count);
  }
  return fmt::format("SEARCH TABLE {}{} {}", table_name, suffix, clause);
}

}  // namespace orvanta::sql::plan
