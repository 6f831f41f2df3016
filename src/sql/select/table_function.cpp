/*
 * Turns a function call in the first FROM position into an ordinary relation: eval_table_function
 * picks the road by the written name, evaluates the call to a NamedRelation, stores it in a copy
 * of the WITH map and returns a copy of the statement that reads it. One road fills rows of a
 * catalog table's columns from JSON objects, one passes evaluated arguments to the JSON row
 * functions, one runs JSON_TABLE. The first two give the relation one collation and one answers
 * entry per column. An error on any road ends the rewrite with no statement returned.
 */
#include "sql/select/table_function.h"

#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/identifier.h"
#include "sql/catalog/catalog.h"
#include "sql/eval/cast.h"
#include "sql/eval/eval_context.h"
#include "sql/frontend/lowering_support.h"
#include "sql/json/json_sql.h"
#include "sql/json/json_table_functions.h"
#include "sql/json/json_text.h"
#include "sql/rows/table_schema.h"
#include "sql/select/json_table.h"

namespace orvanta::sql::select {

namespace {

using frontend::SelectStmt;

constexpr std::size_t kCancelStride = 256;

// A function must be listed here to reach json_table_function_rows; an unlisted name with
// arguments, other than the two populate functions, ends as unsupported.
constexpr std::array<std::string_view, 10> kJsonRowFunctions = {
    "json_each",           "jsonb_each",           "json_each_text",           "jsonb_each_text",
    "json_object_keys",    "jsonb_object_keys",    "json_array_elements",      "jsonb_array_elements",
    "json_array_elements_text", "jsonb_array_elements_text"};

bool is_json_row_function(std::string_view name) {
  for (std::string_view known : kJsonRowFunctions) {
    if (eq_ignore_ascii_case(name, known)) return true;
  }
  return false;
}

Result<void, SqlError> poll(const SelectEnv& env, std::size_t k) {
  // Tests the flag at k = 0, 256, 512 and so on, so a loop of even one element polls once and an
  // empty loop not at all.
  if (k % kCancelStride == 0 && is_cancelled(env.cancel)) return std::unexpected(cancelled_error());
  return {};
}

// An argument's value; no FROM column is in scope.
Result<Value, SqlError> eval_argument(const SelectEnv& env, const Expr& arg) {
  eval::EvalScope scope;
  scope.interrupt = env.cancel;
  return eval::eval_expr_in_context(arg, eval::EvalEnv{scope});
}

Result<std::vector<Value>, SqlError> eval_arguments(const SelectEnv& env, std::span<const Expr> args) {
  std::vector<Value> values;
  values.reserve(args.size());
  for (std::size_t k = 0; k < args.size(); ++k) {
    ORV_CHECK(poll(env, k));
    values.push_back(ORV_TRY(eval_argument(env, args[k])));
  }
  return values;
}

// A JSON member as the SQL value a cast starts from: BOOLEAN, INTEGER when
// the number is a 64-bit integer, else REAL when finite, else NULL; TEXT for
// a string; the compact text of an array or object.
Result<Value, SqlError> member_value(const JsonValue& member) {
  switch (member.kind()) {
    case JsonValue::Kind::Null: return Value();
    case JsonValue::Kind::Bool: return Value::boolean(member.as_bool());
    case JsonValue::Kind::String: return Value::text(member.as_string());
    case JsonValue::Kind::Number: {
      const std::string& text = member.number_text();
      const char* end = text.data() + text.size();
      std::int64_t i = 0;
      // Accepted as INTEGER only if the whole text is consumed: 12 is, while 1.0 stops at the
      // point and 9223372036854775808 is out of range, and both go on to the REAL attempt.
      if (auto [p, ec] = std::from_chars(text.data(), end, i); ec == std::errc() && p == end) {
        return Value::integer(i);
      }
      double d = 0;
      if (auto [p, ec] = std::from_chars(text.data(), end, d); ec == std::errc() && p == end && std::isfinite(d)) {
        return Value::real(d);
      }
      // 1e400 ends here: it is out of range for a double too.
      return Value();
    }
    default: {
      std::string text;
      ORV_CHECK(write_json_text(member, text));
      return Value::text(text);
    }
  }
}

// One row of `columns` from an object: keys match column names byte for
// byte; a missing key or a JSON null is NULL.
Result<Row, SqlError> populate_record_from_json(const JsonObject& object, std::span<const TableColumn> columns,
                                                const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  Row row;
  row.reserve(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const TableColumn& column = columns[k];
    if (k % kCancelStride == 0 && k > 0 && is_cancelled(cancel)) return std::unexpected(cancelled_error());
    // The loop follows the columns, so keys of the object that match no column are ignored and the
    // row has one value per column.
    const JsonValue* member = object.find(column.name);
    if (member == nullptr || member->is_null()) {
      row.emplace_back();
      continue;
    }
    const TypeTag tag = column.data_type.tag();
    if (tag == TypeTag::Text && member->kind() == JsonValue::Kind::String) {
      row.push_back(Value::text(member->as_string()));
    } else if (tag == TypeTag::Json || tag == TypeTag::Jsonb) {
      // Handled apart from the cast because member_value would strip a JSON string to its bare
      // characters, which need not be JSON text.
      row.push_back(ORV_TRY(json_to_value_uncancellable(*member, column.data_type)));
    } else {
      if (member->kind() != JsonValue::Kind::String && is_cancelled(cancel)) {
        return std::unexpected(cancelled_error());
      }
      // Two steps: 1.5 for a TEXT column becomes REAL 1.5 and is then cast to TEXT; a failing cast
      // ends the whole row.
      row.push_back(ORV_TRY(eval::eval_cast(ORV_TRY(member_value(*member)), column.data_type)));
    }
  }
  return row;
}

// JSONB_POPULATE_RECORD and JSONB_POPULATE_RECORDSET: the row type's columns
// and one row for the object, or one per object of the array.
Result<NamedRelation, SqlError> populate_rows(const SelectEnv& env, std::string_view written,
                                              std::span<const Expr> args) {
  const std::string name = frontend::upper_ascii(written);
  // Any other name would be treated as the single-record form, so the caller must have matched one
  // of the two names first.
  const bool recordset = name == "JSONB_POPULATE_RECORDSET";
  if (args.size() != 2) {
    return std::unexpected(SqlError::InvalidValue{name + " requires 2 arguments: NULL::table_type, jsonb"});
  }
  const auto* type = args[0].as<Expr::TypedNullRecord>();
  if (type == nullptr) {
    return std::unexpected(SqlError::InvalidValue{name + ": first argument must be NULL::table_type"});
  }
  const TableSchema* table = env.catalog.lookup_table(ascii_lowercase(type->type_name).view());
  if (table == nullptr) {
    return std::unexpected(SqlError::TableNotFound{"row type '" + type->type_name + "' (used in " + name + ")"});
  }
  NamedRelation relation;
  // The columns are set before the document is looked at, so a NULL document or an empty array
  // still gives a relation with the table's column names and no rows.
  for (const TableColumn& c : table->columns) relation.columns.push_back(c.name);
  relation.collations.assign(relation.columns.size(), Collation::Binary);
  relation.answers.assign(relation.columns.size(), 0);
  const Value document = ORV_TRY(eval_argument(env, args[1]));
  if (document.is_null()) return relation;
  CancelPoll json_poll(env.cancel);
  const JsonValue tree = ORV_TRY(json_from_sql_value(document, json_poll));
  if (!recordset) {
    if (tree.kind() != JsonValue::Kind::Object) {
      return std::unexpected(SqlError::InvalidValue{"jsonb_populate_record requires JSON object"});
    }
    relation.rows.push_back(ORV_TRY(populate_record_from_json(tree.as_object(), table->columns, env.cancel)));
    return relation;
  }
  if (tree.kind() != JsonValue::Kind::Array) {
    return std::unexpected(SqlError::InvalidValue{"jsonb_populate_recordset requires JSON array"});
  }
  const JsonValue::Array& elements = tree.as_array();
  relation.rows.reserve(elements.size());
  for (std::size_t k = 0; k < elements.size(); ++k) {
    ORV_CHECK(poll(env, k));
    // One element that is no object fails the call, JSON null included: [{"a": 1}, null] is an
    // error, not one row and a NULL row.
    if (elements[k].kind() != JsonValue::Kind::Object) {
      return std::unexpected(SqlError::InvalidValue{"jsonb_populate_recordset array elements must be objects"});
    }
    relation.rows.push_back(ORV_TRY(populate_record_from_json(elements[k].as_object(), table->columns, env.cancel)));
  }
  return relation;
}

Result<NamedRelation, SqlError> json_function_rows(const SelectEnv& env, std::string_view written,
                                                   std::span<const Expr> args) {
  const std::vector<Value> values = ORV_TRY(eval_arguments(env, args));
  TableFunctionRows produced = ORV_TRY(json_table_function_rows(written, values, env.cancel));
  NamedRelation relation;
  // Both lists are sized before the columns are moved out below; after the move the count could no
  // longer be read from produced.
  relation.collations.assign(produced.columns.size(), Collation::Binary);
  relation.answers.assign(produced.columns.size(), 0);
  relation.columns = std::move(produced.columns);
  relation.rows = std::move(produced.rows);
  return relation;
}

}  // namespace

Result<std::optional<TableFunctionRewrite>, SqlError> eval_table_function(const SelectEnv& env,
                                                                          const SelectStmt& select,
                                                                          const CteMap& ctes) {
  NamedRelation relation;
  if (select.from_args) {
    const std::string& written = *select.from;
    const std::span<const Expr> args = *select.from_args;
    if (eq_ignore_ascii_case(written, "jsonb_populate_record") ||
        eq_ignore_ascii_case(written, "jsonb_populate_recordset")) {
      relation = ORV_TRY(populate_rows(env, written, args));
    } else if (is_json_row_function(written)) {
      // Calls without arguments come here too: json_each() is matched by name before the
      // empty-argument case could read it as a relation.
      relation = ORV_TRY(json_function_rows(env, written, args));
    } else if (!args.empty()) {
      return std::unexpected(SqlError::Unsupported{"table function: " + written});
    } else {
      // A name written with empty parentheses and no function of that name:
      // read as the relation it names.
      TableFunctionRewrite plain{select, ctes};
      // Clearing from_args turns t() into t; the WITH map goes along unchanged.
      plain.select.from_args.reset();
      return plain;
    }
  } else if (select.from_json_table) {
    relation = ORV_TRY(json_table_rows(env, *select.from_json_table));
  } else {
    return std::nullopt;
  }
  const std::string name = synthetic_from_name(0);
  TableFunctionRewrite out{select, ctes};
  out.ctes[name] = std::make_shared<NamedRelation>(std::move(relation));
  // Takes the name from the input statement, as from is about to be overwritten: json_each(x)
  // without an alias gets the alias json_each, so json_each.key still has a source of that name.
  out.select.from_alias = select.from_alias ? *select.from_alias : *select.from;
  out.select.from = name;
  // With both call forms cleared, the statement names a plain relation, and passing it in again
  // gives nullopt.
  out.select.from_args.reset();
  out.select.from_json_table.reset();
  return out;
}

}  // namespace orvanta::sql::select
