// JSON and JSONB literal parsers.
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/literal_parse.h"

namespace orvanta::sql {

// Parses the whole text and drops the tree, leaving only success or the parse error.
Result<void, SqlError> parse_json_literal(std::string_view text) {
  CancelPoll none;
  ORV_CHECK(json_parse_text(text, none));
  return {};
}

Result<Bytes, SqlError> parse_jsonb_literal(std::string_view text) {
  CancelPoll none;
  const JsonValue tree = ORV_TRY(json_parse_text(text, none));
  ORV_CHECK(json_check_no_nul(tree));
  Bytes out;
  // The text's length is a first guess at the encoded size, to spare regrowth.
  out.reserve(text.size());
  ORV_CHECK(jsonb_encode(tree, out, none));
  return out;
}

}  // namespace orvanta::sql
