/*
 * Evaluates the source to one document and turns each node the root path reaches into rows. The
 * names are gathered first, in declaration order with NESTED lists in place, and context_rows lays
 * values out in that same order, which is what pairs a value with its name. It calls itself for
 * NESTED lists and multiplies their rows. Matched nodes are pointers into the document, so the
 * document has to outlive the row building.
 */
#include "sql/select/json_table.h"

#include <charconv>
#include <span>
#include <string>
#include <variant>

#include "sql/eval/cast.h"
#include "sql/eval/eval_context.h"
#include "sql/json/json_path_access.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_text.h"

namespace orvanta::sql::select {

namespace {

using frontend::JsonTableColumn;
using Kind = JsonValue::Kind;

SqlError too_deep() {
  return SqlError::Unsupported{"JSON_TABLE NESTED deeper than " + std::to_string(kMaxJsonTableNesting) + " levels"};
}

// Walks depth first: columns a, NESTED (b, c), d give the names a, b, c, d. The top list is depth
// 0, so 64 nested levels pass and the 65th is refused, which bounds the recursion.
Result<void, SqlError> column_names(std::span<const JsonTableColumn> columns, int depth,
                                    std::vector<std::string>& out) {
  if (depth > kMaxJsonTableNesting) return std::unexpected(too_deep());
  for (const JsonTableColumn& c : columns) {
    if (const auto* named = std::get_if<JsonTableColumn::Named>(&c.column)) {
      out.push_back(named->name);
    } else if (const auto* ordinal = std::get_if<JsonTableColumn::Ordinality>(&c.column)) {
      out.push_back(ordinal->name);
    } else {
      ORV_CHECK(column_names(std::get<JsonTableColumn::Nested>(c.column).columns, depth + 1, out));
    }
  }
  return {};
}

// The nodes `steps` reach from `root`, in order; borrowed from the document.
Result<std::vector<const JsonValue*>, SqlError> eval_path(const JsonValue& root, std::span<const PathStep> steps,
                                                          CancelPoll& poll) {
  // The set starts as the root alone, so a path without steps matches the root itself.
  std::vector<const JsonValue*> current{&root};
  for (const PathStep& step : steps) {
    std::vector<const JsonValue*> next;
    for (const JsonValue* node : current) {
      ORV_TRY(poll.poll());
      if (step.kind == PathStep::Kind::Key) {
        // A node of the wrong kind drops out of the set without an error; other nodes go on.
        if (node->kind() != Kind::Object) continue;
        if (const JsonValue* member = node->as_object().find(step.key)) next.push_back(member);
      } else if (node->kind() == Kind::Array) {
        const JsonValue::Array& elements = node->as_array();
        if (step.kind == PathStep::Kind::Wildcard) {
          for (const JsonValue& e : elements) next.push_back(&e);
        } else if (auto at = json_array_position(elements.size(), step.index)) {
          next.push_back(&elements[*at]);
        }
      }
    }
    current = std::move(next);
  }
  // Opens one more level of arrays, and one only: over [[1, 2], 3] the step leaves [1, 2] and 3,
  // and this gives 1, 2, 3. An empty inner array adds nothing, and a node that is no array stays
  // as it is.
  if (!steps.empty() && steps.back().kind == PathStep::Kind::Wildcard) {
    std::vector<const JsonValue*> flat;
    for (const JsonValue* node : current) {
      ORV_TRY(poll.poll());
      if (node->kind() != Kind::Array) {
        flat.push_back(node);
        continue;
      }
      for (const JsonValue& e : node->as_array()) flat.push_back(&e);
    }
    current = std::move(flat);
  }
  return current;
}

Result<std::vector<const JsonValue*>, SqlError> matches(const JsonValue& node, const std::string& path,
                                                        CancelPoll& poll) {
  // The steps live only for this call; the returned pointers lead into the node's document, not
  // into them.
  const PathSteps steps = ORV_TRY(json_path_extract(path, poll));
  return eval_path(node, steps, poll);
}

SqlError cannot_coerce(DataType ty) {
  std::string name;
  ty.fmt_display(name);
  return SqlError::InvalidValue{"JSON_TABLE: cannot coerce value to " + name};
}

// A matched node as a value of the column's type.
Result<Value, SqlError> convert(const JsonValue& node, DataType ty, CancelPoll& poll) {
  // Tested before the column's type, so a JSON null becomes an SQL NULL even in a JSON column.
  if (node.is_null()) return Value();
  const TypeTag tag = ty.tag();
  if (node.kind() == Kind::Number && tag == TypeTag::Integer) {
    const std::string& text = node.number_text();
    std::int64_t i = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    // The whole text has to be read: 1.5 stops at the point and is refused, not cut to 1, and a
    // number past the 64-bit range fails through ec.
    if (ec != std::errc() || p != text.data() + text.size()) {
      return std::unexpected(SqlError::InvalidValue{"JSON_TABLE: number not i64"});
    }
    return Value::integer(i);
  }
  if (node.kind() == Kind::Number && tag == TypeTag::Real) {
    const std::string& text = node.number_text();
    double d = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || p != text.data() + text.size()) {
      return std::unexpected(SqlError::InvalidValue{"JSON_TABLE: number not f64"});
    }
    return Value::real(d);
  }
  if (node.kind() == Kind::Bool && tag == TypeTag::Boolean) return Value::boolean(node.as_bool());
  // Has to come before the text road below, so that a string or number stays a JSON value here.
  if (tag == TypeTag::Json || tag == TypeTag::Jsonb) return json_to_value_uncancellable(node, ty);
  // A string gives its own characters, without quotes; any other node gives its JSON text.
  std::string text = node.kind() == Kind::String ? ORV_TRY(json_string_from_bytes(node.as_string(), poll))
                                                 : ORV_TRY(render_json(node, false, poll));
  if (tag == TypeTag::Text) return Value::text(text);
  // The remaining pairs go through a cast from text, such as a string into an INTEGER column. The
  // cast's own error is replaced by one that names the column's type.
  auto cast = eval::eval_cast(Value::text(text), ty);
  if (!cast) return std::unexpected(cannot_coerce(ty));
  return std::move(*cast);
}

// Appends the rows one context node gives: its scalar values, repeated for
// every combination of one row per NESTED group (the last group fastest).
Result<void, SqlError> context_rows(const JsonValue& node, std::span<const JsonTableColumn> columns,
                                    std::int64_t ordinal, int depth, std::vector<Row>& out, CancelPoll& poll) {
  if (depth > kMaxJsonTableNesting) return std::unexpected(too_deep());
  struct Group {
    // Index in the output row of the group's first value; the values up to position + width belong
    // to the group.
    std::size_t position;
    std::size_t width;
    // Holds at least one row once the group is stored, which the combination loop relies on when
    // it indexes it.
    std::vector<Row> rows;
  };
  Row scalars;
  std::vector<Group> groups;
  for (const JsonTableColumn& c : columns) {
    if (const auto* named = std::get_if<JsonTableColumn::Named>(&c.column)) {
      const auto found = ORV_TRY(matches(node, named->path, poll));
      if (named->exists) {
        // Tests for a match, not for a value: a path that reaches a JSON null gives true.
        scalars.push_back(Value::boolean(!found.empty()));
      } else {
        // Only the first match counts, and later ones are ignored; no match gives NULL.
        scalars.push_back(found.empty() ? Value() : ORV_TRY(convert(*found.front(), named->ty, poll)));
      }
    } else if (std::holds_alternative<JsonTableColumn::Ordinality>(c.column)) {
      // The same number goes to every row of this context node. Nested lists count from 1 again
      // under each parent node.
      scalars.push_back(Value::integer(ordinal));
    } else {
      const auto& nested = std::get<JsonTableColumn::Nested>(c.column);
      std::vector<std::string> names;
      // Gathered only for their count, which includes the columns of deeper lists and so equals
      // the width of the rows made below.
      ORV_CHECK(column_names(nested.columns, depth + 1, names));
      Group group{scalars.size(), names.size(), {}};
      const auto found = ORV_TRY(matches(node, nested.path, poll));
      for (std::size_t k = 0; k < found.size(); ++k) {
        ORV_CHECK(context_rows(*found[k], nested.columns, static_cast<std::int64_t>(k + 1), depth + 1, group.rows,
                               poll));
      }
      // A group without matches gives one row of NULLs, so the context node's scalars still come
      // out, as in an outer join.
      if (group.rows.empty()) group.rows.emplace_back(group.width);
      scalars.resize(scalars.size() + group.width);  // the group's values are filled per combination
      groups.push_back(std::move(group));
    }
  }
  // Counts like an odometer, one digit per group. Groups of 2 and 3 rows give 6 rows: (0,0),
  // (0,1), (0,2), (1,0) and so on. Without groups the loop emits the scalars once and ends.
  std::vector<std::size_t> pick(groups.size(), 0);
  while (true) {
    ORV_TRY(poll.poll());
    Row row = scalars;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const Row& part = groups[g].rows[pick[g]];
      std::copy(part.begin(), part.end(), row.begin() + static_cast<std::ptrdiff_t>(groups[g].position));
    }
    out.push_back(std::move(row));
    // A digit that reaches its group's row count returns to 0 and carries to the group on its
    // left; a carry out of the first group means every combination is done.
    std::size_t g = groups.size();
    while (g > 0 && ++pick[g - 1] == groups[g - 1].rows.size()) pick[--g] = 0;
    if (g == 0) return {};
  }
}

}  // namespace

Result<NamedRelation, SqlError> json_table_rows(const SelectEnv& env, const frontend::JsonTableSpec& spec) {
  NamedRelation relation;
  // Runs before the source is evaluated, so a list nested too deep is refused even when the source
  // is NULL.
  ORV_CHECK(column_names(spec.columns, 0, relation.columns));
  relation.collations.assign(relation.columns.size(), Collation::Binary);
  // Columns are named as declared, and taken whole.
  relation.answers.assign(relation.columns.size(), 0);
  eval::EvalScope scope;
  scope.interrupt = env.cancel;
  const Value source = ORV_TRY(eval::eval_expr_in_context(spec.source, eval::EvalEnv{scope}));
  if (source.is_null()) return relation;
  CancelPoll poll(env.cancel);
  const JsonValue document = ORV_TRY(json_from_sql_value(source, poll));
  const auto roots = ORV_TRY(matches(document, spec.root_path, poll));
  for (std::size_t k = 0; k < roots.size(); ++k) {
    ORV_CHECK(context_rows(*roots[k], spec.columns, static_cast<std::int64_t>(k + 1), 0, relation.rows, poll));
  }
  return relation;
}

}  // namespace orvanta::sql::select
