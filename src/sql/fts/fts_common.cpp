/*
 * Maps configuration names to the enum and builds the two limit errors, whose texts are formatted
 * from the header's constants so that message and limit cannot drift apart.
 */
#include "sql/fts/fts_common.h"

#include <fmt/core.h>

#include <string>

namespace orvanta::sql::fts {

Result<TextSearchConfig, SqlError> text_search_config_from_name(std::string_view name) {
  std::string lower(name);
  // Only A to Z are folded, so "PG_Catalog.English" is accepted and other bytes reach the error
  // text unchanged.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "simple") return TextSearchConfig::Simple;
  if (lower == "english" || lower == "pg_catalog.english") return TextSearchConfig::English;
  return std::unexpected(SqlError::Unsupported{"unknown text search configuration: " + lower});
}

SqlError lexeme_too_long(std::size_t bytes) {
  return invalid_value(fmt::format("FTS lexeme is {} bytes; the maximum is {}", bytes, kMaxLexemeBytes));
}

SqlError query_too_complex() {
  return invalid_value(fmt::format("tsquery exceeds the complexity limit ({} nodes, depth {})",
                                   kMaxQueryNodes, kMaxQueryDepth));
}

}  // namespace orvanta::sql::fts
