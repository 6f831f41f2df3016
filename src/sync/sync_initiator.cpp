// The initiator's run: lists, the table definitions compared, then every
// table name of either side in byte order, the catalog trees last.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <map>

#include "common/lossy_utf8.h"
#include "core/database_core.h"
#include "sync/merkle_diff.h"
#include "sync/noise_transport.h"
#include "sync/patch_exchange.h"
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
// (its lower-cased name to its stored definition), the others the views,
// triggers and materialized views. A table's catalog row must never arrive
// before its rows: a run cut off in between would leave a table defined
// whose tree does not exist, so these trees go after all others.
constexpr std::string_view kDefinitionTree = "_schema";
constexpr std::array<std::string_view, 4> kCatalogTrees = {"_schema", "_views", "_triggers",
                                                           "_matviews"};

bool is_catalog_tree(std::string_view name) {
  return std::find(kCatalogTrees.begin(), kCatalogTrees.end(), name) != kCatalogTrees.end();
}

using NameMap = std::map<std::string, NamePair>;

// The entries of `names` in byte order of the names, the catalog trees after
// the others.
std::vector<const NameMap::value_type*> run_order(const NameMap& names) {
  std::vector<const NameMap::value_type*> order;
  for (const auto& entry : names) {
    if (!is_catalog_tree(entry.first)) order.push_back(&entry);
  }
  for (const auto& entry : names) {
    if (is_catalog_tree(entry.first)) order.push_back(&entry);
  }
  return order;
}

// A table defined on both sides, differently, would have its rows read under
// the other side's columns after the run: such a run is refused before any
// patch is sent. The definitions are compared byte for byte, so any change of
// columns, types, keys or constraints counts.
Result<void, SyncError> check_definitions(const NamePair& definitions, SyncTransport& transport) {
  const LocalTable* mine = definitions.local;
  const TableInfo* theirs = definitions.remote;
  if (mine == nullptr || theirs == nullptr ||
      (mine->tree->root_hash() == theirs->root_hash && mine->tree->root_hash() != MerkleHash{})) {
    return {};
  }
  ORV_CHECK(transport.send(
      message::TableSyncBegin{mine->name, mine->tree->root_page(), mine->tree->root_hash()}));
  const std::vector<DiffEntry> remote =
      ORV_TRY(check_db_result(transport, remote_tree_entries(transport, theirs->root_page)));
  SyncTree& tree = *mine->tree;
  const std::vector<DiffEntry> local =
      ORV_TRY(check_db_result(transport, collect_tree_entries(tree, tree.root_page())));
  constexpr std::uint8_t kTombstone = 2;  // a DiffEntry's value type for a removed record
  const auto key_of = [](const DiffEntry& entry) {
    return std::string(entry.key.begin(), entry.key.end());
  };
  std::map<std::string, const DiffEntry*> remote_by_key;
  for (const DiffEntry& entry : remote) {
    if (entry.value_type != kTombstone) remote_by_key[key_of(entry)] = &entry;
  }
  for (const DiffEntry& entry : local) {
    if (entry.value_type == kTombstone) continue;
    const auto found = remote_by_key.find(key_of(entry));
    if (found != remote_by_key.end() && found->second->value != entry.value) {
      const std::string name = lossy_utf8({entry.key.data(), entry.key.size()});
      return std::unexpected(refuse_run(
          transport, fmt::format("table '{}' is defined differently on the two sides; nothing "
                                 "was synced",
                                 name)));
    }
  }
  return transport.send(message::TableSyncEnd{mine->name});
}

}  // namespace

Result<std::vector<TableSyncResult>, SyncError> push_tables(DatabaseCore& database,
                                                            SyncTransport& transport,
                                                            NodeId local_node) {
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

  if (const auto definitions = names.find(std::string(kDefinitionTree));
      definitions != names.end()) {
    ORV_CHECK(check_definitions(definitions->second, transport));
  }

  std::vector<TableSyncResult> results;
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
              ? ORV_TRY(check_db_result(transport, collect_tree_entries(tree, tree.root_page())))
              : ORV_TRY(check_db_result(transport, diff_with_peer(tree, transport,
                                                                  theirs->root_page,
                                                                  theirs->root_hash)));
      if (theirs == nullptr || !entries.empty()) {
        const Patch patch = patch_from_diff(std::move(entries), local_node);
        const message::PatchAck ack = ORV_TRY(send_patch(patch, transport));
        results.push_back({name, ack.applied});
      }
    }
    ORV_CHECK(transport.send(message::TableSyncEnd{name}));
  }
  ORV_CHECK(transport.send(message::Done{}));
  return results;
}

Result<std::vector<TableSyncResult>, SyncError> sync_with_peer(DatabaseCore& database,
                                                               const SocketAddress& peer,
                                                               SyncKeyView key,
                                                               NodeId local_node) {
  FileDescriptor socket = ORV_TRY(tcp_connect(peer, kSyncSocketTimeout));
  ORV_CHECK(configure_sync_socket(socket.get()));
  NoiseTransportState state = ORV_TRY(noise_handshake(socket.get(), key));
  NoiseTransport transport(std::move(socket), std::move(state));
  std::vector<TableSyncResult> results = ORV_TRY(push_tables(database, transport, local_node));
  transport.close();
  return results;
}

}  // namespace orvanta::sync
