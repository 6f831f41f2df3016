// The two ends of one sync run. The initiator pushes every named table of its
// database to the responder: tables whose root hashes agree are skipped, the
// rest are compared page by page and the differing local records are sent as
// one plain patch per table. The responder answers from one read snapshot and
// applies each patch in its own write transaction, conditioned on the commit
// generation of that snapshot (advanced by its own commits), so a patch never
// lands on a state the initiator has not seen.
//
// Layer: sync. Both ends run on the caller's thread and block it.
#pragma once

#include <vector>

#include "common/result.h"
#include "common/storage_error.h"
#include "io/posix_file.h"
#include "sync/noise_handshake.h"
#include "sync/node_id.h"
#include "sync/sync_error.h"
#include "sync/sync_transport.h"
#include "sync/table_sync_result.h"
#include "sync/tcp_socket.h"

namespace orvanta {
class DatabaseCore;
}

namespace orvanta::sync {

class PatchEntryRules;

// The initiator's run over a ready transport: table lists, the per-table
// diffs and patches in byte order of the names, then Done.
Result<std::vector<TableSyncResult>, SyncError> push_tables(DatabaseCore& database,
                                                            SyncTransport& transport,
                                                            NodeId local_node);

// Connects to `peer`, runs the handshake and push_tables, and closes.
Result<std::vector<TableSyncResult>, SyncError> sync_with_peer(DatabaseCore& database,
                                                               const SocketAddress& peer,
                                                               SyncKeyView key,
                                                               NodeId local_node);

// The responder's run over a ready transport, from the first message to Done.
// A patch into a catalog tree that removes a definition is refused; with
// `rules`, so is one whose definitions the rules cannot read, or that puts a
// key beside its twin.
Result<std::vector<TableSyncResult>, SyncError> serve_tables(DatabaseCore& database,
                                                             SyncTransport& transport,
                                                             const PatchEntryRules* rules = nullptr);

// The responder on an accepted socket, which it owns and always closes: the
// node id, the socket options, the handshake, then serve_tables.
Result<std::vector<TableSyncResult>, StorageError> serve_sync(DatabaseCore& database,
                                                              FileDescriptor socket,
                                                              SyncKeyView key,
                                                              const PatchEntryRules* rules = nullptr);

}  // namespace orvanta::sync
