// The server's first start on a new database, and the first remember after
// it, stopped dead at each step that makes or writes a key store, on each
// road a file system leaves for naming a new file: afterwards a start
// serves, and a remember after it is stored and read back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/create_test_support.h"
#include "core/database_builder.h"
#include "mcp/server/mcp_server.h"
#include "mcp/server/server_options.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "mem/mock_models.h"

namespace orvanta::mcp {
namespace {

using namespace orvanta::testing;

constexpr int kStoppedHere = 42;
constexpr std::string_view kKey = "first start key";
constexpr std::size_t kNewRegionDim = 256;  // the server's mock embedder for a new region

// In a child: the server's whole start with standard input at its end (so
// it serves nothing), its output dropped.
bool server_start(const std::string& db) {
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd : {0, 1, 2}) ::dup2(null, fd);
  ::setenv("ORVANTA_KEY", std::string(kKey).c_str(), 1);
  McpServerOptions options;
  options.db_path = db;
  options.embedder = "mock";
  return McpServer::from_options(options).has_value();
}

// One remember into the served region through the memory engine, as a tool
// call does it; its id, or none.
std::optional<std::int64_t> remember(const std::string& db, const std::string& text) {
  DatabaseBuilder builder(db);
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()});
  builder.region_keys = true;
  auto core = std::move(builder).open();
  if (!core) return std::nullopt;
  auto memory = mem::Memory::open(std::move(*core));
  if (!memory) return std::nullopt;
  auto embedder = std::make_shared<mem::MockEmbedder>(kNewRegionDim, mem::EmbeddingMetric::Cosine);
  if (!(*memory)->attach_existing_region("default", embedder, CancelTokenRef(), false))
    return std::nullopt;
  mem::AtomInput input;
  input.kind = "note";
  input.text = text;
  auto stored = (*memory)->remember("default", input);
  if (!stored) return std::nullopt;
  return *stored;
}

// Runs `body` in a child stopped dead at its `index`-th key-store step;
// true when it stopped there, false when it ended without reaching it.
bool stopped_at_key_store_step(std::size_t index, Naming naming,
                               const std::function<bool()>& body) {
  std::size_t key_steps = 0;
  const pid_t pid = fork_with_hook(
      [&](std::size_t, std::string_view point) {
        if (point.starts_with("key_slot.") && key_steps++ == index) ::_exit(kStoppedHere);
      },
      body, naming);
  const int status = wait_for(pid);
  EXPECT_TRUE(exited_with(status, kStoppedHere) || exited_with(status, 0)) << status;
  return exited_with(status, kStoppedHere);
}

bool started(const std::string& db) { return exited_with(wait_for(fork_with_hook(
    [](std::size_t, std::string_view) {}, [&db] { return server_start(db); })), 0); }

// After the stop: a start serves, and a remember is stored and read back.
void expect_served_remember(const std::string& db) {
  ASSERT_TRUE(started(db));
  const std::optional<std::int64_t> id = remember(db, "after the stop");
  ASSERT_TRUE(id);
  DatabaseBuilder builder(db);
  builder.passphrase({reinterpret_cast<const std::uint8_t*>(kKey.data()), kKey.size()});
  builder.region_keys = true;
  auto core = std::move(builder).open();
  ASSERT_TRUE(core);
  auto memory = mem::Memory::open(std::move(*core));
  ASSERT_TRUE(memory) << memory.error().message();
  auto embedder = std::make_shared<mem::MockEmbedder>(kNewRegionDim, mem::EmbeddingMetric::Cosine);
  ASSERT_TRUE((*memory)->attach_existing_region("default", embedder, CancelTokenRef(), false));
  const std::int64_t ids[] = {*id};
  auto fetched = (*memory)->fetch_by_ids("default", ids);
  ASSERT_TRUE(fetched) << fetched.error().message();
  ASSERT_TRUE(fetched->front());
  EXPECT_EQ(fetched->front()->text, "after the stop");
}

class FirstStartStopped : public ::testing::TestWithParam<Naming> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    db_ = dir_.file("m.odb");
  }
  void empty_dir() {
    for (const auto& name : dir_.names()) std::filesystem::remove(dir_.file(name));
  }

  ScratchDir dir_;
  std::string db_;
};

TEST_P(FirstStartStopped, AtEachRegionStoreStepTheNextStartServesARemember) {
  std::size_t index = 0;
  for (;; ++index) {
    SCOPED_TRACE("stopped at key-store step " + std::to_string(index));
    empty_dir();
    if (!stopped_at_key_store_step(index, GetParam(), [this] { return server_start(db_); }))
      break;
    expect_served_remember(db_);
    if (HasFailure()) return;
  }
  EXPECT_GT(index, 3u);  // the store's creation and the region's slot were reached
}

TEST_P(FirstStartStopped, AtEachAtomStoreStepOfTheFirstRememberTheNextStartServesOne) {
  std::size_t index = 0;
  for (;; ++index) {
    SCOPED_TRACE("stopped at key-store step " + std::to_string(index));
    empty_dir();
    ASSERT_TRUE(started(db_));
    if (!stopped_at_key_store_step(index, GetParam(),
                                   [this] { return remember(db_, "first").has_value(); }))
      break;
    expect_served_remember(db_);
    if (HasFailure()) return;
  }
  EXPECT_GT(index, 3u);
}

INSTANTIATE_TEST_SUITE_P(Roads, FirstStartStopped,
                         ::testing::Values(Naming::Link, Naming::Rename, Naming::ExclusiveCreate),
                         [](const auto& info) {
                           switch (info.param) {
                             case Naming::Link: return std::string("Link");
                             case Naming::Rename: return std::string("Rename");
                             case Naming::ExclusiveCreate: return std::string("ExclusiveCreate");
                             case Naming::UnnamedExclusiveCreate:
                               return std::string("UnnamedExclusiveCreate");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace orvanta::mcp
