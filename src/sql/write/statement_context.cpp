#include "sql/write/statement_context.h"

namespace orvanta::sql::write {

namespace {

// The thread's context and whether it is lent out; a plain per-thread value,
// never shared between threads.
struct ContextCell {
  StatementContext context;
  bool in_use = false;
};

ContextCell& thread_cell() {
  thread_local ContextCell cell;
  return cell;
}

}  // namespace

StatementContext::StatementContext() {
  key_buffer.reserve(64);
  row_buffer.reserve(256);
  fk_buffer.reserve(64);
}

void StatementContext::release() {
  if (upsert_buffer.capacity() > kUpsertKeep) Bytes().swap(upsert_buffer);
}

StatementContextLease::StatementContextLease() {
  ContextCell& cell = thread_cell();
  if (cell.in_use) {
    private_ = std::make_unique<StatementContext>();
    context_ = private_.get();
  } else {
    cell.in_use = true;
    context_ = &cell.context;
  }
}

StatementContextLease::~StatementContextLease() {
  if (private_ == nullptr) {
    ContextCell& cell = thread_cell();
    cell.context.release();
    cell.in_use = false;
  }
}

}  // namespace orvanta::sql::write
