#include "sql/fts/text_form_read.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sql/fts/tsquery.h"
#include "sql/fts/tsquery_parser.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {

namespace {

// The cancellation is a storage error; every other failure of a reader
// means the text is not the form.
Result<std::optional<Value>, SqlError> none_unless_cancelled(SqlError error) {
  if (error.is<SqlError::Storage>()) return std::unexpected(std::move(error));
  return std::optional<Value>{};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One position value at `at`: a decimal position 1..16,383, then A, B or C
// for weights 3, 2, 1 (nothing for D). Advances `at` past it.
std::optional<std::uint16_t> read_position(std::string_view text, std::size_t& at) {
  constexpr std::size_t kMaxDigits = 5;  // 16383
  const std::size_t start = at;
  std::uint32_t position = 0;
  while (at < text.size() && is_digit(text[at]) && at - start < kMaxDigits) {
    position = position * 10 + static_cast<std::uint32_t>(text[at] - '0');
    ++at;
  }
  if (at == start || position == 0 || position > kMaxPosition) return std::nullopt;
  std::uint16_t weight = 0;
  if (at < text.size() && text[at] >= 'A' && text[at] <= 'C') weight = static_cast<std::uint16_t>(3 - (text[at++] - 'A'));
  return static_cast<std::uint16_t>(position | weight << 14);
}

// The end of the position list that starts at `at` (after the colon), its
// values in `out`; none when it is not one.
std::optional<std::size_t> read_positions(std::string_view text, std::size_t at, std::vector<std::uint16_t>& out) {
  out.clear();
  while (true) {
    const std::optional<std::uint16_t> value = read_position(text, at);
    if (!value) return std::nullopt;
    out.push_back(*value);
    if (at == text.size() || text[at] != ',') return at;
    ++at;
  }
}

// Whether an entry may end at `at`: the end of the text, or the space before
// the next entry's quote.
bool entry_ends_at(std::string_view text, std::size_t at) {
  return at == text.size() || (at + 1 < text.size() && text[at] == ' ' && text[at + 1] == '\'');
}

// One entry of the text: its lexeme, positions and where it ends.
struct Entry {
  std::string_view lexeme;
  std::vector<std::uint16_t> positions;
  std::size_t end = 0;
};

// The entry whose opening quote is at `at`: the lexeme closes at the first
// quote after which the entry can end. Each byte is looked at a bounded
// number of times, so the whole text is read in linear time.
Result<std::optional<Entry>, SqlError> read_entry(std::string_view text, std::size_t at, StepPoll& poll) {
  if (text[at] != '\'') return std::optional<Entry>{};
  Entry entry;
  for (std::size_t close = at + 1; close < text.size(); ++close) {
    ORV_CHECK(poll.step());
    if (text[close] != '\'') continue;
    const std::size_t after = close + 1;
    std::optional<std::size_t> end;
    if (entry_ends_at(text, after)) {
      entry.positions.clear();
      end = after;
    } else if (text[after] == ':') {
      end = read_positions(text, after + 1, entry.positions);
      if (end && !entry_ends_at(text, *end)) end.reset();
    }
    if (!end) continue;
    entry.lexeme = text.substr(at + 1, close - at - 1);
    entry.end = *end;
    return std::optional<Entry>(std::move(entry));
  }
  return std::optional<Entry>{};
}

}  // namespace

Result<std::optional<Value>, SqlError> read_tsvector_text(std::string_view text, const CancelFlag* cancel) {
  StepPoll poll(cancel);
  ORV_CHECK(poll.check());
  LexemeMap map;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::optional<Entry> entry = ORV_TRY(read_entry(text, at, poll));
    if (!entry) return std::optional<Value>{};
    const auto added = [&]() -> Result<void, SqlError> {
      if (entry->positions.empty()) return map.add_lexeme(entry->lexeme);
      for (std::uint16_t v : entry->positions) ORV_CHECK(map.add(entry->lexeme, position_of(v), weight_of(v)));
      return {};
    }();
    if (!added) return std::optional<Value>{};  // a lexeme past the length limit
    at = entry->end == text.size() ? entry->end : entry->end + 1;
  }
  auto value = tsvector_value(map, cancel);
  if (!value) return none_unless_cancelled(std::move(value).error());
  return std::optional<Value>(std::move(*value));
}

Result<std::optional<Value>, SqlError> read_tsquery_text(std::string_view text, const CancelFlag* cancel) {
  auto tree = tsquery_parse(text, cancel);
  if (!tree) return none_unless_cancelled(std::move(tree).error());
  auto value = tsquery_value(**tree, cancel);
  if (!value) return none_unless_cancelled(std::move(value).error());
  return std::optional<Value>(std::move(*value));
}

}  // namespace orvanta::sql::fts
