// A key store made on the exclusive-create road (the final name created
// empty, locked, filled from byte 512 on and its head written last) while a
// second opener judges the same path for an unfinished creation. Each side
// is held at each step of its own where the other can act: the judge removes
// only a file its maker had not locked yet, which the maker then makes again,
// and keeps every file whose maker got its lock first. Afterwards one whole
// store stands at the path and holds every key that was acknowledged.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/create_test_support.h"
#include "core/region_store_fixture.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;
using std::chrono::milliseconds;

constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr Naming kExclusiveRoads[] = {Naming::ExclusiveCreate, Naming::UnnamedExclusiveCreate};

// A one-shot signal between two threads; a wait gives up after kWaitLimit,
// so that a step never reached fails the test instead of hanging it.
class Signal {
 public:
  void set() {
    if (!set_) promise_.set_value();
    set_ = true;
  }
  bool wait() const { return future_.wait_for(kWaitLimit) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  bool set_ = false;
};

// Whether some process or thread waits for the flock lock of the file at
// `path` (a "->" line of /proc/locks naming its inode).
bool flock_waited_for(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
  return false;
}

bool await_flock_waiter(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!flock_waited_for(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// What an outcome that should be a success holds instead.
template <class T>
std::string failure_of(const std::optional<Result<T, StorageError>>& outcome) {
  if (!outcome) return "never reached";
  return *outcome ? "" : outcome->error().message();
}

bool head_all_zero(const std::string& path) {
  const KeySlotImage image = read_key_slot_file(path).value();
  return image.size() < kKeySlotCopySize ||
         std::all_of(image.begin(), image.begin() + kKeySlotCopySize,
                     [](std::uint8_t b) { return b == 0; });
}

class KeyStoreCreationRace : public RegionStoreTest {
 protected:
  // The judge of a second opener beside rows that bind no key: the case in
  // which it may remove the file.
  Result<bool, StorageError> judge() {
    return discard_unfinished_store(path, [] { return Result<bool, StorageError>(true); });
  }

  // The store at the path, opened afresh, holds each (slot, region) Live,
  // and nothing else lies beside it.
  void expect_store_holds(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& keys_held) {
    RegionStoreAccess reopened(path, kTestBinding, keys);
    for (const auto& [slot, region] : keys_held) {
      auto record = reopened.read_region_slot(slot);
      ASSERT_TRUE(record) << record.error().message();
      EXPECT_EQ(record->state, SlotState::Live) << "slot " << slot;
      EXPECT_EQ(record->owner, region) << "slot " << slot;
    }
    EXPECT_EQ(dir.names(), std::set<std::string>{"mem.db.orvanta-regions"});
  }
};

// The maker stopped after its exclusive create, before its lock: the judge
// finds an empty, unlocked file and removes it (alone, or and makes its own
// store there). The maker sees its file gone once it holds the lock, and
// makes the store again or opens the judge's.
TEST_F(KeyStoreCreationRace, a_file_removed_before_its_maker_locks_it_is_made_again) {
  for (Naming naming : kExclusiveRoads) {
    for (bool judge_makes : {false, true}) {
      SCOPED_TRACE(std::string(naming_name(naming)) +
                   (judge_makes ? ", the judge makes its own store" : ", the judge only removes"));
      std::filesystem::remove(path);
      bool judged = false;
      std::optional<Result<bool, StorageError>> discarded;
      std::optional<Result<RegionSlotReservation, StorageError>> judge_reserved;
      ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
        if (p == "key_slot.create.lock_created" && !judged) {
          judged = true;
          EXPECT_EQ(std::filesystem::file_size(path), 0u);
          discarded = judge();
          if (judge_makes) {
            RegionStoreAccess other(path, kTestBinding, keys);
            judge_reserved = other.reserve_region_slot(2, wrapped(2));
          }
          return std::nullopt;
        }
        return refused_on(naming, p);
      });
      RegionStoreAccess maker(path, kTestBinding, keys);
      auto reserved = maker.reserve_region_slot(1, wrapped(1));
      ASSERT_TRUE(judged);
      ASSERT_TRUE(discarded && *discarded) << failure_of(discarded);
      EXPECT_TRUE(**discarded) << "an empty file no one holds locked is removed";
      ASSERT_TRUE(reserved) << reserved.error().message();
      std::vector<std::pair<std::uint32_t, std::uint64_t>> held{{reserved->slot, 1}};
      if (judge_makes) {
        ASSERT_TRUE(judge_reserved && *judge_reserved) << failure_of(judge_reserved);
        EXPECT_NE((*judge_reserved)->slot, reserved->slot) << "one store, two keys";
        held.emplace_back((*judge_reserved)->slot, 2);
      }
      expect_store_holds(held);
    }
  }
}

// The judge met the file unfinished (empty before the maker's lock, or
// full-length with its head still zeros under the maker's lock) and then
// stood still before taking the lock, or waited for it, while the maker
// finished: judged again under the lock, the store is kept.
TEST_F(KeyStoreCreationRace, a_judge_that_met_a_zero_head_keeps_the_store_its_maker_finished) {
  struct Case {
    const char* maker_stop;
    bool judge_held_before_lock;  // else it waits on the maker's lock
  };
  const Case cases[] = {
      {"key_slot.create.lock_created", true},
      {"key_slot.create.fill_head", true},
      {"key_slot.create.fill_head", false},
  };
  for (Naming naming : kExclusiveRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(naming_name(naming)) + ", maker held at " + c.maker_stop +
                   (c.judge_held_before_lock ? ", judge held before the lock"
                                             : ", judge waiting on the lock"));
      std::filesystem::remove(path);
      Signal judged_unfinished;
      Signal judge_may_go;
      std::optional<Result<bool, StorageError>> discarded;
      std::thread judge_thread;
      bool stopped = false;
      ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
        if (p == c.maker_stop && !stopped) {
          stopped = true;
          EXPECT_TRUE(head_all_zero(path));
          judge_thread = std::thread([&] {
            ScopedFaultHook judge_hook([&](std::string_view q) -> std::optional<IoError> {
              if (q == "key_slot.discard.lock" && c.judge_held_before_lock) {
                judged_unfinished.set();
                EXPECT_TRUE(judge_may_go.wait());
              }
              return std::nullopt;
            });
            discarded = judge();
          });
          if (c.judge_held_before_lock)
            EXPECT_TRUE(judged_unfinished.wait());
          else
            EXPECT_TRUE(await_flock_waiter(path)) << "the judge waits for the maker's lock";
        }
        return refused_on(naming, p);
      });
      RegionStoreAccess maker(path, kTestBinding, keys);
      auto reserved = maker.reserve_region_slot(1, wrapped(1));
      judge_may_go.set();
      if (judge_thread.joinable()) judge_thread.join();
      ASSERT_TRUE(stopped);
      ASSERT_TRUE(reserved) << reserved.error().message();
      ASSERT_TRUE(discarded && *discarded) << failure_of(discarded);
      EXPECT_FALSE(**discarded) << "a store its maker finished is kept";
      expect_store_holds({{reserved->slot, 1}});
    }
  }
}

// The judge holds the lock of an empty file its maker had not locked yet and
// stands still before its unlink while the maker waits for that lock: the
// maker, once it holds it, finds the path no longer names its file and makes
// the store again.
TEST_F(KeyStoreCreationRace, a_maker_waiting_on_a_judge_about_to_unlink_makes_the_store_again) {
  for (Naming naming : kExclusiveRoads) {
    SCOPED_TRACE(naming_name(naming));
    std::filesystem::remove(path);
    Signal created;
    Signal judge_at_unlink;
    std::optional<Result<RegionSlotReservation, StorageError>> reserved;
    std::thread maker_thread([&] {
      bool stopped = false;
      ScopedFaultHook hook([&](std::string_view p) -> std::optional<IoError> {
        if (p == "key_slot.create.lock_created" && !stopped) {
          stopped = true;
          created.set();
          EXPECT_TRUE(judge_at_unlink.wait());
        }
        return refused_on(naming, p);
      });
      RegionStoreAccess maker(path, kTestBinding, keys);
      reserved = maker.reserve_region_slot(1, wrapped(1));
    });
    EXPECT_TRUE(created.wait());
    bool waited = false;
    ScopedFaultHook judge_hook([&](std::string_view q) -> std::optional<IoError> {
      if (q == "key_slot.discard.unlink") {
        judge_at_unlink.set();
        waited = await_flock_waiter(path);
      }
      return std::nullopt;
    });
    auto discarded = judge();
    judge_at_unlink.set();
    maker_thread.join();
    EXPECT_TRUE(waited) << "the maker waits for the judge's lock";
    ASSERT_TRUE(discarded) << discarded.error().message();
    EXPECT_TRUE(*discarded);
    ASSERT_TRUE(reserved && *reserved) << failure_of(reserved);
    expect_store_holds({{(*reserved)->slot, 1}});
  }
}

}  // namespace
}  // namespace orvanta
