// The responder's run: one table list from one snapshot, then requests
// answered until Done.
#include <fmt/core.h>

#include <map>
#include <optional>

#include "common/lossy_utf8.h"
#include "core/database_core.h"
#include "sync/apply_patch.h"
#include "sync/noise_transport.h"
#include "sync/page_digest.h"
#include "sync/patch_entry_rules.h"
#include "sync/patch_exchange.h"
#include "sync/socket_io.h"
#include "sync/sync_session.h"
#include "sync/sync_tree.h"
#include "txn/read_txn.h"

namespace orvanta::sync {
namespace {

// Serves one peer that pushes its tables here, over a transport that is already set up or over an
// accepted socket. A first message asking for the table list starts a Responder, which advertises
// one read snapshot and then answers digest, entry and patch messages in the order they come.
// Requests read the trees of that snapshot, while patches commit to the live database on condition
// that its generation is still the expected one. The table scope opened by a begin message is
// shared state that page requests and patches both depend on.
constexpr std::string_view kTargetChanged =
    "sync target changed after its table list was advertised";

// Tells the peer `text`, then fails with `error`; a failed send ends the run
// with the send failure instead.
SyncError tell_and_fail(SyncTransport& transport, std::string text, SyncError error) {
  if (auto sent = transport.send(message::Error{std::move(text)}); !sent) return sent.error();
  return error;
}

// Table names are raw bytes and may not be valid UTF-8, so names pass through here before they go
// into message text.
std::string shown(std::string_view name) {
  return lossy_utf8({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
}

// Holds the state of one run and is good for one call of run(). Tree pointers in advertised_ point
// into list_, so list_ must stay unchanged once the tables have been advertised.
class Responder {
 public:
  Responder(DatabaseCore& database, SyncTransport& transport, const PatchEntryRules* rules)
      : database_(database), transport_(transport), rules_(rules) {}

  // Everything after the first message asked for the table list.
  // Patches applied so far; each stays committed whatever ends the run.
  std::size_t applied() const noexcept { return results_.size(); }

  // Loops until Done, a message::Error from the peer, or a failure returned by answer() or the
  // transport. Results are moved out on the Done path only, so applied() still gives the true
  // count after a failed run.
  Result<std::vector<TableSyncResult>, SyncError> run() {
    ORV_CHECK(advertise());
    for (;;) {
      SyncMessage received = ORV_TRY(transport_.recv());
      if (std::holds_alternative<message::Done>(received)) {
        // Done inside an open scope means the peer stopped in the middle of a table, so the run
        // fails although its earlier patches are committed.
        if (active_) {
          return std::unexpected(SyncError(SyncError::UnexpectedMessage{"TableSyncEnd", "Done"}));
        }
        return std::move(results_);
      }
      if (auto* error = std::get_if<message::Error>(&received)) {
        return std::unexpected(SyncError(SyncError::Remote{std::move(error->message)}));
      }
      ORV_CHECK(answer(received));
    }
  }

 private:
  Result<void, SyncError> advertise() {
    // The snapshot begun here backs each later digest and entry answer, so the peer compares
    // against one fixed state even while patches commit.
    list_ = ORV_TRY(check_db_result(transport_, list_sync_tables(database_.begin_read())));
    expected_generation_ = list_.generation;
    // Checked before any list is sent. Trees of TEMP tables were already left out by the listing,
    // so they don't stop a run, while an index tree such as "__idx_users" does.
    if (const LocalTable* reserved = find_reserved_table(list_)) {
      std::string text = reserved_table_text(reserved->name);
      return std::unexpected(
          tell_and_fail(transport_, text, SyncError(StorageError::Sync{text})));
    }
    message::TableListResponse response;
    for (const LocalTable& table : list_.tables) {
      // A non-owning pointer: the tree belongs to a unique_ptr in list_, and moving or clearing
      // that list would leave it dangling.
      advertised_[table.name] = table.tree.get();
      response.tables.push_back({table.name, table.tree->root_page(), table.tree->root_hash()});
    }
    // The listing follows tree order, which is not name order; the peer gets the names in byte
    // order. Only the response is sorted, and advertised_ is looked up by name.
    std::sort(response.tables.begin(), response.tables.end(),
              [](const TableInfo& a, const TableInfo& b) { return a.name < b.name; });
    // The local list must pass the rules for an advertised list, so a bad name length or a root
    // shared by two tables is reported here instead of being sent.
    if (auto valid = validate_table_list(response.tables); !valid) {
      return std::unexpected(
          tell_and_fail(transport_, valid.error(), SyncError(StorageError::Sync{valid.error()})));
    }
    return transport_.send(response);
  }

  // A refusal that doesn't end the run: the return value is that of the send, so once the text is
  // out the loop goes on to the next message and active_ stays as it was. Failures that must stop
  // the run go through tell_and_fail or return an unexpected value.
  Result<void, SyncError> reply_error(std::string text) {
    return transport_.send(message::Error{std::move(text)});
  }

  // The advertised tree of the active table for a one-page request, or the
  // refusal text.
  Result<SyncTree*, std::string> request_tree(const std::vector<PageId>& pages,
                                              std::string_view kind) {
    if (!active_) return std::unexpected(fmt::format("{} request outside a table sync", kind));
    const auto found = advertised_.find(*active_);
    // A scope may be open for a table that exists only at the peer. Patches can be sent to it, but
    // there is no local tree to describe.
    if (found == advertised_.end()) {
      return std::unexpected(fmt::format("table '{}' was not advertised", shown(*active_)));
    }
    // The size test comes first, so an empty list is refused before pages[0] is read. Callers rely
    // on this when they use page_ids[0].
    if (pages.size() != 1 || pages[0] == kInvalidPageId) {
      return std::unexpected(fmt::format("{} request must contain exactly one page", kind));
    }
    return found->second;
  }

  // Dispatches on the message type. The message is taken by non-const reference because a begin
  // message gives up its name to active_.
  Result<void, SyncError> answer(SyncMessage& received) {
    if (auto* begin = std::get_if<message::TableSyncBegin>(&received)) {
      if (active_) return reply_error("nested table sync scope");
      if (is_reserved_table_name(begin->name)) {
        return reply_error("reserved tables cannot be synchronized directly");
      }
      // An invalid root page is accepted only for a table advertised here. With a valid root the
      // name may be unknown on this side, which lets a patch arrive for a table missing here.
      if (begin->root_page == kInvalidPageId && !advertised_.contains(begin->name)) {
        return reply_error("table was advertised by neither peer");
      }
      active_ = std::move(begin->name);
      return {};
    }
    if (auto* end = std::get_if<message::TableSyncEnd>(&received)) {
      // A mismatched end leaves the current scope open, so the peer can still close it with the
      // right name.
      if (!active_ || *active_ != end->name) {
        return reply_error("table sync end does not match the active table");
      }
      active_.reset();
      return {};
    }
    if (auto* request = std::get_if<message::DigestRequest>(&received)) {
      auto tree = request_tree(request->page_ids, "digest");
      if (!tree) return reply_error(std::move(tree).error());
      auto digest = page_digest(**tree, request->page_ids[0]);
      // A page that can't be described is reported to the peer as text, and the run continues with
      // the scope still open.
      if (!digest) return reply_error(table_failure(digest.error()));
      message::DigestResponse response;
      response.digests.push_back(std::move(*digest));
      return transport_.send(response);
    }
    if (auto* request = std::get_if<message::EntriesRequest>(&received)) {
      auto tree = request_tree(request->page_ids, "entries");
      if (!tree) return reply_error(std::move(tree).error());
      auto entries = leaf_entries(**tree, request->page_ids[0]);
      if (!entries) return reply_error(table_failure(entries.error()));
      return transport_.send(message::EntriesResponse{std::move(*entries)});
    }
    if (auto* data = std::get_if<message::PatchData>(&received)) return apply(*data);
    // Reached by message types with no branch above, such as a second TableListRequest.
    return reply_error("unexpected message in table sync");
  }

  // Checks run from cheap to costly: scope, decoding, catalog definitions, CRDT mode, then the
  // write. A refused definition only gets a reply, whereas a patch that can't be decoded, has the
  // wrong mode or meets a changed target ends the run.
  Result<void, SyncError> apply(const message::PatchData& data) {
    if (!active_) return reply_error("patch outside a table sync");
    // Decoded in place: moving the patch out of its Result trips a false
    // maybe-uninitialized warning of GCC 12.
    const Result<Patch, PatchError> decoded = decode_patch(data.patch);
    if (!decoded) return std::unexpected(send_patch_error(transport_, decoded.error()));
    const Patch& patch = *decoded;
    if (is_catalog_tree_name(*active_)) {
      // The whole patch is examined before the write starts, so one refused definition keeps its
      // other entries out too.
      if (auto text = refused_definition(*active_, patch)) return reply_error(std::move(*text));
    }
    if (patch.crdt) {
      return std::unexpected(
          tell_and_fail(transport_, "patch CRDT mode differs from the negotiated session",
                        SyncError::handshake("patch uses a different CRDT mode")));
    }
    // Two outcomes are kept apart: a storage failure leaves through ORV_TRY, while an empty
    // optional means that the database was no longer at expected_generation_.
    const std::optional<ApplyStats> stats = ORV_TRY(check_db_result(
        transport_, apply_patch(database_.txn_manager(), *active_, patch, expected_generation_, rules_)));
    if (!stats) {
      return std::unexpected(tell_and_fail(transport_, std::string(kTargetChanged),
                                           SyncError(StorageError::Sync{std::string(kTargetChanged)})));
    }
    // Without this step the run's own commit would look like a foreign change to the next patch.
    // With a list taken at generation 7 and a first patch that reports 8, the second patch is
    // conditioned on 8.
    expected_generation_ = stats->new_generation;
    results_.push_back({*active_, stats->applied});
    return transport_.send(message::PatchAck{stats->applied, stats->kept_local, stats->unchanged});
  }

  // A failure answering for the active table: a limit it is past names it.
  std::string table_failure(const StorageError& error) const {
    if (!active_) return error.message();
    // An empty detail would give a sentence with no ending, so such an error falls through to its
    // plain message.
    if (const auto* limit = error.get_if<StorageError::DatabaseCorrupted>();
        limit != nullptr && !limit->detail.empty()) {
      return fmt::format("table '{}' has {}", shown(*active_), limit->detail);
    }
    if (const auto* sync = error.get_if<StorageError::Sync>()) {
      return fmt::format("table '{}': {}", shown(*active_), sync->detail);
    }
    return error.message();
  }

  // The refusal text for the first entry of a catalog tree's patch that the
  // run must not apply: a removal (a run removes nothing at the receiver,
  // and a definition's removal would leave its rows unreachable), a name SQL
  // would not create, or a definition the receiving side cannot read (which
  // would keep the whole catalog from loading).
  std::optional<std::string> refused_definition(std::string_view tree, const Patch& patch) const {
    for (const PatchEntry& entry : patch.entries) {
      const std::string name = lossy_utf8(entry.key);
      if (entry.kind != EntryKind::Put) {
        return fmt::format("the patch of '{}' removes the definition '{}'; a sync run removes no "
                           "definition at the receiver",
                           shown(tree), name);
      }
      // Applies even without rules; only the readability check below needs them.
      if (auto text = reserved_definition_text(entry.key)) return text;
      if (rules_ == nullptr) continue;
      if (auto why = rules_->unreadable_definition(tree, entry.key, entry.value)) {
        return fmt::format("the definition '{}' in '{}' cannot be read here: {}", name, shown(tree),
                           *why);
      }
    }
    return std::nullopt;
  }

  DatabaseCore& database_;
  SyncTransport& transport_;
  const PatchEntryRules* rules_;
  LocalTableList list_;
  std::map<std::string, SyncTree*> advertised_;
  // Starts as the generation of the advertised snapshot and moves forward with each applied patch.
  std::uint64_t expected_generation_ = 0;
  // Name of the open table scope; empty between tables.
  std::optional<std::string> active_;
  // One entry per applied patch, added after its commit and before the acknowledgement, so a
  // failed send of the acknowledgement doesn't lose the count.
  std::vector<TableSyncResult> results_;
};

}  // namespace

Result<std::vector<TableSyncResult>, SyncError> serve_tables(DatabaseCore& database,
                                                             SyncTransport& transport,
                                                             const PatchEntryRules* rules) {
  SyncMessage first = ORV_TRY(transport.recv());
  // A peer may finish without asking for the list; that is a successful run with no results.
  if (std::holds_alternative<message::Done>(first)) return std::vector<TableSyncResult>{};
  if (auto* error = std::get_if<message::Error>(&first)) {
    return std::unexpected(SyncError(SyncError::Remote{std::move(error->message)}));
  }
  if (auto* request = std::get_if<message::TableListRequest>(&first)) {
    if (request->crdt_aware) {
      return std::unexpected(tell_and_fail(transport, "peers use different CRDT modes",
                                           SyncError::handshake("peer uses a different CRDT mode")));
    }
    // Declared outside the call to run() so that applied() can still be read when the run fails.
    // The text then says how many patches remain committed, for example 2 when the third one
    // failed.
    Responder responder(database, transport, rules);
    auto served = responder.run();
    if (!served) {
      return std::unexpected(broken_run(
          std::move(served).error(),
          fmt::format("{} table patch(es) applied before stay applied here; nothing else "
                      "changed",
                      responder.applied())));
    }
    return served;
  }
  return std::unexpected(SyncError(
      SyncError::UnexpectedMessage{"TableListRequest", std::string(message_name(first))}));
}

Result<std::vector<TableSyncResult>, StorageError> serve_sync(DatabaseCore& database,
                                                              FileDescriptor socket,
                                                              SyncKeyView key,
                                                              const PatchEntryRules* rules) {
  // Comes before any traffic, so a failure here ends the call before the handshake.
  ORV_CHECK(database.node_id());
  // Lives until the function returns, so it spans the handshake as well as the message loop.
  const CancelSocketWaits cancel(database.current_cancel_token());
  // Collects the steps that fail with SyncError, so the conversion to StorageError happens in one
  // place below.
  auto run = [&]() -> Result<std::vector<TableSyncResult>, SyncError> {
    ORV_CHECK(configure_sync_socket(socket.get()));
    NoiseTransportState state = ORV_TRY(noise_handshake_responder(socket.get(), key));
    // The handshake works on the raw descriptor, so it has to finish before the socket is moved
    // into the transport.
    NoiseTransport transport(std::move(socket), std::move(state));
    std::vector<TableSyncResult> results = ORV_TRY(serve_tables(database, transport, rules));
    transport.close();
    return results;
  };
  auto results = run();
  if (!results) return std::unexpected(storage_error_from_sync(results.error()));
  return std::move(*results);
}

}  // namespace orvanta::sync
