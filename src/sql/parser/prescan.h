// The text pre-scan for CREATE MATERIALIZED VIEW ... WITH NO DATA.
//
// The parser does not know the WITH NO DATA clause, so it is removed from the
// text before parsing and reported as one flag per materialized-view
// statement. The clause is recognised on tokens: a trailing comment that reads
// "-- with no data" is a comment, not the clause.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::sql::parser {

struct PrescanResult {
  // The input with each trailing WITH NO DATA removed; none when nothing was
  // removed (the input stands as it is).
  std::optional<std::string> rewritten;
  std::vector<bool> with_no_data;  // one per CREATE MATERIALIZED VIEW statement, in order

  std::string_view text(std::string_view input) const { return rewritten ? std::string_view(*rewritten) : input; }
};

// Never fails: text the tokenizer rejects passes through unchanged.
PrescanResult prescan_sql(std::string_view sql);

}  // namespace orvanta::sql::parser
