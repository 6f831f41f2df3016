#include "mem/recall/kept_words.h"

#include <algorithm>

#include "common/wiping_vector.h"
#include "mem/plaintext_wipe.h"
#include "mem/recall/keyword_leg.h"

namespace orvanta::mem {

KeptWords::~KeptWords() {
  // The keys are plaintext words: zeroed before the map frees them (the map
  // is destroyed right after, so its hashes no longer matter).
  for (auto& entry : postings_) wipe_string(const_cast<std::string&>(entry.first));
}

std::uint32_t KeptWords::add(std::string_view text) {
  const auto slot = static_cast<std::uint32_t>(lengths_.size());
  // Growth moves the words; the blocks they leave are wiped on release.
  WipingVector<std::string> words;
  keyword_words(text, [&](const std::string& word) {
    words.push_back(word);
    return true;
  });
  lengths_.push_back(words.size());
  std::sort(words.begin(), words.end());
  for (std::size_t i = 0; i < words.size();) {
    std::size_t j = i + 1;
    while (j < words.size() && words[j] == words[i]) ++j;
    const auto found = postings_.find(words[i]);
    std::vector<Posting>& list =
        found != postings_.end() ? found->second : postings_[std::move(words[i])];
    list.push_back(Posting{slot, static_cast<std::uint32_t>(j - i)});
    i = j;
  }
  for (std::string& word : words) wipe_string(word);
  return slot;
}

void KeptWords::remove(std::uint32_t slot, std::string_view text) {
  if (slot >= lengths_.size()) return;
  lengths_[slot] = 0;
  keyword_words(text, [&](const std::string& word) {
    const auto found = postings_.find(word);
    if (found == postings_.end()) return true;
    std::erase_if(found->second, [&](const Posting& p) { return p.slot == slot; });
    if (found->second.empty()) {
      auto node = postings_.extract(found);
      wipe_string(node.key());
    }
    return true;
  });
}

std::span<const KeptWords::Posting> KeptWords::postings(const std::string& word) const {
  const auto found = postings_.find(word);
  if (found == postings_.end()) return {};
  return found->second;
}

}  // namespace orvanta::mem
