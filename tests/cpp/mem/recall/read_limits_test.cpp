// Read budgets: the charge rule on the memory stacks, the payload estimate,
// reservations, the request budgets, concurrent charges, and the SQL layer's
// bounded reads surfacing as the memory read-limit error.
#include "mem/recall/read_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "mem/memory_fixture.h"
#include "sql/json/json_text.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {
namespace {

// The largest 64-bit count stands for "no cap" where an estimate must run to its end, and for a
// length that must overflow once anything is added to it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The first argument is the total that charges use up, the second the most one item may cost. The
// reference is shared, so a test can put the budget in force through a scope and still read what
// remains afterwards.
ReadBudgetRef budget(std::uint64_t remaining, std::uint64_t per_item) {
  auto b = std::make_shared<ReadBudget>();
  b->max_value = per_item;
  b->remaining.store(remaining);
  return b;
}

// A literal that does not parse is reported through EXPECT and replaced by a default value, so the
// test is marked failed but goes on without reading an empty result.
sql::JsonValue json(std::string_view text) {
  sql::CancelPoll poll;
  auto parsed = sql::json_parse_text(text, poll);
  EXPECT_TRUE(parsed) << text;
  return parsed ? std::move(*parsed) : sql::JsonValue();
}

// Rebuilds the whole refusal text, so a comparison with it checks the item size, the per-item
// limit and the remaining bytes at once.
std::string refusal(std::uint64_t item, std::uint64_t per_item, std::uint64_t remaining) {
  return fmt::format(
      "memory read limit exceeded: item is {} bytes, per-item limit is {} bytes, {} bytes remain",
      item, per_item, remaining);
}

// With no scope open there is nothing to charge against, so even the largest sizes are accepted
// and the lookup yields an empty reference.
TEST(ReadLimits, EmptyStacksChargeNothing) {
  EXPECT_FALSE(read_limits::current_budget(BudgetStack::Rows));
  EXPECT_TRUE(read_limits::charge_bytes(BudgetStack::Rows, kMax));
  EXPECT_TRUE(read_limits::charge_atom(BudgetStack::Results, kMax, kMax, json("[1,2,3]")));
}

// The cost of an atom is its two lengths plus the payload estimate. It is accepted when that is at
// most the per-item limit and at most what remains, both ends included. A refusal takes nothing.
TEST(ReadLimits, ChargesFollowTheRuleTable) {
  struct Case {
    const char* what;
    std::uint64_t remaining, per_item;
    std::uint64_t first, second;
    const char* payload;
    std::optional<std::string> error;  // none: accepted
    std::uint64_t remaining_after;
  };
  // Null alone is estimated at 20, so lengths 3 and 5 make 28 and leave 72 of 100, and length 40
  // makes 60, which fails a per-item limit of 50 or a remainder of 50. In the last row kMax + 1 +
  // 20 has to stay at kMax: wrapped round it would come to 20 and be accepted.
  const Case cases[] = {
      {"total equal to remaining", 74, 100, 0, 0, R"({"a": [1, true]})", std::nullopt, 0},
      {"null payload costs 20", 100, 100, 0, 0, "null", std::nullopt, 80},
      {"lengths add to the payload", 100, 100, 3, 5, "null", std::nullopt, 72},
      {"above the per-item limit", 1000, 50, 40, 0, "null", refusal(60, 50, 1000), 1000},
      {"above what remains", 50, 100, 40, 0, "null", refusal(60, 100, 50), 50},
      {"saturating lengths", kMax, kMax - 1, kMax, 1, "null", refusal(kMax, kMax - 1, kMax), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadBudgetRef b = budget(c.remaining, c.per_item);
    // The scope lives for one pass of the loop, so each case is charged against its own budget and
    // not on top of the one before.
    BudgetScope scope(BudgetStack::Rows, b);
    auto charged = read_limits::charge_atom(BudgetStack::Rows, c.first, c.second, json(c.payload));
    if (c.error) {
      ASSERT_FALSE(charged);
      EXPECT_TRUE(charged.error().is<MemoryError::ReadLimitExceeded>());
      EXPECT_EQ(charged.error().message(), *c.error);
    } else {
      EXPECT_TRUE(charged) << charged.error().message();
    }
    // Read after both outcomes: an accepted atom lowers the total by its exact cost, a refused one
    // must leave it as it was.
    EXPECT_EQ(b->remaining.load(), c.remaining_after);
  }
}

// An atom is checked against the per-item limit of the innermost Rows and
// Results budgets as charge_atom counts it, with nothing charged; with no
// budget every atom fits.
TEST(ReadLimits, AtomsAreCheckedAgainstEveryItemLimitInForce) {
  // No scope is open yet, so lengths that would overflow any limit still pass the check.
  EXPECT_TRUE(read_limits::check_atom_fits(kMax, kMax, json("[1,2,3]"), NumberTexts::AsHeld));
  // The totals are equal and far above the sizes tried, so the per-item limits of 100 and 60 alone
  // decide, and any charge made by mistake would show in the totals at the end.
  ReadBudgetRef rows = budget(1000, 100);
  ReadBudgetRef results = budget(1000, 60);
  {
    BudgetScope scope(BudgetStack::Rows, rows);
    // 100: the limit itself
    EXPECT_TRUE(read_limits::check_atom_fits(40, 40, json("null"), NumberTexts::AsHeld));
    // One byte more than the accepted atom: 40 + 41 + 20 for null is 101 against a limit of 100.
    auto refused = read_limits::check_atom_fits(40, 41, json("null"), NumberTexts::AsHeld);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "atom not stored: its kind, text and payload come to 101 bytes, above the 100 bytes "
              "one atom may hold");
    EXPECT_TRUE(read_limits::check_evidence_fits(json(R"("12345678901234567890")")));  // 36
    // From here both stacks have a budget and the tighter one decides. The next atom comes to 4 +
    // 20 + 74 = 98, which the Rows limit of 100 would let through and the Results limit of 60
    // refuses.
    BudgetScope inner(BudgetStack::Results, results);
    refused =
        read_limits::check_atom_fits(4, 20, json(R"({"a": [1, true]})"), NumberTexts::AsHeld);  // 98
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "atom not stored: its kind, text and payload come to 98 bytes, above the 60 bytes "
              "one atom may hold");
    EXPECT_TRUE(read_limits::check_evidence_fits(json(std::string(R"(")") + std::string(44, 'e') + R"(")")));  // 60
    refused = read_limits::check_evidence_fits(json(R"({"a": [1, true]})"));  // 74
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "edge evidence not stored: it comes to 74 bytes, above the 60 bytes one item may "
              "hold");
  }
  // Both scopes have closed, so the evidence of 74 bytes refused a moment ago is accepted again.
  EXPECT_TRUE(read_limits::check_evidence_fits(json(R"({"a": [1, true]})")));
  // The checks above only measure. Had one of them charged, these totals would be below 1000.
  EXPECT_EQ(rows->remaining.load(), 1000u);
  EXPECT_EQ(results->remaining.load(), 1000u);
}

// A write measures numbers as its reads will decode them: from a JSONB
// column in their JSONB text, from a sealed payload as written.
TEST(ReadLimits, WritesCountNumbersAsTheirReadsDecodeThem) {
  // The two sums are written out node by node, 16 for a node plus its element count or its text
  // length, so a wrong estimate can be traced to the node that caused it.
  struct Case {
    const char* payload;
    std::uint64_t held, as_jsonb;  // the estimates under each count
  };
  const Case cases[] = {
      {"[1e15]", 16 + 1 + 16 + 4, 16 + 1 + 16 + 18},       // 1000000000000000.0
      {"[1e-5, 2E3]", 16 + 2 + 16 + 4 + 16 + 3, 16 + 2 + 16 + 7 + 16 + 6},  // 0.00001, 2000.0
      {"[1.5e10]", 16 + 1 + 16 + 6, 16 + 1 + 16 + 13},     // 15000000000.0
      // 0, 7, 1.5: fewer bytes
      {"[-0, 7, 1.50]", 16 + 3 + 16 + 2 + 16 + 1 + 16 + 4, 16 + 3 + 16 + 1 + 16 + 1 + 16 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const sql::JsonValue payload = json(c.payload);
    EXPECT_EQ(json_text_len_capped(payload, kMax), c.held);
    EXPECT_EQ(json_text_len_capped(payload, kMax, NumberTexts::AsJsonb), c.as_jsonb);
    // The per-item limit is set to the held estimate itself, so that count lands exactly on the
    // limit and passes. The JSONB count passes only if it is no longer: [1e15] needs 51 against 37
    // and is refused, while [-0, 7, 1.50] needs 72 against 74 and fits.
    BudgetScope scope(BudgetStack::Results, budget(1000, c.held));
    const bool jsonb_fits = c.as_jsonb <= c.held;
    EXPECT_TRUE(read_limits::check_atom_fits(0, 0, payload, NumberTexts::AsHeld));
    EXPECT_EQ(bool(read_limits::check_atom_fits(0, 0, payload, NumberTexts::AsJsonb)), jsonb_fits);
    // Evidence always lives in a JSONB column.
    EXPECT_EQ(bool(read_limits::check_evidence_fits(payload)), jsonb_fits);
  }
}

// Null costs the whole 20, which leaves 0. A charge of 0 still passes then, because it does not
// exceed what remains, and the first single byte is refused.
TEST(ReadLimits, AnExhaustedBudgetRefusesTheNextNonZeroCharge) {
  BudgetScope scope(BudgetStack::Results, budget(20, 100));
  ASSERT_TRUE(read_limits::charge_atom(BudgetStack::Results, 0, 0, json("null")));
  EXPECT_TRUE(read_limits::charge_bytes(BudgetStack::Results, 0));
  auto refused = read_limits::charge_bytes(BudgetStack::Results, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), refusal(1, 100, 0));
  // The Rows stack is another stack.
  EXPECT_TRUE(read_limits::charge_bytes(BudgetStack::Rows, 1000));
}

// The estimate adds 16 for each node, the number of elements or members, the key bytes and the
// text of scalars. A number counts as it was written, so 1.50 gives 4 bytes.
TEST(ReadLimits, PayloadEstimateStopsEarlyPastTheCap) {
  EXPECT_EQ(json_text_len_capped(json(R"({"a": [1, true]})"), kMax), 74u);
  EXPECT_EQ(json_text_len_capped(json(R"({"b": "xyz", "a": 1.50})"), kMax),
            16u + 2 + 2 + 16 + 4 + 16 + 3);
  // A large array: the walk stops at the first node past the cap.
  std::string big = "[";
  for (int i = 0; i < 10000; ++i) big += i == 0 ? "1" : ",1";
  big += "]";
  sql::JsonValue payload = json(big);
  // The array node alone gives 16 + 10000, already past the cap of 100, so none of the 10,000
  // elements is visited. A full walk would add 17 for each and return 180,016.
  EXPECT_EQ(json_text_len_capped(payload, 100), 16u + 10000);
  BudgetScope scope(BudgetStack::Rows, budget(1'000'000, 100));
  auto refused = read_limits::charge_atom(BudgetStack::Rows, 2, 3, payload);
  ASSERT_FALSE(refused);
  // The size in the message is the estimate at the point where the walk stopped plus the lengths 2
  // and 3, that is 10,021. For a payload past the limit it is therefore a lower bound, not the
  // full size.
  EXPECT_EQ(refused.error().message(), refusal(16 + 10000 + 5, 100, 1'000'000));
}

// A reservation gives its work a child budget, and settling charges the parent with what the child
// has spent. The blocks cover a child that spent nothing, a parent that ran low meanwhile, and no
// parent.
TEST(ReadLimits, ReservationsSettleIntoTheirParent) {
  {
    ReadBudgetRef parent = budget(1000, 300);
    BudgetScope scope(BudgetStack::Rows, parent);
    // The child takes the smaller of each cap and the parent's figure: 500 is below the 1000 that
    // remain, while the per-item cap of 400 is cut to the parent's 300.
    ReadBudgetReservation unused(500, 400);
    EXPECT_EQ(unused.child()->remaining.load(), 500u);
    EXPECT_EQ(unused.child()->max_value, 300u);
    EXPECT_TRUE(unused.settle());
    EXPECT_EQ(parent->remaining.load(), 1000u);
  }
  {
    ReadBudgetRef parent = budget(1000, 300);
    BudgetScope scope(BudgetStack::Rows, parent);
    ReadBudgetReservation used(600, 300);
    // The charge goes to the child. The parent learns of these 250 bytes when the reservation
    // settles.
    ASSERT_TRUE(charge_read_budget(used.child(), 250));
    parent->remaining.store(100);  // spent elsewhere meanwhile
    auto settled = used.settle();
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message(), refusal(250, 300, 100));
    // The 250 bytes have already been read and cannot be given back, so a failed settlement
    // empties the parent instead of leaving its 100 as an ordinary refused charge would.
    EXPECT_EQ(parent->remaining.load(), 0u);
  }
  {
    ReadBudgetReservation orphan(70, 30);  // no parent: the caps themselves
    EXPECT_EQ(orphan.child()->remaining.load(), 70u);
    EXPECT_EQ(orphan.child()->max_value, 30u);
    EXPECT_TRUE(orphan.settle());
  }
}

// The row total is 16 times the frame limit (512 gives 8192), while both per-item limits and the
// result total are half of it (256). Half of 1 would be 0 and is raised to 1, and 16 times kMax
// stays at kMax.
TEST(ReadLimits, RequestBudgetsAreSizedFromTheFrameLimit) {
  RequestBudgets budgets = request_budgets(512);
  EXPECT_EQ(budgets.rows->remaining.load(), 8192u);
  EXPECT_EQ(budgets.rows->max_value, 256u);
  EXPECT_EQ(budgets.results->remaining.load(), 256u);
  EXPECT_EQ(budgets.results->max_value, 256u);
  RequestBudgets tiny = request_budgets(1);
  EXPECT_EQ(tiny.results->max_value, 1u);
  EXPECT_EQ(request_budgets(kMax).rows->remaining.load(), kMax);

  {
    // One scope puts the row budget in force in two places, the memory stack and the SQL session,
    // and both must refer to the same object so that their charges add up. Closing it must clear
    // both.
    RequestBudgetScope scope(budgets);
    EXPECT_EQ(read_limits::current_budget(BudgetStack::Rows), budgets.rows);
    EXPECT_EQ(read_limits::current_budget(BudgetStack::Results), budgets.results);
    EXPECT_EQ(sql::session::innermost_read_budget(), budgets.rows);
  }
  EXPECT_FALSE(read_limits::current_budget(BudgetStack::Rows));
  EXPECT_FALSE(sql::session::innermost_read_budget());
}

// Checking the remainder and subtracting from it must be one step. If they were apart, two threads
// could both see enough left and together take more than there is.
TEST(ReadLimits, ConcurrentChargesNeverOverdraw) {
  ReadBudgetRef shared = budget(100'000, 1000);
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The scope is opened inside the thread, so the charge made there finds the shared budget.
      BudgetScope scope(BudgetStack::Rows, shared);
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 97, far below the per-item limit, so refusals come from the total
        // alone. The 16,000 charges ask for roughly 780,000 bytes, enough to run the budget dry
        // while the threads still compete.
        std::uint64_t n = 1 + (i * 7 + t) % 97;
        if (read_limits::charge_bytes(BudgetStack::Rows, n)) granted += n;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(granted.load(), 100'000u);
  // Stronger than the bound above it: a lost update in either direction would break the sum, even
  // when the budget is not overdrawn.
  EXPECT_EQ(granted.load() + shared->remaining.load(), 100'000u);
}

// A refusal raised below the SQL layer arrives as a storage error inside a SQL error. Turning that
// into a MemoryError must yield the read-limit kind with the same three numbers, not a general SQL
// failure.
TEST(ReadLimits, BoundedSqlReadsSurfaceAsTheMemoryReadLimit) {
  test::MemoryDatabase db(test::MemoryDatabase::in_memory());
  db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  db.exec("INSERT INTO notes VALUES (1, $1)", {sql::Value::text(std::string(4000, 'x'))});
  // Opened after the insert, so the read alone is bounded. The body of 4000 bytes exceeds the
  // whole 3200 as well as the per-item 100.
  RequestBudgetScope scope(request_budgets(200));  // 3200 bytes, per item 100
  auto read = db.conn().query("SELECT body FROM notes");
  ASSERT_FALSE(read);
  MemoryError error(read.error());
  ASSERT_TRUE(error.is<MemoryError::ReadLimitExceeded>()) << error.message();
  const auto* numbers = error.get_if<MemoryError::ReadLimitExceeded>();
  const auto* storage = read.error().get_if<sql::SqlError::Storage>();
  ASSERT_NE(storage, nullptr);
  const auto* original = storage->error.get_if<StorageError::ReadBudgetExceeded>();
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(numbers->size, original->size);
  EXPECT_EQ(numbers->per_item_limit, original->max_value);
  EXPECT_EQ(numbers->remaining, original->remaining);
  EXPECT_EQ(numbers->size, 4000u);
  EXPECT_EQ(numbers->per_item_limit, 100u);
  // The refused value was not charged, so the total is still whole.
  EXPECT_EQ(numbers->remaining, 3200u);
}

// A bounded query is charged what it returns, by the stored sizes of its
// values, not the stored rows it passes: ids, counts and short columns of
// rows above the per-item limit, and of more rows than the whole budget,
// are read; what returns a long value is charged it against the total.
TEST(ReadLimits, BoundedSqlReadsChargeWhatTheyReturn) {
  test::MemoryDatabase db(test::MemoryDatabase::in_memory());
  db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, kind TEXT, body TEXT)");
  for (int id = 1; id <= 4; ++id) {
    db.exec("INSERT INTO notes VALUES ($1, 'k', $2)",
            {sql::Value::integer(id), sql::Value::text(std::string(1000, 'x'))});
  }
  const auto budgets = request_budgets(200);  // 3200 bytes, per item 100
  RequestBudgetScope scope(budgets);
  // An integer is charged 8 bytes and a text its length: id and kind make 9 per row, a count with
  // a maximum 16, one group 1 + 8. The body of 1000 passes although the per-item limit is 100,
  // because it is held against the total.
  const struct {
    const char* sql;
    std::uint64_t charged;
  } cases[] = {
      {"SELECT id FROM notes", 4 * 8},
      {"SELECT id, kind FROM notes WHERE body LIKE 'x%' ORDER BY id DESC LIMIT 2", 2 * 9},
      {"SELECT COUNT(*), MAX(length(body)) FROM notes", 16},
      {"SELECT kind, COUNT(*) FROM notes GROUP BY kind", 9},
      {"SELECT body FROM notes WHERE id = 2", 1000},
  };
  for (const auto& c : cases) {
    // The cases share one budget, so each is judged by the difference it makes and not by the
    // absolute remainder.
    const std::uint64_t before = budgets.rows->remaining.load();
    auto read = db.conn().query(c.sql);
    ASSERT_TRUE(read) << c.sql << ": " << read.error().message();
    EXPECT_EQ(before - budgets.rows->remaining.load(), c.charged) << c.sql;
  }
  // The cases took 32 + 18 + 16 + 9 + 1000 = 1075 of 3200, so 2125 remain: room for two bodies of
  // 1000, not for four.
  const std::uint64_t left = budgets.rows->remaining.load();
  auto refused = db.conn().query("SELECT body FROM notes");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(MemoryError(refused.error()).is<MemoryError::ReadLimitExceeded>());
  EXPECT_LT(left - budgets.rows->remaining.load(), 4000u);  // the rows that fitted stay charged
}

}  // namespace
}  // namespace orvanta::mem
