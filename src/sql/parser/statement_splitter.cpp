#include "sql/parser/statement_splitter.h"

#include <algorithm>
#include <optional>

#include "sql/parser/dialect.h"
#include "sql/parser/tokenizer.h"
#include "sql/parser/unicode_text.h"

namespace orvanta::sql::parser {

namespace detail {

void TriggerHead::feed(const Token& t) {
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

void TriggerHead::head_after_create(const Token& t) {
  if (t.is_keyword("TEMP") || t.is_keyword("TEMPORARY")) return void(step_ = 4);
  if (t.is_keyword("CONSTRAINT")) return void(step_ = 5);
  finish(t.is_keyword("TRIGGER"));
}

void TriggerHead::ok(bool matched, int next) {
  if (matched) step_ = next;
  else finish(false);
}

void TriggerHead::finish(bool trigger) {
  decided_ = true;
  trigger_ = trigger;
}

bool StatementWalk::feed(const Token& t) {
  if (t.is_symbol(";") && block_depth == 0) {
    head = TriggerHead();
    split = true;
    pending = false;
    return true;
  }
  pending = true;
  head.feed(t);
  if (head.is_trigger()) {
    if (t.is_keyword("BEGIN") || (block_depth > 0 && t.is_keyword("CASE"))) ++block_depth;
    else if (block_depth > 0 && t.is_keyword("END")) --block_depth;
  }
  return false;
}

}  // namespace detail

namespace {

// Calls `split` with each splitting ";" and `other` with every other token that
// is not white space or a comment, in text order.
template <class Split, class Other>
void walk_statements(const TokenizeResult& tokens, Split split, Other other) {
  detail::StatementWalk walk;
  for (const Token& t : tokens.tokens) {
    if (t.kind == TokenKind::Eof) break;
    if (t.is_trivia()) continue;
    if (walk.feed(t)) split(t);
    else other(t);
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

StatementEnd StatementEndReader::read(std::string_view sql) {
  if (settled_error_) {
    end_.complete = trim_unicode(sql).ends_with(';');
    end_.pending = !end_.complete;
    return end_;
  }
  if (end_.open && still_open(sql)) return end_;
  const std::string_view rest = sql.substr(resume_);
  const TokenizeResult tokens = tokenize(rest, orvanta_dialect(), /*keep_trivia=*/true);
  const std::size_t last_break = rest.rfind('\n');  // offsets below are into `rest`
  const bool has_break = last_break != std::string_view::npos;
  detail::StatementWalk walk = walk_;
  std::optional<std::size_t> next_resume;
  detail::StatementWalk walk_there;
  for (const Token& t : tokens.tokens) {
    if (t.kind == TokenKind::Eof) break;
    if (!next_resume && !(has_break && t.end <= last_break)) {
      next_resume = t.offset;
      walk_there = walk;
    }
    if (!t.is_trivia()) (void)walk.feed(t);
  }
  end_ = {};
  if (tokens.error) {
    const std::size_t at = resume_ + tokens.error_offset;
    if (opens_quote_or_comment(sql, at)) {
      // Each token before the quote ended at a byte the text holds, the
      // quote's own first one at the latest: all are final.
      resume_ = at;
      walk_ = walk;
      end_.open = true;
      end_.open_at = at;
      end_.pending = true;
      begin_open(sql, at);
      return end_;
    }
    end_.complete = trim_unicode(sql).ends_with(';');
    end_.pending = !end_.complete;
    // A line feed after the failing token decided it ("1e" may yet become
    // "1e5"; "1e\n" cannot); the text before it stays as it was.
    settled_error_ = has_break && last_break > tokens.error_offset;
    return end_;
  }
  if (next_resume) {
    resume_ += *next_resume;
    walk_ = walk_there;
  }
  end_.pending = walk.pending;
  end_.complete = walk.split && !walk.pending;
  return end_;
}

void StatementEndReader::begin_open(std::string_view sql, std::size_t at) {
  // The same forms, told apart the same way, as the tokenizer's.
  const char first = sql[at];
  delimiter_.clear();
  if (first == '\'' || first == '"' || first == '`') {
    open_kind_ = first;
    open_body_ = at + 1;
  } else if (first == '/') {
    open_kind_ = '*';
    open_body_ = at + 2;
  } else if (first == '$') {
    std::size_t tag_end = at + 1;
    while (tag_end < sql.size() && is_dollar_tag_char(sql[tag_end])) ++tag_end;
    open_kind_ = '$';
    delimiter_.assign(sql.substr(at, tag_end + 1 - at));
    open_body_ = tag_end + 1;
  } else if (first == 'E' || first == 'e') {
    open_kind_ = 'E';
    open_body_ = at + 2;
  } else {  // N'', X'', B'' and U&'': '' stands for a quote, a backslash for itself
    open_kind_ = '\'';
    open_body_ = at + (first == 'U' || first == 'u' ? 3 : 2);
  }
  open_scan_ = open_body_;
  (void)still_open(sql);
}

bool StatementEndReader::still_open(std::string_view sql) {
  constexpr auto npos = std::string_view::npos;
  if (open_kind_ == '*' || open_kind_ == '$') {
    const std::string_view close = open_kind_ == '*' ? std::string_view("*/") : delimiter_;
    if (sql.find(close, open_scan_) != npos) return false;
    // The close may begin in the last bytes and end in the next text.
    open_scan_ = std::max(open_body_, sql.size() - (close.size() - 1));
    return true;
  }
  const bool escapes = open_kind_ == 'E';
  const char quote = escapes ? '\'' : open_kind_;
  for (std::size_t i = open_scan_;;) {
    i = escapes ? sql.find_first_of("'\\", i) : sql.find(quote, i);
    if (i == npos) {
      open_scan_ = sql.size();
      return true;
    }
    if (sql[i] == '\\') {
      if (i + 1 >= sql.size()) {  // escapes what comes next
        open_scan_ = i;
        return true;
      }
      i += 2;
      continue;
    }
    if (i + 1 < sql.size() && sql[i + 1] == quote) {  // doubled: one quote
      i += 2;
      continue;
    }
    return false;
  }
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
