// Creates of one path racing in two and three processes, one of them held up
// at each step of its create in turn while the others run a random stretch of
// their own steps: exactly one create is acknowledged, and the database at the
// path is the one it acknowledged, with the rows it wrote. Both roads are
// raced: a create, and the open-or-create of connect() and the MCP server
// (which takes a missing path, or remains, for a create). They are raced on
// each road of naming a new file, file systems without hard links among them.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>

#include "core/unfinished_create.h"
#include "create_test_support.h"

namespace orvanta {
namespace {

using namespace orvanta::testing;

enum class Road { Create, OpenOrCreate };

std::string racer_passphrase(int racer) { return "racer " + std::to_string(racer); }

// Racer `racer` writes racer + 1 rows, so the rows name their writer.
bool create_and_write(const std::string& db, int racer, Road road) {
  DatabaseBuilder builder = fast_builder(db, racer_passphrase(racer));
  auto core = road == Road::OpenOrCreate && !path_awaits_create(db) ? std::move(builder).open()
                                                                    : std::move(builder).create();
  if (!core) return false;
  auto txn = (*core)->begin_write();
  if (!txn || !(*txn)->create_table("t")) return false;
  for (int i = 0; i <= racer; ++i) {
    if (!(*txn)->table_insert("t", bytes_of(row_key(i)), bytes_of(row_value(i)))) return false;
  }
  return WriteTxn::commit(std::move(*txn)).has_value();
}

// One end of a pipe between racers, read with a time limit so that no round
// can hang: a racer that never reaches its step still signals at its exit.
bool await_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return false;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
}

void send_bytes(int fd, int count) {
  for (int i = 0; i < count; ++i) (void)!::write(fd, "x", 1);
}

// Where each racer stops in one round. Racer 0 is held at its step
// `held_step` until every other racer has reached its `release_step`; each
// other racer first waits at its step `wait_step` until racer 0 is held. So
// the others run their steps from `wait_step` to `release_step` while racer 0
// stands still at `held_step`, and everything else concurrently.
struct RoundPlan {
  std::size_t held_step = 0;
  std::vector<std::size_t> wait_step;     // per racer; unused for racer 0
  std::vector<std::size_t> release_step;  // per racer; unused for racer 0
};

class CreateRace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    db_ = dir_.file("main.db");
  }

  void empty_dir() {
    for (const auto& name : dir_.names()) std::filesystem::remove(dir_.file(name));
  }

  // One round; the exit status of each racer.
  std::vector<int> race(Road road, Naming naming, int racers, const RoundPlan& plan) {
    int held[2];
    int release[2];
    EXPECT_EQ(::pipe(held), 0);
    EXPECT_EQ(::pipe(release), 0);
    std::vector<pid_t> pids;
    for (int racer = 0; racer < racers; ++racer) {
      // Whether this racer has signalled (held, or released) yet.
      auto signalled = std::make_shared<bool>(false);
      const auto signal = [&, racer, signalled] {
        if (*signalled) return;
        *signalled = true;
        send_bytes(racer == 0 ? held[1] : release[1], racer == 0 ? racers - 1 : 1);
      };
      const auto at_point = [&, racer, signal](std::size_t seen, std::string_view) {
        if (racer == 0) {
          if (seen != plan.held_step) return;
          signal();
          for (int other = 1; other < racers; ++other) (void)await_byte(release[0]);
          return;
        }
        if (seen == plan.wait_step[racer]) (void)await_byte(held[0]);
        if (seen == plan.release_step[racer]) signal();
      };
      pids.push_back(fork_with_hook(
          at_point,
          [&, racer, signal] {
            const bool ok = create_and_write(db_, racer, road);
            signal();
            return ok;
          },
          naming));
    }
    for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
    std::vector<int> statuses;
    for (pid_t pid : pids) statuses.push_back(wait_for(pid));
    return statuses;
  }

  void race_rounds(Road road, int racers, int rounds, Naming naming = Naming::Link) {
    const auto& points = whole_create_points(naming);
    rounds = process_rounds(rounds, static_cast<int>(points.size()));
    std::mt19937_64 rng(std::random_device{}());
    // A step index in [from, to]; points.size() stands for the racer's exit.
    auto step = [&](std::size_t from, std::size_t to) {
      return std::uniform_int_distribution<std::size_t>(from, to)(rng);
    };
    for (int round = 0; round < rounds; ++round) {
      RoundPlan plan;
      plan.held_step = static_cast<std::size_t>(round) % points.size();
      plan.wait_step.resize(racers);
      plan.release_step.resize(racers);
      std::string others;
      for (int racer = 1; racer < racers; ++racer) {
        // The others stand no further on than racer 0 when it stops: a racer
        // further on is racer 0 of another round, with the roles swapped.
        plan.wait_step[racer] = step(0, plan.held_step);
        plan.release_step[racer] = step(plan.wait_step[racer], points.size());
        others += ", racer " + std::to_string(racer) + " runs its steps " +
                  std::to_string(plan.wait_step[racer]) + " to " +
                  std::to_string(plan.release_step[racer]);
      }
      SCOPED_TRACE(std::string(naming_name(naming)) + " round " + std::to_string(round) +
                   ": racer 0 held at step " +
                   std::to_string(plan.held_step) + " (" + points[plan.held_step] + ")" + others);
      empty_dir();
      const std::vector<int> statuses = race(road, naming, racers, plan);

      std::vector<int> acknowledged;
      for (int racer = 0; racer < racers; ++racer) {
        ASSERT_TRUE(WIFEXITED(statuses[racer])) << "racer " << racer << " did not exit";
        if (WEXITSTATUS(statuses[racer]) == 0) acknowledged.push_back(racer);
      }
      ASSERT_EQ(acknowledged.size(), 1u) << "creates acknowledged: " << acknowledged.size();
      const int winner = acknowledged.front();
      auto opened = open_db(db_, racer_passphrase(winner));
      ASSERT_TRUE(opened.has_value()) << "racer " << winner << ": " << describe(opened.error());
      EXPECT_TRUE(holds_rows(**opened, winner + 1)) << "racer " << winner;
      opened->reset();
      EXPECT_EQ(dir_.names(), (std::set<std::string>{"main.db", "main.db.orvanta-audit",
                                                     "main.db.orvanta-keys"}));
    }
  }

  ScratchDir dir_;
  std::string db_;
};

TEST_F(CreateRace, TwoCreatesAcknowledgeExactlyOneDatabase) {
  race_rounds(Road::Create, 2, 200);
}

TEST_F(CreateRace, ThreeCreatesAcknowledgeExactlyOneDatabase) {
  race_rounds(Road::Create, 3, 200);
}

TEST_F(CreateRace, TwoOpenOrCreatesAcknowledgeExactlyOneDatabase) {
  race_rounds(Road::OpenOrCreate, 2, 200);
}

TEST_F(CreateRace, ThreeOpenOrCreatesAcknowledgeExactlyOneDatabase) {
  race_rounds(Road::OpenOrCreate, 3, 200);
}

// Without hard links: each step of a create is held up in turn, twice.
TEST_F(CreateRace, CreatesWithoutHardLinksAcknowledgeExactlyOneDatabase) {
  for (Naming naming : {Naming::Rename, Naming::ExclusiveCreate}) {
    const int rounds = 2 * static_cast<int>(whole_create_points(naming).size());
    race_rounds(Road::Create, 2, rounds, naming);
    race_rounds(Road::Create, 3, rounds, naming);
  }
}

TEST_F(CreateRace, OpenOrCreatesWithoutHardLinksAcknowledgeExactlyOneDatabase) {
  for (Naming naming : {Naming::Rename, Naming::ExclusiveCreate}) {
    const int rounds = 2 * static_cast<int>(whole_create_points(naming).size());
    race_rounds(Road::OpenOrCreate, 2, rounds, naming);
    race_rounds(Road::OpenOrCreate, 3, rounds, naming);
  }
}

}  // namespace
}  // namespace orvanta
