/*
 * Makes an ANN index for one table column durable as a header row plus numbered body chunks, and
 * reports what the cache holds for a column. persist_ann_index runs in two phases:
 * build_from_snapshot reads the rows under a read transaction and ends it before any build, then
 * store_segment writes under a separate write transaction. BuiltSegment carries the result across,
 * together with the schema encoding, root and entry count that prove the table stayed the same in
 * between. The catalog is restored when the write phase fails, and a newly built index is offered
 * to the cache only after the commit.
 */
#include "sql/session/ann_persist.h"

#include <cxxabi.h>

#include <algorithm>
#include <limits>

#include "common/identifier.h"
#include "common/internal_error.h"
#include "common/never_destroyed.h"
#include "common/storage_error.h"
#include "core/database_core.h"
#include "core/extension_registry.h"
#include "sql/catalog/commit_flush.h"
#include "sql/plan/ann_topk_plan.h"
#include "sql/plan/entry_source.h"
#include "sql/rows/schema_encoding.h"
#include "core/background_builds.h"
#include "crypto/blake3_hash.h"
#include "sql/select/vector/ann_background_build.h"
#include "sql/select/vector/ann_cache.h"
#include "sql/select/vector/ann_index_build.h"
#include "sql/select/vector/ann_segment_format.h"
#include "sql/select/vector/ann_segment_loader.h"
#include "sql/session/connection.h"
#include "sql/session/executors.h"
#include "sql/session/session.h"
#include "sql/session/session_borrow.h"
#include "sql/session/statement_road.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"
#include "vector/segment.h"

namespace orvanta::sql::session {

namespace {

// The static is made on first use. It starts as an empty function, which tests false, so
// persist_ann_index skips it until one is set.
std::function<void()>& build_hook() {
  static NeverDestroyed<std::function<void()>> hook;
  return *hook;
}

SqlError persist_error(std::string text) { return invalid_value(std::move(text)); }

// Turns a cancel request into an error that ORV_CHECK can return; called between the long steps,
// so cancellation takes effect at those points.
Result<void, SqlError> check_token(const CancelTokenRef& token) {
  if (cancel_requested(token)) return std::unexpected(cancelled_error());
  return {};
}

// The first column named `column` (ASCII case ignored).
Result<const TableColumn*, SqlError> find_named_column(const TableSchema& table, std::string_view column) {
  // Both sides are lowered before comparing. The returned pointer points into table.columns, so
  // the schema must outlive it.
  const LoweredName wanted = ascii_lowercase(column);
  for (const TableColumn& c : table.columns) {
    if (ascii_lowercase(c.name).view() == wanted.view()) return &c;
  }
  return std::unexpected(SqlError::ColumnNotFound{std::string(column)});
}

// The ANN index whose one key part is `column`, or none.
const IndexSchema* ann_index_on(const TableSchema& table, std::size_t column) {
  for (const IndexSchema& index : table.indexes) {
    // An index over several key parts is passed over even when `column` is one of them; among
    // several matches the first in schema order wins.
    if (index.kind.tag != IndexKind::Tag::Ann || index.columns.size() != 1) continue;
    const IndexKey::Column* key = index.columns[0].column();
    if (key != nullptr && key->position == column) return &index;
  }
  return nullptr;
}

// Thread local, so a trace counts only builds of its own thread; null means nobody is recording.
thread_local AnnPersistTrace* current_persist_trace = nullptr;

// Everything the write phase needs, made from the snapshot. `entry` is the
// index built here, null when the cached one (`cached`) was persisted. The
// segment's body is encoded again as it is stored, a chunk at a time, so
// that no image of it is held beside the index and the written pages.
struct BuiltSegment {
  std::shared_ptr<select::SqlAnnCacheEntry> entry;
  select::SharedAnnEntry cached;
  // Stored under segment key 0, ahead of the body chunks.
  std::vector<std::uint8_t> header;
  // Compared byte for byte with the encoding of the table's definition in the write phase.
  Bytes schema_encoding;
  // Root and entry count of the table as the snapshot saw them; store_segment refuses when either
  // differs.
  PageId root = 0;
  std::uint64_t entry_count = 0;
  SegmentManifest manifest;
};

// Fills `spec` and `schema_out` for the caller, which needs both after the write phase; on an
// error they may be partly filled. Refusals that need no row data come first, so a bad request
// costs no scan.
Result<BuiltSegment, SqlError> build_from_snapshot(Session& session, const std::string& lowered,
                                                   std::string_view column, select::SqlAnnIndexSpec& spec,
                                                   TableSchema& schema_out) {
  std::unique_ptr<ReadTxn> read = session.database.begin_read();
  read->cancel_token = session.database.current_cancel_token();
  // The catalog is brought to this read transaction before any lookup, so the definition and the
  // rows come from the same snapshot.
  ORV_CHECK(session.catalog.begin_sql_txn(session.engine(), *read));
  if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
  // A name that resolves to something other than itself belongs to a TEMP table and is refused
  // before the ordinary lookup.
  if (session.catalog.resolve_temp_name(lowered) != lowered) {
    return std::unexpected(persist_error("persist_ann_index: TEMP tables are not persistable"));
  }
  const TableSchema* table = session.catalog.lookup_table(lowered);
  if (table == nullptr) return std::unexpected(SqlError::TableNotFound{lowered});
  // A copy, because the definition is still used after the read transaction ends and the catalog
  // is loaded again for writing.
  schema_out = *table;
  BuiltSegment out;
  out.schema_encoding = ORV_TRY(encode_table_schema(schema_out));
  const TableColumn* vector_column = ORV_TRY(find_named_column(schema_out, column));
  if (vector_column->data_type.tag() != TypeTag::Vector) {
    return std::unexpected(persist_error("column `" + std::string(column) + "` is not VECTOR(N)"));
  }
  // The size test comes first, so primary_key[0] is read only when exactly one key column exists.
  if (schema_out.primary_key.size() != 1 ||
      schema_out.columns[schema_out.primary_key[0]].data_type.tag() != TypeTag::Integer) {
    return std::unexpected(persist_error(
        "ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"));
  }
  const IndexSchema* index = ann_index_on(schema_out, vector_column->position);
  if (index == nullptr) {
    return std::unexpected(persist_error("no ANN index declared on `" + std::string(column) + "`"));
  }
  spec = select::ann_index_spec(*index, schema_out);
  ORV_CHECK(check_token(read->cancel_token));
  auto handle = read->open_table(schema_out.name);
  if (!handle) {
    if (handle.error().is<StorageError::TableNotFound>()) {
      return std::unexpected(persist_error("table vanished during ANN persist"));
    }
    return std::unexpected(SqlError(std::move(handle).error()));
  }
  out.root = handle->root;
  out.entry_count = handle->entry_count;
  // The stamp pairs the root page id with its checksum. Both go into the segment header, and a
  // newly built cache entry keeps the pair.
  const auto stamp = ORV_TRY(select::read_table_root_stamp(*read, schema_out.name));
  if (!stamp) return std::unexpected(persist_error("table vanished during ANN persist"));

  const std::shared_ptr<ExtensionRegistry> registry = session.database.extensions();
  const std::string key = select::ann_cache_key(schema_out.name, spec.vector_column, spec.metric);
  if (registry != nullptr) {
    // A build of this index running beside (a query found it missing) is
    // waited for rather than run twice at once: when it read this snapshot's
    // rows its index is the one persisted below.
    if (const auto builds = select::background_builds_of(*registry)) builds->wait(key, read->cancel_token);
    // The result of the wait is not looked at, so a cancel during it is caught here, before the
    // rows are read.
    ORV_CHECK(check_token(read->cancel_token));
  }

  // The cached index built from exactly these rows (same content
  // fingerprint, same configuration) is persisted as it is: the build is
  // deterministic, so a new one would be byte for byte the same. While one
  // is cached the rows are first read for their fingerprint alone.
  select::SharedAnnEntry cached;
  if (registry != nullptr) {
    cached = ORV_TRY(select::peek_ann_cache(*registry, key));
    // A cached index with another configuration counts as none, which also makes the collection
    // below read the full input at once.
    if (cached != nullptr && !(cached->config == select::sql_ann_build_config(spec, schema_out))) cached = nullptr;
  }
  plan::ReadSource source(*read);
  select::SqlAnnBuildInput input =
      ORV_TRY(select::collect_sql_ann_input(source, schema_out, spec, nullptr, cached == nullptr));
  // Fingerprint and row count must both match. Otherwise the fingerprint-only input is not enough
  // to build from, and the rows are collected again in full, from the same snapshot because `read`
  // is still open. An empty table skips this second pass, as it is refused below.
  if (cached != nullptr && (cached->content_fingerprint != input.content_fingerprint ||
                            cached->index.row_ids().size() != input.size())) {
    cached = nullptr;
    if (!input.empty()) input = ORV_TRY(select::collect_sql_ann_input(source, schema_out, spec, nullptr));
  }
  // The token is copied out first because the reset destroys the transaction that holds it. From
  // here on the build and the hashing hold no snapshot open.
  const CancelTokenRef token = read->cancel_token;
  read.reset();
  ORV_CHECK(check_token(token));
  if (input.empty()) {
    return std::unexpected(persist_error("nothing to persist: the table has no indexable (non-NULL) vectors"));
  }
  const std::uint64_t n = input.size();
  // Engaged only when the index is built here; later steps use it to tell a new index from a
  // cached one.
  std::optional<vector::AnnIndex> own;
  if (cached == nullptr) {
    if (current_persist_trace != nullptr) ++current_persist_trace->builds;
    auto made = select::build_sql_ann_index(input, spec, nullptr);
    if (!made) return std::unexpected(persist_error("ANN build failed: " + made.error().display()));
    own = std::move(*made);
  }
  // Points into `own` or the cached entry, so `own` may be moved from only after the last use of
  // `built`. The same holds for `dictionaries` and `input`.
  const vector::AnnIndex* built = own ? &*own : &cached->index;
  const std::vector<select::FilterDictionary>& dictionaries = own ? input.dictionaries : cached->dictionaries;
  Blake3Hasher body_hash;
  std::size_t body_length = 0;
  // This first encoding keeps no bytes: it yields just the digest and length, which the header
  // needs before store_segment writes the first chunk.
  auto hashed = vector::stream_ann_segment(*built, token, [&](std::span<const std::uint8_t> bytes) {
    body_hash.update(bytes);
    body_length += bytes.size();
    return true;
  });
  if (!hashed) return std::unexpected(select::ann_error_to_sql(hashed.error()));
  const std::array<std::uint8_t, 32> digest = body_hash.finalize();

  select::SqlAnnSegment header;
  header.config_fingerprint = vector::ann_config_fingerprint(vector::ann_build_params(spec.metric));
  header.dimension = spec.dimension;
  header.metric_tag = spec.metric;
  header.point_count = n;
  header.max_row_id = built->max_row_id();
  header.root_page_id = stamp->first;
  header.root_checksum = stamp->second;
  header.vector_column = static_cast<std::uint32_t>(spec.vector_column);
  header.filter_columns.assign(spec.filter_columns.begin(), spec.filter_columns.end());
  for (const select::FilterDictionary& dictionary : dictionaries) {
    ORV_CHECK(check_token(token));
    // Slots are indexed by code, so hash order does not matter: codes b=0 and a=1 give the list
    // (b,0), (a,1).
    std::vector<std::pair<std::string, std::uint32_t>> pairs(dictionary.size());
    // Codes are dense 0..size-1, so each pair has its own slot.
    for (const auto& [key, code] : dictionary) pairs[code] = {key, code};
    header.dictionaries.push_back(std::move(pairs));
  }
  header.content_fingerprint = input.content_fingerprint;
  header.segment_b3 = digest;
  // Counts body chunks only, without the header row; store_segment must arrive at the same number.
  header.chunk_count = select::ann_segment_chunk_count(body_length);
  header.writer_text = std::string(select::kAnnSegmentWriter);
  out.header = select::encode_sql_ann_segment(header);
  ORV_CHECK(check_token(token));

  if (own) {
    out.entry = std::make_shared<select::SqlAnnCacheEntry>();
    out.entry->index = std::move(*own);
    out.entry->dictionaries = std::move(input.dictionaries);
    out.entry->config = select::sql_ann_build_config(spec, schema_out);
    out.entry->content_fingerprint = input.content_fingerprint;
    // Built from the rows of the snapshot the stamp was read in: while the
    // table keeps that root, every indexed row exists and a key-only query
    // needs no fetch.
    out.entry->table_stamp = stamp;
  }
  // The handle is kept because store_segment encodes the body from this index a second time.
  if (!own) out.cached = std::move(cached);
  out.manifest.segment_b3 = digest;
  out.manifest.content_fingerprint = input.content_fingerprint;
  out.manifest.n = n;
  out.manifest.chunk_count = header.chunk_count;
  out.manifest.dim = spec.dimension;
  out.manifest.metric_tag = spec.metric;
  return out;
}

SqlError table_changed() {
  return persist_error("table changed while the ANN index was being built; retry persistence");
}

// Re-checks the table, rewrites the segment table and commits; returns the
// commit's generation.
Result<std::uint64_t, SqlError> store_segment(Session& session, WriteTxn& write, const TableSchema& schema,
                                              const BuiltSegment& built) {
  // Asked again because another writer may have committed since the snapshot was read.
  if (auto refusal = legacy_refusal(session)) return std::unexpected(std::move(*refusal));
  const TableSchema* now = session.catalog.lookup_table(ascii_lowercase(schema.name).view());
  // Comparing encodings catches a table that was altered, or dropped and created anew with another
  // definition, under the same name.
  if (now == nullptr || ORV_TRY(encode_table_schema(*now)) != built.schema_encoding) {
    return std::unexpected(
        persist_error("table definition changed while the ANN index was being built; retry persistence"));
  }
  auto opened = write.ensure_table(schema.name);
  if (!opened) return std::unexpected(SqlError(std::move(opened).error()));
  if (!*opened) return std::unexpected(persist_error("table vanished during ANN persist"));
  auto count = write.table_info(schema.name);
  if (!count) return std::unexpected(SqlError(std::move(count).error()));
  // Either difference means the indexed rows are no longer the table's rows: 10 entries at the
  // build and 11 now is refused, and so is an equal count under another root.
  if ((*opened)->first != built.root || *count != built.entry_count) return std::unexpected(table_changed());
  ORV_CHECK(check_token(write.cancel_token));
  const std::string tree = select::ann_segment_table(schema.name);
  // A missing tree is normal on the first persist. Dropping the old one whole keeps stale chunks
  // from surviving: after 5 chunks, a new body of 3 would otherwise leave keys 4 and 5 behind.
  if (auto dropped = write.drop_table(tree); !dropped && !dropped.error().is<StorageError::TableNotFound>()) {
    return std::unexpected(SqlError(std::move(dropped).error()));
  }
  if (auto created = write.create_table(tree); !created) return std::unexpected(SqlError(std::move(created).error()));
  const auto key0 = select::ann_segment_key(0);
  if (auto put = write.table_insert(tree, key0, built.header); !put) {
    return std::unexpected(SqlError(std::move(put).error()));
  }
  // The body in chunks of the segment's chunk size, the last one shorter.
  const vector::AnnIndex& index = built.entry != nullptr ? built.entry->index : built.cached->index;
  WipingVector<std::uint8_t> chunk;
  chunk.reserve(select::kAnnSegmentChunkSize);
  std::uint32_t stored = 0;
  // The callback can return only a bool, so a storage error leaves through here. It is tested
  // before `streamed`, so the real cause is reported rather than the stopped stream.
  std::optional<SqlError> failed;
  Blake3Hasher body_hash;
  // The counter rises before the insert, so body chunks take keys from 1 up and key 0 stays the
  // header's. The hash covers exactly the bytes handed to storage.
  const auto flush = [&]() -> bool {
    ++stored;
    body_hash.update(chunk);
    if (auto put = write.table_insert(tree, select::ann_segment_key(stored), chunk); !put) {
      failed.emplace(std::move(put).error());
      return false;
    }
    chunk.clear();
    return true;
  };
  auto streamed = vector::stream_ann_segment(index, write.cancel_token, [&](std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      // Takes no more than the chunk has room for. With a chunk size of 40, 30 bytes held and 25
      // arriving, 10 fill the chunk, it is flushed, and the other 15 begin the next one.
      const std::size_t take = std::min(bytes.size(), select::kAnnSegmentChunkSize - chunk.size());
      chunk.insert(chunk.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (chunk.size() == select::kAnnSegmentChunkSize && !flush()) return false;
    }
    return true;
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!streamed) return std::unexpected(select::ann_error_to_sql(streamed.error()));
  // Full chunks were flushed as they filled, so only a shorter tail can remain. A body that is an
  // exact multiple of the chunk size leaves none, and no empty chunk is stored.
  if (!chunk.empty() && !flush()) return std::unexpected(std::move(*failed));
  // The encoding is deterministic: these are the bytes the header describes.
  if (stored != built.manifest.chunk_count || body_hash.finalize() != built.manifest.segment_b3)
    unreachable("ANN segment encoded twice gave different bytes");
  // The last cancel check here before the caller hands the transaction over to be committed.
  ORV_CHECK(check_token(write.cancel_token));
  return {};
}

}  // namespace

// Passing an empty function turns the hook off again.
void set_ann_persist_build_hook(std::function<void()> hook) { build_hook() = std::move(hook); }

// The previous trace is remembered so that scopes nest; an inner one takes over the recording
// until it ends.
ScopedAnnPersistTrace::ScopedAnnPersistTrace(AnnPersistTrace& trace) noexcept : previous_(current_persist_trace) {
  current_persist_trace = &trace;
}
// Must run on the constructing thread and in reverse order of construction, or the wrong trace
// becomes current.
ScopedAnnPersistTrace::~ScopedAnnPersistTrace() { current_persist_trace = previous_; }

Result<std::optional<AnnCacheStatus>, SqlError> Connection::ann_cache_status(std::string_view table,
                                                                             std::string_view column) {
  SessionBorrow borrow(*this, false);
  const TableSchema* schema = session_->catalog.lookup_table(ascii_lowercase(table).view());
  if (schema == nullptr) return std::unexpected(SqlError::TableNotFound{std::string(table)});
  const TableColumn* found = ORV_TRY(find_named_column(*schema, column));
  const std::shared_ptr<ExtensionRegistry> registry = database_->extensions();
  if (registry == nullptr) return std::optional<AnnCacheStatus>();
  // The cache key includes the metric but the caller names only a column, so tags 0, 1 and 2 are
  // tried in turn and the first entry found is reported.
  for (std::uint8_t metric = 0; metric < 3; ++metric) {
    auto entry = select::peek_ann_cache(*registry, select::ann_cache_key(schema->name, found->position, metric));
    // Values of another type under the key are skipped.
    if (!entry || *entry == nullptr) continue;
    AnnCacheStatus status;
    // Loaded means the entry carries a segment digest. An index built by build_from_snapshot is
    // given none, so its being persisted does not by itself make it report as loaded.
    status.loaded = (*entry)->segment_b3.has_value();
    if (status.loaded) status.segment_b3 = *(*entry)->segment_b3;
    status.refusal = (*entry)->refusal;
    status.generation = (*entry)->generation;
    return std::optional<AnnCacheStatus>(std::move(status));
  }
  // Nothing usable is cached under any of the three metrics; this is an empty answer, not an
  // error.
  return std::optional<AnnCacheStatus>();
}

Result<SegmentManifest, SqlError> Connection::persist_ann_index(std::string_view table, std::string_view column) {
  SessionBorrow borrow(*this, true);
  Session& session = *session_;
  ORV_CHECK(check_token(database_->current_cancel_token()));
  // Persisting begins and commits a write transaction of its own, so it cannot join one the
  // session already has open.
  if (!session.txn.empty()) {
    return std::unexpected(persist_error("persist_ann_index: not allowed inside an explicit transaction"));
  }
  const std::string lowered(ascii_lowercase(table).view());
  select::SqlAnnIndexSpec spec;
  TableSchema schema;
  BuiltSegment built = ORV_TRY(build_from_snapshot(session, lowered, column, spec, schema));
  // Runs while this method holds neither a read nor a write transaction, so the hook can commit a
  // change of its own.
  if (build_hook()) build_hook()();

  std::unique_ptr<WriteTxn> write = ORV_TRY(session.database.begin_write());
  ORV_CHECK(check_write_health(*write));
  // Loads the catalog as the write transaction sees it, which store_segment relies on for its
  // lookup. The snapshot, when there is one, is what the failure paths put back.
  std::optional<catalog::CatalogSnapshot> snapshot = ORV_TRY(session.catalog.load(session.engine(), *write));
  auto restore = [&] {
    if (snapshot) session.catalog.restore(std::move(*snapshot));
  };
  std::uint64_t committed = 0;
  try {
    if (auto stored = store_segment(session, *write, schema, built); !stored) {
      // The write transaction is given up before the catalog goes back to its earlier state.
      write.reset();
      restore();
      return std::unexpected(std::move(stored.error()));
    }
    // Taken before `write` is moved away, since note_commit needs the manager after the
    // transaction object is gone.
    TxnManager& manager = write->manager();
    // The commit happens here and yields its generation. The call takes ownership of the
    // transaction, so the failure branch has only the catalog to restore.
    auto done = session.executors.flush_catalog_changes(std::move(write), session);
    if (!done) {
      restore();
      return std::unexpected(std::move(done.error()));
    }
    committed = *done;
    session.catalog.note_commit(manager, committed);
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation unwinds with this exception type and must be allowed to continue, so it
    // is passed on without the catalog restore below.
    throw;
  } catch (...) {
    // Does nothing if the transaction was already moved into the flush.
    write.reset();
    restore();
    throw;
  }

  // Offer the built index to the cache, never over a newer entry (a cached
  // index that was persisted stays as it is).
  if (const std::shared_ptr<ExtensionRegistry> registry = database_->extensions(); registry && built.entry) {
    // The generation is known only after the commit and is set before publishing, so other users
    // of the cache see a complete entry.
    built.entry->generation = committed;
    const std::string key = select::ann_cache_key(schema.name, spec.vector_column, spec.metric);
    (void)select::publish_ann_cache(*registry, key, schema.name, built.entry);
  }
  return built.manifest;
}

}  // namespace orvanta::sql::session
