// Result layouts the command line cannot reach yet or cannot pin down: fixed
// column widths, narrowing to a terminal width, rows wider than their header,
// wide characters, affected-row counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/display_width.h"
#include "cli/result_formatter.h"
#include "cli/text_grid.h"
#include "sql/session/connection.h"

namespace orvanta::cli {
namespace {

using sql::Value;
using sql::session::ExecutionResult;
using sql::session::QueryResult;

// Every cell becomes a text value, so the layouts depend only on lengths and characters. Row
// lengths are not checked against the column names, which lets a test pass rows that are longer or
// shorter than the header.
ExecutionResult text_rows(std::vector<std::string> columns,
                          std::vector<std::vector<std::string>> rows) {
  QueryResult result{std::move(columns), {}};
  for (const auto& row : rows) {
    // The reference stays good only until the next emplace_back, which may move the rows, so each
    // row is filled before the next is added.
    sql::Row& values = result.rows.emplace_back();
    for (const std::string& text : row) values.push_back(Value::text(text));
  }
  return ExecutionResult::query(std::move(result));
}

ShellState state_in(OutputMode mode) {
  ShellState state;
  state.mode = mode;
  return state;
}

// A set width includes one space of padding on each side: 10 leaves 8 columns of text, so
// "abcdefghijkl" breaks into "abcdefgh" and "ijkl", and 5 leaves 3. A width of 0 lets the column
// fit its content, here 3 with padding. The entries 7 and 9 have no column and change nothing.
TEST(ResultLayout, FixedWidthsCountPaddingWrapAndIgnoreExtraEntries) {
  ShellState state = state_in(OutputMode::Box);
  state.widths = {10, 0, 5, 7, 9};
  const auto result = text_rows({"a", "b", "c"}, {{"abcdefghijkl", "x", "abcdef"}});
  EXPECT_EQ(format_result(result, state),
            "┌──────────┬───┬─────┐\n"
            "│ a        ┆ b ┆ c   │\n"
            "╞══════════╪═══╪═════╡\n"
            "│ abcdefgh ┆ x ┆ abc │\n"
            "│ ijkl     ┆   ┆ def │\n"
            "└──────────┴───┴─────┘\n"
            "(1 row)");
}

TEST(ResultLayout, GridNarrowsWideColumnsToTheTerminalWidth) {
  GridLayout layout;
  layout.borders = &table_borders();
  // Three border characters and four padding spaces take 7 of the 20 columns, leaving 13 for text.
  // "id" needs 2, so the other column gets 11: "the quick" fits, but adding " brown" would make
  // 15.
  layout.max_width = 20;
  // The narrow column keeps its width; the wide one takes the rest and wraps
  // after the last space that fits.
  EXPECT_EQ(render_grid(std::vector<std::string>{"id", "text"},
                        {{"1", "the quick brown fox jumps"}}, layout),
            "+----+-------------+\n"
            "| id | text        |\n"
            "+==================+\n"
            "| 1  | the quick   |\n"
            "|    | brown fox   |\n"
            "|    | jumps       |\n"
            "+----+-------------+");
  // Without a limit the 25-character text stays on one line, in a cell of 27 with padding. Passing
  // no header also drops the "=" rule, not just the names.
  layout.max_width.reset();
  EXPECT_EQ(render_grid(std::nullopt, {{"the quick brown fox jumps"}}, layout),
            "+---------------------------+\n"
            "| the quick brown fox jumps |\n"
            "+---------------------------+");
}

// A newline inside a cell adds a line to the same grid row, and the shorter neighbour is filled
// with blanks. The "|---|" rule is drawn between rows, not between the lines of one cell, so "a"
// and "bb" stay together.
TEST(ResultLayout, CellLinesAndWideCharactersKeepBordersAligned) {
  ShellState state = state_in(OutputMode::Table);
  // "日本" takes four columns; "é" written as e and a combining accent one.
  const auto result = text_rows({"k", "v"}, {{"日本", "e\xCC\x81"}, {"a\nbb", ""}});
  EXPECT_EQ(format_result(result, state),
            "+------+---+\n"
            "| k    | v |\n"
            "+==========+\n"
            "| 日本 | e\xCC\x81 |\n"
            "|------+---|\n"
            "| a    |   |\n"
            "| bb   |   |\n"
            "+------+---+\n"
            "(2 rows)");
}

// The grid is as wide as the longest row: the unnamed second column gets a blank heading, and the
// empty row is padded with blank cells.
TEST(ResultLayout, RowsWiderOrNarrowerThanTheColumnNames) {
  const auto result = text_rows({"a"}, {{"1", "2"}, {}});
  EXPECT_EQ(format_result(result, state_in(OutputMode::Table)),
            "+---+---+\n"
            "| a |   |\n"
            "+=======+\n"
            "| 1 | 2 |\n"
            "|---+---|\n"
            "|   |   |\n"
            "+---+---+\n"
            "(2 rows)");
  // Outside the grid a value without a column name is labelled "?", and the empty row adds no name
  // and value pair.
  EXPECT_EQ(format_result(result, state_in(OutputMode::Line)), "a = 1\n? = 2\n");
  // The members are not in column order: "?" comes before "a" although its value is second in the
  // row. The empty row still appears, as an empty object.
  EXPECT_EQ(format_result(result, state_in(OutputMode::Json)),
            "[\n  {\n    \"?\": \"2\",\n    \"a\": \"1\"\n  },\n  {}\n]");
  EXPECT_EQ(format_result(result, state_in(OutputMode::Csv)), "a\n1,2\n");
}

TEST(ResultLayout, JsonKeepsTheLastOfEqualColumnNames) {
  const auto result = text_rows({"x", "x"}, {{"first", "second"}});
  EXPECT_EQ(format_result(result, state_in(OutputMode::Json)),
            "[\n  {\n    \"x\": \"second\"\n  }\n]");
}

// Affected-row counts are off in a new ShellState and appear once changes is set. A statement that
// is merely done prints nothing even then, and a query result with neither columns nor rows gives
// no frame, brackets or row count in the modes tried.
TEST(ResultLayout, CountsAndEmptyResultsPrintOnlyWhenAsked) {
  ShellState state = state_in(OutputMode::Box);
  EXPECT_EQ(format_result(ExecutionResult::rows_affected(3), state), "");
  state.changes = true;
  EXPECT_EQ(format_result(ExecutionResult::rows_affected(3), state), "3 row(s) affected");
  EXPECT_EQ(format_result(ExecutionResult::done(), state), "");
  for (OutputMode mode : {OutputMode::Box, OutputMode::Table, OutputMode::Csv, OutputMode::Json,
                          OutputMode::Line}) {
    EXPECT_EQ(format_result(ExecutionResult::query({}), state_in(mode)), "");
  }
}

struct WrapCase {
  const char* line;
  std::size_t columns;
  std::vector<std::string> pieces;
};

// Limits are in display columns, not bytes: at 3, two of the wide characters would need 4, so each
// stands alone. A character wider than the limit still gets its own piece. Spaces at a break are
// dropped, both of them in "a  b", and an empty line gives one empty piece rather than none.
TEST(ResultLayout, WrapLineBreaksAtSpacesElseBetweenCharacters) {
  const WrapCase cases[] = {
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 11, {"hello world"}},
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"a  b", 1, {"a", "b"}},
      {"日本語", 3, {"日", "本", "語"}},
      {"日", 1, {"日"}},
      {"", 4, {""}},
  };
  for (const WrapCase& c : cases) {
    EXPECT_EQ(wrap_line(c.line, c.columns), c.pieces) << c.line << " in " << c.columns;
  }
  EXPECT_EQ(display_width("日本e\xCC\x81"), 5u);
  // A byte that is not valid UTF-8 counts as one column. The literal is split because "a" is a hex
  // digit and would otherwise be read as part of the escape.
  EXPECT_EQ(display_width("\xFF" "a"), 2u);
}

}  // namespace
}  // namespace orvanta::cli
