// TO_TSVECTOR, STRIP, SETWEIGHT, `||` and the lexeme count of a tsvector.
#include "sql/fts/text_search.h"
#include "sql/fts/tokenizer.h"
#include "sql/fts/tsvector.h"

namespace orvanta::sql::fts {
namespace {

// Offers every record of a stored tsvector to the map: positions with the
// weight `weigh` gives them, a record without positions as a bare lexeme.
// Returns whether the stored overflow flag was set.
template <class Weigh>
Result<bool, SqlError> copy_records(std::span<const std::uint8_t> bytes, LexemeMap& map, StepPoll& poll,
                                    Weigh weigh) {
  TsVectorReader reader = ORV_TRY(TsVectorReader::open(bytes));
  while (auto record = ORV_TRY(reader.next())) {
    // Without this branch a lexeme that has no positions would vanish, as the loop below would
    // never run for it.
    if (record->positions.empty()) {
      ORV_CHECK(poll.step());
      ORV_CHECK(map.add_lexeme(record->lexeme));
      continue;
    }
    for (const std::uint16_t v : record->positions) {
      ORV_CHECK(poll.step());
      // add() sorts again and drops repeats, so the result is in order even if the stored list was
      // not. A stored position 0 adds nothing but sets the map's overflow flag.
      ORV_CHECK(map.add(record->lexeme, position_of(v), weigh(record->lexeme, v)));
    }
  }
  // Positions read back are at most 16,383, so add() cannot notice that they were capped earlier;
  // the caller has to carry this flag over.
  return reader.position_overflow();
}

}  // namespace

Result<Value, SqlError> to_tsvector(TextSearchConfig config, std::string_view text, const CancelFlag* cancel) {
  const std::vector<TsToken> tokens = ORV_TRY(tokenize_to_tsvector(config, text, cancel));
  LexemeMap map;
  StepPoll poll(cancel);
  for (const TsToken& t : tokens) {
    ORV_CHECK(poll.step());
    // The position comes with the token and is not counted here, so leaving out a stop word does
    // not renumber the words after it.
    if (t.stop_word) continue;
    ORV_CHECK(map.add(t.text, t.position, 0));
  }
  ORV_CHECK(poll.check());
  return tsvector_value(map, cancel);
}

// Only the lexemes are copied. The new map starts with its overflow flag clear and nothing here
// sets it, so the result is unmarked whatever the input was.
Result<Value, SqlError> tsvector_strip(std::span<const std::uint8_t> tsvector, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  TsVectorReader reader = ORV_TRY(TsVectorReader::open(tsvector));
  LexemeMap map;
  StepPoll poll(cancel);
  while (auto record = ORV_TRY(reader.next())) {
    ORV_CHECK(poll.step());
    ORV_CHECK(map.add_lexeme(record->lexeme));
  }
  ORV_CHECK(poll.check());
  return tsvector_value(map, cancel);
}

Result<Value, SqlError> tsvector_setweight(std::span<const std::uint8_t> tsvector, std::uint8_t weight,
                                           const std::unordered_set<std::string>* only, const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  LexemeMap map;
  StepPoll poll(cancel);
  // No set at all means every lexeme gets the weight, while an empty set means none does. Values
  // that become equal merge: setting A on a lexeme with 3 and 3A leaves a single 3A.
  const bool filtered = only != nullptr && !only->empty();
  // A document whose positions were capped stays marked, so phrase queries
  // keep refusing it.
  const bool overflow = ORV_TRY(copy_records(tsvector, map, poll, [&](std::string_view lexeme, std::uint16_t v) {
    if (only == nullptr) return weight;
    return filtered && only->contains(std::string(lexeme)) ? weight : weight_of(v);
  }));
  if (overflow) map.set_position_overflow();
  ORV_CHECK(poll.check());
  return tsvector_value(map, cancel);
}

Result<Value, SqlError> tsvector_concat(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                        const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  // Both headers are checked before any record is copied, so a bad header on the right is reported
  // ahead of a damaged record on the left.
  ORV_CHECK(TsVectorReader::open(left));
  ORV_CHECK(TsVectorReader::open(right));
  LexemeMap map;
  StepPoll poll(cancel);
  auto own_weight = [](std::string_view, std::uint16_t v) { return weight_of(v); };
  const bool left_overflow = ORV_TRY(copy_records(left, map, poll, own_weight));
  const bool right_overflow = ORV_TRY(copy_records(right, map, poll, own_weight));
  // One capped side is enough to make the merged positions unreliable, so either flag marks the
  // result.
  if (left_overflow || right_overflow) map.set_position_overflow();
  return tsvector_value(map, cancel);
}

// Walks all records instead of returning the count from the header, so a truncated value gives an
// error and not a number. It takes no cancel flag and runs to the end.
Result<std::int64_t, SqlError> tsvector_lexeme_count(std::span<const std::uint8_t> tsvector) {
  TsVectorReader reader = ORV_TRY(TsVectorReader::open(tsvector));
  std::int64_t count = 0;
  while (ORV_TRY(reader.next())) ++count;
  return count;
}

}  // namespace orvanta::sql::fts
