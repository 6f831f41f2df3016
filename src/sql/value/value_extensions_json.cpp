// The JSON literal forms of casts (the JSONB text form is in jsonb_text.cpp).
#include "sql/json/json_text.h"
#include "sql/json/jsonb.h"
#include "sql/value/literal_parse.h"
#include "sql/value/value_extensions.h"

namespace orvanta::sql::ext {

bool parse_json_literal(std::string_view text) { return sql::parse_json_literal(text).has_value(); }

std::optional<Bytes> parse_jsonb_literal(std::string_view text) {
  auto r = sql::parse_jsonb_literal(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace orvanta::sql::ext
