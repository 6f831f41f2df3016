// SqlError: the one error type of the SQL engine. The storage engine's
// StorageError travels inside the Storage variant unchanged.
//
// Layer: sql. The variant order is part of the interface: the Python binding maps
// errors to exception classes by ordinal (SqlError::kind()). Never reorder or
// insert.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/storage_error.h"

namespace orvanta::sql {

class SqlError {
 public:
  // Payload structs, one per variant, in ordinal order. Texts are inserted into
  // the message as they are.
  struct Parse { std::string text; };
  struct Plan { std::string text; };
  struct TableNotFound { std::string name; };
  struct TableAlreadyExists { std::string name; };
  struct ColumnNotFound { std::string name; };
  struct DuplicateKey {};
  struct NotNullViolation { std::string column; };
  struct TypeMismatch { std::string expected, got; };
  struct PrimaryKeyRequired {};
  struct DuplicateColumn { std::string name; };
  struct RowTooLarge { std::uint64_t size, max; };
  struct KeyTooLarge { std::uint64_t size, max; };
  struct Unsupported { std::string text; };
  struct InvalidValue { std::string text; };
  struct DivisionByZero {};
  struct IntegerOverflow {};
  struct AmbiguousColumn { std::string name; };
  struct IndexNotFound { std::string name; };
  struct IndexAlreadyExists { std::string name; };
  struct UniqueViolation { std::string index; };
  struct CheckViolation { std::string text; };
  struct ForeignKeyViolation { std::string text; };
  struct TransactionAlreadyActive {};
  struct NoActiveTransaction {};
  struct SavepointNotFound { std::string name; };
  struct SubqueryMultipleColumns {};
  struct SubqueryMultipleRows {};
  struct QueryReturnedNoRows {};
  struct ParameterCountMismatch { std::uint64_t expected, got; };
  struct CompoundColumnCountMismatch { std::uint64_t left, right; };
  struct CteColumnAliasMismatch { std::string name; std::uint64_t expected, got; };
  struct DuplicateCteName { std::string name; };
  struct RecursiveCteNoUnion { std::string name; };
  struct RecursiveCteMaxIterations { std::string name; std::uint64_t limit; };
  struct WindowFunctionRequiresOrderBy { std::string name; };
  struct ViewNotFound { std::string name; };
  struct ViewAlreadyExists { std::string name; };
  struct CannotModifyView { std::string name; };
  struct CircularViewReference { std::string name; };
  struct Storage { StorageError error; };
  struct InvalidDateLiteral { std::string text; };
  struct InvalidTimeLiteral { std::string text; };
  struct InvalidTimestampLiteral { std::string text; };
  struct InvalidIntervalLiteral { std::string text; };
  struct InvalidExtractField { std::string text; };
  struct InvalidDateTruncUnit { std::string text; };
  struct TimeZoneUnsupported { std::string text; };
  struct InvalidTimezone { std::string text; };
  struct CannotInsertIntoGeneratedColumn { std::string column; };
  struct CannotUpdateGeneratedColumn { std::string column; };
  struct GeneratedColumnReference { std::string column; };
  // The rows a recursive CTE accumulated passed its bound, in bytes.
  struct RecursiveCteTooLarge { std::string name; std::uint64_t limit; };
  // An allocation failed while the statement ran; it was ended.
  struct OutOfMemory {};

  // X(variant) for each payload above, in ordinal order: the one list from
  // which the variant, its ordinals and the variant names are made.
#define ORV_SQL_ERROR_VARIANTS(X)                                                          \
  X(Parse) X(Plan) X(TableNotFound) X(TableAlreadyExists) X(ColumnNotFound) X(DuplicateKey) \
  X(NotNullViolation) X(TypeMismatch) X(PrimaryKeyRequired) X(DuplicateColumn)              \
  X(RowTooLarge) X(KeyTooLarge) X(Unsupported) X(InvalidValue) X(DivisionByZero)            \
  X(IntegerOverflow) X(AmbiguousColumn) X(IndexNotFound) X(IndexAlreadyExists)              \
  X(UniqueViolation) X(CheckViolation) X(ForeignKeyViolation) X(TransactionAlreadyActive)   \
  X(NoActiveTransaction) X(SavepointNotFound) X(SubqueryMultipleColumns)                    \
  X(SubqueryMultipleRows) X(QueryReturnedNoRows) X(ParameterCountMismatch)                  \
  X(CompoundColumnCountMismatch) X(CteColumnAliasMismatch) X(DuplicateCteName)              \
  X(RecursiveCteNoUnion) X(RecursiveCteMaxIterations) X(WindowFunctionRequiresOrderBy)      \
  X(ViewNotFound) X(ViewAlreadyExists) X(CannotModifyView) X(CircularViewReference)         \
  X(Storage) X(InvalidDateLiteral) X(InvalidTimeLiteral) X(InvalidTimestampLiteral)         \
  X(InvalidIntervalLiteral) X(InvalidExtractField) X(InvalidDateTruncUnit)                  \
  X(TimeZoneUnsupported) X(InvalidTimezone) X(CannotInsertIntoGeneratedColumn)              \
  X(CannotUpdateGeneratedColumn) X(GeneratedColumnReference) X(RecursiveCteTooLarge)    \
  X(OutOfMemory)

 private:
  // std::variant of the types after the first: lets a list of ", T" items
  // form the variant without a trailing comma.
  template <class, class... T>
  struct VariantOfRest {
    using type = std::variant<T...>;
  };

 public:
#define ORV_SQL_ERROR_TYPE(variant) , variant
  using Payload = VariantOfRest<void ORV_SQL_ERROR_VARIANTS(ORV_SQL_ERROR_TYPE)>::type;
#undef ORV_SQL_ERROR_TYPE

  // Ordinals, equal to the payload's index in Payload.
  enum class Kind : std::uint8_t {
#define ORV_SQL_ERROR_KIND(variant) variant,
    ORV_SQL_ERROR_VARIANTS(ORV_SQL_ERROR_KIND)
#undef ORV_SQL_ERROR_KIND
  };
  static constexpr std::size_t kVariantCount = std::variant_size_v<Payload>;

  template <class T>
    requires std::is_constructible_v<Payload, T&&>
  SqlError(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  // A storage error is wrapped whole, so its message follows "storage error: ".
  SqlError(StorageError error);  // NOLINT: implicit by design

  // Out of line: copying or destroying the payload variant is costly to
  // compile, so it is done once, not in every unit that passes errors on.
  SqlError(const SqlError&);
  SqlError(SqlError&&) noexcept;
  SqlError& operator=(const SqlError&);
  SqlError& operator=(SqlError&&) noexcept;
  ~SqlError();

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(payload_); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

  // The message shown to users.
  void fmt_display(std::string& out) const;
  std::string message() const;
  // The variant name and its fields, for diagnostics only.
  std::string debug() const;

 private:
  Payload payload_;
};

static_assert(SqlError::kVariantCount == 53);

// Shorthands for the errors built most often.
SqlError invalid_value(std::string text);
// The storage error "the operation was cancelled", wrapped.
SqlError cancelled_error();

}  // namespace orvanta::sql
