// StatementContext: the working lists and buffers of one INSERT, kept per
// thread and reused from statement to statement so that a stream of INSERTs
// allocates nothing once the lists have grown.
//
// Layer: sql/write. Nothing in a context carries meaning from one statement to
// the next: every INSERT clears or resizes what it uses before use. A
// statement that starts while the thread's context is lent out (a nested
// INSERT) works in a private context of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/rows/key_encoding.h"
#include "sql/value/value.h"

namespace orvanta::sql::write {

struct StatementContext {
  std::vector<Value> row;                 // one value per table column, column order
  std::vector<Value> keys;                // one value per primary-key column, key order
  std::vector<Value> slots;               // one value per stored slot of the row value
  std::vector<const Value*> slot_refs;    // the same borrowed, null for NULL
  KeyBuffer key_buffer;                   // the encoded primary key
  Bytes row_buffer;                       // the encoded row value
  std::vector<std::uint64_t> positions;   // table column of each target column
  KeyBuffer fk_buffer;                    // probe keys of the foreign-key checks
  Bytes upsert_buffer;                    // lent to ON CONFLICT processing

  StatementContext();

  // Called when a borrowed context is given back: an upsert buffer grown past
  // kUpsertKeep bytes is freed so that one large upsert does not pin memory.
  void release();

  static constexpr std::size_t kUpsertKeep = 1920;
};

// Lends the calling thread's context for the lifetime of the lease, or a
// private one when the thread's context is already lent out.
class StatementContextLease {
 public:
  StatementContextLease();
  ~StatementContextLease();
  StatementContextLease(const StatementContextLease&) = delete;
  StatementContextLease& operator=(const StatementContextLease&) = delete;

  StatementContext& get() noexcept { return *context_; }
  // True when the lease holds the thread's shared context.
  bool shared() const noexcept { return private_ == nullptr; }

 private:
  StatementContext* context_ = nullptr;
  std::unique_ptr<StatementContext> private_;
};

}  // namespace orvanta::sql::write
