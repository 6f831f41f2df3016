// The initiator's run: lists, then every table name of either side in byte
// order.
#include <fmt/core.h>

#include <map>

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
  std::map<std::string, NamePair> names;
  for (const LocalTable& table : local.tables) names[table.name].local = &table;
  for (const TableInfo& table : remote) names[table.name].remote = &table;

  std::vector<TableSyncResult> results;
  for (const auto& [name, pair] : names) {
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
