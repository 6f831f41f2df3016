#include "sql/parser/statement_splitter.h"

#include "sql/parser/dialect.h"
#include "sql/parser/tokenizer.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::parser {

namespace {

// Recognises CREATE [OR REPLACE] [TEMP | TEMPORARY] [CONSTRAINT] TRIGGER from
// the first significant tokens of a statement, one token at a time.
class TriggerHead {
 public:
  void feed(const Token& t) {
    if (decided_) return;
    const auto word = [&](const char* kw) { return t.is_keyword(kw); };
    switch (step_) {
      case 0: ok(word("CREATE"), 1); return;
      case 1:
        if (word("OR")) return void(step_ = 2);
        return head_after_create(t);
      case 2: ok(word("REPLACE"), 3); return;
      case 3: return head_after_create(t);
      case 4:  // after TEMP / TEMPORARY
        if (word("CONSTRAINT")) return void(step_ = 5);
        return finish(word("TRIGGER"));
      case 5: return finish(word("TRIGGER"));
      default: return;
    }
  }
  bool is_trigger() const { return decided_ && trigger_; }

 private:
  void head_after_create(const Token& t) {
    if (t.is_keyword("TEMP") || t.is_keyword("TEMPORARY")) return void(step_ = 4);
    if (t.is_keyword("CONSTRAINT")) return void(step_ = 5);
    finish(t.is_keyword("TRIGGER"));
  }
  void ok(bool matched, int next) {
    if (matched) step_ = next;
    else finish(false);
  }
  void finish(bool trigger) {
    decided_ = true;
    trigger_ = trigger;
  }
  int step_ = 0;
  bool decided_ = false;
  bool trigger_ = false;
};

// Calls `split` with each splitting ";" and `other` with every other token that
// is not white space or a comment, in text order.
template <class Split, class Other>
void walk_statements(const TokenizeResult& tokens, Split split, Other other) {
  TriggerHead head;
  int block_depth = 0;  // BEGIN / CASE ... END nesting inside a trigger body
  for (const Token& t : tokens.tokens) {
    if (t.kind == TokenKind::Eof) break;
    if (t.is_trivia()) continue;
    if (t.is_symbol(";") && block_depth == 0) {
      split(t);
      head = TriggerHead();
      continue;
    }
    other(t);
    head.feed(t);
    if (head.is_trigger()) {
      if (t.is_keyword("BEGIN") || (block_depth > 0 && t.is_keyword("CASE"))) ++block_depth;
      else if (block_depth > 0 && t.is_keyword("END")) --block_depth;
    }
  }
}

// Whether the token that failed at `at` is a quote or comment that the text
// ends inside of, rather than a malformed token.
bool opens_quote_or_comment(std::string_view sql, size_t at) {
  const std::string_view rest = sql.substr(at);
  if (rest.empty()) return false;
  switch (rest.front()) {
    case '\'':
    case '"':
    case '`':
    case '$': return true;
    case '/': return rest.starts_with("/*");
    case 'U':
    case 'u': return rest.starts_with("U&'") || rest.starts_with("u&'");
    default: return rest.size() > 1 && rest[1] == '\'' && std::string_view("EeNnXxBb").find(rest.front()) != std::string_view::npos;
  }
}

}  // namespace

std::vector<StatementSpan> statement_spans(std::string_view sql) {
  const TokenizeResult tokens = tokenize(sql, orvanta_dialect(), /*keep_trivia=*/true);
  std::vector<StatementSpan> spans;
  size_t start = 0;
  walk_statements(
      tokens,
      [&](const Token& t) {
        spans.push_back({start, t.offset});
        start = t.end;
      },
      [](const Token&) {});
  spans.push_back({start, sql.size()});
  return spans;
}

StatementEnd statement_end(std::string_view sql) {
  const TokenizeResult tokens = tokenize(sql, orvanta_dialect(), /*keep_trivia=*/true);
  StatementEnd end;
  bool split = false;
  walk_statements(
      tokens,
      [&](const Token&) {
        split = true;
        end.pending = false;
      },
      [&](const Token&) { end.pending = true; });
  if (tokens.error) {
    if (opens_quote_or_comment(sql, tokens.error_offset)) {
      end.open = true;
      end.open_at = tokens.error_offset;
      end.pending = true;
      return end;
    }
    end.complete = trim_unicode(sql).ends_with(';');
    end.pending = !end.complete;
    return end;
  }
  end.complete = split && !end.pending;
  return end;
}

std::vector<std::string_view> split_statements(std::string_view sql) {
  std::vector<std::string_view> pieces;
  for (const StatementSpan& span : statement_spans(sql)) {
    const std::string_view piece = sql.substr(span.begin, span.end - span.begin);
    if (!trim_unicode(piece).empty()) pieces.push_back(piece);
  }
  return pieces;
}

}  // namespace orvanta::sql::parser
