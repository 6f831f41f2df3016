// Statements recognised before the parser sees them: REFRESH MATERIALIZED
// VIEW and REINDEX, which the grammar does not know.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvanta::sql::parser {

struct RefreshMaterializedView {
  std::string name;  // ASCII lower case; a quoted name keeps its spaces
  bool concurrently = false;
  bool operator==(const RefreshMaterializedView&) const = default;
};

enum class ReindexTarget : uint8_t { All, Table, Index, TableOrIndex };

struct Reindex {
  ReindexTarget target = ReindexTarget::All;
  std::string name;  // parts joined with ".", quotes removed, case kept; empty for All
  bool operator==(const Reindex&) const = default;
};

using ExtraStatement = std::variant<RefreshMaterializedView, Reindex>;

struct ExtraStatementError {
  enum class Kind : uint8_t {
    Parse,        // the engine's own parse message
    Unsupported,  // the engine's own refusal
    Parser,       // a tokenizer or parser error; message is the parser's
  } kind = Kind::Parse;
  std::string message;
  bool operator==(const ExtraStatementError&) const = default;
};

inline constexpr const char* kRefreshRequiresName = "REFRESH MATERIALIZED VIEW requires a name";
inline constexpr const char* kReindexUnsupported = "REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name";

// nullopt: not an extra statement (the text goes to the parser).
std::expected<std::optional<ExtraStatement>, ExtraStatementError> parse_extra_statements(std::string_view sql);

}  // namespace orvanta::sql::parser
