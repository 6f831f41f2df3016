/*
 * Gets a table's ANN index from its stored segment, or from a scan of the rows when there is no
 * usable one. SegmentLoad reads the header, compares it with the requested index and the table's
 * current root stamp, then reads, hashes, decodes and assembles the body. It ends in nothing
 * stored, an entry, or a refusal, which is a value and not an error, so the caller can go on to
 * rebuild. Real errors, such as an interruption or a failed allocation, end the load. The table
 * stamp is put on the entry by the outer functions.
 */
#include "sql/select/vector/ann_segment_loader.h"

#include <cstdio>
#include <string>
#include <variant>

#include "common/storage_error.h"
#include "common/wiping_vector.h"
#include "crypto/blake3_hash.h"
#include "sql/select/vector/ann_index_build.h"
#include "sql/select/vector/ann_segment_format.h"
#include "page/page.h"
#include "txn/read_txn.h"
#include "vector/segment.h"

namespace orvanta::sql::select {

namespace {

SqlError load_interrupted() { return SqlError(StorageError::Interrupted{}); }

// Why a segment is not used; corrupt ones are reported on standard error.
struct Refusal {
  std::string reason;
  // False for a segment that is merely out of date or made for another setup; such a refusal
  // prints nothing.
  bool corrupt = false;
};

using Loaded = std::variant<std::shared_ptr<SqlAnnCacheEntry>, Refusal>;

Loaded refuse(std::string reason, bool corrupt) { return Refusal{std::move(reason), corrupt}; }

bool is_table_not_found(const SqlError& e) {
  const auto* storage = e.get_if<SqlError::Storage>();
  return storage != nullptr && storage->error.is<StorageError::TableNotFound>();
}

class SegmentLoad {
 public:
  // Keeps a reference to the request, which must outlive this object. The transaction's token goes
  // to the long vector-layer steps, while check_cancel watches the request's flag and the source
  // between steps.
  explicit SegmentLoad(const AnnLoadRequest& r) : r_(r), token_(r.txn.cancel_token) {}

  Result<void, SqlError> check_cancel() const {
    if (is_cancelled(r_.cancel) || r_.source.interrupted()) return std::unexpected(load_interrupted());
    return {};
  }

  // None: no segment stored.
  Result<std::optional<Loaded>, SqlError> run() {
    ORV_CHECK(check_cancel());
    const std::string tree = ann_segment_table(r_.table.name);
    const auto key0 = ann_segment_key(0);
    auto header = r_.source.get(tree, key0);
    if (!header) {
      // A missing segment table and a missing key 0 both mean that nothing is stored, so neither
      // yields a refusal.
      if (is_table_not_found(header.error())) return std::optional<Loaded>();
      return std::unexpected(std::move(header).error());
    }
    if (!*header) return std::optional<Loaded>();
    auto parsed = parse_sql_ann_segment((*header)->span());
    if (!parsed) return refuse("header: " + parsed.error().message(), true);
    ORV_CHECK(check_cancel());
    return ORV_TRY(judge(*parsed));
  }

 private:
  // The checks run from cheap to costly: header fields, then the root stamp, then the body. A
  // stale segment is thus turned down before any chunk is read.
  Result<Loaded, SqlError> judge(const SqlAnnSegment& s) {
    const SqlAnnSegment expected = identity();
    if (s.format_version != kAnnSegmentFormatVersion) {
      return refuse("format v" + std::to_string(s.format_version) + " (this binary reads v" +
                        std::to_string(kAnnSegmentFormatVersion) + ")",
                    false);
    }
    if (s.config_fingerprint != expected.config_fingerprint) {
      return refuse("PALIX config drift (segment built by another geometry)", false);
    }
    // The filter lists must match in order too, because dictionaries and code columns belong to
    // them by position.
    if (s.metric_tag != expected.metric_tag || s.dimension != expected.dimension ||
        s.vector_column != expected.vector_column || s.filter_columns != expected.filter_columns) {
      return refuse("index identity mismatch (column/metric/filter set)", false);
    }
    const auto stamp = ORV_TRY(read_table_root_stamp(r_.txn, r_.table.name));
    if (!stamp || stamp->first != s.root_page_id || stamp->second != s.root_checksum) {
      return refuse("stale: table root stamp changed since the segment was persisted", false);
    }
    if (s.chunk_count == 0) return refuse("segment has no body chunks", true);

    WipingVector<std::uint8_t> body;
    try {
      // Room for full chunks is taken at once, so that appending does not move the body: 3 chunks
      // reserve 3145728 bytes. A failed allocation is an error and not a refusal, so no rebuild
      // follows it.
      body.reserve(static_cast<std::size_t>(s.chunk_count) * kAnnSegmentChunkSize);
    } catch (const std::bad_alloc&) {
      return std::unexpected(invalid_value("ANN segment allocation failed in segment body"));
    } catch (const std::length_error&) {
      return std::unexpected(invalid_value("ANN segment allocation failed in segment body"));
    }
    const std::string tree = ann_segment_table(r_.table.name);
    for (std::uint32_t i = 1; i <= s.chunk_count; ++i) {
      if ((i & 0xFF) == 0) ORV_CHECK(check_cancel());
      const auto key = ann_segment_key(i);
      auto chunk = r_.source.get(tree, key);
      if (!chunk) {
        const auto* storage = chunk.error().get_if<SqlError::Storage>();
        // An interrupted read must not pass for a missing chunk, which would report the segment as
        // corrupt and start a rebuild.
        if (storage != nullptr && storage->error.is<StorageError::Interrupted>()) {
          return std::unexpected(std::move(chunk).error());
        }
        return refuse("missing chunk " + std::to_string(i), true);
      }
      if (!*chunk) return refuse("missing chunk " + std::to_string(i), true);
      const auto bytes = (*chunk)->span();
      // Only the last chunk may be short: a body of 2.5 MiB has chunks of 1, 1 and 0.5 MiB.
      if (bytes.empty() || bytes.size() > kAnnSegmentChunkSize ||
          (i != s.chunk_count && bytes.size() != kAnnSegmentChunkSize)) {
        return refuse("invalid chunk " + std::to_string(i) + " length", true);
      }
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
    std::uint64_t progress = 0;
    auto digest = vector::blake3_hash_cancellable(body, token_, progress);
    if (!digest) return std::unexpected(ann_error_to_sql(digest.error()));
    ORV_CHECK(check_cancel());
    // The whole body is compared with the header's digest before decoding, so damaged bytes are
    // refused here and do not reach the decoder.
    if (*digest != s.segment_b3) return refuse("segment body BLAKE3 mismatch (corrupt)", true);

    auto parts = vector::decode_ann_segment(body, token_);
    if (!parts) {
      using K = vector::SegmentError::Kind;
      if (parts.error().kind == K::Cancelled || parts.error().kind == K::OutOfMemory) {
        return std::unexpected(ann_error_to_sql(parts.error()));
      }
      return refuse("segment decode: " + parts.error().display(), true);
    }
    ORV_CHECK(check_cancel());
    if (parts->n != s.point_count || parts->dim != s.dimension || parts->metric != s.metric_tag ||
        parts->max_row_id != s.max_row_id) {
      return refuse("segment body disagrees with header identity", true);
    }
    // Parsing has made sure that the codes run from 0 without gaps, so a dictionary's size is the
    // first code out of range: a size of 3 allows 0 to 2.
    std::vector<std::uint64_t> code_counts;
    for (const auto& dictionary : s.dictionaries) code_counts.push_back(dictionary.size());
    const auto codes_ok = vector::check_attribute_codes(parts->attributes, s.dictionaries.size(), code_counts, token_);
    if (!codes_ok) return std::unexpected(load_interrupted());
    if (!*codes_ok) return refuse("segment attribute codes disagree with header dictionaries", true);
    // Moved out in a statement of its own, because the order in which a call's arguments are
    // evaluated is not fixed and *parts is given away in the same call.
    WipingVector<float> vectors = std::move(parts->vectors);
    auto index = vector::AnnIndex::assemble(std::move(*parts), std::move(vectors));
    if (!index) {
      return refuse("index assembly: PALIX rejected the decoded segment: " + index.error().display(), true);
    }
    ORV_CHECK(check_cancel());

    auto entry = std::make_shared<SqlAnnCacheEntry>();
    entry->index = std::move(*index);
    // The dictionaries keep the header's order, so dictionary f still belongs to filter column f.
    for (const auto& pairs : s.dictionaries) {
      FilterDictionary dictionary;
      dictionary.reserve(pairs.size());
      for (const auto& [key, code] : pairs) dictionary.emplace(key, code);
      entry->dictionaries.push_back(std::move(dictionary));
    }
    ORV_CHECK(check_cancel());
    entry->config = sql_ann_build_config(r_.spec, r_.table);
    entry->segment_b3 = s.segment_b3;
    entry->content_fingerprint = s.content_fingerprint;
    entry->generation = r_.generation;
    return Loaded(std::move(entry));
  }

  // The header fields a segment of this index must carry.
  SqlAnnSegment identity() const {
    // Only the fields that judge compares are filled in; the others keep their defaults and say
    // nothing about the index.
    SqlAnnSegment s;
    s.config_fingerprint = vector::ann_config_fingerprint(vector::ann_build_params(r_.spec.metric));
    s.dimension = r_.spec.dimension;
    s.metric_tag = r_.spec.metric;
    s.vector_column = static_cast<std::uint32_t>(r_.spec.vector_column);
    s.filter_columns.assign(r_.spec.filter_columns.begin(), r_.spec.filter_columns.end());
    return s;
  }

  const AnnLoadRequest& r_;
  CancelTokenRef token_;
};

}  // namespace

// Cancellation becomes the same interruption error the rest of the load returns, so callers can
// tell it from a failure.
SqlError ann_error_to_sql(const vector::SegmentError& e) {
  using K = vector::SegmentError::Kind;
  if (e.kind == K::Cancelled) return load_interrupted();
  if (e.kind == K::OutOfMemory) return invalid_value("ANN segment allocation failed in " + e.place);
  return invalid_value("ANN segment operation failed: " + e.display());
}

// The stamp pairs the root page's id with its checksum, so a change of either one makes a stored
// segment stale. A table that is not found gives an empty stamp and no error.
Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>, SqlError> read_table_root_stamp(
    ReadTxn& txn, std::string_view table) {
  using Stamp = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  if (cancel_requested(txn.cancel_token)) return std::unexpected(load_interrupted());
  auto found = txn.find_table(table);
  if (!found) return std::unexpected(SqlError(std::move(found).error()));
  if (!*found) return Stamp();
  auto page = txn.page_cached((*found)->first);
  if (!page) return std::unexpected(SqlError(std::move(page).error()));
  if (cancel_requested(txn.cancel_token)) return std::unexpected(load_interrupted());
  return Stamp(std::pair<std::uint64_t, std::uint64_t>((*found)->first, (*page)->checksum()));
}

Result<PersistedAnnLoad, SqlError> load_persisted_sql_ann(const AnnLoadRequest& request) {
  // The stamp of the rows the entry describes; a view with uncommitted
  // tables has none that later snapshots could share.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp;
  if (!request.txn.overlay) stamp = ORV_TRY(read_table_root_stamp(request.txn, request.table.name));
  SegmentLoad load(request);
  auto loaded = ORV_TRY(load.run());
  PersistedAnnLoad out;
  if (!loaded) return out;
  if (auto* entry = std::get_if<std::shared_ptr<SqlAnnCacheEntry>>(&*loaded)) {
    (*entry)->table_stamp = stamp;
    out.entry = std::move(*entry);
    return out;
  }
  Refusal& why = std::get<Refusal>(*loaded);
  if (why.corrupt) {
    std::fprintf(stderr,
                 "orvanta-sql: ANN segment for `%s` REFUSED as corrupt (%s); rebuilding from scan - investigate "
                 "before re-persisting\n",
                 request.table.name.c_str(), why.reason.c_str());
  }
  // Kept for both kinds of refusal; load_sql_ann_segment hands the text on to the rebuilt entry.
  out.refusal = std::move(why.reason);
  return out;
}

Result<SharedAnnEntry, SqlError> load_sql_ann_segment(const AnnLoadRequest& request) {
  PersistedAnnLoad loaded = ORV_TRY(load_persisted_sql_ann(request));
  if (loaded.entry != nullptr) return loaded.entry;
  // Read again for the rebuild, since the stamp taken by load_persisted_sql_ann goes only onto an
  // entry loaded from a segment.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> stamp;
  if (!request.txn.overlay) stamp = ORV_TRY(read_table_root_stamp(request.txn, request.table.name));
  auto built = ORV_TRY(rebuild_sql_ann_index(request.source, request.table, request.spec,
                                             std::move(loaded.refusal), request.generation, request.cancel));
  // A table without usable vectors gives a null entry, which is returned as a success.
  if (built != nullptr) built->table_stamp = stamp;
  return SharedAnnEntry(std::move(built));
}

}  // namespace orvanta::sql::select
