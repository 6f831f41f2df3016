// The fuzz inputs of the SQL text tests: every prefix of the corpora, every
// byte value in a few positions, seeded random mutations of the corpora and
// seeded token soup. Shared by the parser's fuzz test and by every later stage
// that must stay total over what the parser accepts. Each generator calls
// `f` once per input and stops early when `f` returns false.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql_corpus.h"

namespace orvanta::sql::parser::testing {

using FuzzInputFn = std::function<bool(std::string_view)>;

inline void for_each_corpus_prefix(const FuzzInputFn& f) {
  for (const auto* corpus : {&sql_corpus(), &foreign_corpus()})
    for (std::string_view sql : *corpus)
      for (size_t n = 0; n <= sql.size(); ++n)
        if (!f(sql.substr(0, n))) return;
}

inline void for_each_byte_probe(const FuzzInputFn& f) {
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    for (const std::string& sql : {byte, "SELECT " + byte, "SELECT a" + byte + "b FROM t", "SELECT '" + byte + "'",
                                   "SELECT \"" + byte + "\"", byte + byte + byte})
      if (!f(sql)) return;
  }
}

inline void for_each_corpus_mutation(const FuzzInputFn& f) {
  std::mt19937 rng(20240611);
  std::vector<std::string_view> corpus = sql_corpus();
  corpus.insert(corpus.end(), foreign_corpus().begin(), foreign_corpus().end());
  static constexpr std::string_view kFragments[] = {
      "(", ")", "'", "\"", "$$", "/*", "--", ";", ",", ".", "*", "::", "[", "]", "SELECT", "FROM", "WHERE",
      "CASE", "END", "BEGIN", "NOT", "IN", "<#>", "< #>", "@@ _tz", "COLLATE", "\xff", "\xc3", "é", "$1", "?", "E'",
      "|>", "/*+ h */", "{", "}", ":", "->", "(+)", "PRIOR", "`", "WITH FILL", "SETTINGS", "FORMAT",
      " PIVOT (", " UNPIVOT (", " MATCH_RECOGNIZE (", "PATTERN (", "{-", "-}", "$", " PASSING ", "[0]",
      " GROUPING SETS (", "XMLTABLE(", "OPENJSON(",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string sql(corpus[rng() % corpus.size()]);
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      const size_t pos = sql.empty() ? 0 : rng() % (sql.size() + 1);
      switch (rng() % 4) {
        case 0: sql.insert(pos, kFragments[rng() % std::size(kFragments)]); break;
        case 1: if (pos < sql.size()) sql.erase(pos, 1 + rng() % 8); break;
        case 2: if (pos < sql.size()) sql[pos] = static_cast<char>(rng() % 256); break;
        default: {
          const std::string_view other = corpus[rng() % corpus.size()];
          sql.insert(pos, other.substr(0, rng() % (other.size() + 1)));
        }
      }
    }
    if (!f(sql)) return;
  }
}

inline void for_each_token_soup(const FuzzInputFn& f) {
  std::mt19937 rng(7);
  static constexpr std::string_view kWords[] = {
      "SELECT", "a", "b", "1", "'x'", "(", ")", ",", "+", "-", "*", "=", "<", "#>", "AND", "OR", "NOT", "IS",
      "NULL", "IN", "BETWEEN", "LIKE", "FROM", "t", "JOIN", "ON", "WHERE", "GROUP", "BY", "ORDER", "LIMIT",
      "UNION", "WITH", "AS", "CASE", "WHEN", "THEN", "ELSE", "END", "::", "int", "[", "]", ".", "INSERT",
      "INTO", "VALUES", "CREATE", "TABLE", "TRIGGER", "BEGIN", ";", "ANY", "ALL", "EXISTS", "INTERVAL", "DAY",
  };
  for (int i = 0; i < 3000; ++i) {
    std::string sql;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) sql += std::string(kWords[rng() % std::size(kWords)]) + " ";
    if (!f(sql)) return;
  }
}

}  // namespace orvanta::sql::parser::testing
