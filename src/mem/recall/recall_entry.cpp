// Memory::recall and Memory::profile: the recall entry of callers, and the
// recall with the edges among its hits.
#include "mem/recall/recall_entry.h"

#include <limits>

#include "core/database_core.h"
#include "mem/engine.h"
#include "mem/recall/recall_driver.h"
#include "mem/recall/recall_records.h"

namespace orvanta::mem {

Result<std::vector<UnsealedAtom>, MemoryError> Memory::recall(std::string_view region,
                                                              RecallQuery query) {
  const CancelTokenRef cancel = core_->current_cancel_token();
  ORV_CHECK(check_cancel(cancel));
  std::vector<UnsealedAtom> hits = ORV_TRY(recall_query(region, std::move(query), true, true,
                                                        nullptr, cancel));
  return finish_recall_hits(std::move(hits));
}

Result<RecallProfile, MemoryError> Memory::profile(std::string_view region, RecallQuery query,
                                                   std::uint64_t edge_limit) {
  std::vector<UnsealedAtom> atoms = ORV_TRY(recall(region, std::move(query)));
  return profile_of(region, std::move(atoms), edge_limit);
}

Result<RecallProfile, MemoryError> Memory::profile_of(std::string_view region,
                                                      std::vector<UnsealedAtom> atoms,
                                                      std::uint64_t edge_limit) {
  RecallProfile profile;
  profile.atoms = std::move(atoms);
  // One edge past the limit tells whether the edges were cut.
  if (edge_limit == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(invalid("profile edge limit out of range"));
  std::vector<std::int64_t> ids;
  ids.reserve(profile.atoms.size());
  for (const UnsealedAtom& hit : profile.atoms) ids.push_back(hit.id);
  EdgeQuery edges;
  edges.src = IdFilter::any_of(ids);
  edges.dst = IdFilter::any_of(std::move(ids));
  edges.limit = edge_limit + 1;
  profile.edges = ORV_TRY(fetch_edges(region, edges));
  if (profile.edges.size() > edge_limit) {
    profile.edges.resize(edge_limit);
    profile.edges_truncated = true;
  }
  // Edges past the first one whose evidence the result budget cannot hold
  // are cut as the limit cuts them.
  const std::size_t held = charge_held_evidence(profile.edges);
  if (held < profile.edges.size()) {
    profile.edges.resize(held);
    profile.edges_truncated = true;
  }
  return profile;
}

}  // namespace orvanta::mem
