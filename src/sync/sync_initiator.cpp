// The initiator's run: lists, what each name is on the two sides compared,
// then every table name of either side in byte order, the catalog trees last.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "common/lossy_utf8.h"
#include "core/database_core.h"
#include "sync/merkle_diff.h"
#include "sync/noise_transport.h"
#include "sync/patch_exchange.h"
#include "sync/socket_io.h"
#include "sync/sync_session.h"
#include "sync/sync_tree.h"
#include "txn/read_txn.h"

namespace orvanta::sync {
namespace {

// Tells the peer `text`, then fails with it as a database error; when the
// peer cannot be told, the failed send ends the run instead.
SyncError refuse_run(SyncTransport& transport, std::string text) {
  if (auto sent = transport.send(message::Error{text}); !sent) return sent.error();
  return SyncError(StorageError::Sync{std::move(text)});
}

Result<std::vector<TableInfo>, SyncError> remote_tables(SyncTransport& transport) {
  ORV_CHECK(transport.send(message::TableListRequest{false}));
  SyncMessage reply = ORV_TRY(transport.recv());
  if (auto* list = std::get_if<message::TableListResponse>(&reply)) return std::move(list->tables);
  if (auto* error = std::get_if<message::Error>(&reply)) {
    return std::unexpected(SyncError(SyncError::Remote{std::move(error->message)}));
  }
  return std::unexpected(SyncError(
      SyncError::UnexpectedMessage{"TableListResponse", std::string(message_name(reply))}));
}

struct NamePair {
  const LocalTable* local = nullptr;
  const TableInfo* remote = nullptr;
};

// The SQL layer's catalog trees, as stored: "_schema" holds one row per table
// (its lower-cased name to its stored definition; a materialized view's rows
// are a table of its name), "_views" and "_matviews" one row per view and
// materialized view, "_triggers" one per trigger. Each tree is committed on
// its own, so a run cut off between two leaves the earlier ones applied: no
// part of a definition may arrive before what it depends on. A table's rows
// come before its "_schema" row (a table defined whose tree does not exist
// would be left otherwise), and that row before the views, materialized
// views (their "_schema" row describes their rows) and triggers that use it.
// This is the order of kCatalogTrees, after every other tree.
constexpr std::string_view kDefinitionTree = "_schema";
constexpr std::string_view kViewTree = "_views";
constexpr std::string_view kMatviewTree = "_matviews";
constexpr std::array<std::string_view, 4> kCatalogTrees = {"_schema", "_views", "_matviews",
                                                           "_triggers"};

bool is_catalog_tree(std::string_view name) { return is_catalog_tree_name(name); }

using NameMap = std::map<std::string, NamePair>;

// The entries of `names` in byte order of the names, then the catalog trees
// in the order of kCatalogTrees.
std::vector<const NameMap::value_type*> run_order(const NameMap& names) {
  std::vector<const NameMap::value_type*> order;
  for (const auto& entry : names) {
    if (!is_catalog_tree(entry.first)) order.push_back(&entry);
  }
  for (const std::string_view tree : kCatalogTrees) {
    if (const auto found = names.find(std::string(tree)); found != names.end()) {
      order.push_back(&*found);
    }
  }
  return order;
}

constexpr std::uint8_t kTombstone = 2;  // a DiffEntry's value type for a removed record

// What one side holds under each name: the rows of its "_schema" (the stored
// definitions), the names of its views and materialized views, and its other
// trees, which hold rows.
struct SideNames {
  std::map<std::string, Bytes> definitions;
  std::set<std::string> views;
  std::set<std::string> matviews;
  std::set<std::string> trees;
};

// What a name is on one side. A tree without a definition is what a run cut
// off between a table's rows and the catalog leaves behind.
enum class NameKind { None, RowsOnly, Table, View, Matview };

NameKind kind_of(const SideNames& side, const std::string& name) {
  if (side.views.contains(name)) return NameKind::View;
  if (side.matviews.contains(name)) return NameKind::Matview;
  if (side.definitions.contains(name)) return NameKind::Table;
  if (side.trees.contains(name)) return NameKind::RowsOnly;
  return NameKind::None;
}

std::string_view described(NameKind kind) {
  switch (kind) {
    case NameKind::View: return "a view";
    case NameKind::Matview: return "a materialized view";
    default: return "a table";
  }
}

std::string key_text(const Bytes& key) { return std::string(key.begin(), key.end()); }

void fill_catalog_tree(SideNames& side, std::string_view tree,
                       const std::vector<DiffEntry>& entries) {
  for (const DiffEntry& entry : entries) {
    if (entry.value_type == kTombstone) continue;
    if (tree == kDefinitionTree) {
      if (key_text(entry.key).starts_with(kSessionTablePrefix)) continue;
      side.definitions[key_text(entry.key)] = entry.value;
    } else if (tree == kViewTree) {
      side.views.insert(key_text(entry.key));
    } else {
      side.matviews.insert(key_text(entry.key));
    }
  }
}

// Both sides' names and definitions. The responder's catalog trees are read
// whole (each inside a table sync scope of its own) unless their root hashes
// show them equal to the local ones.
Result<std::pair<SideNames, SideNames>, SyncError> gather_names(const NameMap& names,
                                                                SyncTransport& transport) {
  SideNames mine;
  SideNames theirs;
  for (const auto& [name, pair] : names) {
    if (is_catalog_tree(name)) continue;
    if (pair.local != nullptr) mine.trees.insert(name);
    if (pair.remote != nullptr) theirs.trees.insert(name);
  }
  for (const std::string_view tree : {kDefinitionTree, kViewTree, kMatviewTree}) {
    const auto found = names.find(std::string(tree));
    if (found == names.end()) continue;
    const LocalTable* local = found->second.local;
    const TableInfo* remote = found->second.remote;
    std::vector<DiffEntry> local_entries;
    if (local != nullptr) {
      SyncTree& own = *local->tree;
      local_entries = ORV_TRY(check_db_result(transport, collect_tree_entries(own, own.root_page())));
      fill_catalog_tree(mine, tree, local_entries);
    }
    if (remote == nullptr) continue;
    if (local != nullptr && local->tree->root_hash() == remote->root_hash &&
        remote->root_hash != MerkleHash{}) {
      fill_catalog_tree(theirs, tree, local_entries);
      continue;
    }
    message::TableSyncBegin begin{std::string(tree), kInvalidPageId, {}};
    if (local != nullptr) {
      begin.root_page = local->tree->root_page();
      begin.root_hash = local->tree->root_hash();
    }
    ORV_CHECK(transport.send(begin));
    const std::vector<DiffEntry> remote_entries =
        ORV_TRY(check_db_result(transport, remote_tree_entries(transport, remote->root_page)));
    fill_catalog_tree(theirs, tree, remote_entries);
    ORV_CHECK(transport.send(message::TableSyncEnd{std::string(tree)}));
  }
  return std::pair{std::move(mine), std::move(theirs)};
}

std::string shown_name(const std::string& name) {
  return lossy_utf8({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

// A name whose rows have no definition on one side: which side.
struct RowsWithoutDefinition {
  bool sending = false;
};

// The refusal text for a name the two sides hold as different things, or
// none; rows without a definition on either side are told apart, to be named
// together (rows_without_definition_text). A table's rows would be read under
// the other side's columns after the run, a view would hide a table, rows
// without a definition would be mixed into one: such a run is refused before
// any patch is sent. Definitions are compared byte for byte, so any change of
// columns, types, keys or constraints counts. Views (and triggers, keyed by
// their own names) of the same name follow the sending side, as every record
// does.
std::optional<std::variant<std::string, RowsWithoutDefinition>> conflict(
    const std::string& name, const SideNames& mine, const SideNames& theirs) {
  const NameKind here = kind_of(mine, name);
  const NameKind there = kind_of(theirs, name);
  if (here == NameKind::None || there == NameKind::None) return std::nullopt;
  if (here == NameKind::RowsOnly && there == NameKind::RowsOnly) return std::nullopt;
  if (here == NameKind::RowsOnly || there == NameKind::RowsOnly) {
    return RowsWithoutDefinition{here == NameKind::RowsOnly};
  }
  const std::string shown = shown_name(name);
  if (here != there) {
    // A run cut between a materialized view's rows and its definition leaves
    // a table of its name at the receiver.
    const std::string_view remedy =
        here == NameKind::Matview && there == NameKind::Table
            ? " (a table left there by an interrupted sync is cleared by DROP TABLE of that name "
              "on the receiving side)"
            : "";
    return fmt::format("'{}' is {} on the sending side and {} on the receiving side{}; nothing "
                       "was synced",
                       shown, described(here), described(there), remedy);
  }
  if (here == NameKind::View) return std::nullopt;
  // A materialized view's rows are described by a "_schema" row too; one
  // missing on either side counts as a different definition.
  const auto own = mine.definitions.find(name);
  const auto other = theirs.definitions.find(name);
  const bool same = own != mine.definitions.end() && other != theirs.definitions.end()
                        ? own->second == other->second
                        : (own == mine.definitions.end()) == (other == theirs.definitions.end());
  if (!same) {
    return fmt::format("table '{}' is defined differently on the two sides; nothing was synced",
                       shown);
  }
  return std::nullopt;
}

// "table 't' has" or "tables 'a', 'b' and 'c' have".
std::string tables_have(const std::vector<std::string>& names) {
  if (names.size() == 1) return fmt::format("table '{}' has", shown_name(names[0]));
  std::string text = "tables ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += fmt::format("'{}'", shown_name(names[i]));
  }
  return text + " have";
}

// One refusal naming every table left with rows but no definition, per side.
std::string rows_without_definition_text(const std::vector<std::string>& sending,
                                         const std::vector<std::string>& receiving) {
  std::string text;
  for (const auto& [names, side] : {std::pair{&sending, "sending"}, {&receiving, "receiving"}}) {
    if (names->empty()) continue;
    if (!text.empty()) text += "; ";
    text += fmt::format("{} rows but no definition on the {} side (left by an interrupted sync; "
                        "DROP TABLE of {} on that side clears {})",
                        tables_have(*names), side, names->size() == 1 ? "that name" : "those names",
                        names->size() == 1 ? "it" : "them");
  }
  return text + "; nothing was synced";
}

// The run's checks before any patch; the names the sending side holds as
// materialized views.
Result<std::set<std::string>, SyncError> check_definitions(const NameMap& names,
                                                           SyncTransport& transport) {
  auto [mine, theirs] = ORV_TRY(gather_names(names, transport));
  std::set<std::string> all = mine.trees;
  std::set<std::string> defined;
  for (const SideNames* side : {&mine, &theirs}) {
    all.insert(side->trees.begin(), side->trees.end());
    defined.insert(side->views.begin(), side->views.end());
    defined.insert(side->matviews.begin(), side->matviews.end());
    for (const auto& [name, definition] : side->definitions) defined.insert(name);
  }
  // A definition under a reserved name (from before such names were refused)
  // would put catalog rows and a table's rows in one tree on either side.
  for (const std::string& name : defined) {
    if (auto text = reserved_definition_text(
            {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()})) {
      return std::unexpected(refuse_run(transport, *text + "; nothing was synced"));
    }
  }
  all.insert(defined.begin(), defined.end());
  std::optional<std::string> first;
  std::vector<std::string> sending;
  std::vector<std::string> receiving;
  for (const std::string& name : all) {
    auto found = conflict(name, mine, theirs);
    if (!found) continue;
    if (auto* rows = std::get_if<RowsWithoutDefinition>(&*found)) {
      (rows->sending ? sending : receiving).push_back(name);
    } else if (!first) {
      first = std::move(std::get<std::string>(*found));
    }
  }
  if (!sending.empty() || !receiving.empty()) {
    return std::unexpected(
        refuse_run(transport, rows_without_definition_text(sending, receiving)));
  }
  if (first) return std::unexpected(refuse_run(transport, std::move(*first)));
  return std::move(mine.matviews);
}

// A materialized view's rows are the answer of one query: the receiver's
// become the sender's whole (a tombstone for each key only it holds), never
// a mix of two answers. The receiver's records are read whole for that.
Result<std::vector<DiffEntry>, StorageError> replacing_entries(SyncTree& tree,
                                                               SyncTransport& transport,
                                                               PageId remote_root) {
  std::vector<DiffEntry> mine = ORV_TRY(collect_tree_entries(tree, tree.root_page()));
  const std::vector<DiffEntry> theirs = ORV_TRY(remote_tree_entries(transport, remote_root));
  std::vector<DiffEntry> changes;
  auto other = theirs.begin();
  for (DiffEntry& entry : mine) {
    for (; other != theirs.end() && other->key < entry.key; ++other) {
      if (other->value_type != kTombstone) changes.push_back({other->key, {}, kTombstone});
    }
    const bool same = other != theirs.end() && other->key == entry.key &&
                      (other->value_type == kTombstone) == (entry.value_type == kTombstone) &&
                      other->value == entry.value;
    if (other != theirs.end() && other->key == entry.key) ++other;
    if (!same) changes.push_back(std::move(entry));
  }
  for (; other != theirs.end(); ++other) {
    if (other->value_type != kTombstone) changes.push_back({other->key, {}, kTombstone});
  }
  std::vector<DiffEntry> result;
  std::uint64_t payload = 0;
  ORV_CHECK(append_diff_entries(result, std::move(changes), payload));
  return result;
}

// A limit of the diff (entries or pages) or of one message exceeded by
// `table`, said with the table's name.
template <class T>
Result<T, StorageError> for_table(const std::string& table, Result<T, StorageError> result) {
  if (result) return result;
  const std::string shown = lossy_utf8(
      {reinterpret_cast<const std::uint8_t*>(table.data()), table.size()});
  if (const auto* limit = result.error().template get_if<StorageError::DatabaseCorrupted>();
      limit != nullptr && !limit->detail.empty()) {
    return std::unexpected(StorageError::DatabaseCorrupted{
        fmt::format("table '{}' has {}", shown, limit->detail)});
  }
  // A leaf or a value past the limits of one message, said with its table.
  if (const auto* sync = result.error().template get_if<StorageError::Sync>()) {
    return std::unexpected(StorageError::Sync{fmt::format("table '{}': {}", shown, sync->detail)});
  }
  return result;
}

}  // namespace

namespace {

// `sending`: the table whose patch went out and is not yet acknowledged, or
// none; a run broken off then may or may not have it applied at the peer.
Result<void, SyncError> push_all(DatabaseCore& database, SyncTransport& transport,
                                 NodeId local_node, std::vector<TableSyncResult>& results,
                                 std::optional<std::string>& sending) {
  const std::vector<TableInfo> remote = ORV_TRY(remote_tables(transport));
  if (auto valid = validate_table_list(remote); !valid) {
    return std::unexpected(refuse_run(transport, valid.error()));
  }
  const LocalTableList local =
      ORV_TRY(check_db_result(transport, list_sync_tables(database.begin_read())));
  if (const LocalTable* reserved = find_reserved_table(local)) {
    return std::unexpected(refuse_run(transport, reserved_table_text(reserved->name)));
  }
  // std::string orders by unsigned bytes: "Alpha" < "alpha" < "beta".
  NameMap names;
  for (const LocalTable& table : local.tables) names[table.name].local = &table;
  for (const TableInfo& table : remote) names[table.name].remote = &table;

  const std::set<std::string> matviews = ORV_TRY(check_definitions(names, transport));

  for (const NameMap::value_type* entry : run_order(names)) {
    const auto& [name, pair] = *entry;
    const LocalTable* mine = pair.local;
    const TableInfo* theirs = pair.remote;
    if (mine != nullptr && theirs != nullptr && mine->tree->root_hash() == theirs->root_hash &&
        mine->tree->root_hash() != MerkleHash{}) {
      continue;
    }
    message::TableSyncBegin begin{name, kInvalidPageId, {}};
    if (mine != nullptr) {
      begin.root_page = mine->tree->root_page();
      begin.root_hash = mine->tree->root_hash();
    }
    ORV_CHECK(transport.send(begin));
    if (mine != nullptr) {
      SyncTree& tree = *mine->tree;
      std::vector<DiffEntry> entries =
          theirs == nullptr
              ? ORV_TRY(check_db_result(
                    transport, for_table(name, collect_tree_entries(tree, tree.root_page()))))
          : matviews.contains(name)
              ? ORV_TRY(check_db_result(
                    transport, for_table(name, replacing_entries(tree, transport,
                                                                 theirs->root_page))))
              : ORV_TRY(check_db_result(
                    transport, for_table(name, diff_with_peer(tree, transport, theirs->root_page,
                                                              theirs->root_hash))));
      // A TEMP table's definition stays with its session, as its rows do.
      if (name == kDefinitionTree) {
        std::erase_if(entries, [](const DiffEntry& e) { return key_text(e.key).starts_with(kSessionTablePrefix); });
      }
      if (theirs == nullptr || !entries.empty()) {
        const Patch patch = patch_from_diff(std::move(entries), local_node);
        sending = name;
        const message::PatchAck ack = ORV_TRY(send_patch(patch, transport));
        sending.reset();
        results.push_back({name, ack.applied});
      }
    }
    ORV_CHECK(transport.send(message::TableSyncEnd{name}));
  }
  return transport.send(message::Done{});
}

}  // namespace

Result<std::vector<TableSyncResult>, SyncError> push_tables(DatabaseCore& database,
                                                            SyncTransport& transport,
                                                            NodeId local_node) {
  std::vector<TableSyncResult> results;
  std::optional<std::string> sending;
  if (auto pushed = push_all(database, transport, local_node, results, sending); !pushed) {
    // The peer commits a patch it has whole before its acknowledgement
    // arrives: the table in flight may be applied there as well.
    const std::string in_flight =
        sending ? fmt::format(", '{}', whose patch was under way, may be applied there too",
                              shown_name(*sending))
                : std::string();
    return std::unexpected(broken_run(
        std::move(pushed).error(),
        fmt::format("{} table(s) the peer acknowledged stay applied there{}, and this database "
                    "is unchanged",
                    results.size(), in_flight)));
  }
  return results;
}

Result<std::vector<TableSyncResult>, SyncError> sync_with_peer(DatabaseCore& database,
                                                               const SocketAddress& peer,
                                                               SyncKeyView key,
                                                               NodeId local_node) {
  const CancelSocketWaits cancel(database.current_cancel_token());
  FileDescriptor socket = ORV_TRY(tcp_connect(peer, kSyncSocketTimeout));
  ORV_CHECK(configure_sync_socket(socket.get()));
  NoiseTransportState state = ORV_TRY(noise_handshake(socket.get(), key));
  NoiseTransport transport(std::move(socket), std::move(state));
  std::vector<TableSyncResult> results = ORV_TRY(push_tables(database, transport, local_node));
  transport.close();
  return results;
}

}  // namespace orvanta::sync
