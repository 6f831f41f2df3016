// Fixtures of the sealed recall and persisted segment tests: recall hits in
// short, a counter of cache rebuilds, and an encrypted l2 region "r" of
// dimension 2 on a database file that the test can close and reopen between
// steps, with the planted atoms of the recall tests and direct access to the
// stored segment (its binding, its chunks, its plaintext).
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/atom_store.h"
#include "core/key_slot_format.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "core/fault_point.h"
#include "mem/recall_fixture.h"
#include "mem/sealed/sealed_segments.h"
#include "mem/sealed/segment_binding.h"
#include "sql/session/connection.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::mem::test {

inline const FusionWeights kSegmentNearest{1, 0, 0, 0};

// What the recall tests compare of a hit.
struct SealedHit {
  std::int64_t id;
  std::optional<float> relevance;
  std::optional<float> distance;
  bool operator==(const SealedHit&) const = default;
};

inline std::vector<SealedHit> sealed_hits(
    const Result<std::vector<UnsealedAtom>, MemoryError>& hits) {
  EXPECT_TRUE(hits) << hits.error().message();
  std::vector<SealedHit> out;
  if (hits)
    for (const UnsealedAtom& hit : *hits)
      out.push_back(SealedHit{hit.id, hit.relevance, hit.distance});
  return out;
}

inline std::vector<std::int64_t> sealed_ids(
    const Result<std::vector<UnsealedAtom>, MemoryError>& hits) {
  EXPECT_TRUE(hits) << hits.error().message();
  return hits ? ids_of(*hits) : std::vector<std::int64_t>{};
}

// Counts the rebuilds of sealed cache states that recalls on this thread
// started beside them.
class RebuildCounter {
 public:
  RebuildCounter()
      : hook_([this](std::string_view point) -> std::optional<IoError> {
          if (point == "sealed_window.build_started") ++count;
          return std::nullopt;
        }) {}
  std::atomic<int> count{0};

 private:
  ScopedFaultHook hook_;
};

class PersistedRegion {
 public:
  // a1 (5,0), a2 (3,0), a3 (2,0), a4 (1,0), all of kind "fact".
  PersistedRegion() : path_(dir_.file("segments.db")) {
    open(true);
    a1 = plant("apple apple apple", {5, 0});
    a2 = plant("blue sky", {3, 0});
    a3 = plant("green apple", {2, 0});
    a4 = plant("red apple pie", {1, 0});
  }

  // Closes the engine and the database, then opens both again: the region
  // is attached anew with an empty cache cell.
  void reopen() {
    memory_.reset();
    core_.reset();
    open(false);
  }

  std::int64_t plant(std::string text, std::vector<float> vector, std::string kind = "fact") {
    AtomInput input = atom(std::move(text), "{}", std::move(vector));
    input.kind = std::move(kind);
    auto id = memory_->remember("r", input);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : -1;
  }

  // The recall, then the index build it started waited for.
  Result<std::vector<UnsealedAtom>, MemoryError> recall(std::uint64_t k = 10,
                                                        CancelTokenRef cancel = nullptr) {
    auto hits = memory_->recall_query("r", RecallSet::query(k, kSegmentNearest), true, true,
                                      nullptr, cancel);
    memory_->background_builds().wait_idle();
    return hits;
  }
  std::vector<std::int64_t> recalled_ids() { return sealed_ids(recall()); }

  SegmentManifest persist() {
    auto manifest = memory_->persist_ann_index("r");
    EXPECT_TRUE(manifest) << manifest.error().message();
    return manifest ? *manifest : SegmentManifest{};
  }
  std::optional<sql::session::AnnCacheStatus> status() {
    auto status = memory_->ann_cache_status("r");
    EXPECT_TRUE(status) << status.error().message();
    return status ? *status : std::nullopt;
  }

  std::int64_t region_id() { return memory_->attachment("r")->region_id; }
  std::string table() { return memory_->attachment("r")->atom_table; }
  std::string tree() { return annseg_tree_name(region_id(), table()); }
  std::optional<SegmentKeyBinding> binding() {
    auto connection = connect(core_);
    auto found = read_segment_key_binding(connection, region_id());
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::nullopt;
  }
  bool tree_exists() {
    auto names = core_->named_tables();
    EXPECT_TRUE(names);
    return names && std::find(names->begin(), names->end(), tree()) != names->end();
  }

  // Writes (or, with no value, deletes) one row of the segment tree.
  void put_row(std::uint32_t index, std::optional<std::vector<std::uint8_t>> value) {
    auto txn = core_->begin_write();
    ASSERT_TRUE(txn);
    const std::array<std::uint8_t, 4> key = segment_chunk_key(index);
    if (value)
      ASSERT_TRUE((*txn)->table_insert(tree(), key, *value));
    else
      ASSERT_TRUE((*txn)->table_delete(tree(), key));
    ASSERT_TRUE(WriteTxn::commit(std::move(*txn)));
  }
  std::vector<std::uint8_t> row(std::uint32_t index) {
    auto txn = core_->begin_read();
    const std::array<std::uint8_t, 4> key = segment_chunk_key(index);
    auto value = txn->table_get(tree(), key);
    EXPECT_TRUE(value && *value);
    if (!value || !*value) return {};
    return std::vector<std::uint8_t>((*value)->span().begin(), (*value)->span().end());
  }

  // The plaintext of the stored one-chunk segment, and its resealing.
  std::vector<std::uint8_t> segment_plaintext() {
    auto opened = open_content(segment_keys(), binding()->segment_id, row(1));
    EXPECT_TRUE(opened);
    if (!opened) return {};
    return std::vector<std::uint8_t>(opened->span().begin(), opened->span().end());
  }
  void reseal_segment(std::span<const std::uint8_t> plaintext) {
    put_row(1, seal_content(segment_keys(), binding()->segment_id, plaintext));
  }

  Memory& memory() { return *memory_; }
  const std::shared_ptr<DatabaseCore>& core() { return core_; }

  std::int64_t a1 = 0, a2 = 0, a3 = 0, a4 = 0;

 private:
  void open(bool create) {
    core_ = region_keys_db(path_, create);
    memory_ = open_memory(core_);
    auto id = memory_->create_encrypted_region("r", l2_embedder(2));
    EXPECT_TRUE(id) << id.error().message();
  }

  KeyMaterial64 segment_keys() {
    const KeySlotRecord record = [&] {
      const std::uint32_t slot = binding()->slot;
      auto records = core_->read_atom_slots(std::span(&slot, 1));
      EXPECT_TRUE(records);
      return records ? records->front() : KeySlotRecord{};
    }();
    auto key = unwrap_key(memory_->attachment("r")->atom_wrap_key->span(), record.wrapped_key);
    EXPECT_TRUE(key);
    return region_content_keys(key ? key->span() : SecretKey32().span());
  }

  orvanta::testing::ScratchDir dir_;
  std::string path_;
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
};

}  // namespace orvanta::mem::test
