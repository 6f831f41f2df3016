// The audit chain: recording co-instantiation checks, replaying the chain
// and what tampering with stored records shows.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <map>

#include "ai/belief_graph_fixture.h"
#include "ai/graph/belief_graph.h"
#include "llm/wire_json.h"

namespace orvanta::ai::test {
namespace {

// Each test begins with an immutable goal, an immutable self-model and a mutable task. The first
// two serve as the anchors of a check, and the task is the action that a record is linked to.
class AuditChain : public BeliefGraphTest {
 protected:
  // The goal has to come first, because the self-model names it and the task is added under it.
  // The members' zero initialisers run before this body, so the ids assigned here stay.
  AuditChain() {
    goal_ = ok(graph_->add_goal(Goal{"keep the build green", {}, {}, std::nullopt}));
    self_model_ = ok(graph_->set_self_model(SelfModel{"careful agent", goal_}));
    action_ = ok(graph_->add_task(Task{"run tests", TaskStatus::Pending, 0, std::nullopt}, {}, goal_));
  }

  // The text `action_id` goes into the record, while the atom id `action_` is passed to
  // record_check separately. With both flags true and a last argument of 3, a drift of 0 gives the
  // verdict pass and a drift of 4 gives Drift.
  CoInstantiationCheck check(std::string action_id, std::uint32_t drift = 0) const {
    return CoInstantiationCheck::create(std::move(action_id), goal_, self_model_, true, true, drift,
                                        3);
  }

  // Records one check through `graph` (the fixture's by default).
  std::uint64_t record(std::string action_id, BeliefGraph* graph = nullptr) {
    BeliefGraph& through = graph != nullptr ? *graph : *graph_;
    return ok(through.record_check(check(std::move(action_id)), action_));
  }

  // Each call also checks that `valid` agrees with the breach list being empty, so the tests below
  // need to compare only the list. A pair holds the id of the record and the message.
  std::vector<std::pair<std::uint64_t, std::string>> breaches() {
    const ChainReport report = ok(graph_->verify_chain());
    EXPECT_EQ(report.valid, report.breaches.empty());
    return report.breaches;
  }

  std::uint64_t goal_ = 0;
  std::uint64_t self_model_ = 0;
  std::uint64_t action_ = 0;
};

using Breaches = std::vector<std::pair<std::uint64_t, std::string>>;

TEST_F(AuditChain, EmptyRegionVerifies) {
  const ChainReport report = ok(graph_->verify_chain());
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.total_checks, 0u);
  EXPECT_TRUE(ok(graph_->export_audit_trail()).empty());
}

TEST_F(AuditChain, RecordsChainOnTheNewestStoredHash) {
  const std::uint64_t first = record("first");
  const std::uint64_t second = ok(graph_->record_check(check("second", 4), action_));
  auto trail = ok(graph_->export_audit_trail());
  ASSERT_EQ(trail.size(), 2u);
  // The first record has no predecessor, so its prev_hash is empty. The second must carry the
  // first one's stored hash.
  EXPECT_EQ(trail[0].prev_hash, "");
  EXPECT_EQ(trail[0].this_hash, trail[0].compute_hash());
  EXPECT_EQ(trail[1].prev_hash, trail[0].this_hash);
  EXPECT_EQ(trail[1].verdict, CheckVerdict::Drift);
  EXPECT_GT(trail[0].timestamp_micros, 0u);
  EXPECT_EQ(trail[0].version, 1u);

  // The atoms: text, flags, confidence by verdict, two edges each.
  const auto atoms = atoms_of_kind("audit");
  // The first check passes and is stored with confidence 1. The second has drift 4 and is stored
  // with confidence 0.
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].text, "first");
  EXPECT_TRUE(atoms[0].immutable);
  EXPECT_EQ(atoms[0].confidence, 1.0f);
  EXPECT_EQ(atoms[1].confidence, 0.0f);
  EXPECT_EQ(atoms[1].importance, 0.0f);
  // A record is tied to its action by DerivedFrom and to its goal by Refines. Each edge is looked
  // up on a different record, so both verdicts are seen to make links.
  EXPECT_EQ(ok(graph_->edges_from(first, action_, mem::EdgeKind::DerivedFrom)).size(), 1u);
  EXPECT_EQ(ok(graph_->edges_from(second, goal_, mem::EdgeKind::Refines)).size(), 1u);

  // A graph opened afterwards continues from the newest record.
  auto later = other_handle();
  record("third", later.get());
  trail = ok(graph_->export_audit_trail());
  ASSERT_EQ(trail.size(), 3u);
  EXPECT_EQ(trail[2].prev_hash, trail[1].this_hash);
  const ChainReport report = ok(graph_->verify_chain());
  EXPECT_TRUE(report.valid);
  EXPECT_EQ(report.total_checks, 3u);
}

TEST_F(AuditChain, HandlesRecordingInTurnKeepOneChain) {
  // Two handles write to one region by turns. The record b1 must link to a1, and a2 must link to
  // b1. If a2 trusted the tip its handle last wrote, it would repeat a1's hash and the replay
  // would report a broken link.
  auto other = other_handle();
  record("a1");
  record("b1", other.get());
  record("a2");  // this handle's cached tip is a1 now stale
  record("b2", other.get());
  EXPECT_EQ(breaches(), Breaches{});
  EXPECT_EQ(ok(graph_->verify_chain()).total_checks, 4u);
}

TEST_F(AuditChain, AnchorsMustBeLiveAndImmutable) {
  // Planted by hand as mutable, since set_self_model stores an atom that is accepted as an anchor.
  const std::uint64_t mutable_self_model = plant("self_model", R"({"identity":"x"})", false);
  struct Case {
    std::uint64_t goal, self_model;
    std::string message;
  };
  // Each anchor is tried once as an unknown id and once as a live but mutable atom. The task
  // `action_` plays the mutable goal: it exists, yet it is refused for being mutable before its
  // kind is mentioned.
  const Case cases[] = {
      {999, self_model_, "goal 999 not found"},
      {action_, self_model_,
       fmt::format("goal {} is mutable; co-instantiation anchors must be immutable", action_)},
      {goal_, 998, "self-model 998 not found"},
      {goal_, mutable_self_model,
       fmt::format("self-model {} is mutable; co-instantiation anchors must be immutable",
                   mutable_self_model)},
  };
  for (const Case& c : cases) {
    auto bad = CoInstantiationCheck::create("x", c.goal, c.self_model, true, true, 0, 3);
    EXPECT_EQ(failure(graph_->record_check(bad, action_)), c.message);
  }
  // The anchors are checked before the write, so none of the four refusals leaves a record behind.
  EXPECT_TRUE(atoms_of_kind("audit").empty());
}

TEST_F(AuditChain, DeadActionFailsAfterTheRecordIsStored) {
  // The record is written first and linked to its action afterwards. An unknown action therefore
  // gives an error although the record is already part of the chain.
  EXPECT_EQ(failure(graph_->record_check(check("lost"), 4242)),
            "atom 4242 is not live in region 'agent'");
  ASSERT_EQ(atoms_of_kind("audit").size(), 1u);
  record("next");
  const auto trail = ok(graph_->export_audit_trail());
  ASSERT_EQ(trail.size(), 2u);
  // The next recording continues from the record whose linking failed. Skipping that record would
  // leave a gap in the chain.
  EXPECT_EQ(trail[1].prev_hash, trail[0].this_hash);
  EXPECT_EQ(breaches(), Breaches{});
}

TEST_F(AuditChain, TamperingShowsAsBreaches) {
  const std::uint64_t r1 = record("r1");
  const std::uint64_t r2 = record("r2");
  const std::uint64_t r3 = record("r3");
  const std::string stored = stored_payload(r2);

  // A stored field changed in place, the stored hash kept.
  std::string edited = stored;
  // The pattern is 15 characters long, and so is its replacement.
  edited.replace(edited.find("\"drift_count\":0"), 15, "\"drift_count\":1");
  rewrite_payload(r2, edited);
  // Only r2 is reported. The link of r3 is compared with the hash stored in r2, which the edit
  // left alone, and not with the recomputed one.
  EXPECT_EQ(breaches(), (Breaches{{r2, "this_hash does not match recomputed hash"}}));
  rewrite_payload(r2, stored);
  EXPECT_EQ(breaches(), Breaches{});

  // A mutable audit atom.
  mem::test::run(core_, fmt::format("UPDATE {} SET immutable = 0 WHERE id = {}", kAtomTable, r3));
  // The immutable flag is a column beside the payload, so changing it breaks neither the hash nor
  // the link and gives a breach of its own.
  EXPECT_EQ(breaches(), (Breaches{{r3, "audit atom is not immutable"}}));
  mem::test::run(core_, fmt::format("UPDATE {} SET immutable = 1 WHERE id = {}", kAtomTable, r3));

  // A payload that no longer reads fails the replay and the export.
  std::string no_verdict = stored;
  // The 17 characters include the trailing comma, so the rest is still valid JSON and the failure
  // is about the absent member, not about syntax.
  no_verdict.replace(no_verdict.find("\"verdict\":\"pass\","), 17, "");
  rewrite_payload(r2, no_verdict);
  EXPECT_EQ(failure(graph_->verify_chain()), "malformed audit payload: missing string 'verdict'");
  EXPECT_EQ(failure(graph_->export_audit_trail()),
            "malformed audit payload: missing string 'verdict'");
  rewrite_payload(r2, stored);

  // A removed record breaks the link at its successor; anchors that are
  // gone show at every record.
  forget(r2);
  // With r2 gone, the record before r3 is r1, but r3 still carries the hash of r2.
  EXPECT_EQ(breaches(), (Breaches{{r3, "prev_hash does not link to predecessor"}}));
  forget(goal_);
  // Breaches come in chain order, and within one record the missing anchor comes before the broken
  // link.
  EXPECT_EQ(breaches(), (Breaches{{r1, fmt::format("goal anchor {} is missing", goal_)},
                                  {r3, fmt::format("goal anchor {} is missing", goal_)},
                                  {r3, "prev_hash does not link to predecessor"}}));
}

// The replay reads records in place; any record, as written or rewritten
// by hand, must report as the decoded road reports it (breaches in the same
// order, the first broken link the same), or fail with its error.
TEST_F(AuditChain, InPlaceReplayMatchesTheDecodedRoad) {
  record("r1");
  // The accented letter puts text outside ASCII into the payload that is read in place and hashed.
  const std::uint64_t r2 = record("r2 é");
  record("r3");
  const std::string stored = stored_payload(r2);
  // Every edit starts from the payload as recorded, so edits don't add up. A pattern that isn't
  // found fails the test, since the unchanged payload would otherwise pass for an edited one.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = stored;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Several numbers are chosen for their low 32 bits: 4294967296 is 2^32 and cuts down to the
  // recorded drift 0, and 4294967297 cuts down to the recorded version 1. The goal_ref edit puts a
  // string in that member and moves the old number to a member named x.
  const std::string payloads[] = {
      stored,
      edited("\"drift_count\":0", "\"drift_count\":1"),
      edited("\"drift_count\":0", "\"drift_count\":4294967296"),
      edited("\"drift_count\":0", "\"drift_count\":-1"),
      edited("\"drift_count\":0", "\"drift_count\":0.5"),
      edited("\"version\":1", "\"version\":4294967297"),
      edited("\"has_provenance\":true", "\"has_provenance\":1"),
      edited("\"prev_hash\":\"", "\"prev_hash\":\"0"),
      edited("\"this_hash\":\"", "\"this_hash\":\"0"),
      edited("\"verdict\":\"pass\"", "\"verdict\":\"drift\""),
      edited("\"verdict\":\"pass\"", "\"verdict\":\"ok\""),
      edited("\"goal_ref\":", "\"goal_ref\":\"1\",\"x\":"),
      edited("\"action_id\":", "\"extra\":null,\"action_id\":"),
      edited("\"timestamp_micros\":", "\"stamp\":"),
      edited("\"action_id\":\"r2 é\",", ""),
      R"({"action_id":"r2","goal_ref":1,"self_model_ref":2,"verdict":"pass"})",
      "[1, 2]",
  };
  for (const std::string& payload : payloads) {
    rewrite_payload(r2, payload);
    const Result<ChainReport, GraphError> in_place = graph_->verify_chain();
    const Result<ChainReport, GraphError> decoded = graph_->verify_chain_decoded();
    // Both roads must first agree on whether there is a report at all. After an error there are
    // only messages to compare, so the loop goes on to the next payload.
    ASSERT_EQ(in_place.has_value(), decoded.has_value()) << payload;
    if (!decoded) {
      EXPECT_EQ(in_place.error().message(), decoded.error().message()) << payload;
      continue;
    }
    EXPECT_EQ(in_place->valid, decoded->valid) << payload;
    EXPECT_EQ(in_place->total_checks, decoded->total_checks) << payload;
    EXPECT_EQ(in_place->breaches, decoded->breaches) << payload;
  }
  rewrite_payload(r2, stored);
  EXPECT_TRUE(ok(graph_->verify_chain()).valid);
}

// A chain long enough to be replayed in several runs on the pool: each
// kind of tampering, placed in a later run as well as an earlier one, must
// report as the decoded road reports it, the first failing record the same.
TEST_F(AuditChain, ReplayInRunsMatchesTheDecodedRoad) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 1300; ++i) ids.push_back(record(fmt::format("step {}", i)));
  // ASSERT_TRUE returns from the enclosing function, which here is the lambda and not the test. A
  // failed statement is recorded, but the test goes on.
  auto sql = [&](const std::string& statement) {
    auto connection = mem::test::connect(core_);
    auto done = connection.execute(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message();
  };
  auto set_column = [&](std::size_t at, std::string_view assignment) {
    sql(fmt::format("UPDATE {} SET {} WHERE id = {}", kAtomTable, assignment, ids[at]));
  };
  // This one reads what is stored now and writes the result back, so two edits of one record in a
  // case would add up.
  auto edited = [&](std::size_t at, std::string_view from, std::string_view to) {
    std::string text = stored_payload(ids[at]);
    const std::size_t place = text.find(from);
    EXPECT_NE(place, std::string::npos) << from;
    if (place != std::string::npos) text.replace(place, from.size(), to);
    rewrite_payload(ids[at], text);
  };
  auto same_as_decoded = [&](std::string_view what) {
    const Result<ChainReport, GraphError> in_runs = graph_->verify_chain();
    const Result<ChainReport, GraphError> decoded = graph_->verify_chain_decoded();
    ASSERT_EQ(in_runs.has_value(), decoded.has_value()) << what;
    if (!decoded) {
      EXPECT_EQ(in_runs.error().message(), decoded.error().message()) << what;
      return;
    }
    EXPECT_EQ(in_runs->total_checks, decoded->total_checks) << what;
    EXPECT_EQ(in_runs->breaches, decoded->breaches) << what;
    EXPECT_EQ(in_runs->valid, decoded->valid) << what;
    // The label decides the expected outcome. A tampering case must either fail on both roads or
    // give an invalid report, and only the case named "intact" may be valid.
    EXPECT_EQ(decoded->valid, what == "intact") << what;
  };
  // Both payloads are kept before any case runs, because the reordering case swaps them between
  // records 300 and 301.
  const std::string first = stored_payload(ids[300]);
  const std::string second = stored_payload(ids[301]);
  struct Tampering {
    const char* what;
    std::function<void()> apply;
  };
  // The deletion must stay last. Nothing below brings a forgotten record back, so a case placed
  // after it would start from a chain with a gap.
  const Tampering cases[] = {
      {"intact", [] {}},
      {"altered fields", [&] {
         edited(700, "\"drift_count\":0", "\"drift_count\":1");
         edited(1250, "\"verdict\":\"pass\"", "\"verdict\":\"drift\"");
       }},
      {"broken links", [&] {
         edited(1100, "\"prev_hash\":\"", "\"prev_hash\":\"0");
         // A changed this_hash is noticed twice: record 10 no longer matches its recomputed hash,
         // and record 11 still links to the old one.
         edited(10, "\"this_hash\":\"", "\"this_hash\":\"1");
       }},
      {"reordered", [&] {
         rewrite_payload(ids[300], second);
         rewrite_payload(ids[301], first);
       }},
      {"expired", [&] {
         sql(fmt::format("UPDATE {} SET expires_at = CAST('2001-01-01' AS TIMESTAMP) WHERE id >= {} AND id <= {}",
                         kAtomTable, ids[800], ids[805]));
       }},
      {"mutable", [&] { set_column(200, "immutable = 0"); }},
      {"malformed payloads", [&] {
         // The later record gets an unknown verdict and the earlier one lacks members, so the two
         // errors differ. Record 600 comes first in the chain, and its error must win even if the
         // run holding record 1200 ends sooner.
         rewrite_payload(ids[1200], R"({"action_id":"x","goal_ref":1,"self_model_ref":2,"verdict":"ok"})");
         rewrite_payload(ids[600], R"({"action_id":"x","goal_ref":1})");
       }},
      {"cells that do not decode", [&] {
         set_column(1100, "immutable = 5");
         set_column(400, "immutable = 7");
       }},
      {"deleted record", [&] { forget(ids[900]); }},
  };
  // This must hold each index whose payload a case rewrites. A new case that edits another record
  // has to add its index here, or its change leaks into the cases after it.
  std::map<std::size_t, std::string> originals;
  for (const std::size_t at : {10, 300, 301, 600, 700, 1100, 1200, 1250}) originals[at] = stored_payload(ids[at]);
  for (const Tampering& tampering : cases) {
    // Each case starts from the chain as recorded (a forgotten record stays gone).
    for (const auto& [at, payload] : originals) rewrite_payload(ids[at], payload);
    // These are the two columns that the cases change, and payloads are restored separately above.
    sql(fmt::format("UPDATE {} SET immutable = 1, expires_at = NULL WHERE kind = 'audit'", kAtomTable));
    tampering.apply();
    same_as_decoded(tampering.what);
  }
}

TEST_F(AuditChain, MalformedNewestRecordFailsTheNextRecording) {
  const std::uint64_t r1 = record("r1");
  rewrite_payload(r1, R"({"action_id":"r1","goal_ref":1,"self_model_ref":2,"verdict":"ok"})");
  // A new handle has no tip of its own yet and must read the newest stored record to link to it.
  // That record doesn't decode, so the recording fails before anything is written and the count
  // stays at one.
  EXPECT_EQ(failure(other_handle()->record_check(check("r2"), action_)),
            "malformed audit payload: unknown verdict 'ok'");
  EXPECT_EQ(atoms_of_kind("audit").size(), 1u);
}

}  // namespace
}  // namespace orvanta::ai::test
