// The words of a fixed list of texts, split once as the keyword leg splits a
// candidate's text: each text's length in words and, for each distinct
// lower-cased word, the texts holding it with their counts. A window drawn
// from kept atoms then scores its keyword leg from the query terms' postings
// instead of splitting every candidate's text for every query.
//
// Layer: mem. Kept beside the texts it was made from (a region's kept atoms,
// a sealed state's metadata) and dropped with them; the words are zeroed
// before their memory is released.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvanta::mem {

class KeptWords {
 public:
  struct Posting {
    std::uint32_t slot = 0;   // the text's place in the list
    std::uint32_t count = 0;  // its occurrences there
  };

  KeptWords() = default;
  KeptWords(KeptWords&&) noexcept = default;
  KeptWords& operator=(KeptWords&&) = delete;
  KeptWords(const KeptWords&) = delete;
  KeptWords& operator=(const KeptWords&) = delete;
  ~KeptWords();

  // Counts `text` as the next slot and returns that slot.
  std::uint32_t add(std::string_view text);
  // Uncounts `text`, the text of `slot`: its postings go, and a word no
  // other text holds is wiped. The slot stays, of no words.
  void remove(std::uint32_t slot, std::string_view text);

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(lengths_.size()); }
  std::uint64_t length(std::uint32_t slot) const noexcept { return lengths_[slot]; }
  // The texts holding `word` (lower-cased), by ascending slot.
  std::span<const Posting> postings(const std::string& word) const;

 private:
  std::vector<std::uint64_t> lengths_;
  std::unordered_map<std::string, std::vector<Posting>> postings_;
};

}  // namespace orvanta::mem
