/*
 * Converts query trees between three shapes: linked nodes in memory, the stored bytes and the text
 * form. Encoding checks the limits first and then writes nodes in pre-order; decoding reads them
 * back in that same order and enforces the node and depth limits as it goes, so its recursion
 * stays bounded. Rendering recurses over the tree and adds brackets only where the text would
 * otherwise be read back with a different grouping. Work that takes a cancel flag counts its steps
 * through a StepPoll, and a failure at one node ends the whole operation.
 */
#include "sql/fts/tsquery.h"

#include <fmt/core.h>

#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/internal_error.h"
#include "sql/value/byte_append.h"
#include "sql/value/utf8.h"

namespace orvanta::sql::fts {
namespace {

// Pre-order walk with an explicit stack; `visit(node, level)` may fail.
template <class Visit>
Result<void, SqlError> walk_pre_order(const TsQueryNode& root, Visit visit) {
  // The stack lives on the heap, so a tree deeper than the limit can still be walked;
  // tsquery_check_limits needs that, since it runs before the depth is known. The root is level 1.
  std::vector<std::pair<const TsQueryNode*, std::size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    // The pair is copied, not referenced, because the pop on the next line destroys the stack
    // slot.
    const auto [node, level] = stack.back();
    stack.pop_back();
    ORV_CHECK(visit(*node, level));
    // The right child is pushed first so that the left one is popped first, which gives pre-order.
    if (node->right) stack.emplace_back(node->right.get(), level + 1);
    if (node->left) stack.emplace_back(node->left.get(), level + 1);
  }
  return {};
}

// Recursive-descent reader over the stored bytes. at_ is the next unread byte and moves only after
// a length check, so it never passes the end and left() cannot wrap. count_ covers the whole tree,
// not one branch.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, const CancelFlag* cancel) : bytes_(bytes), poll_(cancel) {}

  Result<TsQueryPtr, SqlError> node(std::size_t level) {
    // Checked before any byte is read, so input nested too deeply stops here and not in the
    // recursion. Node 4096 is accepted and the next one refused; likewise level 64 and level 65.
    if (level > kMaxQueryDepth || count_ >= kMaxQueryNodes) return std::unexpected(query_too_complex());
    ORV_CHECK(poll_.step());
    ++count_;
    if (at_ >= bytes_.size()) return std::unexpected(invalid_value("truncated tsquery"));
    const std::uint8_t tag = bytes_[at_++];
    switch (tag) {
      case 0: {
        if (left() < 2) return std::unexpected(invalid_value("truncated tsquery lex"));
        const std::uint16_t n = load_u16_le(bytes_.data() + at_);
        at_ += 2;
        // The + 2 covers the weight and prefix bytes after the text, so this one test guards the
        // remaining reads. The sum is made in size_t, where a length of 65,535 cannot wrap.
        if (left() < static_cast<std::size_t>(n) + 2) {
          return std::unexpected(invalid_value("truncated tsquery lex body"));
        }
        std::string text(reinterpret_cast<const char*>(bytes_.data() + at_), n);
        at_ += n;
        const std::uint8_t weights = bytes_[at_++];
        // Only the lowest bit of the prefix byte is read. The bytes 0, 1, 0, 'a', 8, 1 decode to
        // the lexeme a with mask 8 and prefix set, whose text form is 'a':*A.
        const bool prefix = (bytes_[at_++] & 1) != 0;
        return TsQueryNode::lexeme(std::move(text), prefix, weights);
      }
      case 1:
      case 2: {
        // The operands are decoded in separate statements because each call consumes bytes: as
        // arguments of a single call their order would be unspecified and the sides could swap.
        TsQueryPtr l = ORV_TRY(node(level + 1));
        TsQueryPtr r = ORV_TRY(node(level + 1));
        // The tag is cast directly, so the numeric values of And and Or in TsQueryKind are part of
        // the stored form.
        return TsQueryNode::binary(static_cast<TsQueryKind>(tag), std::move(l), std::move(r));
      }
      case 3: return TsQueryNode::negation(ORV_TRY(node(level + 1)));
      case 4: {
        // The distance comes before both operands, matching where tsquery_encode writes it.
        if (left() < 2) return std::unexpected(invalid_value("truncated phrase distance"));
        const std::uint16_t distance = load_u16_le(bytes_.data() + at_);
        at_ += 2;
        TsQueryPtr l = ORV_TRY(node(level + 1));
        TsQueryPtr r = ORV_TRY(node(level + 1));
        return TsQueryNode::binary(TsQueryKind::Phrase, std::move(l), std::move(r), distance);
      }
      default: return std::unexpected(invalid_value(fmt::format("unknown tsquery tag: {}", tag)));
    }
  }

  // node() stops after one complete tree, so the caller must ask here whether bytes are left over.
  bool finished() const { return at_ == bytes_.size(); }
  const StepPoll& poll() const { return poll_; }

 private:
  std::size_t left() const { return bytes_.size() - at_; }

  std::span<const std::uint8_t> bytes_;
  StepPoll poll_;
  std::size_t at_ = 0;
  std::size_t count_ = 0;
};

// Whether an operand must be bracketed for the parser to read it back as the
// same subtree. The parser binds "<->" tightest, then "!", "&" and "|"; its
// chains are left-associative; a phrase operand is a lexeme, a bracket or a
// phrase on the left; "!" takes a phrase chain. OR brackets itself.
bool needs_brackets(const TsQueryNode& parent, const TsQueryNode& operand, bool right_side) {
  switch (operand.kind) {
    case TsQueryKind::Lexeme:
    case TsQueryKind::Or: return false;
    case TsQueryKind::And:
      return parent.kind == TsQueryKind::Not || parent.kind == TsQueryKind::Phrase ||
             (parent.kind == TsQueryKind::And && right_side);
    case TsQueryKind::Not: return parent.kind == TsQueryKind::Phrase;
    case TsQueryKind::Phrase: return parent.kind == TsQueryKind::Phrase && right_side;
  }
  return false;
}

// A lexeme between quotes, a quote inside it doubled and a backslash
// escaped, as the parser reads them.
void render_lexeme(const TsQueryNode& n, std::string& out) {
  out += '\'';
  // Decoding does not check that the text is valid UTF-8, hence the lossy conversion. Going byte
  // by byte is sound since a quote or backslash byte never occurs inside a multi-byte character.
  for (const char c : utf8_lossy({reinterpret_cast<const std::uint8_t*>(n.text.data()), n.text.size()})) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
  // The star comes before the weight letters. The lexeme don't with prefix set and mask 9 becomes
  // 'don''t':*AD.
  if (n.prefix || n.weights != 0) {
    out += ':';
    if (n.prefix) out += '*';
    if (n.weights & 8) out += 'A';
    if (n.weights & 4) out += 'B';
    if (n.weights & 2) out += 'C';
    if (n.weights & 1) out += 'D';
  }
}

// Declared ahead because render and render_operand call each other. A null poll means rendering
// without cancellation.
Result<void, SqlError> render(const TsQueryNode& n, StepPoll* poll, std::string& out);

Result<void, SqlError> render_operand(const TsQueryNode& parent, const TsQueryNode& operand, bool right_side,
                                      StepPoll* poll, std::string& out) {
  if (!needs_brackets(parent, operand, right_side)) return render(operand, poll, out);
  out += '(';
  ORV_CHECK(render(operand, poll, out));
  out += ')';
  return {};
}

// Renders a subtree; the depth is bounded by the tree's 64 levels.
Result<void, SqlError> render(const TsQueryNode& n, StepPoll* poll, std::string& out) {
  if (poll != nullptr) ORV_CHECK(poll->step());
  switch (n.kind) {
    case TsQueryKind::Lexeme: render_lexeme(n, out); return {};
    case TsQueryKind::Not:
      out += '!';
      return render_operand(n, *n.left, false, poll, out);
    case TsQueryKind::Or:
      // OR writes its own brackets even at the root, which is why needs_brackets answers false for
      // it; answering true would double them.
      out += '(';
      ORV_CHECK(render_operand(n, *n.left, false, poll, out));
      out += " | ";
      ORV_CHECK(render_operand(n, *n.right, true, poll, out));
      out += ')';
      return {};
    case TsQueryKind::And:
      ORV_CHECK(render_operand(n, *n.left, false, poll, out));
      out += " & ";
      return render_operand(n, *n.right, true, poll, out);
    case TsQueryKind::Phrase:
      ORV_CHECK(render_operand(n, *n.left, false, poll, out));
      out += n.distance == 1 ? std::string(" <-> ") : fmt::format(" <{}> ", n.distance);
      return render_operand(n, *n.right, true, poll, out);
  }
  return {};
}

}  // namespace

TsQueryPtr TsQueryNode::lexeme(std::string text, bool prefix, std::uint8_t weights) {
  auto n = std::make_unique<TsQueryNode>();
  n->text = std::move(text);
  n->prefix = prefix;
  n->weights = weights;
  return n;
}

TsQueryPtr TsQueryNode::binary(TsQueryKind kind, TsQueryPtr left, TsQueryPtr right, std::uint16_t distance) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = kind;
  n->left = std::move(left);
  n->right = std::move(right);
  n->distance = distance;
  return n;
}

// The only child goes in left and right stays null; the walk skips null children, while render and
// the matcher read only left for a NOT.
TsQueryPtr TsQueryNode::negation(TsQueryPtr child) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = TsQueryKind::Not;
  n->left = std::move(child);
  return n;
}

// The walk ends at the first error, so an oversized tree costs at most 4097 visits. At each node
// the count and depth are tested before the lexeme length.
Result<void, SqlError> tsquery_check_limits(const TsQueryNode& root) {
  std::size_t examined = 0;
  return walk_pre_order(root, [&](const TsQueryNode& n, std::size_t level) -> Result<void, SqlError> {
    if (examined >= kMaxQueryNodes || level > kMaxQueryDepth) return std::unexpected(query_too_complex());
    ++examined;
    if (n.kind == TsQueryKind::Lexeme && n.text.size() > kMaxLexemeBytes) {
      return std::unexpected(lexeme_too_long(n.text.size()));
    }
    return {};
  });
}

Result<SharedBytes, SqlError> tsquery_encode(const TsQueryNode& root, const CancelFlag* cancel) {
  // Must come before the writing: it guarantees that each lexeme length fits the u16 field below.
  ORV_CHECK(tsquery_check_limits(root));
  StepPoll poll(cancel);
  Bytes out;
  ORV_CHECK(walk_pre_order(root, [&](const TsQueryNode& n, std::size_t) -> Result<void, SqlError> {
    ORV_CHECK(poll.step());
    // Tag, then the node's own fields, then the children through the walk: the order in which
    // Decoder::node reads them.
    out.push_back(static_cast<std::uint8_t>(n.kind));
    if (n.kind == TsQueryKind::Lexeme) {
      if (n.text.size() > kMaxLexemeBytes) unreachable("tsquery lexeme past the checked limit");
      append_u16_le(out, static_cast<std::uint16_t>(n.text.size()));
      out.insert(out.end(), n.text.begin(), n.text.end());
      out.push_back(n.weights);
      out.push_back(n.prefix ? 1 : 0);
    } else if (n.kind == TsQueryKind::Phrase) {
      append_u16_le(out, n.distance);
    }
    return {};
  }));
  ORV_CHECK(poll.check());
  return std::make_shared<const Bytes>(std::move(out));
}

Result<Value, SqlError> tsquery_value(const TsQueryNode& root, const CancelFlag* cancel) {
  return Value::tsquery_shared(ORV_TRY(tsquery_encode(root, cancel)));
}

Result<TsQueryPtr, SqlError> tsquery_decode(std::span<const std::uint8_t> bytes, const CancelFlag* cancel) {
  Decoder decoder(bytes, cancel);
  TsQueryPtr root = ORV_TRY(decoder.node(1));
  if (!decoder.finished()) return std::unexpected(invalid_value("trailing tsquery bytes"));
  // A small query may finish before the periodic poll ever looks at the flag, so a cancellation is
  // picked up here.
  ORV_CHECK(decoder.poll().check());
  return root;
}

// Without a poll, render has no step that can fail, so its result is discarded.
std::string format_tsquery_tree(const TsQueryNode& root) {
  std::string out;
  (void)render(root, nullptr, out);
  return out;
}

Result<std::string, SqlError> format_tsquery_bytes(std::span<const std::uint8_t> bytes, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  const TsQueryPtr root = ORV_TRY(tsquery_decode(bytes, cancel));
  // Decoding polls through the decoder's own counter; this one serves the rendering alone.
  StepPoll poll(cancel);
  std::string out;
  ORV_CHECK(render(*root, &poll, out));
  ORV_CHECK(poll.check());
  return out;
}

// Operators count as well as lexemes: 'a' & !'b' has 4 nodes.
Result<std::int64_t, SqlError> tsquery_node_count(const TsQueryNode& root, const CancelFlag* cancel) {
  StepPoll poll(cancel);
  std::int64_t count = 0;
  ORV_CHECK(walk_pre_order(root, [&](const TsQueryNode&, std::size_t) -> Result<void, SqlError> {
    ORV_CHECK(poll.step());
    ++count;
    return {};
  }));
  return count;
}

}  // namespace orvanta::sql::fts
