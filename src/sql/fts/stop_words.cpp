/*
 * Tells whether a word is an English stop word by binary search in a fixed table. The tokenizer
 * asks after folding and before stemming, so the entries are whole lower-case words, not stems.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "sql/fts/tokenizer.h"

namespace orvanta::sql::fts {
namespace {

// Sorted in byte order: the lookup is a binary search.
constexpr std::array<std::string_view, 127> kEnglishStopWords = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are",
    "as", "at", "be", "because", "been", "before", "being", "below", "between", "both", "but",
    "by", "can", "did", "do", "does", "doing", "don", "down", "during", "each", "few", "for",
    "from", "further", "had", "has", "have", "having", "he", "her", "here", "hers", "herself",
    "him", "himself", "his", "how", "i", "if", "in", "into", "is", "it", "its", "itself", "just",
    "me", "more", "most", "my", "myself", "no", "nor", "not", "now", "of", "off", "on", "once",
    "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own", "s", "same", "she",
    "should", "so", "some", "such", "t", "than", "that", "the", "their", "theirs", "them",
    "themselves", "then", "there", "these", "they", "this", "those", "through", "to", "too",
    "under", "until", "up", "very", "was", "we", "were", "what", "when", "where", "which",
    "while", "who", "whom", "why", "will", "with", "you", "your", "yours", "yourself",
    "yourselves",
};

// Stops the build when an entry is out of order, since the search could then miss words that are
// present. Too few entries fail as well: the unfilled tail would be empty views, which sort before
// every word.
static_assert(std::is_sorted(kEnglishStopWords.begin(), kEnglishStopWords.end()));

}  // namespace

// Bytes are compared exactly: "the" is found, "The" is not, so callers fold first.
bool is_english_stop_word(std::string_view word) {
  return std::binary_search(kEnglishStopWords.begin(), kEnglishStopWords.end(), word);
}

}  // namespace orvanta::sql::fts
