#include "cli/dump_command.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include <fmt/core.h>

#include "cli/std_streams.h"
#include "common/float_text.h"
#include "common/identifier.h"
#include "sql/catalog/constraint_indexes.h"
#include "sql/ddl/matview_ddl.h"
#include "sql/fts/fts_common.h"
#include "sql/parser/parser_keywords.h"
#include "sql/session/connection.h"
#include "sql/value/value_extensions.h"
#include "sql/value/value_text.h"

namespace orvanta::cli {

namespace {

using sql::TypeTag;
using sql::Value;

// The dump is written in pieces of about this size.
constexpr std::size_t kFlushBytes = 1 << 16;

void quoted_into(std::string& out, std::string_view text) {
  out += '\'';
  for (const char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void real_into(std::string& out, double x) {
  // NaN and the infinities written bare would read back as column names.
  if (x != x) {
    out += "'NaN'::REAL";
  } else if (x == std::numeric_limits<double>::infinity()) {
    out += "'inf'::REAL";
  } else if (x == -std::numeric_limits<double>::infinity()) {
    out += "'-inf'::REAL";
  } else if (x == 0 && std::signbit(x)) {
    out += "-0.0";  // "-0" would read back as the INTEGER 0
  } else {
    append_shortest_positional(out, x, false);
  }
}

void literal_into(std::string& out, const Value& v) {
  switch (v.tag()) {
    case TypeTag::Null: out += "NULL"; return;
    case TypeTag::Integer: out += fmt::format("{}", v.as_integer()); return;
    case TypeTag::Real: real_into(out, v.as_real()); return;
    case TypeTag::Text: quoted_into(out, v.as_text()); return;
    case TypeTag::Blob: {
      out += "X'";
      for (const std::uint8_t byte : v.as_blob()) out += fmt::format("{:02X}", byte);
      out += '\'';
      return;
    }
    case TypeTag::Boolean: out += v.as_boolean() ? "TRUE" : "FALSE"; return;
    case TypeTag::Time: out += fmt::format("TIME '{}'", sql::format_time(v.as_time())); return;
    case TypeTag::Date: out += fmt::format("DATE '{}'", sql::format_date(v.as_date())); return;
    case TypeTag::Timestamp:
      out += fmt::format("TIMESTAMP '{}'", sql::format_timestamp(v.as_timestamp()));
      return;
    case TypeTag::Interval: {
      const sql::Interval& i = v.as_interval();
      out += fmt::format("INTERVAL '{}'", sql::format_interval(i.months, i.days, i.micros));
      return;
    }
    case TypeTag::Json:
      quoted_into(out, v.as_json());
      out += "::json";
      return;
    case TypeTag::Jsonb: {
      auto text = sql::format_jsonb(v.shared_bytes());
      quoted_into(out, text ? std::string_view(*text) : std::string_view());
      out += "::jsonb";
      return;
    }
    case TypeTag::TsVector: {
      auto text = sql::format_tsvector(v.shared_bytes(), nullptr);
      quoted_into(out, text ? std::string_view(*text) : std::string_view("<invalid tsvector>"));
      out += "::tsvector";
      return;
    }
    case TypeTag::TsQuery:
      quoted_into(out, sql::ext::tsquery_to_text(v.shared_bytes()));
      out += "::tsquery";
      return;
    case TypeTag::Array: {
      out += "ARRAY[";
      bool first = true;
      for (const Value& element : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        literal_into(out, element);  // depth bounded by the engine's array nesting
      }
      out += ']';
      return;
    }
    case TypeTag::Vector: {
      const std::vector<float>& elements = v.as_vector();
      out += "'[";
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) out += ',';
        append_shortest_positional(out, elements[i], false);
      }
      out += fmt::format("]'::VECTOR({})", elements.size());
      return;
    }
  }
  out += "NULL";
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Words that the grammar reads as something other than a name where the dump
// writes one: a value or a call without parentheses inside a key list or a
// stored expression (CURRENT_USER, CASE, NOT, ...), or a word that changes
// the statement around the name (CREATE TABLE IF, ON ONLY, FROM LATERAL).
// Beside these, every word reserved as a table alias is quoted.
bool reads_as_other_than_a_name(std::string_view upper) {
  static constexpr std::string_view kWords[] = {
      "ARRAY", "CASE", "CAST", "CONCURRENTLY", "CURRENT_CATALOG", "CURRENT_DATE", "CURRENT_ROLE",
      "CURRENT_SCHEMA", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "EXISTS", "EXTRACT",
      "FALSE", "IF", "INTERVAL", "LOCALTIME", "LOCALTIMESTAMP", "NOT", "NULL", "ROW", "SESSION_USER",
      "TEMP", "TEMPORARY", "TRUE", "TRY_CAST", "UNLOGGED", "USER"};
  return std::find(std::begin(kWords), std::end(kWords), upper) != std::end(kWords);
}

// Collects the dump and hands it to the descriptor in large pieces.
class DumpSink {
 public:
  explicit DumpSink(int fd) : fd_(fd) {}
  std::string& text() noexcept { return pending_; }
  Result<void, std::error_code> flush_if_full() {
    return pending_.size() >= kFlushBytes ? flush() : Result<void, std::error_code>{};
  }
  Result<void, std::error_code> flush() {
    auto written = write_all(fd_, pending_);
    pending_.clear();
    return written;
  }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace

std::string dump_identifier(std::string_view name) {
  if (is_plain_identifier(name)) {
    sql::parser::Token word;
    word.kind = sql::parser::TokenKind::Word;
    word.text = std::string(name);
    word.upper = word.text;
    std::transform(word.upper.begin(), word.upper.end(), word.upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (!sql::parser::is_reserved_for_table_alias(word) && !reads_as_other_than_a_name(word.upper)) {
      return std::string(name);
    }
  }
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string written_name(std::string_view name, NameStyle style) {
  return style == NameStyle::Quoted ? dump_identifier(name) : std::string(name);
}

namespace {

// A declared collation as the dialect spells it; none for Binary and for the
// INTERVAL marker, which no clause declares.
std::string_view collation_word(sql::Collation collation) {
  switch (collation) {
    case sql::Collation::NoCase: return "NOCASE";
    case sql::Collation::Rtrim: return "RTRIM";
    case sql::Collation::Binary:
    case sql::Collation::IntervalLength: return {};
  }
  return {};
}

// " COLLATE X" when an index key part compares other than its column does.
std::string collate_clause(sql::Collation part, const sql::TableColumn& column) {
  if (part == column.collation || column.data_type.tag() != sql::TypeTag::Text) return {};
  const std::string_view word = collation_word(part);
  return fmt::format(" COLLATE {}", word.empty() ? "BINARY" : word);
}

// The engine names the index of an unnamed UNIQUE constraint "__uq_...": the
// dump writes such an index back as the constraint, which makes it again.
bool is_unique_constraint_index(const sql::IndexSchema& index, const sql::TableSchema& schema) {
  if (!index.name.starts_with("__uq_") || !index.unique || index.predicate_sql ||
      index.kind.tag != sql::IndexKind::Tag::BTree) {
    return false;
  }
  return std::all_of(index.columns.begin(), index.columns.end(), [&](const sql::IndexKey& part) {
    const sql::IndexKey::Column* column = part.column();
    return column != nullptr && column->position < schema.columns.size() &&
           column->collation == schema.columns[column->position].collation;
  });
}

// The engine makes a primary key's equality index ("__pk_...") itself from
// the key columns' collations, which the dump declares.
bool is_made_by_create_table(const sql::IndexSchema& index, const sql::TableSchema& schema) {
  return index.name.starts_with("__pk_") && sql::catalog::is_pk_equality_index(schema, index);
}

// The engine makes the child-side index of a foreign key ("__fk_...") at
// CREATE TABLE when no index of the table serves it.
bool is_foreign_key_index(const sql::IndexSchema& index, const sql::TableSchema& schema) {
  if (!index.name.starts_with("__fk_") || index.unique || !sql::catalog::is_plain_btree(index)) return false;
  return std::any_of(schema.foreign_keys.begin(), schema.foreign_keys.end(), [&](const sql::ForeignKeyDef& fk) {
    if (fk.columns.size() != index.columns.size()) return false;
    for (std::size_t i = 0; i < fk.columns.size(); ++i) {
      if (index.columns[i].column()->position != fk.columns[i]) return false;
    }
    return true;
  });
}

std::string_view action_words(sql::FkAction action) {
  switch (action) {
    case sql::FkAction::NoAction: return {};
    case sql::FkAction::Restrict: return "RESTRICT";
    case sql::FkAction::Cascade: return "CASCADE";
    case sql::FkAction::SetNull: return "SET NULL";
    case sql::FkAction::SetDefault: return "SET DEFAULT";
  }
  return {};
}

std::string constraint_name(const std::optional<std::string>& name, NameStyle style) {
  return name ? fmt::format("CONSTRAINT {} ", written_name(*name, style)) : std::string();
}

// A column's clauses after its type, in the order the grammar reads them.
std::string column_clauses(const sql::TableColumn& column, NameStyle style) {
  std::string text = column.nullable ? "" : " NOT NULL";
  if (column.data_type.tag() == sql::TypeTag::Text && !collation_word(column.collation).empty()) {
    text += fmt::format(" COLLATE {}", collation_word(column.collation));
  }
  if (column.default_sql) text += fmt::format(" DEFAULT {}", *column.default_sql);
  if (column.generated_sql && column.generated_kind) {
    text += fmt::format(" GENERATED ALWAYS AS ({}) {}", *column.generated_sql,
                        *column.generated_kind == sql::GeneratedKind::Stored ? "STORED" : "VIRTUAL");
  }
  if (column.check_sql) text += fmt::format(" {}CHECK ({})", constraint_name(column.check_name, style), *column.check_sql);
  return text;
}

std::string foreign_key_text(const sql::ForeignKeyDef& fk, const sql::TableSchema& schema, NameStyle style) {
  std::string columns;
  for (const std::uint16_t position : fk.columns) {
    if (position >= schema.columns.size()) continue;
    if (!columns.empty()) columns += ", ";
    columns += written_name(schema.columns[position].name, style);
  }
  std::string text = fmt::format("{}FOREIGN KEY ({}) REFERENCES {}", constraint_name(fk.name, style), columns,
                                 written_name(fk.foreign_table, style));
  if (!fk.referred_columns.empty()) {
    std::string referred;
    for (const std::string& name : fk.referred_columns) {
      if (!referred.empty()) referred += ", ";
      referred += written_name(name, style);
    }
    text += fmt::format(" ({})", referred);
  }
  if (const std::string_view words = action_words(fk.on_delete); !words.empty()) text += fmt::format(" ON DELETE {}", words);
  if (const std::string_view words = action_words(fk.on_update); !words.empty()) text += fmt::format(" ON UPDATE {}", words);
  if (fk.deferrable) text += fk.initially_deferred ? " DEFERRABLE INITIALLY DEFERRED" : " DEFERRABLE";
  return text;
}

}  // namespace

std::string create_table_text(std::string_view table, const sql::TableSchema& schema,
                              NameStyle style) {
  std::string text = fmt::format("CREATE TABLE {} (\n", table);
  for (std::size_t i = 0; i < schema.columns.size(); ++i) {
    const sql::TableColumn& column = schema.columns[i];
    if (i > 0) text += ",\n";
    text += fmt::format("  {} {}{}", written_name(column.name, style), column.data_type.to_string(),
                        column_clauses(column, style));
  }
  std::string key;
  for (const std::uint16_t position : schema.primary_key) {
    if (position >= schema.columns.size()) continue;
    if (!key.empty()) key += ", ";
    key += written_name(schema.columns[position].name, style);
  }
  // The dump keeps the clause even when no position names a column.
  if (!key.empty() || (style == NameStyle::Quoted && !schema.primary_key.empty())) {
    text += fmt::format(",\n  PRIMARY KEY ({})", key);
  }
  if (style == NameStyle::Quoted) {
    for (const sql::IndexSchema& index : schema.indexes) {
      if (!is_unique_constraint_index(index, schema)) continue;
      text += fmt::format(",\n  UNIQUE ({})", index_key_list(index, schema, style));
    }
  }
  for (const sql::TableCheckConstraint& check : schema.check_constraints) {
    text += fmt::format(",\n  {}CHECK ({})", constraint_name(check.name, style), check.sql);
  }
  for (const sql::ForeignKeyDef& fk : schema.foreign_keys) {
    text += fmt::format(",\n  {}", foreign_key_text(fk, schema, style));
  }
  text += "\n);\n";
  return text;
}

std::string index_key_list(const sql::IndexSchema& index, const sql::TableSchema& schema,
                           NameStyle style) {
  std::string key;
  for (const sql::IndexKey& part : index.columns) {
    if (const sql::IndexKey::Expression* expression = part.expression()) {
      if (!key.empty()) key += ", ";
      key += fmt::format("({})", expression->sql);
      continue;
    }
    const sql::IndexKey::Column* column = part.column();
    if (column == nullptr || column->position >= schema.columns.size()) continue;
    if (!key.empty()) key += ", ";
    key += written_name(schema.columns[column->position].name, style);
    if (style == NameStyle::Quoted) key += collate_clause(column->collation, schema.columns[column->position]);
  }
  return key;
}

namespace {

std::string create_index_text(std::string_view table, const sql::IndexSchema& index,
                              const sql::TableSchema& schema) {
  std::string text = fmt::format("CREATE {}INDEX {} ON {}", index.unique ? "UNIQUE " : "",
                                 dump_identifier(index.name), table);
  std::string with;
  switch (index.kind.tag) {
    case sql::IndexKind::Tag::BTree: break;
    case sql::IndexKind::Tag::Gin:
      text += " USING gin";
      if (index.kind.parameter == static_cast<std::uint8_t>(sql::GinOpclass::JsonbPathOps)) {
        with = "ops = 'jsonb_path_ops'";
      }
      break;
    case sql::IndexKind::Tag::Fts:
      text += " USING fts";
      with = index.kind.parameter == static_cast<std::uint8_t>(sql::fts::TextSearchConfig::Simple)
                 ? "config = 'simple'"
                 : "config = 'english'";
      break;
    case sql::IndexKind::Tag::Ann: {
      text += " USING ann";
      const auto metric = static_cast<sql::AnnMetric>(index.kind.parameter);
      with = metric == sql::AnnMetric::Inner    ? "metric = 'inner'"
             : metric == sql::AnnMetric::Cosine ? "metric = 'cosine'"
                                                : "metric = 'l2'";
      // The option's value is a comma-separated list of names read as
      // written (lower-cased), so names are not quoted in it.
      std::string filters;
      for (const std::uint16_t position : index.ann_filter_cols) {
        if (position >= schema.columns.size()) continue;
        if (!filters.empty()) filters += ',';
        filters += schema.columns[position].name;
      }
      if (!filters.empty()) {
        with += ", filters = ";
        quoted_into(with, filters);
      }
      break;
    }
  }
  text += fmt::format(" ({})", index_key_list(index, schema, NameStyle::Quoted));
  if (!with.empty()) text += fmt::format(" WITH ({})", with);
  if (index.predicate_sql) text += fmt::format(" WHERE {}", *index.predicate_sql);
  text += ";\n";
  return text;
}

// The CREATE INDEX statements of the indexes that CREATE TABLE does not make.
void indexes_into(std::string& out, std::string_view table, const sql::TableSchema& schema) {
  for (const sql::IndexSchema& index : schema.indexes) {
    if (is_unique_constraint_index(index, schema) || is_made_by_create_table(index, schema) ||
        is_foreign_key_index(index, schema)) {
      continue;
    }
    out += create_index_text(table, index, schema);
  }
}

}  // namespace

std::vector<std::string> sql_literal(std::span<const Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    std::string text;
    literal_into(text, v);
    out.push_back(std::move(text));
  }
  return out;
}

namespace {

using MatviewText = sql::session::Connection::MatviewText;

// The materialized views in an order that loads: one whose query names
// another (after FROM, JOIN, ...) comes after it; by name otherwise, and a
// cycle (which the engine cannot make) by name as well.
std::vector<MatviewText> loadable_order(std::vector<MatviewText> views) {
  std::sort(views.begin(), views.end(),
            [](const MatviewText& a, const MatviewText& b) { return a.name < b.name; });
  std::vector<MatviewText> out;
  while (!views.empty()) {
    auto ready = std::find_if(views.begin(), views.end(), [&](const MatviewText& view) {
      return std::none_of(views.begin(), views.end(), [&](const MatviewText& other) {
        return other.name != view.name && sql::ddl::sql_references_name(view.select_sql, other.name);
      });
    });
    if (ready == views.end()) ready = views.begin();
    out.push_back(std::move(*ready));
    views.erase(ready);
  }
  return out;
}

struct DumpedTable {
  std::string name;
  sql::TableSchema schema;
};

// The tables a dump writes: every table but the materialized views' and the
// TEMP tables (which belong to their session), by name.
std::vector<DumpedTable> dumped_tables(const sql::session::Connection& connection,
                                       const std::vector<MatviewText>& matviews) {
  std::vector<DumpedTable> out;
  for (std::string& name : connection.tables()) {
    const bool matview = std::any_of(matviews.begin(), matviews.end(), [&](const MatviewText& view) {
      return ascii_lowercase(view.name).view() == ascii_lowercase(name).view();
    });
    if (matview) continue;
    std::optional<sql::TableSchema> schema = connection.table_schema(name);
    if (schema && schema->temporary) continue;
    out.push_back(DumpedTable{std::move(name), schema ? std::move(*schema) : sql::TableSchema()});
  }
  std::sort(out.begin(), out.end(), [](const DumpedTable& a, const DumpedTable& b) { return a.name < b.name; });
  return out;
}

// The tables in an order that loads: a table after every other table its
// foreign keys reference, by name otherwise (`tables` comes by name). The
// names of the tables whose keys reference each other in a cycle, which no
// order loads, when some do.
Result<std::vector<DumpedTable>, std::vector<std::string>> table_load_order(std::vector<DumpedTable> tables) {
  const std::size_t n = tables.size();
  std::unordered_map<std::string_view, std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) at.emplace(tables[i].name, i);
  std::vector<std::vector<std::size_t>> parents(n);
  std::vector<std::vector<std::size_t>> children(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const sql::ForeignKeyDef& fk : tables[i].schema.foreign_keys) {
      const auto parent = at.find(fk.foreign_table);
      if (parent == at.end() || parent->second == i) continue;
      if (std::find(parents[i].begin(), parents[i].end(), parent->second) != parents[i].end()) continue;
      parents[i].push_back(parent->second);
      children[parent->second].push_back(i);
    }
  }
  std::vector<std::size_t> waiting(n);
  std::set<std::size_t> ready;  // by position, which is by name
  for (std::size_t i = 0; i < n; ++i) {
    waiting[i] = parents[i].size();
    if (waiting[i] == 0) ready.insert(i);
  }
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    const std::size_t next = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(next);
    for (const std::size_t child : children[next]) {
      if (--waiting[child] == 0) ready.insert(child);
    }
  }
  if (order.size() < n) {
    // Of what is left, a table nothing left references only waits on a
    // cycle: peeled off, the tables on cycles remain.
    std::vector<std::size_t> referenced(n, 0);
    std::vector<std::size_t> peel;
    for (std::size_t i = 0; i < n; ++i) {
      if (waiting[i] == 0) continue;
      for (const std::size_t child : children[i]) referenced[i] += waiting[child] != 0 ? 1 : 0;
      if (referenced[i] == 0) peel.push_back(i);
    }
    std::vector<bool> left(n);
    for (std::size_t i = 0; i < n; ++i) left[i] = waiting[i] != 0;
    while (!peel.empty()) {
      const std::size_t i = peel.back();
      peel.pop_back();
      left[i] = false;
      for (const std::size_t parent : parents[i]) {
        if (left[parent] && --referenced[parent] == 0) peel.push_back(parent);
      }
    }
    std::vector<std::string> cycle;
    for (std::size_t i = 0; i < n; ++i) {
      if (left[i]) cycle.push_back(tables[i].name);
    }
    return std::unexpected(std::move(cycle));
  }
  std::vector<DumpedTable> out;
  out.reserve(n);
  for (const std::size_t i : order) out.push_back(std::move(tables[i]));
  return out;
}

std::string row_key_text(const sql::Row& row, std::span<const std::uint16_t> positions) {
  std::string text;
  for (const std::uint16_t p : positions) {
    if (p >= row.size() || row[p].is_null()) return {};
    literal_into(text, row[p]);
    text += '\0';
  }
  return text;
}

// The order in which a table's rows load when its foreign keys reference the
// table itself: each row after the row it references (matched by value), else
// in key order. None when rows reference each other in a cycle.
std::optional<std::vector<std::size_t>> self_reference_order(const sql::TableSchema& schema,
                                                             const std::vector<sql::Row>& rows) {
  struct Edge {
    std::vector<std::uint16_t> child;
    std::unordered_map<std::string, std::size_t> parents;  // referred key text -> row
  };
  std::vector<Edge> edges;
  for (const sql::ForeignKeyDef& fk : schema.foreign_keys) {
    if (fk.foreign_table != schema.name) continue;
    std::vector<std::uint16_t> referred;
    for (const std::string& name : fk.referred_columns) {
      for (const sql::TableColumn& column : schema.columns) {
        if (column.name == name) referred.push_back(column.position);
      }
    }
    if (fk.referred_columns.empty()) referred.assign(schema.primary_key.begin(), schema.primary_key.end());
    Edge edge{fk.columns, {}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string key = row_key_text(rows[r], referred);
      if (!key.empty()) edge.parents.emplace(std::move(key), r);
    }
    edges.push_back(std::move(edge));
  }
  std::vector<std::size_t> order;
  if (edges.empty()) return order;
  // 0 not placed, 1 on the walk, 2 placed; an explicit stack, as the chain
  // of references is as long as the data makes it.
  std::vector<std::uint8_t> state(rows.size(), 0);
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (state[start] != 0) continue;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{start, 0}};  // row, next edge
    state[start] = 1;
    while (!stack.empty()) {
      auto& [row, next] = stack.back();
      if (next == edges.size()) {
        state[row] = 2;
        order.push_back(row);
        stack.pop_back();
        continue;
      }
      const Edge& edge = edges[next++];
      auto parent = edge.parents.find(row_key_text(rows[row], edge.child));
      if (parent == edge.parents.end() || parent->second == row || state[parent->second] == 2) continue;
      if (state[parent->second] == 1) return std::nullopt;
      state[parent->second] = 1;
      stack.emplace_back(parent->second, 0);
    }
  }
  return order;
}

// A materialized view is written as its definition, not as a table: its
// columns may have types no table can declare (an array), and loading it
// runs its query again, as a refresh would.
void matview_into(std::string& out, const MatviewText& view) {
  out += fmt::format("CREATE MATERIALIZED VIEW {} AS {}{};\n", dump_identifier(view.name),
                     view.select_sql, view.populated ? "" : " WITH NO DATA");
}

}  // namespace

std::optional<std::string> dump_refusal(const sql::session::Connection& connection,
                                        std::optional<std::string_view> table) {
  std::vector<MatviewText> matviews = connection.materialized_views();
  std::sort(matviews.begin(), matviews.end(),
            [](const MatviewText& a, const MatviewText& b) { return a.name < b.name; });
  for (const MatviewText& view : matviews) {
    if (view.views_read.empty()) continue;
    if (table && ascii_lowercase(view.name).view() != ascii_lowercase(*table).view()) continue;
    return fmt::format(
        "Error: cannot dump materialized view '{}': it reads view '{}', which a dump does not hold; "
        "drop it or dump the tables one at a time",
        view.name, view.views_read.front());
  }
  if (!table) {
    // A key to what the dump holds no table for (a table that is gone, a
    // materialized view) would refuse its CREATE TABLE at the load.
    const std::vector<DumpedTable> tables = dumped_tables(connection, matviews);
    for (const DumpedTable& t : tables) {
      for (const sql::ForeignKeyDef& fk : t.schema.foreign_keys) {
        const bool held = std::any_of(tables.begin(), tables.end(),
                                      [&](const DumpedTable& other) { return other.name == fk.foreign_table; });
        if (held) continue;
        return fmt::format("Error: cannot dump table '{}': its foreign key references '{}', which is not a table "
                           "the dump holds; drop the key's column first",
                           t.name, fk.foreign_table);
      }
    }
    auto ordered = table_load_order(tables);
    if (!ordered) {
      std::string names;
      for (const std::string& name : ordered.error()) names += fmt::format("{}'{}'", names.empty() ? "" : ", ", name);
      return fmt::format("Error: cannot dump tables {}: their foreign keys reference each other in a cycle, "
                         "which no order of CREATE TABLE loads",
                         names);
    }
  }
  // Files of older versions may hold a table named "": no statement reads
  // its columns by that name, and none could make it again at the load.
  const std::vector<std::string> tables = connection.tables();
  if ((!table || table->empty()) && std::ranges::find(tables, std::string()) != tables.end()) {
    return "Error: cannot dump table \"\": an empty name can no longer be read or loaded; "
           "rename it first (ALTER TABLE \"\" RENAME TO new_name)";
  }
  return std::nullopt;
}

Result<bool, std::error_code> dump_command(sql::session::Connection& connection,
                                           std::optional<std::string_view> table, int fd) {
  std::vector<MatviewText> matviews = connection.materialized_views();
  const auto matview_named = [&](std::string_view name) {
    return std::find_if(matviews.begin(), matviews.end(), [&](const MatviewText& view) {
      return ascii_lowercase(view.name).view() == ascii_lowercase(name).view();
    });
  };
  std::vector<std::string> names;
  std::vector<MatviewText> views_to_write;
  if (table) {
    if (auto found = matview_named(*table); found != matviews.end()) {
      views_to_write.push_back(*found);
    } else if (const auto schema = connection.table_schema(*table); !schema || !schema->temporary) {
      // A TEMP table belongs to its session: named or not, a dump leaves it out.
      names.emplace_back(*table);
    }
  } else {
    // dump_refusal turned a cycle away; should one appear since, by name.
    std::vector<DumpedTable> tables = dumped_tables(connection, matviews);
    auto ordered = table_load_order(tables);
    for (DumpedTable& t : ordered ? *ordered : tables) names.push_back(std::move(t.name));
    views_to_write = loadable_order(std::move(matviews));
  }
  DumpSink sink(fd);
  std::string& out = sink.text();
  out += "BEGIN TRANSACTION;\n";
  bool ok = true;
  for (const std::string& name : names) {
    const std::optional<sql::TableSchema> schema = connection.table_schema(name);
    if (!schema) {
      out += fmt::format("-- Error: table '{}' not found\n", name);
      ok = false;
      continue;
    }
    const std::string table_name = dump_identifier(name);
    out += create_table_text(table_name, *schema, NameStyle::Quoted);
    // A generated column is computed again at the load, and takes no value.
    std::string column_list;
    std::vector<std::size_t> written;
    for (const sql::TableColumn& column : schema->columns) {
      if (column.generated_kind) continue;
      if (!column_list.empty()) column_list += ", ";
      column_list += dump_identifier(column.name);
      written.push_back(column.position);
    }
    auto rows = connection.query(fmt::format("SELECT * FROM {};", table_name));
    if (!rows) {
      out += fmt::format("-- Error dumping {}: {}\n", name, rows.error().message());
      ok = false;
      continue;
    }
    // Every row must carry a value for each column the INSERT names.
    if (rows->columns.size() != schema->columns.size()) {
      out += fmt::format("-- Error dumping {}: its rows read {} of its {} columns\n", name,
                         rows->columns.size(), schema->columns.size());
      ok = false;
      continue;
    }
    const std::optional<std::vector<std::size_t>> order = self_reference_order(*schema, rows->rows);
    if (!order) {
      out += fmt::format("-- Error dumping {}: its rows reference each other in a cycle\n", name);
      ok = false;
      continue;
    }
    const std::string head = fmt::format("INSERT INTO {} ({}) VALUES (", table_name, column_list);
    for (std::size_t n = 0; n < rows->rows.size(); ++n) {
      const sql::Row& row = rows->rows[order->empty() ? n : (*order)[n]];
      out += head;
      for (std::size_t i = 0; i < written.size(); ++i) {
        if (i > 0) out += ", ";
        literal_into(out, row[written[i]]);
      }
      out += ");\n";
      ORV_CHECK(sink.flush_if_full());
    }
    // After the rows: an index is built over what is there, as it was in
    // the source, and a unique one then checks only the rows its
    // predicate admits.
    indexes_into(out, table_name, *schema);
  }
  for (const MatviewText& view : views_to_write) {
    matview_into(out, view);
    // Its indexes are on the table that holds its rows, of the same name.
    const std::optional<sql::TableSchema> schema = connection.table_schema(view.name);
    if (schema) indexes_into(out, dump_identifier(view.name), *schema);
  }
  out += "COMMIT;\n";
  ORV_CHECK(sink.flush());
  return ok;
}

}  // namespace orvanta::cli
