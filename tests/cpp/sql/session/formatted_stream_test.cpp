// Whole-table reads handed to a receiver that formats its own rows: the runs
// of rows formatted on the pool must give the text, order and errors of the
// same receiver fed one row at a time, and a receiver that stops or a
// cancellation must end the read after whole rows, as the row-by-row road
// does.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "sql/plan/row_text_formatter.h"
#include "sql/session/row_receiver.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

// Keeps the rows as text, one line each: "+" before a later row and "*"
// before the first, which take_rows puts in place of the first row's "+"
// (as the shell's layouts open their first row differently). Pooled: it
// offers itself as a formatter; otherwise every row comes through row().
class TextReceiver final : public RowReceiver, public plan::RowTextFormatter {
 public:
  explicit TextReceiver(bool pooled) : pooled_(pooled) {}
  bool columns(const std::vector<std::string>& names) override {
    ++column_calls;
    for (const std::string& name : names) text += name + ",";
    text += "\n";
    return true;
  }
  bool row(Row& row) override {
    std::string line;
    format_row(row, line);
    return take_rows(line, 1);
  }
  plan::RowTextFormatter* text_formatter() override { return pooled_ ? this : nullptr; }
  void format_row(const Row& row, std::string& out) const override { out += "+" + row_text(row) + "\n"; }
  bool take_rows(std::string& run, std::size_t rows) override {
    ++takes;
    if (rows > 0 && taken == 0) run[0] = '*';
    text += run;
    taken += rows;
    if (on_take) on_take();
    return taken < stop_after;
  }

  std::string text;
  std::size_t taken = 0;
  std::size_t takes = 0;
  int column_calls = 0;
  std::size_t stop_after = SIZE_MAX;
  std::function<void()> on_take;

 private:
  bool pooled_;
};

// Rows of some 400 bytes: about 1400 leaves, a table read on the pool.
constexpr std::size_t kRows = 28000;

class FormattedStream : public SqlE2e {
 protected:
  void SetUp() override {
    run("CREATE TABLE w (id INTEGER PRIMARY KEY, t TEXT, r REAL, n INTEGER);"
        "CREATE TABLE small (id INTEGER PRIMARY KEY, t TEXT)");
    run("BEGIN");
    for (std::size_t first = 0; first < kRows; first += 1000) {
      std::string values;
      for (std::size_t i = first; i < first + 1000; ++i) {
        values += (values.empty() ? "(" : ",(") + std::to_string(i) + ", " +
                  (i % 7 == 0 ? std::string("NULL") : "'name" + std::to_string(i) + std::string(380, 'x') + "'") + ", " +
                  std::to_string(i) + ".25, " + (i % 3 == 0 ? "NULL" : std::to_string(i * 7)) + ")";
      }
      run("INSERT INTO w VALUES " + values);
    }
    run("COMMIT");
    run("INSERT INTO small VALUES (1, 'a'), (2, NULL), (3, 'c')");
  }

  // The receiver's text after `sql`, or the error.
  std::string streamed(std::string_view sql, TextReceiver& receiver) {
    auto result = connection_.execute_streamed(sql, receiver);
    if (!result) return receiver.text + "error: " + result.error().message();
    if (const QueryResult* rows = result->as_query(); rows != nullptr && !rows->rows.empty()) {
      return "rows left in the result";
    }
    return receiver.text;
  }
};

TEST_F(FormattedStream, PooledRunsGiveTheRowsOfTheRowByRowRoad) {
  // Every column, a column list in another order with repeats, stored cells;
  // then shapes the pool does not take (an expression, a WHERE, a small
  // table), which must still come row by row to the formatting receiver.
  const std::vector<std::pair<std::string, bool>> statements = {
      {"SELECT * FROM w", true},      {"SELECT n, id, n FROM w", true},      {"SELECT t, id FROM w", true},
      {"SELECT id * 2 FROM w", false}, {"SELECT * FROM w WHERE id > 5", false}, {"SELECT * FROM small", false}};
  for (const char* begin : {"", "BEGIN READ ONLY", "BEGIN"}) {
    if (*begin != 0) run(begin);
    for (const auto& [sql, pools] : statements) {
      TextReceiver one_by_one(false);
      TextReceiver pooled(true);
      const std::string expected = streamed(sql, one_by_one);
      EXPECT_EQ(streamed(sql, pooled), expected) << begin << ": " << sql;
      EXPECT_EQ(pooled.taken, one_by_one.taken) << sql;
      EXPECT_EQ(pooled.column_calls, 1) << sql;
      // A write transaction reads row by row (its pages may change).
      const bool pooled_here = pools && std::string_view(begin) != "BEGIN";
      if (pooled_here) {
        EXPECT_GT(pooled.takes, 1u) << sql;
        EXPECT_LT(pooled.takes, pooled.taken / 100) << sql;  // runs of some 300 rows
      } else {
        EXPECT_EQ(pooled.takes, pooled.taken) << begin << ": " << sql;
      }
    }
    if (*begin != 0) run("ROLLBACK");
  }

  // A column added with a DEFAULT is evaluated for the rows written before
  // it: such rows come one at a time, with the same text.
  run("ALTER TABLE w ADD COLUMN d INTEGER DEFAULT 7");
  TextReceiver one_by_one(false);
  TextReceiver pooled(true);
  EXPECT_EQ(streamed("SELECT * FROM w", pooled), streamed("SELECT * FROM w", one_by_one));
  EXPECT_EQ(pooled.takes, kRows);
}

TEST_F(FormattedStream, AStopOrACancellationEndsThePooledReadAfterWholeRows) {
  TextReceiver whole(false);
  const std::string all = streamed("SELECT * FROM w", whole);
  ASSERT_EQ(whole.taken, kRows);

  // A receiver that stops after its first run: a success, with the rows
  // taken so far, a prefix of the whole text.
  TextReceiver stops(true);
  stops.stop_after = 1;
  const std::string stopped = streamed("SELECT * FROM w", stops);
  EXPECT_EQ(stops.takes, 1u);
  EXPECT_GT(stops.taken, 0u);
  EXPECT_LT(stops.taken, kRows);
  EXPECT_EQ(all.rfind(stopped, 0), 0u);
  EXPECT_EQ(stopped.back(), '\n');

  // Cancelled once the first run is taken: the cancellation is the error,
  // the text before it whole rows of the full text, and the next statement
  // runs.
  auto token = std::make_shared<CancelToken>();
  db_->set_cancel_token(token);
  TextReceiver cancelled(true);
  cancelled.on_take = [&] { token->trip(); };
  const std::string text = streamed("SELECT * FROM w", cancelled);
  const std::string error = "error: storage error: the operation was cancelled";
  ASSERT_GE(text.size(), error.size());
  EXPECT_EQ(text.substr(text.size() - error.size()), error);
  const std::string printed = text.substr(0, text.size() - error.size());
  EXPECT_EQ(all.rfind(printed, 0), 0u);
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_LT(cancelled.taken, kRows);
  db_->set_cancel_token(nullptr);
  EXPECT_EQ(rows("SELECT count(*) FROM w"), std::to_string(kRows));
}

}  // namespace
}  // namespace orvanta::sql::session::test
