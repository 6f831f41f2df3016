// Every SqlError variant displays its own message, in ordinal order.
#include <gtest/gtest.h>

#include "sql/value/sql_error.h"

namespace orvanta::sql {
namespace {

using E = SqlError;

// The place of a row in the table is part of the expectation: the test compares the row index with
// the kind of the error, so a row states both the text and the ordinal of its variant.
struct Case {
  SqlError error;
  const char* message;
};

TEST(SqlErrorMessages, every_variant_displays_its_message_in_ordinal_order) {
  // Rows stand in the order of the variants: Parse is row 0, Plan row 1, DuplicateKey row 5. A row
  // added or left out in the middle shifts the rows after it, and their ordinal checks fail too.
  // Where a payload holds two numbers they differ, as 10 and 5 for RowTooLarge, so that swapped
  // arguments show in the text. The cancellation row starts from a StorageError, which converts to
  // the SqlError that wraps it.
  const Case cases[] = {
      {E::Parse{"x"}, "parse error: x"},
      {E::Plan{"x"}, "plan error: x"},
      {E::TableNotFound{"t"}, "table 't' not found"},
      {E::TableAlreadyExists{"t"}, "table 't' already exists"},
      {E::ColumnNotFound{"c"}, "column 'c' not found"},
      {E::DuplicateKey{}, "duplicate primary key"},
      {E::NotNullViolation{"t.c"}, "NOT NULL constraint failed: t.c"},
      {E::TypeMismatch{"INTEGER", "TEXT"}, "type mismatch: expected INTEGER, got TEXT"},
      {E::PrimaryKeyRequired{}, "primary key required"},
      {E::DuplicateColumn{"c"}, "duplicate column: c"},
      {E::RowTooLarge{10, 5}, "row too large: encoded size 10 exceeds limit 5"},
      {E::KeyTooLarge{10, 5}, "key too large: encoded size 10 exceeds limit 5"},
      {E::Unsupported{"x"}, "unsupported: x"},
      {E::InvalidValue{""}, "invalid value: "},
      {E::DivisionByZero{}, "division by zero"},
      {E::IntegerOverflow{}, "integer overflow"},
      {E::AmbiguousColumn{"c"}, "column 'c' is ambiguous"},
      {E::IndexNotFound{"i"}, "index 'i' not found"},
      {E::IndexAlreadyExists{"i"}, "index 'i' already exists"},
      {E::UniqueViolation{"i"}, "unique constraint violated on index 'i'"},
      {E::CheckViolation{"x"}, "CHECK constraint failed: x"},
      {E::ForeignKeyViolation{"x"}, "FOREIGN KEY constraint violated: x"},
      {E::TransactionAlreadyActive{}, "transaction already active"},
      {E::NoActiveTransaction{}, "no active transaction"},
      {E::SavepointNotFound{"s"}, "savepoint 's' does not exist"},
      {E::SubqueryMultipleColumns{}, "subquery must return exactly one column"},
      {E::SubqueryMultipleRows{}, "scalar subquery returned more than one row"},
      {E::QueryReturnedNoRows{}, "query returned no rows"},
      {E::ParameterCountMismatch{2, 3}, "parameter count mismatch: expected 2, got 3"},
      {E::CompoundColumnCountMismatch{1, 2},
       "compound column count mismatch: left has 1, right has 2"},
      {E::CteColumnAliasMismatch{"c", 2, 1},
       "CTE 'c' column alias count mismatch: expected 2, got 1"},
      {E::DuplicateCteName{"c"}, "duplicate CTE name: 'c'"},
      {E::RecursiveCteNoUnion{"c"}, "recursive CTE 'c' requires UNION or UNION ALL"},
      {E::RecursiveCteMaxIterations{"t", 1000},
       "recursive CTE 't' exceeded maximum iterations (1000)"},
      {E::WindowFunctionRequiresOrderBy{"rank"}, "window function 'rank' requires ORDER BY"},
      {E::ViewNotFound{"v"}, "view 'v' not found"},
      {E::ViewAlreadyExists{"v"}, "view 'v' already exists"},
      {E::CannotModifyView{"v"}, "cannot modify view 'v'"},
      {E::CircularViewReference{"v"}, "circular or too deeply nested view reference: 'v'"},
      {StorageError(StorageError::Interrupted{}), "storage error: the operation was cancelled"},
      {E::InvalidDateLiteral{"x"}, "invalid DATE literal: x"},
      {E::InvalidTimeLiteral{"x"}, "invalid TIME literal: x"},
      {E::InvalidTimestampLiteral{"x"}, "invalid TIMESTAMP literal: x"},
      {E::InvalidIntervalLiteral{"x"}, "invalid INTERVAL literal: x"},
      {E::InvalidExtractField{"x"}, "invalid EXTRACT field: x"},
      {E::InvalidDateTruncUnit{"x"}, "invalid DATE_TRUNC unit: x"},
      {E::TimeZoneUnsupported{"x"}, "time zone not supported: x"},
      {E::InvalidTimezone{"x"}, "invalid timezone: x"},
      {E::CannotInsertIntoGeneratedColumn{"g"}, "cannot insert into generated column 'g'"},
      {E::CannotUpdateGeneratedColumn{"g"}, "cannot update generated column 'g'"},
      {E::GeneratedColumnReference{"g"},
       "GENERATED column 'g' cannot reference another generated column"},
      {E::RecursiveCteTooLarge{"t", 4096}, "recursive CTE 't' exceeded its memory bound (4096 bytes of rows)"},
      {E::OutOfMemory{}, "out of memory: the statement was ended"},
  };
  // A new variant without a row stops the test here. Together with the index check in the loop,
  // the equal count means that no ordinal is skipped and none is tested twice.
  ASSERT_EQ(std::size(cases), SqlError::kVariantCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The kind is cast to an index because it is compared with the row number. The expected
    // message is printed on failure, since a bare pair of numbers would not tell which variant is
    // out of place.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i) << cases[i].message;
    EXPECT_EQ(cases[i].error.message(), cases[i].message);
  }
}

TEST(SqlErrorMessages, texts_are_inserted_without_quoting_or_escaping) {
  // The apostrophe inside the name is neither doubled nor escaped, so the message is meant for
  // people and cannot be split back into its parts by looking for quotes.
  EXPECT_EQ(SqlError(E::TableNotFound{"it's"}).message(), "table 'it's' not found");
  // Braces in the argument must come out as they went in; a message built by using the argument as
  // a format string would lose or reject them.
  EXPECT_EQ(SqlError(E::Parse{"{}"}).message(), "parse error: {}");
}

TEST(SqlErrorMessages, cancellation_is_the_wrapped_storage_error) {
  const SqlError e = cancelled_error();
  // The next line dereferences the pointer from get_if, so the test has to end here if the error
  // holds another variant.
  ASSERT_TRUE(e.is<E::Storage>());
  EXPECT_TRUE(e.get_if<E::Storage>()->error.is<StorageError::Interrupted>());
  // The debug form is checked for the variant name alone, which leaves the rest of its layout free
  // to change.
  EXPECT_NE(e.debug().find("Storage"), std::string::npos);
}

}  // namespace
}  // namespace orvanta::sql
