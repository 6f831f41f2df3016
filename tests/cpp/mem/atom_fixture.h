// A region of a memory engine on a database file with region keys, with
// atoms planted by SQL the way the write paths store them: plaintext rows
// with their vector, payload and text in clear, or sealed rows whose per-atom
// key is kept wrapped in the atom key store. Needs no remember path.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "core/atom_store.h"
#include "core/atom_store_access.h"
#include "core/key_slot_test_support.h"
#include "core/key_slot_format.h"
#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "crypto/random.h"
#include "mem/engine_fixture.h"
#include "mem/lifecycle_guard.h"
#include "mem/regions/regions.h"
#include "mem/sealed/sealed_body.h"

namespace orvanta::mem::test {

// One atom to plant.
struct PlantedAtom {
  std::int64_t id = 0;
  std::string kind = "fact";
  std::string text;
  std::string payload = "{}";  // JSON text
  std::int64_t created_at = 1'000'000;
  std::optional<std::int64_t> expires_at;
  double score = 0.5;
  double confidence = 1.0;
  bool immutable = false;
  std::optional<std::vector<float>> vector;  // absent: (id, 0, ...)
};

// A "fact" atom with the given id, text and expiry.
inline PlantedAtom fact_atom(std::int64_t id, std::string text,
                             std::optional<std::int64_t> expires_at = std::nullopt) {
  PlantedAtom atom;
  atom.id = id;
  atom.text = std::move(text);
  atom.expires_at = expires_at;
  return atom;
}

// Atom `id` with text "atom {id}", expiring at `expires_at` when given.
inline PlantedAtom planted(std::int64_t id,
                           std::optional<std::int64_t> expires_at = std::nullopt) {
  return fact_atom(id, fmt::format("atom {}", id), expires_at);
}

// A database file with region keys and one engine over it.
class EngineOnFile {
 public:
  EngineOnFile() {
    EXPECT_TRUE(dir_.ok());
    core_ = region_keys_db(dir_.file("mem.db"), true);
    memory_ = open_memory(core_);
  }

  const std::shared_ptr<DatabaseCore>& core() const { return core_; }
  Memory& memory() { return *memory_; }
  const orvanta::testing::ScratchDir& dir() const { return dir_; }

 private:
  orvanta::testing::ScratchDir dir_;
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
};

// A region created (and so attached) in `memory`, of dimension 2 and cosine
// unless told otherwise, with helpers that plant atoms into its table.
class PlantedRegion {
 public:
  PlantedRegion(Memory& memory, std::string name, bool encrypted, std::uint64_t dim = 2,
                EmbeddingMetric metric = EmbeddingMetric::Cosine)
      : memory_(memory), name_(std::move(name)), encrypted_(encrypted) {
    auto created = encrypted ? memory.create_encrypted_region(name_, mock(dim, metric))
                             : memory.create_region(name_, mock(dim, metric));
    EXPECT_TRUE(created) << created.error().message();
    region_id_ = created ? *created : 0;
    name_ = fold_region_name(name_);
    auto attachment = memory.find_attachment(name_);
    EXPECT_TRUE(attachment);
    if (attachment) {
      table_ = attachment->atom_table;
      dim_ = attachment->embedding_dim;
      if (attachment->atom_wrap_key) wrap_ = *attachment->atom_wrap_key;
    }
  }

  std::int64_t id() const { return region_id_; }
  const std::string& name() const { return name_; }
  const std::string& table() const { return table_; }
  bool encrypted() const { return encrypted_; }

  void plant(const PlantedAtom& atom) {
    auto connection = connect(memory_.core_ref());
    plant_on(connection, atom);
  }

  // Many atoms in one transaction.
  void plant_all(const std::vector<PlantedAtom>& atoms) {
    auto connection = connect(memory_.core_ref());
    ASSERT_TRUE(connection.execute("BEGIN"));
    for (const PlantedAtom& atom : atoms) plant_on(connection, atom);
    ASSERT_TRUE(connection.execute("COMMIT"));
  }

  void plant_on(sql::session::Connection& connection, const PlantedAtom& atom) {
    std::vector<float> vector(dim_, 0.0f);
    if (!vector.empty()) vector[0] = static_cast<float>(atom.id);
    if (atom.vector) vector = *atom.vector;
    const sql::Value expires =
        atom.expires_at ? sql::Value::timestamp(*atom.expires_at) : sql::Value();
    if (!encrypted_) {
      const sql::Value params[] = {
          sql::Value::integer(atom.id),       sql::Value::integer(region_id_),
          sql::Value::text(atom.kind),        sql::Value::vector(vector),
          sql::Value::text(atom.payload),     sql::Value::text(atom.text),
          sql::Value::real(atom.score),       sql::Value::real(atom.confidence),
          sql::Value::integer(atom.immutable), sql::Value::timestamp(atom.created_at),
          expires};
      auto done = connection.execute_params(
          fmt::format("INSERT INTO {} (id, region_id, kind, embedding, payload, text_content, "
                      "score, confidence, immutable, created_at, accessed_at, expires_at) VALUES "
                      "($1, $2, $3, $4, CAST($5 AS JSONB), $6, $7, $8, $9, $10, $10, $11)",
                      table_),
          params);
      ASSERT_TRUE(done) << done.error().message();
      return;
    }
    const SecretKey32 atom_key = random_key();
    auto stored = memory_.core().store_atom_key(static_cast<std::uint64_t>(atom.id),
                                                wrap_key(wrap_.span(), atom_key.span()));
    ASSERT_TRUE(stored) << stored.error().message();
    keys_[atom.id] = *stored;
    SecretBuffer body = encode_sealed_body(vector, atom.text, atom.payload);
    std::vector<std::uint8_t> sealed = seal_content(
        region_content_keys(atom_key.span()), static_cast<std::uint64_t>(atom.id), body.span());
    const sql::Value params[] = {
        sql::Value::integer(atom.id),
        sql::Value::integer(region_id_),
        sql::Value::text(atom.kind),
        sql::Value::blob(std::move(sealed)),
        sql::Value::integer(stored->slot),
        sql::Value::integer(static_cast<std::int64_t>(stored->generation)),
        sql::Value::real(atom.score),
        sql::Value::real(atom.confidence),
        sql::Value::integer(atom.immutable),
        sql::Value::timestamp(atom.created_at),
        expires};
    auto done = connection.execute_params(
        fmt::format("INSERT INTO {} (id, region_id, kind, sealed, key_slot, key_gen, score, "
                    "confidence, immutable, created_at, accessed_at, expires_at) VALUES ($1, $2, "
                    "$3, $4, $5, $6, $7, $8, $9, $10, $10, $11)",
                    table_),
        params);
    ASSERT_TRUE(done) << done.error().message();
  }

  // Atoms with ids first..last, text "atom {id}" and created_at id seconds.
  void plant_range(std::int64_t first, std::int64_t last) {
    std::vector<PlantedAtom> atoms;
    for (std::int64_t id = first; id <= last; ++id) {
      PlantedAtom atom;
      atom.id = id;
      atom.text = fmt::format("atom {}", id);
      atom.created_at = id * 1'000'000;
      atoms.push_back(atom);
    }
    plant_all(atoms);
  }

  // Tombstones an encrypted atom's key slot (the atom stays as a row).
  void erase_key(std::int64_t atom_id) {
    const AtomSlotReservation key = keys_.at(atom_id);
    LifecycleGuard guard(memory_.core_ref());
    ListenerContext context = guard.context();
    const AtomSlotRef item{static_cast<std::uint64_t>(atom_id), key.slot, key.generation};
    auto erased = memory_.core().erase_atom_slots(context, std::span(&item, 1));
    ASSERT_TRUE(erased) << erased.error().message();
  }

  // Damages both copies of an encrypted atom's key slot: the slot then has
  // no valid copy (the row and the rest of the store stay as they are).
  void break_key(std::int64_t atom_id) {
    const std::uint32_t slot = keys_.at(atom_id).slot;
    const std::string& path = memory_.core().atom_store().path();
    for (unsigned copy : {0u, 1u}) testing::break_copy_tag(path, record_copy_offset(slot, copy));
  }

  // Tombstones the region's key slot.
  void erase_region_key() {
    auto connection = connect(memory_.core_ref());
    const sql::Value id = sql::Value::integer(region_id_);
    auto rows =
        connection.query("SELECT rsk_slot, rsk_gen FROM memory_regions WHERE id = $1", {&id, 1});
    ASSERT_TRUE(rows && rows->rows.size() == 1);
    LifecycleGuard guard(memory_.core_ref());
    ListenerContext context = guard.context();
    auto erased = memory_.core().erase_region_slot(
        context, static_cast<std::uint32_t>(rows->rows[0][0].as_integer()),
        static_cast<std::uint64_t>(region_id_),
        static_cast<std::uint64_t>(rows->rows[0][1].as_integer()));
    ASSERT_TRUE(erased) << erased.error().message();
  }

 private:
  Memory& memory_;
  std::string name_;
  bool encrypted_;
  std::int64_t region_id_ = 0;
  std::string table_;
  std::uint16_t dim_ = 0;
  SecretKey32 wrap_;
  std::map<std::int64_t, AtomSlotReservation> keys_;
};

// The current record of one atom key slot.
inline KeySlotRecord atom_slot_record(const std::shared_ptr<DatabaseCore>& core,
                                      std::uint32_t slot) {
  auto records = core->read_atom_slots(std::span(&slot, 1));
  EXPECT_TRUE(records) << records.error().message();
  return records ? records->front() : KeySlotRecord{};
}

// A region's metadata holding a re-embed mark towards `model` (dimension 2,
// cosine) in `phase`.
inline std::string mark_json(std::string_view model, std::string_view phase) {
  return std::string(R"({"reembed_to_model":")") + std::string(model) +
         R"(","reembed_to_dim":2,"reembed_to_metric":"cosine","reembed_done_through":0,)" +
         R"("reembed_phase":")" + std::string(phase) + "\"}";
}

// Which handle a case goes through: the engine over an attached region, or
// the embedder-free maintenance handle.
enum class Path : std::uint8_t { Engine, Maintenance };

// "EncryptedEngine", "PlaintextMaintenance", ...: a case of (encrypted, path).
inline std::string kind_and_path(const ::testing::TestParamInfo<std::tuple<bool, Path>>& info) {
  return std::string(std::get<0>(info.param) ? "Encrypted" : "Plaintext") +
         (std::get<1>(info.param) == Path::Engine ? "Engine" : "Maintenance");
}

// Runs `call` on a thread of its own while this one holds the key-lifecycle
// lock, and trips the engine's cancel token while the call waits for that
// lock (past its first cancellation check, unless it was slower to start).
template <class Call>
void trip_while_waiting_for_the_lock(const std::shared_ptr<DatabaseCore>& core, Call&& call) {
  auto token = std::make_shared<CancelToken>();
  core->set_cancel_token(token);
  {
    std::optional<LifecycleGuard> held(std::in_place, core);
    std::thread waiting(std::forward<Call>(call));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token->trip();
    held.reset();
    waiting.join();
  }
  core->set_cancel_token(nullptr);
}

// The ids of a list of hits.
template <class Hits>
std::vector<std::int64_t> ids_of(const Hits& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.id);
  return ids;
}

}  // namespace orvanta::mem::test
