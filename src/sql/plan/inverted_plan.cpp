// The planner's inverted-index rule: a WHERE clause that is one `@@` (full
// text) or `@>` (JSON containment) on an indexed column becomes a look-up of
// the query's terms in the column's inverted index.
#include <algorithm>

#include "sql/fts/tsquery.h"
#include "sql/plan/access_path.h"
#include "sql/plan/plan_support.h"
#include "sql/rows/inverted_terms.h"

namespace orvanta::sql::plan {

namespace {

constexpr std::uint8_t kGinKind = 0;
constexpr std::uint8_t kFtsKind = 1;

// Collects the plain lexemes the index can look up; true when the node is
// usable (its match implies the presence of the collected lexemes). An
// explicit stack bounds the walk for any tree the decoder accepts.
bool collect_query_lexemes(const fts::TsQueryNode& root, std::vector<KeyBuffer>& out) {
  struct Frame {
    const fts::TsQueryNode* node;
    int state;  // 0 entered, 1 left done, 2 right done
    bool left_usable;
  };
  std::vector<Frame> stack{{&root, 0, false}};
  bool result = false;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const fts::TsQueryNode& n = *f.node;
    if (n.kind == fts::TsQueryKind::Lexeme) {
      result = !n.prefix;
      if (result) out.emplace_back(n.text.begin(), n.text.end());
      stack.pop_back();
      continue;
    }
    if (n.kind != fts::TsQueryKind::And && n.kind != fts::TsQueryKind::Phrase) {
      result = false;  // OR, NOT: nothing below is collected
      stack.pop_back();
      continue;
    }
    if (f.state == 0) {
      f.state = 1;
      stack.push_back({n.left.get(), 0, false});
    } else if (f.state == 1) {
      f.left_usable = result;
      f.state = 2;
      stack.push_back({n.right.get(), 0, false});
    } else {
      result = n.kind == fts::TsQueryKind::And ? (f.left_usable || result) : (f.left_usable && result);
      stack.pop_back();
    }
  }
  return result;
}

bool plain_and_tree(const fts::TsQueryNode& root) {
  std::vector<const fts::TsQueryNode*> stack{&root};
  while (!stack.empty()) {
    const fts::TsQueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == fts::TsQueryKind::Lexeme) {
      if (n->prefix || n->weights != 0) return false;
    } else if (n->kind == fts::TsQueryKind::And) {
      stack.push_back(n->left.get());
      stack.push_back(n->right.get());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<KeyBuffer>> inverted_query_terms(const Value& value, std::uint8_t kind,
                                                           std::uint8_t opclass_or_config) {
  std::vector<KeyBuffer> terms;
  if (kind == kGinKind) {
    const auto opclass = static_cast<GinOpclass>(opclass_or_config);
    auto keys = gin_index_keys(value, opclass, nullptr);
    if (!keys) return std::nullopt;
    for (const std::string& k : *keys) {
      if (opclass == GinOpclass::JsonbOps && !k.empty() && k[0] == '\x01') continue;
      terms.emplace_back(k.begin(), k.end());
    }
    return terms;
  }
  if (kind != kFtsKind || !value.is(TypeTag::TsQuery)) return std::nullopt;
  auto tree = fts::tsquery_decode(value.shared_bytes(), nullptr);
  if (!tree) return std::nullopt;
  if (!collect_query_lexemes(**tree, terms) || terms.empty()) return std::nullopt;
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

bool inverted_needs_recheck(std::uint8_t kind, const Value& value) {
  if (kind != kFtsKind || !value.is(TypeTag::TsQuery)) return true;
  auto tree = fts::tsquery_decode(value.shared_bytes(), nullptr);
  return !tree || !plain_and_tree(**tree);
}

std::optional<InvertedScan> plan_inverted_scan(const TableSchema& table, const Expr& where) {
  const auto* b = where.as<Expr::BinaryOp>();
  if (b == nullptr) return std::nullopt;
  const bool match = b->op == BinaryOperator::JsonPathMatch;
  if (!match && b->op != BinaryOperator::JsonContains) return std::nullopt;
  const auto name = column_ref_name(*b->left);
  if (!name) return std::nullopt;
  const auto column = find_column(table, *name);
  if (!column) return std::nullopt;
  const std::optional<Value> value = constant_value(*b->right);
  if (!value) return std::nullopt;
  for (const IndexSchema& index : table.indexes) {
    if (index.kind.tag == IndexKind::Tag::BTree || index.predicate_expr) continue;
    const IndexKey::Column* first = nullptr;
    for (const IndexKey& part : index.columns) {
      if ((first = part.column()) != nullptr) break;
    }
    if (first == nullptr || first->position != *column) continue;
    // This index decides alone.
    std::uint8_t kind = 0;
    if (index.kind.tag == IndexKind::Tag::Fts && match) {
      kind = kFtsKind;
      // `@@` on TEXT tokenises the text under english; an index whose terms
      // came from another configuration would answer a different question.
      if (table.columns[*column].data_type.tag() == TypeTag::Text &&
          index.kind.parameter != static_cast<std::uint8_t>(fts::TextSearchConfig::English)) {
        return std::nullopt;
      }
    } else if (index.kind.tag == IndexKind::Tag::Gin && !match) {
      kind = kGinKind;
    } else {
      return std::nullopt;
    }
    auto terms = inverted_query_terms(*value, kind, index.kind.parameter);
    if (!terms || terms->empty()) return std::nullopt;
    InvertedScan out;
    out.query = where;
    out.index_table = index_table_name(table.name, index.name);
    out.terms = std::move(*terms);
    out.kind = kind;
    out.opclass_or_config = index.kind.parameter;
    out.column = static_cast<std::uint16_t>(*column);
    out.recheck = inverted_needs_recheck(kind, *value);
    return out;
  }
  return std::nullopt;
}

}  // namespace orvanta::sql::plan
