/*
 * Turns error payloads into user messages and diagnostic text, and defines the copying, moving and
 * destruction of the error. A message is made by visiting the payload with a Displayer, which
 * appends to the caller's string. The diagnostic text puts the variant name in front of that
 * message, except that a Storage payload supplies the wrapped error's own diagnostic text instead.
 */
#include "sql/value/sql_error.h"

#include <fmt/core.h>

#include <iterator>

namespace orvanta::sql {

namespace {

using E = SqlError;

// List order makes each entry's position equal to its payload's variant index: 0 is "Parse", 5 is
// "DuplicateKey".
constexpr const char* kVariantNames[] = {
#define ORV_SQL_ERROR_NAME(variant) #variant,
    ORV_SQL_ERROR_VARIANTS(ORV_SQL_ERROR_NAME)
#undef ORV_SQL_ERROR_NAME
};
static_assert(std::size(kVariantNames) == E::kVariantCount);

// Visitor with one overload per payload type. The payloads do not convert to one another and there
// is no catch-all, so a variant added to the list without an overload here stops the build.
// Overloads are picked by type, so their order is free: RecursiveCteTooLarge stands beside the
// other recursive CTE errors although its ordinal is near the end.
struct Displayer {
  std::string& out;

  // The format string is checked against the argument types at compile time. Texts enter only as
  // arguments, so braces in a table name such as a{}b are printed as they are, not read as
  // placeholders.
  template <class... Args>
  void put(fmt::format_string<Args...> f, Args&&... args) {
    fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
  }

  void operator()(const E::Parse& e) { put("parse error: {}", e.text); }
  void operator()(const E::Plan& e) { put("plan error: {}", e.text); }
  void operator()(const E::TableNotFound& e) { put("table '{}' not found", e.name); }
  void operator()(const E::TableAlreadyExists& e) { put("table '{}' already exists", e.name); }
  void operator()(const E::ColumnNotFound& e) { put("column '{}' not found", e.name); }
  void operator()(const E::DuplicateKey&) { out += "duplicate primary key"; }
  void operator()(const E::NotNullViolation& e) { put("NOT NULL constraint failed: {}", e.column); }
  void operator()(const E::TypeMismatch& e) { put("type mismatch: expected {}, got {}", e.expected, e.got); }
  void operator()(const E::PrimaryKeyRequired&) { out += "primary key required"; }
  void operator()(const E::DuplicateColumn& e) { put("duplicate column: {}", e.name); }
  void operator()(const E::RowTooLarge& e) {
    put("row too large: encoded size {} exceeds limit {}", e.size, e.max);
  }
  void operator()(const E::KeyTooLarge& e) {
    put("key too large: encoded size {} exceeds limit {}", e.size, e.max);
  }
  void operator()(const E::Unsupported& e) { put("unsupported: {}", e.text); }
  void operator()(const E::InvalidValue& e) { put("invalid value: {}", e.text); }
  void operator()(const E::DivisionByZero&) { out += "division by zero"; }
  void operator()(const E::IntegerOverflow&) { out += "integer overflow"; }
  void operator()(const E::AmbiguousColumn& e) { put("column '{}' is ambiguous", e.name); }
  void operator()(const E::IndexNotFound& e) { put("index '{}' not found", e.name); }
  void operator()(const E::IndexAlreadyExists& e) { put("index '{}' already exists", e.name); }
  void operator()(const E::UniqueViolation& e) {
    put("unique constraint violated on index '{}'", e.index);
  }
  void operator()(const E::CheckViolation& e) { put("CHECK constraint failed: {}", e.text); }
  void operator()(const E::ForeignKeyViolation& e) {
    put("FOREIGN KEY constraint violated: {}", e.text);
  }
  void operator()(const E::TransactionAlreadyActive&) { out += "transaction already active"; }
  void operator()(const E::NoActiveTransaction&) { out += "no active transaction"; }
  void operator()(const E::SavepointNotFound& e) { put("savepoint '{}' does not exist", e.name); }
  void operator()(const E::SubqueryMultipleColumns&) {
    out += "subquery must return exactly one column";
  }
  void operator()(const E::SubqueryMultipleRows&) {
    out += "scalar subquery returned more than one row";
  }
  void operator()(const E::QueryReturnedNoRows&) { out += "query returned no rows"; }
  // Both counts have the same type, so only the argument order keeps them apart: expected first,
  // then got.
  void operator()(const E::ParameterCountMismatch& e) {
    put("parameter count mismatch: expected {}, got {}", e.expected, e.got);
  }
  void operator()(const E::CompoundColumnCountMismatch& e) {
    put("compound column count mismatch: left has {}, right has {}", e.left, e.right);
  }
  void operator()(const E::CteColumnAliasMismatch& e) {
    put("CTE '{}' column alias count mismatch: expected {}, got {}", e.name, e.expected, e.got);
  }
  void operator()(const E::DuplicateCteName& e) { put("duplicate CTE name: '{}'", e.name); }
  void operator()(const E::RecursiveCteNoUnion& e) {
    put("recursive CTE '{}' requires UNION or UNION ALL", e.name);
  }
  // The limit here counts iterations; in the next overload it counts bytes.
  void operator()(const E::RecursiveCteMaxIterations& e) {
    put("recursive CTE '{}' exceeded maximum iterations ({})", e.name, e.limit);
  }
  void operator()(const E::RecursiveCteTooLarge& e) {
    put("recursive CTE '{}' exceeded its memory bound ({} bytes of rows)", e.name, e.limit);
  }
  void operator()(const E::OutOfMemory&) { put("out of memory: the statement was ended"); }
  void operator()(const E::WindowFunctionRequiresOrderBy& e) {
    put("window function '{}' requires ORDER BY", e.name);
  }
  void operator()(const E::ViewNotFound& e) { put("view '{}' not found", e.name); }
  void operator()(const E::ViewAlreadyExists& e) { put("view '{}' already exists", e.name); }
  void operator()(const E::CannotModifyView& e) { put("cannot modify view '{}'", e.name); }
  // One payload serves both causes, a cycle and excessive nesting, so the text names both.
  void operator()(const E::CircularViewReference& e) {
    put("circular or too deeply nested view reference: '{}'", e.name);
  }
  void operator()(const E::Storage& e) { put("storage error: {}", e.error.message()); }
  void operator()(const E::InvalidDateLiteral& e) { put("invalid DATE literal: {}", e.text); }
  void operator()(const E::InvalidTimeLiteral& e) { put("invalid TIME literal: {}", e.text); }
  void operator()(const E::InvalidTimestampLiteral& e) {
    put("invalid TIMESTAMP literal: {}", e.text);
  }
  void operator()(const E::InvalidIntervalLiteral& e) {
    put("invalid INTERVAL literal: {}", e.text);
  }
  void operator()(const E::InvalidExtractField& e) { put("invalid EXTRACT field: {}", e.text); }
  void operator()(const E::InvalidDateTruncUnit& e) { put("invalid DATE_TRUNC unit: {}", e.text); }
  void operator()(const E::TimeZoneUnsupported& e) { put("time zone not supported: {}", e.text); }
  void operator()(const E::InvalidTimezone& e) { put("invalid timezone: {}", e.text); }
  void operator()(const E::CannotInsertIntoGeneratedColumn& e) {
    put("cannot insert into generated column '{}'", e.column);
  }
  void operator()(const E::CannotUpdateGeneratedColumn& e) {
    put("cannot update generated column '{}'", e.column);
  }
  void operator()(const E::GeneratedColumnReference& e) {
    put("GENERATED column '{}' cannot reference another generated column", e.column);
  }
};

}  // namespace

SqlError::SqlError(StorageError error) : payload_(Storage{std::move(error)}) {}

// Out of line on purpose (see the header).
SqlError::SqlError(const SqlError&) = default;
// A moved-from error keeps its kind, since moving a variant leaves the source's alternative in
// place, but its texts are then unspecified.
SqlError::SqlError(SqlError&&) noexcept = default;
SqlError& SqlError::operator=(const SqlError&) = default;
SqlError& SqlError::operator=(SqlError&&) noexcept = default;
SqlError::~SqlError() = default;

// Appends without clearing, so a caller can build a longer text around the message.
void SqlError::fmt_display(std::string& out) const { std::visit(Displayer{out}, payload_); }

std::string SqlError::message() const {
  std::string out;
  fmt_display(out);
  return out;
}

std::string SqlError::debug() const {
  std::string out = kVariantNames[payload_.index()];
  // The wrapped error is asked directly, because `message()` would give its display text behind
  // "storage error: ".
  if (const auto* s = get_if<Storage>()) {
    out += "(" + s->error.debug() + ")";
  } else {
    // The parentheses hold the whole display message: DivisionByZero gives
    // "DivisionByZero(division by zero)".
    out += "(" + message() + ")";
  }
  return out;
}

// Takes the reason alone, because display puts "invalid value: " before it.
SqlError invalid_value(std::string text) { return SqlError::InvalidValue{std::move(text)}; }

// The result has kind Storage, so code that must tell a cancellation from other storage errors has
// to look at the wrapped error, not at `kind()`.
SqlError cancelled_error() { return StorageError(StorageError::Interrupted{}); }

}  // namespace orvanta::sql
