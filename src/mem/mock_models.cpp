/*
 * Turns text into word counts that stand in for model output. Both models split text with
 * for_each_word, which decodes UTF-8 through next_char only to find white space and passes on the
 * original bytes. The embedder hashes each word to pick a vector element, while the reranker
 * compares words directly and needs no hash. Neither call changes its object, and both poll the
 * cancel token before each text and once more at the end.
 */
#include "mem/mock_models.h"

#include <string_view>
#include <vector>

namespace orvanta::mem {
namespace {

// The standard 64-bit FNV-1a parameters. Changing either would move words to other elements, so
// vectors stored earlier would no longer match new ones under the same model id.
constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Spelled out rather than taken from the locale, so word boundaries do not vary by machine. U+200B
// lies just past the 0x2000 to 0x200A range and therefore stays inside a word.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `at` and its length in bytes. A byte that does not start
// a well-formed sequence counts as one character that is not white space.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  // Covers a stray continuation byte, an invalid lead byte and a sequence cut off by the end of
  // the text. Advancing by one byte lets the scan pick up again at the next valid character.
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  if (length == 1) return {lead, 1};
  // The shifted mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For E3 80 80 the lead gives 3, and two shifts by six bits give 0x3000, a white space.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto cont = static_cast<unsigned char>(text[at + i]);
    if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cont & 0x3F);
  }
  return {c, length};
}

template <class Visit>
void for_each_word(std::string_view text, Visit visit) {
  std::size_t at = 0;
  std::size_t word_start = std::string_view::npos;
  while (at < text.size()) {
    auto [c, length] = next_char(text, at);
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos) visit(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at += length;
  }
  // A word that runs to the end of the text has no white space after it to trigger the visit.
  if (word_start != std::string_view::npos) visit(text.substr(word_start));
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (char byte : bytes) {
    // Without the cast, a signed char of 0x80 or above would sign-extend and flip the upper hash
    // bits too.
    hash ^= static_cast<unsigned char>(byte);
    hash *= kFnvPrime;
  }
  return hash;
}

bool tripped(const CancelToken* cancel) { return cancel != nullptr && cancel->tripped(); }

}  // namespace

Result<EmbeddingVectors, EmbedError> MockEmbedder::embed_with_cancel(TextList texts,
                                                                     const CancelToken* cancel) {
  EmbeddingVectors vectors;
  vectors.reserve(texts.size());
  for (std::string_view text : texts) {
    if (tripped(cancel)) return std::unexpected(EmbedError::interrupted());
    std::vector<float> vector(static_cast<std::size_t>(dim_), 0.0f);
    // A zero dimension would make the modulo divide by zero; each text then gets an empty vector.
    if (dim_ != 0)
      for_each_word(text, [&](std::string_view word) { vector[fnv1a64(word) % dim_] += 1.0f; });
    vectors.push_back(std::move(vector));
  }
  if (tripped(cancel)) return std::unexpected(EmbedError::interrupted());
  return vectors;
}

Result<std::vector<float>, EmbedError> MockReranker::rerank_with_cancel(std::string_view query,
                                                                        TextList passages,
                                                                        const CancelToken* cancel) {
  std::vector<std::string_view> query_words;
  for_each_word(query, [&](std::string_view word) { query_words.push_back(word); });
  std::vector<float> scores;
  scores.reserve(passages.size());
  for (std::string_view passage : passages) {
    if (tripped(cancel)) return std::unexpected(EmbedError::interrupted());
    std::uint64_t count = 0;
    for_each_word(passage, [&](std::string_view word) {
      for (std::string_view query_word : query_words) {
        if (word == query_word) {
          ++count;
          // Stops at the first match so that a repeated query word does not count twice: query "a
          // a" against passage "a b a" scores 2, not 4.
          break;
        }
      }
    });
    scores.push_back(static_cast<float>(count));
  }
  if (tripped(cancel)) return std::unexpected(EmbedError::interrupted());
  return scores;
}

}  // namespace orvanta::mem
