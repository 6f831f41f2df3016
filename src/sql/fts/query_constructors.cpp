// TO_TSQUERY, PLAINTO_TSQUERY, PHRASETO_TSQUERY and WEBSEARCH_TO_TSQUERY.
#include <fmt/core.h>

#include <vector>

#include "sql/fts/text_search.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_parser.h"
#include "sql/value/utf8.h"

namespace orvanta::sql::fts {
namespace {

SqlError empty_query() { return invalid_value("tsquery would be empty (input had only stop-words?)"); }

bool is_web_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Combines neighbours pairwise, round after round, into one balanced tree;
// none for an empty list. More than 2048 terms cannot fit in 4096 nodes.
Result<TsQueryPtr, SqlError> reduce_pairwise(std::vector<TsQueryPtr> nodes, TsQueryKind kind) {
  if (nodes.empty()) return TsQueryPtr{};
  // n terms need n - 1 joining nodes: 2048 single-lexeme terms make 4095 nodes, 2049 would make
  // 4097.
  if (nodes.size() > kMaxQueryNodes / 2) return std::unexpected(query_too_complex());
  while (nodes.size() > 1) {
    std::vector<TsQueryPtr> next;
    next.reserve(nodes.size() / 2 + 1);
    // Each round halves the list, so depth grows with the logarithm of the count: five terms
    // become three, two, then one. A left-leaning chain would pass the depth limit of 64 after a
    // few dozen words.
    for (std::size_t i = 0; i + 1 < nodes.size(); i += 2) {
      next.push_back(TsQueryNode::binary(kind, std::move(nodes[i]), std::move(nodes[i + 1])));
    }
    // The odd node out moves up unpaired and stays last, which keeps the terms in their written
    // order.
    if (nodes.size() % 2 == 1) next.push_back(std::move(nodes.back()));
    nodes = std::move(next);
  }
  // The count test above sees list entries only; a term can itself be a phrase or a negation, so
  // the finished tree is measured as a whole.
  ORV_CHECK(tsquery_check_limits(*nodes.front()));
  return std::move(nodes.front());
}

// The non-stop-word tokens of a text.
Result<std::vector<TsToken>, SqlError> kept_tokens(TextSearchConfig config, std::string_view text,
                                                   const CancelFlag* cancel) {
  // Tokens keep the positions they had before stop words are dropped, which phrase_tree needs to
  // work out its distances.
  std::vector<TsToken> tokens = ORV_TRY(tokenize_to_tsvector(config, text, cancel));
  StepPoll poll(cancel);
  std::vector<TsToken> kept;
  for (TsToken& t : tokens) {
    ORV_CHECK(poll.step());
    if (!t.stop_word && !t.text.empty()) kept.push_back(std::move(t));
  }
  ORV_CHECK(poll.check());
  return kept;
}

// Normalises every lexeme of a parsed query in place.
Result<void, SqlError> normalize_lexemes(TsQueryNode& root, TextSearchConfig config, const CancelFlag* cancel) {
  StepPoll poll(cancel);
  // An explicit stack replaces recursion. The right child is pushed first so that the left one is
  // visited first, and the error returned is that of the leftmost faulty lexeme.
  std::vector<TsQueryNode*> stack{&root};
  while (!stack.empty()) {
    TsQueryNode* n = stack.back();
    stack.pop_back();
    ORV_CHECK(poll.step());
    if (n->kind != TsQueryKind::Lexeme) {
      if (n->right) stack.push_back(n->right.get());
      if (n->left) stack.push_back(n->left.get());
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(n->text.data());
    if (!is_valid_utf8({bytes, n->text.size()})) return std::unexpected(invalid_value("tsquery lexeme has invalid UTF-8"));
    std::optional<std::string> lexeme = normalize_query_word(config, n->text);
    // The text is replaced only at the end of the loop body, so this message still shows the word
    // as the user wrote it.
    if (!lexeme) return std::unexpected(invalid_value(fmt::format("tsquery: lexeme '{}' is a stop-word", n->text)));
    if (lexeme->size() > kMaxLexemeBytes) return std::unexpected(lexeme_too_long(lexeme->size()));
    ORV_CHECK(poll.check());
    n->text = std::move(*lexeme);
  }
  return {};
}

Result<TsQueryPtr, SqlError> phrase_tree(TextSearchConfig config, std::string_view text, const CancelFlag* cancel) {
  std::vector<TsToken> tokens = ORV_TRY(kept_tokens(config, text, cancel));
  if (tokens.empty()) return std::unexpected(empty_query());
  // Each further lexeme adds a level to the left-leaning chain below, so the token count stands
  // for its depth and is tested before any node is built.
  if (tokens.size() > kMaxQueryDepth) return std::unexpected(query_too_complex());
  StepPoll poll(cancel);
  TsQueryPtr tree = TsQueryNode::lexeme(std::move(tokens[0].text));
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    ORV_CHECK(poll.step());
    // Dropped stop words still count: in "cats and dogs" the kept tokens stand at 1 and 3, giving
    // distance 2. The tokenizer caps positions at 16,384, so late tokens can share one; their gap
    // of 0 becomes 1.
    const int gap = tokens[i].position - tokens[i - 1].position;
    const auto distance = static_cast<std::uint16_t>(gap > 0 ? gap : 1);
    tree = TsQueryNode::binary(TsQueryKind::Phrase, std::move(tree), TsQueryNode::lexeme(std::move(tokens[i].text)),
                               distance);
  }
  ORV_CHECK(poll.check());
  return tree;
}

// One unquoted word of a web search: the lexemes the tokenizer finds in it,
// joined by AND (so "cats," is the lexeme cat); none when it has none.
Result<TsQueryPtr, SqlError> web_word(TextSearchConfig config, std::string_view word, const CancelFlag* cancel) {
  std::vector<TsToken> tokens = ORV_TRY(kept_tokens(config, word, cancel));
  std::vector<TsQueryPtr> lexemes;
  lexemes.reserve(tokens.size());
  for (TsToken& t : tokens) lexemes.push_back(TsQueryNode::lexeme(std::move(t.text)));
  return reduce_pairwise(std::move(lexemes), TsQueryKind::And);
}

}  // namespace

Result<Value, SqlError> to_tsquery(TextSearchConfig config, std::string_view text, const CancelFlag* cancel) {
  TsQueryPtr tree = ORV_TRY(tsquery_parse(text, cancel));
  // Parsing comes first, so normalisation changes only the lexemes and leaves the operators as
  // parsed. Unlike the other constructors, a stop word here fails the whole call instead of being
  // dropped.
  ORV_CHECK(normalize_lexemes(*tree, config, cancel));
  return tsquery_value(*tree, cancel);
}

Result<Value, SqlError> plainto_tsquery(TextSearchConfig config, std::string_view text, const CancelFlag* cancel) {
  std::vector<TsToken> tokens = ORV_TRY(kept_tokens(config, text, cancel));
  // reduce_pairwise returns a null tree for an empty list, which the dereference below could not
  // take.
  if (tokens.empty()) return std::unexpected(empty_query());
  std::vector<TsQueryPtr> lexemes;
  lexemes.reserve(tokens.size());
  for (TsToken& t : tokens) lexemes.push_back(TsQueryNode::lexeme(std::move(t.text)));
  const TsQueryPtr tree = ORV_TRY(reduce_pairwise(std::move(lexemes), TsQueryKind::And));
  return tsquery_value(*tree, cancel);
}

Result<Value, SqlError> phraseto_tsquery(TextSearchConfig config, std::string_view text, const CancelFlag* cancel) {
  const TsQueryPtr tree = ORV_TRY(phrase_tree(config, text, cancel));
  return tsquery_value(*tree, cancel);
}

// Collects terms into the current AND group and starts a new group at each "or"; the groups are
// joined by OR at the end. Under English, "cats -dogs or birds" becomes (cat AND NOT dog) OR bird.
Result<Value, SqlError> websearch_to_tsquery(TextSearchConfig config, std::string_view text,
                                             const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  std::vector<TsQueryPtr> groups;
  std::vector<TsQueryPtr> terms;
  auto close_group = [&]() -> Result<void, SqlError> {
    TsQueryPtr group = ORV_TRY(reduce_pairwise(std::move(terms), TsQueryKind::And));
    // The list was moved from; clearing it puts it in a known empty state for the next group. An
    // empty group, as after a leading "or", yields a null tree and is left out.
    terms.clear();
    if (group) groups.push_back(std::move(group));
    return {};
  };
  auto add_term = [&](TsQueryPtr term, bool negated) -> Result<void, SqlError> {
    if (negated) term = TsQueryNode::negation(std::move(term));
    // Measured after the negation is applied, since that adds a node and a level.
    ORV_CHECK(tsquery_check_limits(*term));
    terms.push_back(std::move(term));
    return {};
  };
  StepPoll poll(cancel);
  const std::size_t n = text.size();
  std::size_t at = 0;
  while (true) {
    while (at < n && is_web_space(text[at])) {
      ORV_CHECK(poll.step());
      ++at;
    }
    if (at >= n) break;
    ORV_CHECK(poll.step());
    bool negated = false;
    // Only one '-' is taken, and the flag is reset for each term, so a '-' standing alone does not
    // negate the word after the space.
    if (text[at] == '-') {
      negated = true;
      ++at;
    }
    if (at < n && text[at] == '"') {
      const std::size_t close = text.find('"', at + 1);
      // An unclosed quote runs to the end of the text.
      const std::size_t end = close == std::string_view::npos ? n : close;
      auto phrase = phrase_tree(config, text.substr(at + 1, end - at - 1), cancel);
      // Moves past the phrase before looking at the result, so a skipped phrase is not read again.
      at = close == std::string_view::npos ? n : close + 1;
      if (!phrase) {
        // Phrase errors are swallowed here, so a cancellation has to be told apart from them
        // first.
        if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
        continue;  // an empty, stop-word-only or too long phrase adds nothing
      }
      ORV_CHECK(add_term(std::move(*phrase), negated));
      continue;
    }
    std::size_t end = at;
    while (end < n && !is_web_space(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    at = end;
    // Setting bit 0x20 turns only 'O' and 'o' into 'o', and likewise for 'r', so the test ignores
    // case. A quoted "or" was already taken as a phrase above.
    if (word.size() == 2 && (word[0] | 0x20) == 'o' && (word[1] | 0x20) == 'r') {
      ORV_CHECK(close_group());
      continue;
    }
    TsQueryPtr term = ORV_TRY(web_word(config, word, cancel));
    if (term) ORV_CHECK(add_term(std::move(term), negated));
  }
  // No "or" follows the last group, so it is closed here.
  ORV_CHECK(close_group());
  if (groups.empty()) return std::unexpected(empty_query());
  const TsQueryPtr tree = ORV_TRY(reduce_pairwise(std::move(groups), TsQueryKind::Or));
  ORV_CHECK(poll.check());
  return tsquery_value(*tree, cancel);
}

}  // namespace orvanta::sql::fts
