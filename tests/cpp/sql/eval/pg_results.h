// Results PostgreSQL 15 computed once for the agreement tests, read from a
// tab-separated file under tests/data: id, SQL, result text ("NULL" or
// "ERROR: ..." included). A "\n" in the result stands for a line break.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "test_data_path.h"

namespace orvanta::sql::eval::test {

struct PgResult {
  std::string sql;
  std::string text;  // text form, "NULL", or "ERROR: ..."
};

inline std::map<std::string, PgResult> load_pg_results(const char* relative_path) {
  const std::string path = orvanta::test::test_data_path(relative_path);
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::map<std::string, PgResult> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto a = line.find('\t');
    const auto b = line.find('\t', a + 1);
    std::string text = line.substr(b + 1);
    for (std::size_t at = 0; (at = text.find("\\n", at)) != std::string::npos;) text.replace(at, 2, "\n");
    out[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), std::move(text)};
  }
  return out;
}

}  // namespace orvanta::sql::eval::test
