// Memory::recall_query and the steps it is made of.
#include "mem/recall/recall_driver.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "mem/clock.h"
#include "mem/embedding_checks.h"
#include "mem/engine.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/model_interfaces.h"
#include "mem/recall/access_stamps.h"
#include "mem/recall/fusion.h"
#include "mem/recall/keyword_leg.h"
#include "mem/recall/mmr_select.h"
#include "mem/recall/plain_window.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_hooks.h"
#include "mem/recall/recall_rows.h"
#include "mem/recall/rerank_hold.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_reads.h"
#include "mem/sql_limit.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

using sql::Value;
using sql::session::Connection;

namespace {

// The window grows with k only past 1,024 hits: k = 10 gives 40 and is raised to 4,096, while k =
// 2,000 gives 8,000.
constexpr std::uint64_t kSmallestWindow = 4096;
constexpr std::uint64_t kWindowPerHit = 4;

// The candidates of one plaintext recall, keyword-scored for the query text;
// with `kept`, their stored vectors too. `kept_asked`: this recall already
// asked the kept atoms (which count each recall's look at a table state).
Result<std::vector<RecallCandidate>, MemoryError> plaintext_candidates(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, const CancelTokenRef& cancel,
    KeptVectors* kept, bool kept_asked) {
  const std::int64_t now = now_micros();
  const KeywordTerms terms =
      keyword_tokens(query.text ? std::optional<std::string_view>(*query.text) : std::nullopt);
  // Two kinds of recall skip the kept atoms: a selection that needs stored vectors, which the
  // statement's twelfth column puts into `kept`, and a recall whose lean road has already asked,
  // since a second look would count it twice.
  if (kept == nullptr && !kept_asked) {
    // Kept atoms come keyword-scored from the words counted when kept.
    std::optional<std::vector<RecallCandidate>> window = ORV_TRY(kept_plaintext_window(
        memory, region, attachment, query, query_vector, now, terms, cancel));
    if (window) {
      ORV_CHECK(check_cancel(cancel));
      return std::move(*window);
    }
  }
  // Reached when the kept atoms were skipped or returned nothing; the SQL window is then built
  // with the same `now`.
  const CandidateStatement statement = ORV_TRY(
      plaintext_candidate_statement(attachment, query, query_vector, now, kept != nullptr));
  std::vector<RecallCandidate> candidates = ORV_TRY(fetch_plaintext_candidates(
      memory, region, attachment, statement.sql, statement.params, cancel, kept));
  ORV_CHECK(check_cancel(cancel));
  // The statement fills the keyword slot with 0.0, so the BM25 scores must be written before the
  // candidates go to fusion.
  ORV_CHECK(bm25_scores(candidates, terms, cancel));
  ORV_CHECK(check_cancel(cancel));
  return candidates;
}

// The ranked hits by linear fusion when a window road can rank its
// candidates without their texts (only the hits then take theirs); none
// when no such road serves this recall.
Result<std::optional<std::vector<UnsealedAtom>>, MemoryError> lean_ranked_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RecallQuery& query, std::span<const float> query_vector, const CancelTokenRef& cancel) {
  // Handed to the window road, which ranks its own candidates with it. It uses the same
  // score_candidates call as the full road in recall_query, so both fuse by one rule. It captures
  // `query` by reference and must not outlive this call.
  const HitRanker rank = [&](std::vector<RecallCandidate> candidates) {
    const std::int64_t anchor = query.as_of_micros.value_or(now_micros());
    return score_candidates(std::move(candidates), query.weights, anchor, query.k);
  };
  std::optional<std::vector<UnsealedAtom>> hits;
  if (attachment.encrypted()) {
    hits = ORV_TRY(live_sealed_hits(memory, region, attachment, query, query_vector, rank, cancel));
  } else {
    const KeywordTerms terms =
        keyword_tokens(query.text ? std::optional<std::string_view>(*query.text) : std::nullopt);
    hits = ORV_TRY(kept_plaintext_hits(memory, region, attachment, query, query_vector,
                                       now_micros(), terms, rank, cancel));
  }
  ORV_CHECK(check_cancel(cancel));
  return hits;
}

// The reranked hits; the candidates of an encrypted region are held live
// (and in use) while the reranker has their texts.
Result<std::vector<UnsealedAtom>, MemoryError> reranked_hits(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    const RerankerSetting& setting, std::vector<RecallCandidate> candidates,
    const RecallQuery& query, std::int64_t anchor, const CancelTokenRef& cancel) {
  ORV_CHECK(check_cancel(cancel));
  // The hold is taken while `candidates` is still intact, before the move into the fusion below,
  // and as a local it lasts until this function returns. A narrower scope would end it while the
  // reranker still has the texts.
  const std::optional<RerankHold> hold =
      ORV_TRY(hold_rerank_candidates(memory, region, attachment, candidates));
  ORV_CHECK(check_cancel(cancel));
  // `query.text` is dereferenced without a check, so a text is a precondition here; recall_query
  // meets it through `reranking`.
  Result<std::vector<UnsealedAtom>, EmbedError> hits = fuse_reranker_scores(
      *setting.reranker, std::move(candidates), query.weights, anchor, setting.strategy,
      setting.rrf_k, *query.text, query.k, cancel);
  if (!hits) return std::unexpected(embed_failure(std::move(hits).error()));
  ORV_CHECK(check_cancel(cancel));
  return std::move(*hits);
}

// A read-limit refusal met while the candidate window is gathered, named as
// the window's: the window (at least 4,096 atoms) is read whole, texts
// included, under the request's read budget, however few hits it returns.
template <class T>
Result<T, MemoryError> as_window_read(Result<T, MemoryError> gathered) {
  if (gathered) return gathered;
  const auto* refused = gathered.error().template get_if<MemoryError::ReadLimitExceeded>();
  // Only a refused Read is renamed, keeping its sizes. Success, other errors and refusals of other
  // items pass through unchanged, so wrapping a whole road in this function hides no other
  // failure.
  if (refused == nullptr || refused->item != MemoryError::LimitedItem::Read) return gathered;
  return std::unexpected(MemoryError::ReadLimitExceeded{refused->size, refused->per_item_limit,
                                                        refused->remaining,
                                                        MemoryError::LimitedItem::RecallWindow});
}

// The query vector: the request's own, else its text embedded.
Result<std::vector<float>, MemoryError> query_vector(const RegionAttachment& attachment,
                                                     const RecallQuery& query,
                                                     const CancelTokenRef& cancel) {
  // A given embedding wins even when there is text too: the embedder is not called, and the text
  // still feeds the keyword scores.
  if (query.embedding) return *query.embedding;
  if (!query.text) return std::unexpected(invalid("recall requires either text or embedding"));
  ORV_CHECK(check_cancel(cancel));
  std::vector<float> vector = ORV_TRY(embed_query(*attachment.embedder, *query.text, cancel));
  ORV_CHECK(check_cancel(cancel));
  return vector;
}

}  // namespace

std::uint64_t candidate_window(std::uint64_t k) noexcept {
  std::uint64_t window = 0;
  // The product overflows from k = 2^62 on. There it would wrap to 0 and be raised to a mere
  // 4,096, so it saturates at the largest value instead.
  if (__builtin_mul_overflow(k, kWindowPerHit, &window)) return UINT64_MAX;
  return std::max(window, kSmallestWindow);
}

std::string_view distance_operator(EmbeddingMetric metric) noexcept {
  switch (metric) {
    case EmbeddingMetric::Cosine:
      return "<=>";
    case EmbeddingMetric::L2:
      return "<->";
    case EmbeddingMetric::Inner:
      return "<#>";
  }
  return "<=>";
}

Result<void, MemoryError> check_fusion_weights(const FusionWeights& weights) {
  const std::pair<const char*, float> named[] = {{"semantic", weights.semantic},
                                                 {"keyword", weights.keyword},
                                                 {"recency", weights.recency},
                                                 {"importance", weights.importance}};
  for (const auto& [name, weight] : named) {
    if (!std::isfinite(weight))
      return std::unexpected(invalid(fmt::format("recall fusion weight '{}' must be finite", name)));
  }
  // Signs are summed apart so that a large negative weight cannot mask an overflow among the
  // positive ones. Two weights of 3e38 are each finite, but their sum passes the float maximum of
  // about 3.4e38 and is refused; 3e38 with -3e38 is accepted.
  float negative = 0.0f;
  float positive = 0.0f;
  for (const auto& [name, weight] : named) {
    negative += std::min(weight, 0.0f);
    positive += std::max(weight, 0.0f);
  }
  if (!std::isfinite(negative) || std::isinf(positive))
    return std::unexpected(invalid("recall fusion weights exceed the finite score range"));
  return {};
}

Result<std::vector<float>, MemoryError> embed_query(Embedder& embedder, std::string_view text,
                                                    const CancelTokenRef& cancel) {
  // A batch of one: the span points at the `text` parameter itself, which lives through the call.
  // Vectors after the first are dropped.
  Result<EmbeddingVectors, EmbedError> vectors =
      embedder.embed_queries_with_cancel({&text, 1}, cancel.get());
  if (!vectors) return std::unexpected(embed_failure(std::move(vectors).error()));
  if (vectors->empty()) return std::unexpected(invalid("embedder returned no vector"));
  return std::move(vectors->front());
}

Result<CandidateStatement, MemoryError> plaintext_candidate_statement(
    const RegionAttachment& attachment, const RecallQuery& query,
    std::span<const float> query_vector, std::int64_t now, bool with_vectors) {
  CandidateStatement statement;
  std::vector<Value>& params = statement.params;
  // Placeholders are numbered by position, so each value is pushed before its number is taken from
  // params.size(). Two kinds and a payload filter give $3, $4 and $5, and `now` is $6; with
  // neither, `now` is $3. The vector and region id must stay first, because the text names $1 and
  // $2 literally.
  params.push_back(Value::vector(std::vector<float>(query_vector.begin(), query_vector.end())));
  params.push_back(Value::integer(attachment.region_id));
  std::string where = "region_id = $2";
  // An empty list adds no condition, so atoms of every kind are admitted.
  if (!query.kinds.empty()) {
    std::string placeholders;
    for (const std::string& kind : query.kinds) {
      params.push_back(Value::text(kind));
      if (!placeholders.empty()) placeholders += ", ";
      placeholders += fmt::format("${}", params.size());
    }
    where += fmt::format(" AND kind IN ({})", placeholders);
  }
  if (query.payload_filter) {
    params.push_back(Value::text(ORV_TRY(payload_filter_text(*query.payload_filter))));
    where += fmt::format(" AND payload @> CAST(${} AS JSONB)", params.size());
  }
  params.push_back(Value::timestamp(now));
  const std::size_t now_param = params.size();
  where += fmt::format(" AND (expires_at IS NULL OR expires_at > ${})", now_param);
  // An atom is hidden only while the atom superseding it is live and in the same region; once that
  // one expires, the older atom returns. The inner joins also keep null ids out of the list, since
  // one null would make NOT IN reject every row.
  if (!query.include_superseded)
    where += fmt::format(
        " AND id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {0} src ON src.id = e.src_id "
        "JOIN {0} dst ON dst.id = e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 "
        "AND dst.region_id = $2 AND (src.expires_at IS NULL OR src.expires_at > ${1}) AND "
        "(dst.expires_at IS NULL OR dst.expires_at > ${1}))",
        attachment.atom_table, now_param);
  // Column order is a contract: decode_recall_row reads by it, and fetch_plaintext_candidates
  // takes the optional embedding from index 11. The select list and the ORDER BY share one
  // distance operator, so the reported distance is the one the rows are sorted by.
  statement.sql = fmt::format(
      "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, "
      "expires_at, embedding {0} $1, 0.0, immutable{4} FROM {1} WHERE {2} ORDER BY embedding {0} "
      "$1 LIMIT {3}",
      distance_operator(attachment.metric), attachment.atom_table, where,
      limit_text(candidate_window(query.k)), with_vectors ? ", embedding" : "");
  return statement;
}

Result<std::vector<RecallCandidate>, MemoryError> fetch_plaintext_candidates(
    Memory& memory, const std::string& region, const RegionAttachment& attachment,
    std::string_view sql, std::span<const Value> params, const CancelTokenRef& cancel,
    KeptVectors* kept) {
  std::vector<RecallCandidate> candidates;
  ORV_CHECK(with_revalidated_region(
      memory, region, attachment,
      [&](Connection& connection, LifecycleGuard*) -> Result<void, MemoryError> {
        sql::session::QueryResult rows = ORV_TRY(query_rows(connection, sql, params));
        candidates.reserve(rows.rows.size());
        for (sql::Row& row : rows.rows) {
          // Checked for each row, since a window holds thousands of atoms and decoding them all
          // would delay a cancel.
          ORV_CHECK(check_cancel(cancel));
          candidates.push_back(ORV_TRY(decode_recall_row(row)));
          if (kept == nullptr) continue;
          if (row.size() < 12) return std::unexpected(invalid("unexpected recall row shape"));
          // The vector is moved out of the row only after decoding is done with it, and is keyed
          // by the id just decoded, which lets a later selection find it by hit.
          kept->by_id.insert_or_assign(candidates.back().id, std::move(row[11]));
        }
        return {};
      }));
  return candidates;
}

Result<std::vector<UnsealedAtom>, MemoryError> finish_recall_hits(std::vector<UnsealedAtom> hits) {
  // recall_query does not charge the result budget itself; Memory::recall calls this once the
  // final list is known, so candidates that were ranked out cost nothing there.
  for (const UnsealedAtom& hit : hits)
    ORV_CHECK(read_limits::charge_atom(BudgetStack::Results, hit.kind.size(), hit.text.size(),
                                       hit.payload));
  return hits;
}

// Runs one recall from region name to stamped hits. With `mmr`, `query.k` is the number of hits
// ranked and `mmr->k` the number selected from them: 20 and 5 rank twenty hits, then pick five.
Result<std::vector<UnsealedAtom>, MemoryError> Memory::recall_query(
    std::string_view region, RecallQuery query, bool use_reranker, bool record_access,
    const MmrRequest* mmr, const CancelTokenRef& cancel) {
  // The stages run in a lambda called on the spot, so every early return, whichever stage it comes
  // from, reaches the settle_cancelled step at the end.
  auto ranked = [&]() -> Result<std::vector<UnsealedAtom>, MemoryError> {
    const std::string name = fold_region_name(region);
    const RegionAttachment attachment = ORV_TRY(this->attachment(name));
    // Placed after the lookup, so a region that cannot be resolved is still an error for k = 0,
    // but before the weight and vector checks, which such a request never meets.
    if (query.k == 0) return std::vector<UnsealedAtom>{};
    if (mmr != nullptr) ORV_CHECK(admit_mmr_request(name, attachment, query, *mmr));
    // The pin lasts until the lambda returns, covering the embedding, the window read, selection,
    // expansion and access stamps.
    const RegionUseGuard pinned = ORV_TRY(pin_region(name, attachment, cancel));
    ORV_CHECK(check_fusion_weights(query.weights));
    const RerankerSetting setting = use_reranker ? reranker() : RerankerSetting{};
    const bool rerank = setting.reranker != nullptr && setting.strategy != RerankStrategy::None;
    // Checked before the query is embedded, so a bad constant costs no model call. It applies even
    // to a query without text, which is not reranked.
    if (rerank) ORV_CHECK(check_rrf_constant(setting.strategy, setting.rrf_k));
    const std::vector<float> vector = ORV_TRY(query_vector(attachment, query, cancel));
    // Vectors from the request and from the embedder both pass this check before they reach a
    // statement or a distance.
    ORV_CHECK(validate_embedding(name, attachment.embedding_dim, vector, "query"));

    // An MMR selection on a plaintext region takes the hits' vectors from
    // the window statement instead of reading them again.
    KeptVectors kept;
    KeptVectors* const keep = mmr != nullptr ? &kept : nullptr;
    // A reranker compares texts, so a query with only an embedding falls back to linear fusion.
    const bool reranking = rerank && query.text;
    std::optional<std::vector<UnsealedAtom>> lean;
    // The lean road ranks without texts and keeps no vectors, so reranking and MMR bypass it.
    // Passed on below, the flag also stops plaintext_candidates from asking the kept atoms again
    // when the lean road returned nothing.
    const bool lean_asked = !reranking && mmr == nullptr;
    if (lean_asked)
      lean = ORV_TRY(
          as_window_read(lean_ranked_hits(*this, name, attachment, query, vector, cancel)));
    std::vector<UnsealedAtom> hits;
    if (lean) {
      hits = std::move(*lean);
    } else {
      std::vector<RecallCandidate> candidates = ORV_TRY(as_window_read(
          attachment.encrypted()
              ? live_sealed_rows(*this, name, attachment, query, vector, cancel)
              : plaintext_candidates(*this, name, attachment, query, vector, cancel, keep,
                                     lean_asked)));
      ORV_CHECK(check_cancel(cancel));

      // The as-of time only moves the recency anchor; expiry in the plaintext window is judged by
      // the current clock.
      const std::int64_t anchor = query.as_of_micros.value_or(now_micros());
      if (reranking)
        hits = ORV_TRY(reranked_hits(*this, name, attachment, setting, std::move(candidates),
                                     query, anchor, cancel));
      else
        hits = score_candidates(std::move(candidates), query.weights, anchor, query.k);
    }

    ORV_CHECK(check_cancel(cancel));
    // Selection comes before expansion, so edges are followed only from the hits that were picked.
    if (mmr != nullptr)
      hits = ORV_TRY(
          select_mmr_hits(*this, name, attachment, std::move(hits), *mmr, vector, cancel,
                          attachment.encrypted() ? nullptr : keep));
    if (query.graph_expand) {
      // Seeds are taken before the merge changes `hits`. The ids start the expansion, and the set
      // lets the merge drop reached atoms that are already hits.
      const ExpansionSeeds seeds = expansion_seeds(hits);
      std::vector<UnsealedAtom> expanded =
          ORV_TRY(graph_expansion_hits(*this, name, attachment, query, seeds.ids, cancel));
      ORV_CHECK(check_cancel(cancel));
      merge_expanded_hits(hits, std::move(expanded), seeds.set);
    }
    // Comes last, so a recall that failed at an earlier stage stamps nothing, and atoms added by
    // expansion are passed along with the ranked hits.
    return record_accesses(*pending_accesses_, attachment.region_id, std::move(hits),
                           record_access, cancel);
  }();
  if (!ranked) return std::unexpected(settle_cancelled(std::move(ranked).error(), cancel));
  return ranked;
}

}  // namespace orvanta::mem
