/*
 * Walks a table once to gather what an ANN index needs, then hands the gathered blocks to
 * AnnIndex::build and wraps the result as a cache entry. The Collector takes one entry at a time:
 * it feeds the content hash first, then decides whether the row is a candidate, and only then
 * stores vector, row id and filter codes. The result travels in SqlAnnBuildInput, whose vectors,
 * ids and codes are moved into the build while its dictionaries go to the cache entry.
 * Interruptions are checked before, during and after the walk and reported apart from build
 * failures.
 */
#include "sql/select/vector/ann_index_build.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

#include "common/internal_error.h"
#include "common/storage_error.h"
#include "crypto/blake3_hash.h"
#include "sql/plan/row_filter.h"
#include "sql/rows/key_encoding.h"

namespace orvanta::sql::select {

namespace {

// Names this fingerprint and its version; exactly 20 bytes. Changing it
// changes every stored content fingerprint.
constexpr std::string_view kContentLabel = "orvanta-sql-ann-fp-1";
static_assert(kContentLabel.size() == 20);

SqlError build_interrupted() { return SqlError(StorageError::Interrupted{}); }

template <class T>
void feed_le(Blake3Hasher& h, T v) {
  std::uint8_t bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  h.update(bytes);
}

// The length goes in first so that neighbouring fields cannot run together: "ab" then "c" and "a"
// then "bc" would otherwise feed the same bytes.
void feed_bytes(Blake3Hasher& h, std::span<const std::uint8_t> bytes) {
  feed_le<std::uint64_t>(h, bytes.size());
  h.update(bytes);
}

class Collector {
 public:
  // Hashes the index definition before any row, so equal rows under another column set, dimension
  // or metric are hashed differently. The table, spec and source are held by reference and must
  // outlive the collector.
  Collector(const TableSchema& table, const SqlAnnIndexSpec& spec, plan::RowFilter decoder,
            const CancelFlag* cancel, plan::EntrySource& source, bool keep_rows)
      : table_(table), spec_(spec), decoder_(std::move(decoder)), cancel_(cancel), source_(source) {
    out_.kept = keep_rows;
    out_.dictionaries.resize(spec.filter_columns.size());
    out_.codes.resize(spec.filter_columns.size());
    for (const std::uint16_t p : spec.filter_columns) {
      key_filter_ = key_filter_ || table.key_index_of(p).has_value();
    }
    hasher_.update({reinterpret_cast<const std::uint8_t*>(kContentLabel.data()), kContentLabel.size()});
    feed_bytes(hasher_, {reinterpret_cast<const std::uint8_t*>(table.name.data()), table.name.size()});
    feed_le<std::uint32_t>(hasher_, static_cast<std::uint32_t>(spec.vector_column));
    feed_le<std::uint32_t>(hasher_, static_cast<std::uint32_t>(spec.filter_columns.size()));
    for (const std::uint16_t p : spec.filter_columns) feed_le<std::uint32_t>(hasher_, p);
    feed_le<std::uint16_t>(hasher_, spec.dimension);
    feed_le<std::uint8_t>(hasher_, spec.metric);
  }

  // Each path that accepts an entry returns true, also for rows left out of the index, so the walk
  // goes on and the fingerprint covers them.
  Result<bool, SqlError> entry(plan::EntryBytes key, plan::EntryBytes value) {
    if (is_cancelled(cancel_) || source_.interrupted()) return std::unexpected(build_interrupted());
    // A filter on the key column reads the key, which must be an INTEGER.
    if (key_filter_) ORV_CHECK(ann_row_id(key));
    const Row row = ORV_TRY(decoder_.decode(key, value));
    const Value& v = row[spec_.vector_column];
    if (!v.is_null() && !v.is(TypeTag::Vector)) {
      return std::unexpected(invalid_value("ANN column produced non-vector value"));
    }
    feed_bytes(hasher_, key);
    if (v.is_null()) {
      feed_le<std::uint64_t>(hasher_, 0);
    } else {
      const std::vector<float>& elements = v.as_vector();
      feed_le<std::uint64_t>(hasher_, 4 * elements.size());
      if constexpr (std::endian::native == std::endian::little) {
        // The floats' memory is already their little-endian bits: one update
        // hashes the same bytes as one per element.
        hasher_.update({reinterpret_cast<const std::uint8_t*>(elements.data()), 4 * elements.size()});
      } else {
        for (const float f : elements) feed_le<std::uint32_t>(hasher_, std::bit_cast<std::uint32_t>(f));
      }
    }
    for (const std::uint16_t p : spec_.filter_columns) {
      KeyBuffer plain;
      ORV_CHECK(encode_key_value(row[p], plain));
      feed_bytes(hasher_, plain);
    }
    // Nothing is hashed past this point, so the fingerprint is the same whether or not the rows
    // are kept.
    if (v.is_null() || no_cosine_direction(v.as_vector())) return true;

    const std::vector<float>& elements = v.as_vector();
    // A negative key keeps its bit pattern: -1 becomes 18446744073709551615. With no filter on a
    // key column this is the first check of the key, so only rows with a usable vector need an
    // INTEGER one.
    const auto row_id = std::bit_cast<std::uint64_t>(ORV_TRY(ann_row_id(key)));
    if (out_.empty()) out_.stride = elements.size();
    ++out_.rows;
    if (!out_.off_dimension && elements.size() != spec_.dimension) {
      out_.off_dimension.emplace(row_id, elements.size());
    }
    if (!out_.kept) return true;
    if (elements.size() != out_.stride && !out_.uneven) {
      // No block can hold rows of two lengths; the fingerprint walk goes on.
      out_.uneven = true;
      out_.vectors = {};
    }
    if (!out_.uneven) out_.vectors.insert(out_.vectors.end(), elements.begin(), elements.end());
    // Ids and codes are still appended once the lengths are uneven, so row i has the same index in
    // row_ids and in each code column.
    out_.row_ids.push_back(row_id);
    for (std::size_t i = 0; i < spec_.filter_columns.size(); ++i) {
      const std::uint16_t p = spec_.filter_columns[i];
      KeyBuffer folded;
      ORV_CHECK(encode_index_key_value(row[p], table_.columns[p].collation, folded));
      FilterDictionary& dictionary = out_.dictionaries[i];
      // The offered code is the dictionary's size before the insertion and is ignored when the key
      // is already there: the values 7, 9, 7 get the codes 0, 1, 0.
      const auto [at, inserted] = dictionary.try_emplace(std::string(folded.begin(), folded.end()),
                                                        static_cast<std::uint32_t>(dictionary.size()));
      out_.codes[i].push_back(at->second);
    }
    return true;
  }

  // Sizes the buffers for `rows` rows of the index's dimension at once, so
  // that no growth holds a block twice. The count is the table's stored
  // entry count: rows without a vector only leave room unused.
  void reserve(std::uint64_t rows) {
    // The reservation only saves regrowth: when the row count exceeds 32 bits or the product
    // overflows it is skipped, and the buffers grow as rows arrive. 1000 rows of dimension 8
    // reserve 8000 floats.
    std::size_t elements = 0;
    if (!out_.kept) return;
    if (rows > std::numeric_limits<std::uint32_t>::max() ||
        __builtin_mul_overflow(static_cast<std::size_t>(rows), std::size_t{spec_.dimension}, &elements))
      return;
    out_.vectors.reserve(elements);
    out_.row_ids.reserve(rows);
    for (auto& column : out_.codes) column.reserve(rows);
  }

  // Under cosine a zero vector has no direction and is no candidate, as in
  // the exact scan of rows newer than the index: it is left out like a NULL
  // one (after the fingerprint, which covers every row). NaN counts as
  // non-zero; a float's square never underflows in a double.
  bool no_cosine_direction(std::span<const float> v) const noexcept {
    if (spec_.metric != 2) return false;
    // Summing in double matters for tiny elements: 1e-30 squared is 1e-60, which a float would
    // round to zero. An empty vector also sums to zero and is left out.
    double sum = 0;
    for (const float f : v) sum += static_cast<double>(f) * f;
    return sum == 0;
  }

  // Closes the hash and moves the input out, so the collector is spent afterwards; hence the call
  // on an rvalue only. At a capacity of 1000 floats, 749 elements cause a shrink and 750 do not.
  SqlAnnBuildInput finish() && {
    out_.content_fingerprint = hasher_.finalize();
    // Room left by many rows without a vector is given back: the wipe on
    // release would otherwise touch every reserved page.
    if (out_.vectors.size() < out_.vectors.capacity() / 4 * 3) out_.vectors.shrink_to_fit();
    return std::move(out_);
  }

 private:
  const TableSchema& table_;
  const SqlAnnIndexSpec& spec_;
  plan::RowFilter decoder_;
  const CancelFlag* cancel_;
  plan::EntrySource& source_;
  bool key_filter_ = false;
  Blake3Hasher hasher_;
  SqlAnnBuildInput out_;
};

}  // namespace

// The code byte is tested before decoding, so an empty key and a key of another type give the same
// error, and the decoder gets only the bytes after the code.
Result<std::int64_t, SqlError> ann_row_id(plan::EntryBytes key) {
  // INTEGER items of the key encoding start with the code byte 4.
  if (key.empty() || key[0] != 4) return std::unexpected(invalid_value("not an integer key"));
  return ORV_TRY(decode_key_int(key.subspan(1))).value;
}

Result<SqlAnnBuildInput, SqlError> collect_sql_ann_input(plan::EntrySource& source, const TableSchema& table,
                                                         const SqlAnnIndexSpec& spec, const CancelFlag* cancel,
                                                         bool keep_rows) {
  if (is_cancelled(cancel) || source.interrupted()) return std::unexpected(build_interrupted());
  if (table.key_index_of(spec.vector_column)) {
    return std::unexpected(invalid_value("vector column must be non-PK for ANN build"));
  }
  // The decoder gets each needed column once, in ascending order. Sorting comes first because
  // unique drops only adjacent repeats: vector column 3 with filters 5, 2, 5 gives 2, 3, 5. The
  // spec's own list is untouched, so codes stay in its order.
  std::vector<std::size_t> positions{spec.vector_column};
  for (const std::uint16_t p : spec.filter_columns) {
    if (p >= table.columns.size()) return std::unexpected(invalid_value("ANN filter column not found in row"));
    positions.push_back(p);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  auto decoder = ORV_TRY(plan::RowFilter::prepare(table, nullptr, std::span<const std::size_t>(positions), cancel));
  Collector collector(table, spec, std::move(decoder), cancel, source, keep_rows);
  collector.reserve(ORV_TRY(source.entry_count(table.name)));
  ORV_CHECK(source.walk_with(table.name, {}, [&](plan::EntryBytes k, plan::EntryBytes v) {
    return collector.entry(k, v);
  }));
  if (is_cancelled(cancel) || source.interrupted()) return std::unexpected(build_interrupted());
  return std::move(collector).finish();
}

// Vectors of mixed lengths never reach AnnIndex::build: if two lengths differ, at least one is off
// the dimension, and off_dimension refuses the input. The row count is not reset, so empty() stays
// false after the blocks are moved out, and the same input must not be passed a second time.
Result<vector::AnnIndex, vector::AnnBuildError> build_sql_ann_index(SqlAnnBuildInput& input,
                                                                   const SqlAnnIndexSpec& spec,
                                                                   const ann::BuildStop* stop) {
  using Kind = vector::AnnBuildError::Kind;
  if (input.empty()) return std::unexpected(vector::AnnBuildError{Kind::Empty});
  if (!input.kept) unreachable("ANN build from an input whose rows were not kept");
  if (input.off_dimension) {
    return std::unexpected(vector::AnnBuildError{Kind::DimMismatch, {}, spec.dimension,
                                                 input.off_dimension->second, input.off_dimension->first});
  }
  ann::AttributeColumns codes = std::move(input.codes);
  input.codes = {};
  return vector::AnnIndex::build(std::move(input.vectors), std::move(input.row_ids), std::move(codes),
                                 static_cast<vector::AnnMetric>(spec.metric), spec.dimension, stop);
}

// The index and the dictionaries must come from the same input, because the codes inside the index
// have a meaning only through these dictionaries.
Result<std::shared_ptr<SqlAnnCacheEntry>, SqlError> build_sql_ann_entry(
    SqlAnnBuildInput input, const TableSchema& table, const SqlAnnIndexSpec& spec,
    std::optional<std::string> refusal, std::uint64_t generation, const CancelFlag* cancel) {
  auto built = build_sql_ann_index(input, spec, cancel);
  // Tested before the general failure, so that a cancelled build is reported as an interruption
  // and not as "ANN build failed".
  if (!built && built.error().palix.kind == ann::PalixErrorKind::Cancelled) {
    return std::unexpected(build_interrupted());
  }
  if (!built) return std::unexpected(invalid_value("ANN build failed: " + built.error().display()));
  auto entry = std::make_shared<SqlAnnCacheEntry>();
  entry->index = std::move(*built);
  entry->dictionaries = std::move(input.dictionaries);
  entry->config = sql_ann_build_config(spec, table);
  entry->refusal = std::move(refusal);
  entry->content_fingerprint = input.content_fingerprint;
  entry->generation = generation;
  return entry;
}

Result<std::shared_ptr<SqlAnnCacheEntry>, SqlError> rebuild_sql_ann_index(
    plan::EntrySource& source, const TableSchema& table, const SqlAnnIndexSpec& spec,
    std::optional<std::string> refusal, std::uint64_t generation, const CancelFlag* cancel) {
  SqlAnnBuildInput input = ORV_TRY(collect_sql_ann_input(source, table, spec, cancel));
  // Having no candidate rows is a success with a null entry; the build is not called and the
  // refusal text is dropped.
  if (input.empty()) return std::shared_ptr<SqlAnnCacheEntry>();
  auto entry =
      ORV_TRY(build_sql_ann_entry(std::move(input), table, spec, std::move(refusal), generation, cancel));
  // The build is given only the cancel flag, so an interruption of the source during it is picked
  // up here.
  if (is_cancelled(cancel) || source.interrupted()) return std::unexpected(build_interrupted());
  return entry;
}

}  // namespace orvanta::sql::select
