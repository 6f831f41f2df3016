// What the cross-check of a discovery round consumes and updates: the
// round's pending mints and the search's mint state. The cross-check itself
// is Agent::cross_check_candidate (minting.cpp).
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvanta::ai {

// An admitted candidate of the current round that beat its cell's threshold.
struct PendingMint {
  std::string artifact_text;
  std::string cell;
  std::uint64_t candidate_atom = 0;
  double score = 0;
  bool terminal = false;
};

// The mint state of one search.
struct MintState {
  // Cell text to the best score minted for it in this search.
  std::unordered_map<std::string, double> cell_archive;
  std::vector<std::uint64_t> minted;  // atom ids, in mint order
  std::optional<std::pair<double, std::uint64_t>> best_minted;  // (score, atom id)
  std::uint32_t cross_check_failures = 0;
};

}  // namespace orvanta::ai
