// The record a DEFERRABLE INITIALLY DEFERRED foreign key leaves on the write
// transaction's pending list for the commit-time check.
//
// Layer: sql/write. A rollback to a savepoint truncates the list to its
// length at the savepoint; the commit takes the whole list.
#pragma once

#include <string>
#include <vector>

#include "sql/key_encoding.h"
#include "txn/write_txn.h"

namespace orvanta::sql::write {

// The record a deferred foreign key leaves for the commit-time check; every
// field an owned copy.
struct DeferredRowFkCheck final : PendingFkCheck {
  std::string child_table;
  KeyBuffer child_key;                          // the row's encoded primary key
  std::vector<std::string> child_columns;       // key order
  std::string parent_table;
  std::vector<std::string> referenced_columns;  // key order; empty: the parent's primary key
};

}  // namespace orvanta::sql::write
