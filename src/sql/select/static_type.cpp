#include "sql/select/static_type.h"

#include <fmt/core.h>

#include "common/identifier.h"
#include "sql/eval/cast.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/expr_placement.h"
#include "sql/frontend/query.h"

namespace orvanta::sql::select {
namespace {

std::string type_word(TypeTag t) { return ascii_lowercase(type_tag_name(t)).to_string(); }

// The wider of two matching types: REAL over INTEGER, TIMESTAMP over DATE.
TypeTag wider(TypeTag a, TypeTag b) {
  if (a == TypeTag::Real || b == TypeTag::Real) return TypeTag::Real;
  if (a == TypeTag::Timestamp || b == TypeTag::Timestamp) return TypeTag::Timestamp;
  return a;
}

// The text a string literal was written with, also after it took a type.
std::optional<std::string_view> written_text(const Expr& e) {
  if (const auto* l = e.as<Expr::Literal>(); l != nullptr && l->written && l->written->is(TypeTag::Text)) {
    return l->written->as_text();
  }
  return frontend::literal_text_of(e);
}

// A string literal resolved to `target` must read as it. Only the numbers
// are judged, whose text the cast reads at least as widely as PostgreSQL's
// input does (BOOLEAN's it reads more narrowly: ' t ', 'Y'); the
// rest pass as written, so no text PostgreSQL reads is refused.
Result<void, SqlError> check_literal_reads_as(const Expr& literal, TypeTag target) {
  if (target != TypeTag::Integer && target != TypeTag::Real) return {};
  const auto text = written_text(literal);
  if (!text) return {};
  if (eval::eval_cast(Value::text(*text), DataType(target))) return {};
  return std::unexpected(
      SqlError::Plan{fmt::format("invalid input syntax for type {}: \"{}\"", type_word(target), *text)});
}

// The types a string literal is converted to when it resolves to them: the
// numbers (whose text resolution already judged) and those whose cast reads
// a subset of PostgreSQL's spellings, converted only where it reads the text.
bool converts_to(TypeTag t) {
  return t == TypeTag::Integer || t == TypeTag::Real || t == TypeTag::Boolean || t == TypeTag::Date ||
         t == TypeTag::Timestamp;
}

}  // namespace

const Value& literal_value_as_written(const Expr& literal) {
  const auto& l = *literal.as<Expr::Literal>();
  return l.written ? *l.written : l.value;
}

void settle_literals(std::span<const StaticType> inputs, const StaticType& resolved) {
  for (const StaticType& t : inputs) {
    if (!t.is_unknown() || t.literal == nullptr) continue;
    // The statement is bound by its owner before it runs, and its binding
    // is the one writer of a literal's resolved value.
    auto* literal = const_cast<Expr*>(t.literal)->as<Expr::Literal>();
    if (literal == nullptr) continue;
    Value text = literal->written ? *literal->written : literal->value;
    if (!text.is(TypeTag::Text)) continue;
    std::optional<Value> converted;
    if (resolved.is_known() && converts_to(resolved.tag)) {
      if (auto cast = eval::eval_cast(text, DataType(resolved.tag))) converted = std::move(*cast);
    }
    if (converted) {
      literal->value = std::move(*converted);
      literal->written = std::move(text);
    } else if (literal->written) {
      literal->value = std::move(text);
      literal->written.reset();
    }
  }
}

const char* set_operation_keyword(frontend::CompoundOperator op) {
  switch (op) {
    case frontend::CompoundOperator::Union: return "UNION";
    case frontend::CompoundOperator::Intersect: return "INTERSECT";
    case frontend::CompoundOperator::Except: return "EXCEPT";
  }
  return "UNION";
}

bool types_match(TypeTag a, TypeTag b) {
  const auto family = [](TypeTag t) {
    if (t == TypeTag::Real) return TypeTag::Integer;
    if (t == TypeTag::Date) return TypeTag::Timestamp;
    return t;
  };
  return family(a) == family(b);
}

SqlError unmatched_types(std::string_view keyword, TypeTag a, TypeTag b) {
  return SqlError::Plan{fmt::format("{} types {} and {} cannot be matched", keyword, type_word(a), type_word(b))};
}

Result<StaticType, SqlError> resolve_common_type(std::string_view keyword, std::span<const StaticType> inputs) {
  std::optional<TypeTag> resolved;
  bool untyped = false;
  const Expr* first_literal = nullptr;
  for (const StaticType& t : inputs) {
    if (t.is_unknown()) {
      if (first_literal == nullptr) first_literal = t.literal;
      continue;
    }
    if (!t.is_known()) {
      untyped = true;
      continue;
    }
    if (!resolved) {
      resolved = t.tag;
    } else if (!types_match(*resolved, t.tag)) {
      return std::unexpected(unmatched_types(keyword, *resolved, t.tag));
    } else {
      resolved = wider(*resolved, t.tag);
    }
  }
  if (untyped) return StaticType{};
  if (!resolved) return StaticType::unknown(first_literal);
  for (const StaticType& t : inputs) {
    if (t.is_unknown() && t.literal != nullptr) ORV_CHECK(check_literal_reads_as(*t.literal, *resolved));
  }
  return StaticType::known(*resolved);
}

}  // namespace orvanta::sql::select
