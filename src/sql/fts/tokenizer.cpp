/*
 * Turns text into tokens: it is folded (NFKC, then lower case), cut into words and, under English,
 * tested for stop words and stemmed. normalize_query_word puts a single word through the same
 * steps without cutting it, so that query lexemes equal stored ones; a change to one path has to
 * be made in the other too.
 */
#include "sql/fts/tokenizer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <new>

#include "common/internal_error.h"
#include "sql/fts/stemmer_library.h"
#include "sql/fts/word_segmenter.h"

namespace orvanta::sql::fts {
namespace {

// Code points normalised between two polls of the cancel flag.
constexpr std::int32_t kNormaliseChunk = 256;

bool all_ascii(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const icu::Normalizer2& nfkc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || n == nullptr) unreachable("ICU NFKC data is missing");
  return *n;
}

// NFKC of the text in chunks of about 256 code points, cut where a character
// starts a new normalisation unit, so the result equals normalising the whole
// text; the flag is read before every chunk.
Result<icu::UnicodeString, SqlError> normalise(const icu::UnicodeString& source, const CancelFlag* cancel) {
  const icu::Normalizer2& n = nfkc();
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t length = source.length();
  std::int32_t start = 0;
  while (start < length) {
    if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
    // Moves by code points, so a surrogate pair is never split. The loop below then pushes the cut
    // past combining marks, so that "e" and a following accent still compose.
    std::int32_t end = source.moveIndex32(start, kNormaliseChunk);
    while (end < length && !n.hasBoundaryBefore(source.char32At(end))) end = source.moveIndex32(end, 1);
    const icu::UnicodeString chunk(source, start, end - start);
    n.normalizeSecondAndAppend(out, chunk, status);
    if (U_FAILURE(status)) unreachable("ICU normalisation failed");
    start = end;
  }
  return out;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// NFKC and lower-casing, polling as tokenize_to_tsvector promises. ASCII text
// is its own NFKC form and lower-cases byte by byte.
Result<std::string, SqlError> fold(std::string_view text, const CancelFlag* cancel) {
  if (all_ascii(text)) return ascii_lower(text);
  icu::UnicodeString s = ORV_TRY(normalise(from_utf8(text), cancel));
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  // Lower-casing follows NFKC because NFKC can produce capitals: the trade mark sign becomes "TM",
  // then "tm". The root locale keeps the result independent of the machine's language settings.
  s.toLower(icu::Locale::getRoot());
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return to_utf8(s);
}

struct StemmerDelete {
  // Runs as a thread ends. A stemmer exists only after a successful load, so the look-up does not
  // throw out of this noexcept function.
  void operator()(sb_stemmer* s) const noexcept { stemmer_library().destroy(s); }
};

sb_stemmer& thread_stemmer() {
  // One per thread, because a stemmer holds the buffer of its last result and cannot be shared
  // between threads.
  thread_local std::unique_ptr<sb_stemmer, StemmerDelete> stemmer(stemmer_library().create("english", "UTF_8"));
  if (!stemmer) throw std::bad_alloc();
  return *stemmer;
}

Result<std::vector<TsToken>, SqlError> tokenize(TextSearchConfig config, std::string_view text,
                                                const CancelFlag* cancel, bool check_length) {
  const std::string folded = ORV_TRY(fold(text, cancel));
  const std::vector<TextSpan> words = all_ascii(folded) ? ascii_words(folded) : unicode_words(folded);
  std::vector<TsToken> tokens;
  tokens.reserve(words.size());
  StepPoll poll(cancel);
  std::uint32_t counter = 0;
  for (const TextSpan& w : words) {
    ORV_CHECK(poll.step());
    // The spans index the folded text, not the caller's.
    const std::string_view word(folded.data() + w.begin, w.end - w.begin);
    TsToken token;
    if (config == TextSearchConfig::English) {
      if (is_english_stop_word(word)) {
        // A stop word keeps an empty text but still takes a position: in "the cat", cat is at 2.
        token.stop_word = true;
      } else {
        token.text = english_stem(word);
        // A word with an empty stem is skipped before the counter moves, so it takes no position.
        if (token.text.empty()) continue;
      }
    } else {
      token.text = word;
    }
    // Measured after stemming, so it is the stored form that has to fit.
    if (check_length && token.text.size() > kMaxLexemeBytes) {
      return std::unexpected(lexeme_too_long(token.text.size()));
    }
    ++counter;
    // Caps at 16,384, one past the last storable position, so tokens beyond the range stay
    // distinct from the one really at 16,383.
    token.position = static_cast<std::uint16_t>(std::min<std::uint32_t>(counter, kMaxPosition + 1));
    tokens.push_back(std::move(token));
  }
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return tokens;
}

}  // namespace

// Cancellation is the only error fold returns, and a null flag rules it out, so the result can be
// dereferenced.
std::string fold_text(std::string_view text) { return *fold(text, nullptr); }

std::string lower_text(std::string_view text) {
  if (all_ascii(text)) return ascii_lower(text);
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string english_stem(std::string_view word) {
  sb_stemmer& stemmer = thread_stemmer();
  const StemmerLibrary& library = stemmer_library();
  const sb_symbol* stem =
      library.stem(&stemmer, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
  if (stem == nullptr) throw std::bad_alloc();
  // The stem lies in the stemmer's own buffer, which the next call overwrites, so it is copied out
  // here with the length of that last result.
  return std::string(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(library.length(&stemmer)));
}

std::vector<TsToken> fts_tokenize(TextSearchConfig config, std::string_view text) {
  return *tokenize(config, text, nullptr, false);
}

Result<std::vector<TsToken>, SqlError> tokenize_to_tsvector(TextSearchConfig config, std::string_view text,
                                                            const CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(cancelled_error());
  return tokenize(config, text, cancel, true);
}

std::optional<std::string> normalize_query_word(TextSearchConfig config, std::string_view word) {
  std::string folded = fold_text(word);
  if (config == TextSearchConfig::Simple) return folded;
  // Tested on the folded word before stemming, in the same order as tokenize; none means a stop
  // word.
  if (is_english_stop_word(folded)) return std::nullopt;
  return english_stem(folded);
}

}  // namespace orvanta::sql::fts
