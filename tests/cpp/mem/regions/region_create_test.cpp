// Memory::create_region on plaintext regions, Memory::region and
// Memory::regions: validation before anything is locked or written, name
// folding, ids, shape conflicts, re-embed marks, cancellation, and the
// registry entries that creation leaves.
#include "common/read_budget.h"
#include "mem/engine_fixture.h"
#include "mem/recall/read_limits.h"
#include "mem/regions/reembed_mark.h"

namespace orvanta::mem::test {
namespace {

// Counts regions by reading back their ids, so a test can show that a refused creation left
// memory_regions the same size.
std::int64_t region_rows(const std::shared_ptr<DatabaseCore>& core) {
  return static_cast<std::int64_t>(rows_of(core, "SELECT id FROM memory_regions").size());
}

// Gives each test its own database with one engine on it. Tests that need a second engine call
// open_memory on the same core_: it sees the same stored rows but starts with no attachments, so
// the two engines show what comes from the row and what from the registry.
class RegionCreate : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = memory_db();
    memory_ = open_memory(core_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use memory_ without
    // checking it again.
    ASSERT_NE(memory_, nullptr);
  }
  std::shared_ptr<DatabaseCore> core_;
  std::unique_ptr<Memory> memory_;
};

// Runs each row of the table through create_region. A refused row must leave the id counter, the
// row count and the registry as they were.
TEST_F(RegionCreate, dimension_and_model_id_are_checked_before_anything_is_written) {
  struct Case {
    const char* region;
    std::uint64_t dim;
    const char* model_id;
    const char* expected;  // "ok" or the message
    const char* stored_model;
  };
  // The rows sit on the edges of the rules. 65535 passes and 65536 does not. " unknown " is
  // trimmed before it is compared and reported, and "DEFAULT" matches whatever its case but is
  // quoted as given. "unknown-1" passes because the whole id must match a placeholder. The blank
  // id is made of U+00A0 and U+2003, so trimming has to cover more than ASCII spaces.
  const Case cases[] = {
      {"dim_max", 65535, "m", "ok", "m"},
      {"dim_over", 65536, "m", "embedding dimension must be between 1 and 65535, got 65536", ""},
      {"dim_zero", 0, "m", "embedding dimension must be at least 1, got 0", ""},
      {"unknown", 4, " unknown ",
       "model id 'unknown' is a placeholder; supply the embedder's stable model id", ""},
      {"default", 4, "DEFAULT",
       "model id 'DEFAULT' is a placeholder; supply the embedder's stable model id", ""},
      {"unknown_1", 4, "unknown-1", "ok", "unknown-1"},
      {"blank", 4, "\u00a0\u2003", "model id must not be empty", ""},
      {"trimmed", 4, " m1\t", "ok", "m1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    // Read again for each case, because the accepted rows before it have already moved the counter
    // and added regions.
    const std::int64_t next_before = meta_value(core_, "next_region_id");
    const std::int64_t rows_before = region_rows(core_);
    auto embedder = shaped(c.dim, c.model_id);
    auto created = memory_->create_region(c.region, embedder);
    EXPECT_EQ(outcome(created), c.expected);
    if (created) {
      // Checks the stored form rather than the supplied one: " m1\t" has to come back as
      // Text("m1").
      EXPECT_EQ(rows_of(core_, "SELECT model_id FROM memory_regions WHERE name = '" +
                                   std::string(c.region) + "'"),
                (std::vector<std::string>{"Text(\"" + std::string(c.stored_model) + "\")"}));
      continue;
    }
    EXPECT_EQ(meta_value(core_, "next_region_id"), next_before);
    EXPECT_EQ(region_rows(core_), rows_before);
    EXPECT_FALSE(memory_->find_attachment(c.region));
    // The dimension is judged first, so an embedder with a bad one is never asked for its metric
    // or model id. Cases refused for their model id are left out here, since that id had to be
    // read.
    if (c.dim == 0 || c.dim > 65535) {
      EXPECT_EQ(embedder->metric_calls, 0);
      EXPECT_EQ(embedder->model_id_calls, 0);
    }
  }
}

// "Notes" and "notes" are one region with id 1, while É and é differ only in case outside ASCII
// and so become regions 2 and 3.
TEST_F(RegionCreate, names_fold_ascii_letters_only_and_ids_count_up) {
  auto first = memory_->create_region("Notes", mock(4));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*memory_->create_region("notes", mock(4)), 1);
  EXPECT_EQ(region_rows(core_), 1);
  // The literal is split because a hex escape takes every hex digit that follows: "\x89a" would be
  // read as one escape instead of a byte and the letter a.
  EXPECT_EQ(*memory_->create_region("\xc3\x89"
                                    "a",
                                    mock(4)),
            2);  // "Éa"
  EXPECT_EQ(*memory_->create_region("\xc3\xa9"
                                    "a",
                                    mock(4)),
            3);  // "éa"
  EXPECT_EQ(rows_of(core_, "SELECT id, name FROM memory_regions ORDER BY id"),
            (std::vector<std::string>{R"(Integer(1)|Text("notes"))",
                                      "Integer(2)|Text(\"\xc3\x89"
                                      "a\")",
                                      "Integer(3)|Text(\"\xc3\xa9"
                                      "a\")"}));
  // Four calls used three ids, since the repeated "notes" took none. The counter holds the next id
  // to give out, hence 4.
  EXPECT_EQ(meta_value(core_, "next_region_id"), 4);
  // Creating the region also created its atom table, which is named after the dimension and the
  // metric.
  EXPECT_EQ(connect(core_).table_schema("memory_atoms_d4_cosine").has_value(), true);
}

TEST_F(RegionCreate, failure_after_begin_rolls_the_id_and_the_row_back) {
  run(core_, "CREATE TABLE t (x INTEGER PRIMARY KEY)");
  // The view occupies the name that the atom table for dim 4 and cosine needs. The arguments are
  // valid, so creation gets past validation and fails while storing.
  run(core_, "CREATE VIEW memory_atoms_d4_cosine AS SELECT x FROM t");
  EXPECT_FALSE(memory_->create_region("notes", mock(4)));
  EXPECT_EQ(meta_value(core_, "next_region_id"), 1);
  EXPECT_EQ(region_rows(core_), 0);
  EXPECT_FALSE(memory_->find_attachment("notes"));
}

// The first engine holds an attachment for the region and the second has none, yet both must
// refuse with the same message.
TEST_F(RegionCreate, another_shape_under_the_same_name_is_refused_by_this_and_another_engine) {
  ASSERT_TRUE(memory_->create_region("Notes", mock(4)));
  auto other = open_memory(core_);
  ASSERT_NE(other, nullptr);
  struct Case {
    std::shared_ptr<Embedder> embedder;
    const char* expected;
  };
  // Each case departs from the stored region in one property: dimension, metric or model id. The
  // messages show the folded name 'notes' even when the call said "NOTES".
  const Case cases[] = {
      {mock(8), "region 'notes' exists with dim 4, embedder has dim 8"},
      {mock(4, EmbeddingMetric::L2), "region 'notes' exists with metric cosine, embedder has l2"},
      {shaped(4, "m2"),
       "region 'notes' exists for model 'mock-fnv1a-bow-v1', requested 'm2'; if its vectors "
       "really came from 'm2' and only the label is wrong, call reclassify_region, and if they "
       "came from 'mock-fnv1a-bow-v1' and you want 'm2', call reembed_region"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(memory_->create_region("NOTES", c.embedder)), c.expected);
    EXPECT_EQ(outcome(other->create_region("notes", c.embedder)), c.expected);
  }
  EXPECT_EQ(region_rows(core_), 1);
  EXPECT_TRUE(memory_->find_attachment("notes"));
  // A refused creation must not attach the region as a side effect, while the attachment the first
  // engine already had survives.
  EXPECT_FALSE(other->find_attachment("notes"));
}

TEST_F(RegionCreate, recreating_an_attached_region_keeps_its_attachment_and_embedder) {
  auto kept = mock(4);
  ASSERT_TRUE(memory_->create_region("notes", kept));
  auto offered = mock(4);
  // The weak pointer watches the second embedder without keeping it alive. Together with the move
  // below, which gives up the test's own reference, it expires only if the engine kept no
  // reference either.
  std::weak_ptr<Embedder> offered_weak = offered;
  EXPECT_EQ(*memory_->create_region("notes", std::move(offered)), 1);
  EXPECT_TRUE(offered_weak.expired());
  auto attachment = memory_->find_attachment("notes");
  ASSERT_TRUE(attachment);
  // Compares pointers, not settings: both mocks have the same shape, so only identity shows which
  // one stayed.
  EXPECT_EQ(attachment->embedder, kept);
  EXPECT_EQ(attachment->region_id, 1);
  EXPECT_EQ(attachment->atom_table, "memory_atoms_d4_cosine");
  EXPECT_EQ(*attachment->model_id, "mock-fnv1a-bow-v1");
  EXPECT_FALSE(attachment->encrypted());
}

TEST_F(RegionCreate, attaching_in_another_engine_starts_from_the_largest_stored_atom_id) {
  ASSERT_TRUE(memory_->create_region("notes", mock(4)));
  ASSERT_TRUE(memory_->create_region("other", mock(4)));
  // The rows go in by plain SQL, behind the first engine's back. Atoms 5 and 7 belong to region 1
  // and atom 9 to region 2, all in one table.
  run(core_,
      "INSERT INTO memory_atoms_d4_cosine (id, region_id, kind, embedding, payload, created_at, "
      "accessed_at) VALUES (5, 1, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, "
      "CURRENT_TIMESTAMP), "
      "(9, 2, 'k', CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP), "
      "(7, 1, 'k', "
      "CAST('[1,0,0,0]' AS VECTOR(4)), '{}', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)");
  auto other = open_memory(core_);
  EXPECT_FALSE(other->find_attachment("notes"));
  EXPECT_EQ(*other->create_region("notes", mock(4)), 1);
  // The answer is 7 and not 9, so the largest id is taken per region and not over the shared
  // table.
  EXPECT_EQ(other->find_attachment("notes")->max_atom_id->load(), 7);
  // A new region in the same table starts at 0.
  EXPECT_EQ(memory_->find_attachment("notes")->max_atom_id->load(), 0);
}

TEST_F(RegionCreate, an_attachment_that_no_longer_matches_its_row_is_replaced) {
  ASSERT_TRUE(memory_->create_region("notes", mock(4)));
  auto old_cell = memory_->find_attachment("notes")->ann_cell;
  // Now the attachment says id 1 and the row says 40. The next call has to notice this and follow
  // the row.
  run(core_, "UPDATE memory_regions SET id = 40 WHERE name = 'notes'");
  EXPECT_EQ(*memory_->create_region("notes", mock(4)), 40);
  auto attachment = memory_->find_attachment("notes");
  EXPECT_EQ(attachment->region_id, 40);
  // A new cell shows that the index state kept for the old id is not carried over to the new
  // attachment.
  EXPECT_NE(attachment->ann_cell, old_cell);
}

TEST_F(RegionCreate, a_region_stopped_mid_reembed_cannot_be_created_again) {
  ASSERT_TRUE(memory_->create_region("notes", mock(4)));
  // The mark describes a move to model m2 with dim 8 that stopped in the vectors phase.
  ReembedMark mark{"m2", 8, "cosine", 0, ReembedPhase::Vectors};
  auto metadata = ReembedMark::to_metadata(std::nullopt, mark);
  ASSERT_TRUE(metadata);
  run(core_, "UPDATE memory_regions SET metadata = '" + *metadata + "' WHERE id = 1");
  const char* expected =
      "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region before using it";
  // The offered embedder still matches the row's own model and shape, and is refused all the same.
  // The first engine refuses although it has the region attached, so an existing attachment does
  // not bypass the mark.
  EXPECT_EQ(outcome(memory_->create_region("notes", mock(4))), expected);
  EXPECT_EQ(outcome(open_memory(core_)->create_region("notes", mock(4))), expected);
}

TEST_F(RegionCreate, a_tripped_token_stops_creation_before_anything_is_written) {
  auto token = std::make_shared<CancelToken>();
  token->trip();
  // The token is set on the database core, not on a call, so it reaches creation and both lookups.
  core_->set_cancel_token(token);
  EXPECT_EQ(outcome(memory_->create_region("notes", mock(4))), "the operation was cancelled");
  EXPECT_EQ(outcome(memory_->region("notes")), "the operation was cancelled");
  EXPECT_EQ(outcome(memory_->regions()), "the operation was cancelled");
  // The checks below query through the same core, so the token has to come off first.
  core_->set_cancel_token(nullptr);
  EXPECT_EQ(meta_value(core_, "next_region_id"), 1);
  EXPECT_EQ(region_rows(core_), 0);
}

TEST_F(RegionCreate, identities_are_reported_by_name_and_listed_in_name_byte_order) {
  // Two layers: the outer result says the lookup worked, the inner optional is empty because no
  // such region exists. An unknown name is therefore not an error.
  auto none = memory_->region("notes");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(memory_->regions()->empty());

  // Created out of order so that insertion order cannot pass for name order. "B_" is stored as
  // "b_"; unfolded, its capital B would sort before "a".
  ASSERT_TRUE(memory_->create_region("b", mock(4)));
  ASSERT_TRUE(memory_->create_region("B_", shaped(8, "m8", EmbeddingMetric::Inner)));
  ASSERT_TRUE(memory_->create_region("a", mock(4, EmbeddingMetric::L2)));
  auto found = memory_->region("B_");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->name, "b_");
  EXPECT_EQ((*found)->dim, 8);
  EXPECT_EQ((*found)->metric, EmbeddingMetric::Inner);
  EXPECT_FALSE((*found)->encrypted);
  EXPECT_EQ((*found)->model_id, "m8");

  auto listed = memory_->regions();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const RegionIdentity& identity : *listed) names.push_back(identity.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b_"}));
}

TEST_F(RegionCreate, listings_charge_name_then_model_id_to_the_result_budget) {
  ASSERT_TRUE(memory_->create_region("notes", mock(4)));  // 5 + 17 bytes
  auto budget = std::make_shared<ReadBudget>();
  // The per-item limit is far above both strings, so only the remaining total can refuse.
  budget->max_value = 100;
  // The name takes 5 of the 21 bytes and leaves 16, one too few for the 17-byte model id.
  budget->remaining = 21;
  {
    BudgetScope scope(BudgetStack::Results, budget);
    EXPECT_EQ(outcome(memory_->regions()),
              "memory read limit exceeded: item is 17 bytes, per-item limit is 100 bytes, 16 "
              "bytes remain");
  }
  // The name's charge stays spent after the refusal, and the model id that did not fit was not
  // charged.
  EXPECT_EQ(budget->remaining.load(), 16u);
  // 22 is exactly 5 + 17: an item that uses up the budget to the last byte is still allowed.
  budget->remaining = 22;
  {
    BudgetScope scope(BudgetStack::Results, budget);
    EXPECT_TRUE(memory_->region("notes"));
  }
  EXPECT_EQ(budget->remaining.load(), 0u);
}

}  // namespace
}  // namespace orvanta::mem::test
