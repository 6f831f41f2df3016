/*
 * Takes a constant full-text query from its predicate to a tree, checks that it is a pure phrase,
 * compiles it over its lexeme list and evaluates it against one document's positions. Each plan
 * node yields the positions at which its part of the phrase ends, and a parent merges the two
 * lists of its children. `is_pure_phrase` has to hold before the lexemes are collected or the plan
 * is built, because those steps assume that shape.
 */
#include "sql/plan/phrase_plan.h"

#include <algorithm>

#include "common/internal_error.h"
#include "common/storage_error.h"
#include "sql/eval/eval_context.h"
#include "sql/plan/plan_support.h"

namespace orvanta::sql::plan {

namespace {

// Positions are compared by their low 14 bits; the upper two bits stay in the words that are
// returned.
constexpr std::uint16_t kPositionMask = 0x3FFF;

bool plain_lexeme(const fts::TsQueryNode& n) {
  return n.kind == fts::TsQueryKind::Lexeme && !n.prefix && n.weights == 0;
}

void collect(const fts::TsQueryNode& n, std::vector<std::string>& out) {
  if (n.kind == fts::TsQueryKind::Lexeme) {
    out.push_back(n.text);
    return;
  }
  // Any node that is not a lexeme is taken to have two children, which holds for a pure phrase.
  collect(*n.left, out);
  collect(*n.right, out);
}

}  // namespace

std::optional<fts::TsQueryPtr> eval_fts_query_tree(const Expr& predicate) {
  const auto* b = predicate.as<Expr::BinaryOp>();
  if (b == nullptr || b->op != frontend::BinaryOperator::JsonPathMatch || !expr_is_constant(*b->right)) return std::nullopt;
  eval::EvalScope scope;
  // An empty scope is enough because the expression has just been found not to depend on a row.
  auto value = eval::eval_expr_in_context(*b->right, eval::EvalEnv{scope});
  if (!value || !value->is(TypeTag::TsQuery)) return std::nullopt;
  auto tree = fts::tsquery_decode(value->shared_bytes(), nullptr);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

bool is_pure_phrase(const fts::TsQueryNode& root) {
  std::vector<const fts::TsQueryNode*> stack{&root};
  while (!stack.empty()) {
    const fts::TsQueryNode* n = stack.back();
    stack.pop_back();
    if (n->kind == fts::TsQueryKind::Phrase) {
      stack.push_back(n->right.get());
      stack.push_back(n->left.get());
    } else if (!plain_lexeme(*n)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> collect_phrase_lexemes(const fts::TsQueryNode& root) {
  std::vector<std::string> out;
  collect(root, out);
  return out;
}

PhrasePlan build_phrase_plan(const fts::TsQueryNode& root, const std::vector<std::string>& lexemes) {
  PhrasePlan plan;
  if (root.kind == fts::TsQueryKind::Lexeme) {
    // Repeated lexemes share the first place: in `a <-> a` both terms read place 0.
    const auto it = std::find(lexemes.begin(), lexemes.end(), root.text);
    if (it == lexemes.end()) unreachable("phrase lexeme not in list");
    plan.place = static_cast<std::size_t>(it - lexemes.begin());
    return plan;
  }
  if (root.kind != fts::TsQueryKind::Phrase) unreachable("pure-phrase AST only");
  plan.is_term = false;
  plan.distance = root.distance;
  plan.left = std::make_unique<PhrasePlan>(build_phrase_plan(*root.left, lexemes));
  plan.right = std::make_unique<PhrasePlan>(build_phrase_plan(*root.right, lexemes));
  // For `(a <2> b) <-> c` the inner width is 0 + 2 + 0 = 2 and the outer one 2 + 1 + 0 = 3.
  plan.width = plan.left->width + plan.distance + plan.right->width;
  return plan;
}

Result<void, SqlError> eval_phrase_plan(const PhrasePlan& plan,
                                        std::span<const std::span<const std::uint16_t>> places,
                                        const CancelFlag* cancel, std::uint64_t& steps,
                                        std::vector<std::uint16_t>& out) {
  out.clear();
  if (plan.is_term) {
    const std::span<const std::uint16_t> src = places[plan.place];
    // Copying in blocks of 256 words lets a cancel be noticed inside a long position list.
    for (std::size_t i = 0; i < src.size(); i += 256) {
      if (is_cancelled(cancel)) return std::unexpected(SqlError(StorageError::Interrupted{}));
      const std::size_t n = std::min<std::size_t>(256, src.size() - i);
      out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(i),
                 src.begin() + static_cast<std::ptrdiff_t>(i + n));
      steps += n;
    }
    return {};
  }
  // Both lists hold end positions, so a right end matches when it lies `distance` plus the right
  // side's own width beyond a left end. In `a <-> (b <2> c)` that is 1 + 2 = 3: with a at 5, c
  // must be at 8.
  std::vector<std::uint16_t> a, b;
  ORV_CHECK(eval_phrase_plan(*plan.left, places, cancel, steps, a));
  ORV_CHECK(eval_phrase_plan(*plan.right, places, cancel, steps, b));
  // The right operand starts `distance` after a left end and ends its width
  // further on.
  const std::uint32_t reach = std::uint32_t{plan.distance} + plan.right->width;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // The merge adds one step at a time, so it meets a multiple of 256 at least once in 256
    // rounds, wherever the shared counter stood.
    if ((steps & 0xFF) == 0 && is_cancelled(cancel)) return std::unexpected(SqlError(StorageError::Interrupted{}));
    ++steps;
    // The sum is 32 bits wide, as a position plus the reach can exceed 16 bits.
    const std::uint32_t s = (a[i] & kPositionMask) + reach;
    const std::uint32_t r = b[j] & kPositionMask;
    // With `a <-> b`, a at 3 and 7 and b at 4 and 9, the target 4 matches and 4 is output; then 9
    // lies beyond both targets, 4 and 8, and the merge ends. Only the right side advances on a
    // match, so a following word with the same position but other upper bits is still tested
    // against this left end.
    if (r == s) {
      if (out.empty() || out.back() != b[j]) out.push_back(b[j]);
      ++j;
    } else if (r > s) {
      ++i;
    } else {
      ++j;
    }
  }
  return {};
}

}  // namespace orvanta::sql::plan
