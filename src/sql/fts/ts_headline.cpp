// TS_HEADLINE: the whole document, each segment that matches a positive
// query lexeme wrapped in <b> and </b>.
#include <string>
#include <vector>

#include "sql/fts/text_search.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/tsquery.h"
#include "sql/fts/word_segmenter.h"

namespace orvanta::sql::fts {
namespace {

// The texts of the lexeme nodes under an even number of NOTs, in walk order;
// the depth is bounded by the query's 64 levels.
void positive_lexemes(const TsQueryNode& n, bool positive, std::vector<std::string>& out) {
  switch (n.kind) {
    case TsQueryKind::Lexeme:
      if (positive) out.push_back(n.text);
      return;
    case TsQueryKind::Not: positive_lexemes(*n.left, !positive, out); return;
    default:
      positive_lexemes(*n.left, positive, out);
      positive_lexemes(*n.right, positive, out);
  }
}

}  // namespace

Result<std::string, SqlError> ts_headline(TextSearchConfig config, std::string_view document,
                                          std::span<const std::uint8_t> tsquery, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  const TsQueryPtr query = ORV_TRY(tsquery_decode(tsquery, cancel));
  std::vector<std::string> highlight;
  positive_lexemes(*query, true, highlight);

  std::string out;
  out.reserve(document.size() + 16);
  std::size_t copied = 0;
  StepPoll poll(cancel);
  for (const TextSpan& s : word_break_segments(document)) {
    ORV_CHECK(poll.step());
    if (highlight.empty()) continue;
    const std::string_view segment = document.substr(s.begin, s.end - s.begin);
    const std::string lowered = lower_text(segment);
    const std::optional<std::string> lexeme = normalize_query_word(config, lowered);
    if (!lexeme) continue;
    for (const std::string& h : highlight) {
      if (h != *lexeme && h != lowered) continue;
      out.append(document.substr(copied, s.begin - copied));
      out += "<b>";
      out.append(segment);
      out += "</b>";
      copied = s.end;
      break;
    }
  }
  out.append(document.substr(copied));
  ORV_CHECK(poll.check());
  return out;
}

}  // namespace orvanta::sql::fts
