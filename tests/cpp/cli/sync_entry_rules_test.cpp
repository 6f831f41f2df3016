// The responder's run with the SQL layer's rules, against a scripted peer:
// a catalog put that does not read as its tree's definition refuses the
// patch, naming the entry, and the catalog still loads after it.
#include <gtest/gtest.h>

#include "../sync/scripted_transport.h"
#include "../sync/sync_db_support.h"
#include "cli/sync_entry_rules.h"
#include "core/engine_test_support.h"
#include "sql/session/connection.h"
#include "sync/patch_exchange.h"
#include "sync/sync_session.h"
#include "sync/sync_tree.h"

namespace orvanta::cli {
namespace {

using orvanta::testing::ScratchDir;
using sync::db_test::ScriptedTransport;
using sync::db_test::wire_bytes;

sync::message::PatchData put_of(std::string_view key, std::string_view value) {
  sync::Patch patch{{}, sync::NodeId{3}, false};
  patch.entries.push_back({std::nullopt, wire_bytes(key), wire_bytes(value), sync::EntryKind::Put});
  return {sync::encode_patch(patch, sync::encoded_patch_size(patch)).value()};
}

TEST(SyncEntryRules, ACatalogPutThatDoesNotReadIsRefusedAndTheCatalogStillLoads) {
  ScratchDir dir;
  std::shared_ptr<DatabaseCore> core = orvanta::testing::create_db(dir.file("r.db"));
  sql::session::Connection connection = sql::session::Connection::open(core).value();
  ASSERT_TRUE(connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(connection.execute("CREATE VIEW w AS SELECT id FROM t"));
  const SqlPatchEntryRules rules;
  struct Case {
    const char* tree;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"_schema", "Error: the definition 'x' in '_schema' cannot be read here: invalid value: invalid schema version"},
      {"_views", "Error: the definition 'x' in '_views' cannot be read here: "},
      {"_triggers", "Error: the definition 'x' in '_triggers' cannot be read here: "},
      {"_matviews", "Error: the definition 'x' in '_matviews' cannot be read here: "},
  };
  for (const Case& c : cases) {
    ScriptedTransport peer;
    peer.inbound = {sync::message::TableListRequest{false},
                    sync::message::TableSyncBegin{c.tree, 5, {}},
                    put_of("x", std::string("\xff garbage", 9)),
                    sync::message::TableSyncEnd{c.tree},
                    sync::message::Done{}};
    ASSERT_TRUE(sync::serve_tables(*core, peer, &rules).has_value()) << c.tree;
    const std::vector<std::string> lines = peer.sent_lines();
    ASSERT_EQ(lines.size(), 2u) << c.tree;
    EXPECT_EQ(lines[1].substr(0, c.reply.size()), c.reply) << lines[1];
  }
  // Nothing was written: the catalog loads and every statement runs.
  ASSERT_TRUE(connection.refresh_catalog());
  EXPECT_TRUE(connection.execute("SELECT id FROM w"));
}

}  // namespace
}  // namespace orvanta::cli
