#include "sql/frontend/lowering_support.h"

#include "common/reserved_names.h"
#include "common/stack_reserve.h"
#include "sql/parser/ast_common.h"
#include "sql/parser/parser_error.h"

namespace orvanta::sql::frontend {

Result<void, SqlError> refuse_engine_scope_name(std::string_view name) {
  const std::optional<ReservedName> reserved = reserved_name_of(lower_ascii(name));
  if (!reserved || !reserved->text.starts_with("__orvanta_")) return {};
  return std::unexpected(
      unsupported("cannot use the name '" + std::string(name) + "': " + reserved_name_detail(*reserved)));
}
namespace {

// lower_expr runs once per level of the syntax tree, whose height the parser
// caps; the margin covers levels the parser does not count as nodes. About
// 1.2 KiB of stack per level.
constexpr std::uint32_t kMaxLoweringDepth = parser::kMaxTreeDepth + 64;

thread_local std::uint32_t t_depth = 0;

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

LoweringDepth::LoweringDepth() { ++t_depth; }
LoweringDepth::~LoweringDepth() { --t_depth; }
bool LoweringDepth::exceeded() const noexcept {
  return t_depth > kMaxLoweringDepth || stack_nearly_exhausted();
}

SqlError LoweringDepth::error() {
  return SqlError::Parse{std::string("sql parser error: ") + parser::kRecursionLimitMessage};
}

}  // namespace orvanta::sql::frontend
