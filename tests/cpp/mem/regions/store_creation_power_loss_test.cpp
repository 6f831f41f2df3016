// Power cuts while a key store is made on the road of a file system that
// names a file before filling it (FAT, exFAT): the store is created empty
// under its final name, its bytes from 512 on written in chunks and flushed,
// then its first 512 bytes written and flushed. Every image a cut can leave
// (each write issued so far landed, dropped or torn, until its flush) beside
// the database as the creating operation left it: the memory engine opens,
// and the operation done again is stored and read back. A store that
// committed rows bind keys in is never discarded: its open names the file.
#include <unistd.h>

#include <map>

#include "core/create_test_support.h"
#include "core/file_bytes.h"
#include "core/key_slot_format.h"
#include "core/key_slot_paths.h"
#include "mem/atoms/atom_rows.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine_fixture.h"

namespace orvanta::mem::test {
namespace power_loss {

using namespace orvanta::testing;

constexpr int kStoppedHere = 42;
constexpr std::size_t kDim = 8;
constexpr std::size_t kFillChunk = 64 * 1024;  // the road's copy chunk
constexpr std::size_t kHead = 512;             // the bytes the road writes last

using Files = std::map<std::string, std::vector<std::uint8_t>>;

// What a cut can leave of a store whose whole bytes are `whole`: the file
// as created (empty); then, while the fill is not flushed, each chunk
// issued so far landed or dropped and the last one also torn halfway, the
// file as long as the chunks issued; then, the fill flushed, the head
// dropped, torn, or landed.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> power_loss_images(
    const std::vector<std::uint8_t>& whole) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> images;
  images.push_back({"created, nothing written", {}});
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  for (std::size_t at = kHead; at < whole.size(); at += kFillChunk)
    chunks.push_back({at, std::min(whole.size(), at + kFillChunk)});
  for (std::size_t issued = 1; issued <= chunks.size(); ++issued) {
    for (std::size_t mask = 0; mask < (std::size_t{1} << issued); ++mask) {
      for (const bool torn_last : {false, true}) {
        const bool last_landed = (mask >> (issued - 1)) & 1;
        if (torn_last && !last_landed) continue;
        std::vector<std::uint8_t> image(chunks[issued - 1].second, 0);
        std::string what = "fill";
        for (std::size_t i = 0; i < issued; ++i) {
          const bool landed = (mask >> i) & 1;
          auto [from, to] = chunks[i];
          if (torn_last && i + 1 == issued) to = from + (to - from) / 2;
          if (landed) std::copy(whole.begin() + from, whole.begin() + to, image.begin() + from);
          what += landed ? (torn_last && i + 1 == issued ? " torn" : " landed") : " dropped";
        }
        images.push_back({what, std::move(image)});
      }
    }
  }
  std::vector<std::uint8_t> head_dropped = whole;
  std::fill(head_dropped.begin(), head_dropped.begin() + kHead, 0);
  images.push_back({"fill flushed, head dropped", head_dropped});
  std::vector<std::uint8_t> head_torn = head_dropped;
  std::copy(whole.begin(), whole.begin() + kHead / 4, head_torn.begin());
  images.push_back({"fill flushed, head torn", head_torn});
  images.push_back({"whole", whole});
  return images;
}

std::optional<std::int64_t> remember(Memory& memory, const std::string& text) {
  AtomInput input;
  input.kind = "note";
  input.text = text;
  auto stored = memory.remember("enc", input);
  EXPECT_TRUE(stored) << stored.error().message();
  return stored ? std::optional<std::int64_t>(*stored) : std::nullopt;
}

// A remember into "enc" is stored and read back.
void expect_remembered(Memory& memory) {
  const std::optional<std::int64_t> id = remember(memory, "after the cut");
  ASSERT_TRUE(id);
  const std::int64_t ids[] = {*id};
  auto fetched = memory.fetch_by_ids("enc", ids);
  ASSERT_TRUE(fetched && fetched->front()) << outcome(fetched);
  EXPECT_EQ(fetched->front()->text, "after the cut");
}

class StoreCreationPowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    db_ = dir_.file("m.odb");
  }

  std::string store_path(bool atom_store) const {
    const std::string keys = db_ + ".orvanta-keys";
    return atom_store ? atom_store_path(keys) : region_store_path(keys);
  }

  // Runs `body` in a child on the exclusive-create road, stopped dead once
  // the store's bytes are all in (before its directory is flushed).
  void stop_once_made(const std::function<bool()>& body) {
    const pid_t pid = fork_with_hook(
        [](std::size_t, std::string_view point) {
          if (point == "key_slot.create.sync_directory") ::_exit(kStoppedHere);
        },
        body, Naming::ExclusiveCreate);
    ASSERT_TRUE(exited_with(wait_for(pid), kStoppedHere));
  }

  void restore(const Files& files) {
    for (const auto& name : dir_.names()) std::filesystem::remove(dir_.file(name));
    for (const auto& [name, bytes] : files) write_file(dir_.file(name), bytes);
  }

  // Each image of the store beside `left`: the engine opens, and `redo`
  // (the interrupted operation, then a read of it) succeeds.
  void expect_every_image_served(const Files& left, bool atom_store,
                                 const std::function<void(Memory&)>& redo) {
    const std::string store = store_path(atom_store);
    const std::string name = std::filesystem::path(store).filename().string();
    ASSERT_TRUE(left.contains(name));
    const auto images = power_loss_images(left.at(name));
    ASSERT_GT(images.size(), 8u);
    for (const auto& [what, image] : images) {
      SCOPED_TRACE(what + " (" + std::to_string(image.size()) + " bytes)");
      restore(left);
      write_file(store, image);
      auto core = region_keys_db(db_, false);
      ASSERT_NE(core, nullptr);
      auto memory = Memory::open(core);
      ASSERT_TRUE(memory) << memory.error().message();
      redo(**memory);
      if (HasFailure()) return;
    }
  }

  ScratchDir dir_;
  std::string db_;
};

TEST_F(StoreCreationPowerLoss, TheRegionStoreOfTheFirstEncryptedRegion) {
  ASSERT_NE(region_keys_db(db_, true), nullptr);
  stop_once_made([this] {
    auto core = region_keys_db(db_, false);
    auto memory = Memory::open(core);
    return memory && (*memory)->create_encrypted_region("enc", mock(kDim)).has_value();
  });
  expect_every_image_served(snapshot(dir_), false, [](Memory& memory) {
    ASSERT_EQ(outcome(memory.create_encrypted_region("enc", mock(kDim))), "ok");
    expect_remembered(memory);
  });
}

TEST_F(StoreCreationPowerLoss, TheAtomStoreOfTheFirstRememberIntoAnAcknowledgedRegion) {
  {
    auto core = region_keys_db(db_, true);
    ASSERT_NE(core, nullptr);
    auto memory = open_memory(core);
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(outcome(memory->create_encrypted_region("enc", mock(kDim))), "ok");
    ASSERT_EQ(outcome(memory->create_region("plain", mock(kDim))), "ok");
  }
  stop_once_made([this] {
    auto core = region_keys_db(db_, false);
    auto memory = Memory::open(core);
    if (!memory || !(*memory)->attach_existing_region("enc", mock(kDim), {}, false)) return false;
    AtomInput input;
    input.kind = "note";
    input.text = "first";
    return (*memory)->remember("enc", input).has_value();
  });
  expect_every_image_served(snapshot(dir_), true, [](Memory& memory) {
    ASSERT_EQ(outcome(memory.attach_existing_region("enc", mock(kDim), {}, false)), "ok");
    ASSERT_EQ(outcome(memory.attach_existing_region("plain", mock(kDim), {}, false)), "ok");
    expect_remembered(memory);
  });
}

// A store that committed rows bind keys in, its head zeroed and its second
// header copy damaged: kept, and the open names it and says what to do.
TEST_F(StoreCreationPowerLoss, AStoreThatRowsBindKeysInIsKeptAndNamed) {
  std::int64_t id = 0;
  {
    auto core = region_keys_db(db_, true);
    auto memory = open_memory(core);
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(outcome(memory->create_encrypted_region("enc", mock(kDim))), "ok");
    const std::optional<std::int64_t> stored = remember(*memory, "kept");
    ASSERT_TRUE(stored);
    id = *stored;
  }
  for (const bool atom_store : {false, true}) {
    SCOPED_TRACE(atom_store ? "atom store" : "region store");
    const std::string store = store_path(atom_store);
    const std::vector<std::uint8_t> whole = read_file(store);
    std::vector<std::uint8_t> damaged = whole;
    std::fill(damaged.begin(), damaged.begin() + kKeySlotCopySize + 8, 0);
    write_file(store, damaged);
    auto core = region_keys_db(db_, false);
    ASSERT_NE(core, nullptr);
    auto memory = Memory::open(core);
    ASSERT_FALSE(memory);
    EXPECT_NE(memory.error().message().find("'" + store + "'; put back an undamaged copy"),
              std::string::npos)
        << memory.error().message();
    EXPECT_EQ(read_file(store), damaged);
    core.reset();
    write_file(store, whole);
    auto reopened = open_memory(region_keys_db(db_, false));
    ASSERT_NE(reopened, nullptr);
    ASSERT_EQ(outcome(reopened->attach_existing_region("enc", mock(kDim), {}, false)), "ok");
    const std::int64_t ids[] = {id};
    auto fetched = reopened->fetch_by_ids("enc", ids);
    ASSERT_TRUE(fetched && fetched->front()) << outcome(fetched);
  }
}

}  // namespace power_loss
}  // namespace orvanta::mem::test
