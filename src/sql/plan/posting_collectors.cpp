/*
 * Gathers one lexeme's index entries into lists the caller owns. Each public scan passes a small
 * callback to walk_term, which cuts the prefix off every matching key and ends the walk at the
 * first key that lacks it. The callbacks append in walk order and never clear `out`, so a failed
 * scan leaves in it what was gathered before the error.
 */
#include "sql/plan/posting_collectors.h"

#include <algorithm>

#include "common/storage_error.h"

namespace orvanta::sql::plan {

namespace {

constexpr std::uint8_t kIntegerKeyCode = 4;

SqlError collector_interrupted() { return SqlError(StorageError::Interrupted{}); }

bool posting_has_prefix(EntryBytes key, const KeyBuffer& prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Walks the lexeme's entries, handing each (primary-key bytes, value) to `f`.
template <class F>
Result<void, SqlError> walk_term(EntrySource& source, std::string_view tree, const KeyBuffer& prefix, F&& f) {
  return source.walk_with(tree, prefix, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    // A false answer ends the walk without an error.
    if (!posting_has_prefix(k, prefix)) return false;
    ORV_CHECK(f(k.subspan(prefix.size()), v));
    return true;
  });
}

// Appends the value's position words, reading the flag before every 256th.
Result<void, SqlError> append_words(EntryBytes value, const CancelFlag* cancel, PositionWords& out) {
  const std::size_t n = value.size() / 2;
  for (std::size_t i = 0; i < n; ++i) {
    // Short lists skip the flag altogether: it is first read at word 256, then at 512. On
    // cancellation the words already appended stay in `out`.
    if (i % 256 == 0 && i > 0 && is_cancelled(cancel)) return std::unexpected(collector_interrupted());
    out.push_back(static_cast<std::uint16_t>(value[2 * i] | (value[2 * i + 1] << 8)));
  }
  return {};
}

Result<std::int64_t, SqlError> doc_id_of(EntryBytes key) {
  // The empty test comes first because key[0] needs a byte to read.
  if (key.empty() || key[0] != kIntegerKeyCode) return std::unexpected(SqlError::InvalidValue{"not an integer key"});
  return ORV_TRY(decode_key_int(key.subspan(1))).value;
}

}  // namespace

KeyBuffer lexeme_prefix(std::string_view lexeme) {
  KeyBuffer prefix(lexeme.begin(), lexeme.end());
  // The separator keeps longer lexemes out: `cat` followed by 0x1F does not match a key that
  // begins with `category`.
  prefix.push_back(0x1F);
  return prefix;
}

Result<void, SqlError> scan_term_keys(EntrySource& source, std::string_view tree, const KeyBuffer& prefix,
                                      const CancelFlag*, std::vector<KeyBuffer>& out) {
  return walk_term(source, tree, prefix, [&](EntryBytes key, EntryBytes) -> Result<void, SqlError> {
    out.emplace_back(key.begin(), key.end());
    return {};
  });
}

Result<void, SqlError> scan_term_key_positions(EntrySource& source, std::string_view tree,
                                               const KeyBuffer& prefix, const CancelFlag* cancel,
                                               std::vector<std::pair<KeyBuffer, PositionWords>>& out) {
  return walk_term(source, tree, prefix, [&](EntryBytes key, EntryBytes value) -> Result<void, SqlError> {
    // The pair is stored first so that its words are appended in place; the reference holds only
    // until the next emplace_back, and each entry takes a fresh one.
    auto& [k, words] = out.emplace_back(KeyBuffer(key.begin(), key.end()), PositionWords{});
    (void)k;
    return append_words(value, cancel, words);
  });
}

Result<void, SqlError> scan_term_doc_ids(EntrySource& source, std::string_view tree, const KeyBuffer& prefix,
                                         const CancelFlag*, std::vector<std::int64_t>& out) {
  out.reserve(1024);
  return walk_term(source, tree, prefix, [&](EntryBytes key, EntryBytes) -> Result<void, SqlError> {
    out.push_back(ORV_TRY(doc_id_of(key)));
    return {};
  });
}

Result<void, SqlError> scan_term_postings(EntrySource& source, std::string_view tree, const KeyBuffer& prefix,
                                          const CancelFlag* cancel, Postings& out) {
  return walk_term(source, tree, prefix, [&](EntryBytes key, EntryBytes value) -> Result<void, SqlError> {
    out.doc_ids.push_back(ORV_TRY(doc_id_of(key)));
    ORV_CHECK(append_words(value, cancel, out.positions));
    // The end offset is pushed after the words: entries of 3 and 2 words turn offsets into 0, 3,
    // 5, and an entry without words repeats the last offset.
    out.offsets.push_back(static_cast<std::uint32_t>(out.positions.size()));
    return {};
  });
}

}  // namespace orvanta::sql::plan
