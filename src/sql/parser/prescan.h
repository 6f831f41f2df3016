// The text pre-scan for CREATE MATERIALIZED VIEW ... WITH NO DATA.
//
// The parser does not know the WITH NO DATA clause, so it is removed from the
// text before parsing and reported as one flag per materialized-view
// statement. The clause is recognised on tokens: a trailing comment that reads
// "-- with no data" is a comment, not the clause.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvanta::sql::parser {

struct PrescanResult {
  std::string text;             // the input with each trailing WITH NO DATA removed
  std::vector<bool> with_no_data;  // one per CREATE MATERIALIZED VIEW statement, in order
};

// Never fails: text the tokenizer rejects passes through unchanged.
PrescanResult prescan_sql(std::string_view sql);

}  // namespace orvanta::sql::parser
