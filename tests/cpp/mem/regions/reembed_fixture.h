// Fixtures of the re-embedding tests: a second model over MockEmbedder (its
// own id and shape, a fixed vector per text, a hook on its n-th call), and a
// planted region whose stored vectors, metadata and row can be read back
// from whichever atom table holds them.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mem/atom_fixture.h"
#include "mem/atoms/atom_sealing.h"
#include "mem/regions/reembed_batches.h"
#include "mem/regions/reembed_mark.h"
#include "mem/regions/reembed_region.h"
#include "mem/regions/region_rows.h"

namespace orvanta::mem::test {

// The vector the new model gives a text: a negative first component (old
// planted vectors have a positive one) and ones elsewhere.
inline std::vector<float> new_model_vector(std::string_view text, std::size_t dim) {
  std::vector<float> vector(dim, 1.0f);
  vector[0] = -static_cast<float>(text.size());
  return vector;
}

// Another embedding model: its own id, dimension and metric, one vector per
// text from `vector_of`, and `on_call` run at the start of every call with
// the call's number (from 1) and its texts; it may change the answer.
class SwapEmbedder final : public Embedder {
 public:
  using VectorOf = std::function<std::vector<float>(std::string_view text)>;
  // Returns false to answer with one vector fewer.
  using OnCall = std::function<bool(int call, TextList texts)>;

  SwapEmbedder(std::uint64_t dim, EmbeddingMetric metric, std::string model_id)
      : dim_(dim), metric_(metric), model_id_(std::move(model_id)) {}

  std::size_t dim() const override { return static_cast<std::size_t>(dim_); }
  EmbeddingMetric metric() const override { return metric_; }
  std::string_view model_id() const override { return model_id_; }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(TextList texts,
                                                         const CancelToken*) override {
    const int call = ++calls;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      seen_.insert(seen_.end(), texts.begin(), texts.end());
    }
    const bool full = on_call ? on_call(call, texts) : true;
    EmbeddingVectors vectors;
    for (std::string_view text : texts)
      vectors.push_back(vector_of ? vector_of(text) : new_model_vector(text, dim()));
    if (!full && !vectors.empty()) vectors.pop_back();
    return vectors;
  }

  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

  std::atomic<int> calls{0};
  VectorOf vector_of;
  OnCall on_call;

 private:
  std::uint64_t dim_;
  EmbeddingMetric metric_;
  std::string model_id_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

inline std::shared_ptr<SwapEmbedder> swap_model(std::uint64_t dim, EmbeddingMetric metric,
                                                std::string model_id = "m2") {
  return std::make_shared<SwapEmbedder>(dim, metric, std::move(model_id));
}

// A region's atoms in `table` with their stored vectors (opened under
// `wrap` from the sealed bodies of an encrypted region), by id; nothing when
// the table does not exist.
inline std::map<std::int64_t, std::vector<float>> stored_vectors(
    const std::shared_ptr<DatabaseCore>& core, std::int64_t region_id, const std::string& table,
    const SharedKey& wrap) {
  std::map<std::int64_t, std::vector<float>> out;
  auto connection = connect(core);
  const sql::Value region = sql::Value::integer(region_id);
  auto rows = connection.query(fmt::format("SELECT id, {} FROM {} WHERE region_id = $1 ORDER BY id",
                                           wrap ? "sealed" : "embedding", table),
                               {&region, 1});
  if (!rows) return out;
  std::vector<std::int64_t> ids;
  for (const sql::Row& row : rows->rows) ids.push_back(row[0].as_integer());
  std::unordered_map<std::int64_t, AtomKeyEntry> keys;
  if (wrap) {
    auto read = reembed_key_rows(*core, connection, table, region_id, ids);
    EXPECT_TRUE(read) << read.error().message();
    if (read) keys = std::move(*read);
  }
  for (const sql::Row& row : rows->rows) {
    const std::int64_t atom = row[0].as_integer();
    if (!wrap) {
      out[atom] = row[1].as_vector();
      continue;
    }
    auto opened =
        open_sealed_vector(wrap->span(), keys.at(atom).wrapped_key, atom, row[1].as_blob());
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) out[atom] = std::vector<float>(opened->begin(), opened->end());
  }
  return out;
}

// The ids whose vector in either table is the new model's (a negative first
// component) and those still on the old one; an id held twice counts in both.
struct ConvertedIds {
  std::vector<std::int64_t> converted;
  std::vector<std::int64_t> untouched;
};
inline ConvertedIds converted_ids(const std::shared_ptr<DatabaseCore>& core, std::int64_t region_id,
                                  const std::string& old_table, const std::string& new_table,
                                  const SharedKey& wrap) {
  ConvertedIds ids;
  auto sort = [&](const std::map<std::int64_t, std::vector<float>>& vectors) {
    for (const auto& [id, vector] : vectors)
      (vector.at(0) < 0 ? ids.converted : ids.untouched).push_back(id);
  };
  sort(stored_vectors(core, region_id, old_table, wrap));
  if (new_table != old_table) sort(stored_vectors(core, region_id, new_table, wrap));
  std::sort(ids.converted.begin(), ids.converted.end());
  std::sort(ids.untouched.begin(), ids.untouched.end());
  return ids;
}

// Ids first..last.
inline std::vector<std::int64_t> id_range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

// A region named "notes" (dimension 2, cosine, the mock model) on a database file,
// plaintext or encrypted, with readers of what re-embedding changes.
class ReembedSetup {
 public:
  explicit ReembedSetup(bool encrypted) : region_(engine_.memory(), "notes", encrypted) {
    if (auto attachment = engine_.memory().find_attachment("notes"))
      wrap_ = attachment->atom_wrap_key;
  }

  Memory& memory() { return engine_.memory(); }
  const std::shared_ptr<DatabaseCore>& core() { return engine_.core(); }
  PlantedRegion& region() { return region_; }
  const SharedKey& wrap() const { return wrap_; }
  bool encrypted() const { return region_.encrypted(); }
  std::int64_t id() const { return region_.id(); }

  Result<ReembedReport, MemoryError> reembed(std::shared_ptr<Embedder> embedder) {
    return engine_.memory().reembed_region("Notes", std::move(embedder));
  }

  // "memory_atoms_d{dim}_{metric}[_enc]" of this region's mode.
  std::string table(std::uint16_t dim, EmbeddingMetric metric) const {
    return atom_table_name(dim, metric, region_.encrypted());
  }

  // The region's atoms in `table` with their stored vectors, by id.
  std::map<std::int64_t, std::vector<float>> vectors_in(const std::string& table) {
    return stored_vectors(core(), id(), table, wrap_);
  }

  // The region row and its metadata, one text.
  std::string region_row() {
    const auto rows = rows_of(
        core(), fmt::format("SELECT name, embedding_dim, embedding_metric, model_id, encrypted, "
                            "rsk_slot, rsk_gen, CAST(metadata AS TEXT) FROM memory_regions "
                            "WHERE id = {}",
                            id()));
    return rows.empty() ? "gone" : rows.front();
  }
  std::optional<std::string> metadata() {
    auto connection = connect(core());
    auto read = load_region_metadata(connection, id());
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::nullopt;
  }
  std::optional<ReembedMark> mark() {
    auto connection = connect(core());
    auto read = load_reembed_mark(connection, id());
    EXPECT_TRUE(read) << read.error().message();
    return read ? *read : std::nullopt;
  }

 private:
  EngineOnFile engine_;
  PlantedRegion region_;
  SharedKey wrap_;
};

inline std::string on_off(bool encrypted) { return encrypted ? "Encrypted" : "Plaintext"; }

}  // namespace orvanta::mem::test
