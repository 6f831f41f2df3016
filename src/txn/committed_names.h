// CommittedNameHashes: the names of the committed named-table tree by their
// directory hash (transaction layer), so that creating or renaming a table
// meets the names its new name's hash shares without walking every name.
//
// It describes one committed state: the slot it was built from, or the one a
// commit carried it on to. A commit whose name changes are known carries it
// to the next state; any other change of the tree's root drops it, and the
// next look-up builds it again from the committed tree, whose pages are
// checked as every committed read is (a file written elsewhere is read, not
// trusted). It may still list a name that left the tree, never misses one:
// callers test each name it gives against the tree they see.
//
// Used by the one write transaction at a time; the lock keeps it sound if
// that ever changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/storage_error.h"

namespace orvanta {

class TxnManager;
struct CommitSlot;

class CommittedNameHashes {
 public:
  // What one commit did to the tree's names: every name it wrote a
  // descriptor for (or may have), and the names it took out.
  struct Changes {
    bool known = false;  // false: the commit's changes are not listed
    std::vector<std::string> written;
    std::vector<std::string> removed;
  };

  // The names with `hash` in the named-table tree of `snapshot`. Built from
  // that tree when the index describes another state, and kept when
  // `snapshot` is the manager's committed state.
  Result<std::vector<std::string>, StorageError> names_with(TxnManager& manager,
                                                            const std::shared_ptr<const CommitSlot>& snapshot,
                                                            std::uint32_t hash, const CancelTokenRef& token);

  // The committed state moves from `from` to `to` by a commit that made
  // `changes`: carried on when the index describes `from`, else dropped.
  void advance(const CommitSlot& from, const std::shared_ptr<const CommitSlot>& to, const Changes& changes);

 private:
  using Names = std::unordered_map<std::uint32_t, std::vector<std::string>>;
  static Result<Names, StorageError> build(TxnManager& manager, const CommitSlot& snapshot,
                                           const CancelTokenRef& token);
  static void add(Names& names, std::string_view name);

  std::mutex lock_;
  std::shared_ptr<const CommitSlot> state_;  // the state `names_` describes; null: none
  Names names_;
};

}  // namespace orvanta
