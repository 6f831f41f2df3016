// The JSON services of values: JSONB text and the JSON literal forms of casts.
#include "sql/json_text.h"
#include "sql/jsonb.h"
#include "sql/literal_parse.h"
#include "sql/value_extensions.h"

namespace orvanta::sql::ext {

Result<std::string, SqlError> jsonb_to_text(std::span<const std::uint8_t> jsonb, const CancelFlag* cancel) {
  CancelPoll poll(cancel);
  const JsonValue tree = ORV_TRY(jsonb_decode(jsonb, poll));
  return render_json(tree, false, poll);
}

bool parse_json_literal(std::string_view text) { return sql::parse_json_literal(text).has_value(); }

std::optional<Bytes> parse_jsonb_literal(std::string_view text) {
  auto r = sql::parse_jsonb_literal(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace orvanta::sql::ext
