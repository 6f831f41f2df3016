// Column lists that move scanned values into result rows: ascending lists
// of at least half the row (compacted in place), shorter ascending lists,
// reordered lists and repeated columns, over values held inline and on the
// heap, against the rows the same columns give one at a time.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

class ProjectionSlots : public SqlE2e {
 protected:
  ProjectionSlots() {
    run("CREATE TABLE w (id INTEGER PRIMARY KEY, a TEXT, b INTEGER, c TEXT, d REAL, e TEXT)");
    std::string rows;
    for (int i = 1; i <= 40; ++i) {
      // Texts of a few bytes stay inline; these long ones are on the heap.
      rows += fmt::format("{}({}, 'a{}', {}, '{}', {}.5, {})", i > 1 ? ", " : "", i, i, i * 3,
                          std::string(40 + i, static_cast<char>('a' + i % 26)), i,
                          i % 5 == 0 ? "NULL" : fmt::format("'e{}'", i));
    }
    run("INSERT INTO w VALUES " + rows);
  }

  // The rows of the listed columns, each read by a statement of its own and
  // put side by side.
  std::string one_at_a_time(const std::vector<std::string>& columns, const std::string& where) {
    std::vector<std::vector<std::string>> cells;
    for (const std::string& column : columns) {
      auto result = connection_.query("SELECT " + column + " FROM w" + where + " ORDER BY id");
      EXPECT_TRUE(result) << result.error().message();
      if (!result) return "";
      std::vector<std::string> values;
      for (const Row& row : result->rows) values.push_back(row_text(row));
      cells.push_back(std::move(values));
    }
    std::string text;
    for (std::size_t r = 0; r < cells.front().size(); ++r) {
      text += r ? ", " : "";
      for (std::size_t c = 0; c < cells.size(); ++c) text += (c ? "|" : "") + cells[c][r];
    }
    return text;
  }
};

TEST_F(ProjectionSlots, ListedColumnsGiveTheirOwnValues) {
  const std::vector<std::vector<std::string>> lists = {
      {"a", "b", "c", "d"}, {"id", "c", "e"}, {"b", "c", "d", "e"}, {"c", "e"}, {"e"},
      {"e", "a", "c"},      {"c", "c", "a"},  {"a", "a"},           {"d", "id", "b", "c"},
  };
  for (const char* where : {"", " WHERE b > 30", " WHERE c > 'm'"}) {
    for (const std::vector<std::string>& list : lists) {
      std::string joined;
      for (const std::string& column : list) joined += (joined.empty() ? "" : ", ") + column;
      const std::string expected = one_at_a_time(list, where);
      EXPECT_FALSE(expected.empty()) << joined << where;
      EXPECT_EQ(rows("SELECT " + joined + " FROM w" + where + " ORDER BY id"), expected) << joined << where;
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
