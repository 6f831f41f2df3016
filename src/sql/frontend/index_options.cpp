/*
 * Turns the WITH list of a CREATE INDEX into typed settings, with one parser for each index
 * method. Each parser passes every option through the same reader, which splits it into a folded
 * key and a borrowed value node, then checks the key and takes the value as text. Names are mostly
 * resolved after the loop, so a repeated key is judged by its last value alone. The first option
 * that cannot be read ends the parse with an error, and no partial result is returned.
 */
#include "sql/frontend/index_options.h"

#include <optional>
#include <string_view>
#include <utility>

#include "sql/frontend/lowering_support.h"
#include "sql/fts/fts_common.h"
#include "sql/parser/render_sql.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::frontend {
namespace p = parser;
namespace {

// Lives for one loop pass: `value` points into the parsed option and owns nothing, so that tree
// must outlive it.
struct RawOption {
  std::string key;  // lower-cased
  const p::Expr* value = nullptr;
};

// key = value with a plain identifier key; `method` names the reader in the
// messages.
Result<RawOption, SqlError> read_option(const p::Expr& option, std::string_view method) {
  // Owned copy, because the messages below are built with std::string concatenation.
  const std::string m(method);
  const auto* eq = option.as<p::BinaryExpr>();
  if (!eq || eq->op.kind != p::BinOp::Eq)
    return std::unexpected(unsupported(m + " WITH option must be `key = value`, got: " + p::to_sql(option)));
  const auto* key = eq->left->as<p::Identifier>();
  if (!key) return std::unexpected(unsupported(m + " WITH option key: " + p::to_sql(*eq->left)));
  // Only the key is folded; the value node goes on untouched, since each caller decides which
  // forms it accepts.
  return RawOption{lower_ascii(key->ident.value), eq->right.get()};
}

// The text of an identifier or a quoted string value.
std::optional<std::string> string_value(const p::Expr& value) {
  // An unquoted word and a single-quoted string give the same text, so `ops = jsonb_ops` and `ops
  // = 'jsonb_ops'` are equal. Other literals, such as numbers, yield nullopt and the caller words
  // the refusal.
  if (const auto* id = value.as<p::Identifier>()) return id->ident.value;
  if (const auto* lit = value.as<p::LiteralExpr>(); lit && lit->value.kind == p::LiteralKind::SingleQuoted)
    return lit->value.text;
  return std::nullopt;
}

}  // namespace

Result<GinOpclass, SqlError> parse_gin_options(std::span<const p::Expr> with) {
  std::optional<std::string> ops;
  for (const p::Expr& option : with) {
    RawOption o = ORV_TRY(read_option(option, "GIN"));
    if (o.key != "ops")
      return std::unexpected(unsupported("GIN WITH option: unknown key '" + o.key + "' (only 'ops' supported)"));
    ops = string_value(*o.value);
    if (!ops) return std::unexpected(unsupported("GIN ops value must be a string literal, got: " + p::to_sql(*o.value)));
  }
  // Reached with no `ops` option at all; an option with an unreadable value has already returned
  // inside the loop.
  if (!ops) return GinOpclass::JsonbOps;
  const std::string folded = lower_ascii(*ops);
  if (folded == "jsonb_ops") return GinOpclass::JsonbOps;
  if (folded == "jsonb_path_ops") return GinOpclass::JsonbPathOps;
  return std::unexpected(unsupported("GIN opclass '" + folded + "'; supported: jsonb_ops, jsonb_path_ops"));
}

Result<std::uint8_t, SqlError> parse_fts_options(std::span<const p::Expr> with) {
  std::string config = "english";
  for (const p::Expr& option : with) {
    RawOption o = ORV_TRY(read_option(option, "FTS"));
    if (o.key != "config")
      return std::unexpected(unsupported("FTS WITH option: unknown key '" + o.key + "' (only 'config' supported)"));
    std::optional<std::string> value = string_value(*o.value);
    if (!value)
      return std::unexpected(unsupported("FTS config value must be a string literal, got: " + p::to_sql(*o.value)));
    // Replaces the default or an earlier value; the name is looked up once, after the loop, and is
    // not folded here.
    config = std::move(*value);
  }
  return static_cast<std::uint8_t>(ORV_TRY(fts::text_search_config_from_name(config)));
}

Result<AnnOptions, SqlError> parse_ann_options(std::span<const p::Expr> with) {
  AnnOptions out;
  // Kept as text until the loop ends, so `metric = foo, metric = l2` yields L2 rather than an
  // error.
  std::optional<std::string> metric;
  for (const p::Expr& option : with) {
    RawOption o = ORV_TRY(read_option(option, "ANN"));
    // The value is checked before the key, so an unknown key with a number
    // value reports the value.
    std::optional<std::string> value = string_value(*o.value);
    if (!value)
      return std::unexpected(
          unsupported("ANN '" + o.key + "' value must be a string literal, got: " + p::to_sql(*o.value)));
    if (o.key == "metric") {
      metric = std::move(value);
    } else if (o.key == "filters") {
      // A repeated `filters` replaces the earlier list instead of adding to it.
      out.filter_columns.clear();
      std::string_view rest = *value;
      while (true) {
        // For `Tags, ,Kind` the pieces are `Tags`, a blank and `Kind`; the blank is dropped after
        // trimming, leaving `tags`, `kind`. Without a further comma, substr takes the whole
        // remainder and the loop ends after that piece.
        const std::size_t comma = rest.find(',');
        const std::string_view piece = p::trim_unicode(rest.substr(0, comma));
        if (!piece.empty()) out.filter_columns.push_back(lower_ascii(piece));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else {
      return std::unexpected(
          unsupported("ANN WITH option: unknown key '" + o.key + "' (supported: metric, filters)"));
    }
  }
  if (metric) {
    const std::string folded = lower_ascii(*metric);
    if (folded == "l2") out.metric = AnnMetric::L2;
    else if (folded == "ip" || folded == "inner" || folded == "inner_product") out.metric = AnnMetric::Inner;
    else if (folded == "cosine") out.metric = AnnMetric::Cosine;
    else return std::unexpected(unsupported("ANN metric '" + folded + "'; supported: l2, inner, cosine"));
  }
  return out;
}

}  // namespace orvanta::sql::frontend
