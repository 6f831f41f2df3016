/*
 * Connects the recall driver to MMR selection and graph expansion, choosing the implementation
 * that fits the request and region. Admission runs first and sees only sizes and the attachment;
 * selection then replaces the ranked hits, and expansion starts from the ids of what is left.
 * Nothing is kept between calls.
 */
#include "mem/recall/recall_hooks.h"

#include "mem/recall/expansion_rows.h"
#include "mem/recall/mmr_select.h"
#include "mem/recall/recall_records.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_reads.h"

namespace orvanta::mem {

Result<void, MemoryError> admit_mmr_request(const std::string&, const RegionAttachment& attachment,
                                            const RecallQuery& query, const MmrRequest& mmr) {
  // `query.k` is the number of hits ranked, `mmr.k` the number to pick from them.
  return check_mmr_admission(attachment, query.k, mmr.k);
}

Result<std::vector<UnsealedAtom>, MemoryError> select_mmr_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::vector<UnsealedAtom> hits, const MmrRequest& mmr, std::span<const float> query_vector,
    const CancelTokenRef& cancel, const KeptVectors* kept) {
  return mmr_select(memory, region, attachment, std::move(hits), mmr.lambda_mult, query_vector,
                    mmr.k, cancel, kept);
}

Result<std::vector<UnsealedAtom>, MemoryError> graph_expansion_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const std::int64_t> seeds, const CancelTokenRef& cancel) {
  // Guards the dereferences of `graph_expand` below.
  if (!query.graph_expand) return std::vector<UnsealedAtom>{};
  if (attachment.encrypted())
    return sealed_recall_rows(memory, region, attachment, query, seeds, *query.graph_expand,
                              cancel);
  // A null filter pointer means no payload condition; otherwise it points into `query`, which must
  // outlive the call.
  return plaintext_expansion_rows(memory, region, attachment, query.kinds,
                                  query.payload_filter ? &*query.payload_filter : nullptr, seeds,
                                  *query.graph_expand, cancel);
}

}  // namespace orvanta::mem
