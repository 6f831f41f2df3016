// Goals, statuses, tasks, evidence, reflections, hypotheses and edges of the
// belief graph, over a memory region with the mock embedder.
#include "ai/graph/belief_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ai/belief_graph_fixture.h"
#include "llm/wire_json.h"
#include "mem/edges/edges.h"
#include "mem/recall/read_limits.h"
#include "mem/recall/recall_context.h"

namespace orvanta::ai::test {
namespace {

using mem::EdgeKind;

// One criterion, one constraint and no target, so a stored goal shows both lists filled and the
// target as null.
Goal sample_goal(std::string prompt = "ship the parser") {
  return Goal{std::move(prompt), {"tests pass"}, {"no network"}, std::nullopt};
}

Task pending(std::string description) {
  return Task{std::move(description), TaskStatus::Pending, 0, std::nullopt};
}

class GoalsAndTasks : public BeliefGraphTest {};

TEST_F(GoalsAndTasks, GoalPayloadAndLenientRead) {
  const std::uint64_t id = ok(graph_->add_goal(sample_goal()));
  // The members are written in alphabetical order and a missing target is written as null, so the
  // whole payload can be compared as one string.
  EXPECT_EQ(stored_payload(id),
            R"({"acceptance_criteria":["tests pass"],"constraints":["no network"],)"
            R"("prompt":"ship the parser","target":null})");
  const std::optional<Goal> read = ok(graph_->get_goal(id));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->prompt, "ship the parser");
  EXPECT_EQ(read->acceptance_criteria, std::vector<std::string>{"tests pass"});
  EXPECT_FALSE(read->target.has_value());

  // Members of the wrong type are tolerated except for the prompt. In the criteria the 1, the null
  // and the nested list are skipped, which leaves a and b, and constraints given as a string read
  // as an empty list.
  const std::uint64_t mixed = plant(
      "goal", R"({"prompt":"p","acceptance_criteria":["a",1,null,"b",["c"]],"constraints":"x",)"
              R"("target":"t"})",
      true);
  const std::optional<Goal> lenient = ok(graph_->get_goal(mixed));
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->acceptance_criteria, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(lenient->constraints.empty());
  EXPECT_EQ(lenient->target, "t");

  // A task read as a goal lacks the prompt; an unknown id is simply absent.
  const std::uint64_t task = ok(graph_->add_task(pending("parse"), {}, id));
  EXPECT_EQ(failure(graph_->get_goal(task)), "malformed goal payload: missing string 'prompt'");
  // No atom has an id this far past the last one made. An unknown id gives an empty optional and
  // not an error, unlike an atom whose payload doesn't read.
  EXPECT_FALSE(ok(graph_->get_goal(task + 100)).has_value());
  EXPECT_FALSE(ok(graph_->get_task(task + 100)).has_value());
}

TEST_F(GoalsAndTasks, GoalStatusAtomIsCreatedOnceThenRewritten) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  // A goal without a status atom has no status, and adding a goal doesn't create one.
  EXPECT_FALSE(ok(graph_->get_goal_status(goal)).has_value());
  ok(graph_->set_goal_status(goal, GoalStatus::Active));
  ok(graph_->set_goal_status(goal, GoalStatus::Achieved));
  EXPECT_EQ(ok(graph_->get_goal_status(goal)), GoalStatus::Achieved);

  const auto statuses = atoms_of_kind("goal_status");
  ASSERT_EQ(statuses.size(), 1u);
  // The second call rewrites the payload and leaves the text alone. The payload is therefore the
  // place to read the current status, while the text still says how it began.
  EXPECT_EQ(statuses.front().text, "active");  // the first status written
  const std::string* stored_status = llm::json_string_member(statuses.front().payload, "status");
  ASSERT_NE(stored_status, nullptr);
  EXPECT_EQ(*stored_status, "achieved");
  const auto to_goal = ok(graph_->edges_from(statuses.front().id, goal, EdgeKind::DerivedFrom));
  // Two status calls leave one edge, because only the call that creates the atom links it.
  EXPECT_EQ(to_goal.size(), 1u);

  // Another goal's first status names the status given.
  const std::uint64_t other = ok(graph_->add_goal(sample_goal("other")));
  ok(graph_->set_goal_status(other, GoalStatus::Abandoned));
  EXPECT_EQ(ok(graph_->get_goal_status(other)), GoalStatus::Abandoned);
  EXPECT_EQ(ok(graph_->get_goal_status(goal)), GoalStatus::Achieved);

  // A status for no goal: the atom is stored, then the link fails.
  EXPECT_EQ(failure(graph_->set_goal_status(999, GoalStatus::Active)),
            "atom 999 is not live in region 'agent'");
  // The status of 999 reads back although its link failed, so the lookup goes by the goal_ref in
  // the payload and not by the edge.
  EXPECT_EQ(ok(graph_->get_goal_status(999)), GoalStatus::Active);

  const std::pair<const char*, const char*> malformed[] = {
      {R"({"goal_ref":7,"status":"done"})", "malformed goal_status payload: unknown status 'done'"},
      {R"({"goal_ref":7})", "malformed goal_status payload: missing string 'status'"},
  };
  // Planted with a readable payload and then rewritten in place for each case. The goal_ref stays
  // 7, so the lookup still finds the atom and has to decode its status.
  const std::uint64_t status_atom = plant("goal_status", R"({"goal_ref":7,"status":"active"})", false);
  for (const auto& [payload, message] : malformed) {
    rewrite_payload(status_atom, payload);
    EXPECT_EQ(failure(graph_->get_goal_status(7)), message);
  }
}

TEST_F(GoalsAndTasks, TaskStatusAttemptsAndMalformedPayloads) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  Task task{"write the lexer", TaskStatus::InProgress, 2, "timeout"};
  const std::uint64_t id = ok(graph_->add_task(task, {}, goal));
  EXPECT_EQ(stored_payload(id),
            R"({"attempts":2,"description":"write the lexer","last_error":"timeout",)"
            R"("status":"in_progress"})");
  // Setting a status must carry the other members over: the 2 attempts and the error "timeout" are
  // still there afterwards.
  ok(graph_->set_task_status(id, TaskStatus::Done));
  const std::optional<Task> done = ok(graph_->get_task(id));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, TaskStatus::Done);
  EXPECT_EQ(done->attempts, 2u);
  EXPECT_EQ(done->last_error, "timeout");
  EXPECT_EQ(failure(graph_->set_task_status(id + 50, TaskStatus::Done)),
            fmt::format("task {} not found", id + 50));

  struct AttemptsCase {
    const char* attempts;
    std::uint32_t read;
  };
  // A count that isn't a non-negative integer reads as 0 and doesn't fail the task. One that is
  // too big for 32 bits keeps its low 32 bits: 4294967301 is 2^32 + 5 and reads as 5. The last
  // value, 2^64, no longer fits an unsigned 64-bit integer and reads as 0.
  const AttemptsCase attempts[] = {
      {"-1", 0}, {"2.5", 0}, {"\"3\"", 0}, {"null", 0}, {"4", 4}, {"4294967301", 5},
      {"18446744073709551616", 0},
  };
  for (const AttemptsCase& c : attempts) {
    // The doubled braces are the format library's way to write single ones, and the lone pair
    // takes the attempts value.
    rewrite_payload(id, fmt::format(R"({{"description":"d","status":"failed","attempts":{}}})",
                                    c.attempts));
    const std::optional<Task> read = ok(graph_->get_task(id));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->attempts, c.read) << c.attempts;
    EXPECT_FALSE(read->last_error.has_value());
  }

  // Unlike attempts, the description and the status are required. A status of the wrong type, such
  // as 2, is reported as missing.
  const std::pair<const char*, const char*> malformed[] = {
      {R"({"description":"d","status":"paused"})", "malformed task payload: unknown status 'paused'"},
      {R"({"status":"done"})", "malformed task payload: missing string 'description'"},
      {R"({"description":"d","status":2})", "malformed task payload: missing string 'status'"},
  };
  for (const auto& [payload, message] : malformed) {
    rewrite_payload(id, payload);
    EXPECT_EQ(failure(graph_->get_task(id)), message);
    // One unreadable task fails the whole listing with the same message, so it isn't silently left
    // out.
    EXPECT_EQ(failure(graph_->tasks()), message);
  }
}

// The task list reads payloads in place; any payload, as written or
// rewritten by hand, must list as the decoded road lists it, or fail with
// its error.
TEST_F(GoalsAndTasks, InPlaceTaskListMatchesTheDecodedRoad) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  const std::uint64_t first = ok(graph_->add_task(pending("a"), {}, goal));
  // The middle task is the one rewritten below. It has a dependency, an error and text outside
  // ASCII, and readable tasks stand on both sides of it in the list.
  const std::uint64_t middle =
      ok(graph_->add_task(Task{"b é", TaskStatus::Failed, 7, "boom"}, {first}, goal));
  ok(graph_->add_task(pending("c"), {middle}, goal));
  // The null entry must stay first. Rewrites aren't undone between rounds, so the payload that
  // add_task wrote can be seen only before the first of them. The largest count here, 2^64 - 1,
  // still fits an unsigned 64-bit integer, unlike the 2^64 of the test above.
  const char* const payloads[] = {
      nullptr,  // as written
      R"({"attempts":4294967301,"description":"d","last_error":null,"status":"done"})",
      R"({"attempts":-1,"description":"d","last_error":"e","status":"done"})",
      R"({"attempts":2.5,"description":"d","last_error":3,"status":"pending"})",
      R"({"attempts":18446744073709551615,"description":"d","last_error":"e","status":"done"})",
      R"({"description":"d","status":"in_progress"})",
      R"({"attempts":1,"description":"d","last_error":null,"status":"done","extra":true})",
      R"({"attempts":1,"description":"d","last_error":null,"status":"paused"})",
      R"({"attempts":1,"description":7,"last_error":null,"status":"done"})",
      R"({"attempts":1,"last_error":null,"status":"done"})",
      R"(["not", "an", "object"])",
  };
  for (const char* payload : payloads) {
    if (payload != nullptr) rewrite_payload(middle, payload);
    const auto in_place = graph_->tasks();
    const auto decoded = graph_->tasks_decoded();
    const std::string label = payload != nullptr ? payload : "as written";
    ASSERT_EQ(in_place.has_value(), decoded.has_value()) << label;
    if (!decoded) {
      EXPECT_EQ(in_place.error().message(), decoded.error().message()) << label;
      continue;
    }
    ASSERT_EQ(in_place->size(), decoded->size()) << label;
    // The sizes were asserted equal just before, so indexing both lists is in range. Comparing
    // member by member lets a failure name the one that differs.
    for (std::size_t i = 0; i < decoded->size(); ++i) {
      const auto& [id, task] = (*in_place)[i];
      const auto& [want_id, want] = (*decoded)[i];
      EXPECT_EQ(id, want_id) << label;
      EXPECT_EQ(task.description, want.description) << label;
      EXPECT_EQ(task.status, want.status) << label;
      EXPECT_EQ(task.attempts, want.attempts) << label;
      EXPECT_EQ(task.last_error, want.last_error) << label;
    }
  }
}

TEST_F(GoalsAndTasks, TaskLinksAndAFailedDependency) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  const std::uint64_t first = ok(graph_->add_task(pending("first"), {}, goal));
  const std::uint64_t second = ok(graph_->add_task(pending("second"), {first}, goal));
  // With no target and no kind given, edges_from lists all edges out of the task: one to its
  // dependency and one to the goal.
  EXPECT_EQ(ok(graph_->edges_from(second, std::nullopt, std::nullopt)).size(), 2u);
  EXPECT_EQ(ok(graph_->edges_from(second, first, EdgeKind::DependsOn)).size(), 1u);
  EXPECT_EQ(ok(graph_->edges_from(second, goal, EdgeKind::Refines)).size(), 1u);

  // update_task keeps the atom's first text.
  ok(graph_->update_task(first, pending("renamed")));
  EXPECT_EQ(ok(graph_->get_task(first))->description, "renamed");

  // Dependencies are linked in the order given. The link to `first` succeeds, then 777 stops the
  // call before the goal is linked.
  const auto failed = graph_->add_task(pending("third"), {first, 777}, goal);
  EXPECT_EQ(failure(failed), "atom 777 is not live in region 'agent'");
  const auto listed = ok(graph_->tasks());
  // The failed task is stored all the same. Its id was lost with the error, so the test picks it
  // up from the listing.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].first, first);
  EXPECT_EQ(listed[1].first, second);
  EXPECT_EQ(listed[2].second.description, "third");
  // The dependency made before the failure stays; the goal link was never made.
  EXPECT_EQ(ok(graph_->edges_from(listed[2].first, std::nullopt, std::nullopt)).size(), 1u);

  // update_task on an immutable atom is the engine's refusal.
  EXPECT_EQ(failure(graph_->update_task(goal, pending("x"))),
            fmt::format("atom {} is not live and mutable in region 'agent'", goal));
}

// The ready tasks from the edge table's ends against the road that joins
// each edge to its two atoms: targets that are done, pending, failed, not
// tasks, or gone.
TEST_F(GoalsAndTasks, ReadyTasksMatchTheJoinedEdgeRoad) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  // Tasks are stored directly with the status wanted, without going through status changes, so ids
  // follow the order of the calls.
  auto add = [&](const char* name, TaskStatus status, std::vector<std::uint64_t> deps) {
    return ok(graph_->add_task(Task{name, status, 0, std::nullopt}, deps, goal));
  };
  const std::uint64_t done = add("done", TaskStatus::Done, {});
  const std::uint64_t on_done = add("on done", TaskStatus::Pending, {done});
  // The dependency is itself ready but not done, which is enough to hold this task back.
  add("on pending", TaskStatus::Pending, {on_done});
  const std::uint64_t failed = add("failed", TaskStatus::Failed, {});
  // One dependency is done and the other failed. A single target that isn't done blocks the task.
  add("on failed", TaskStatus::Pending, {done, failed});
  // The dependency is done, yet the task must not be listed: ready means pending as well as
  // unblocked.
  add("in progress", TaskStatus::InProgress, {done});
  add("free", TaskStatus::Pending, {});
  const std::uint64_t on_goal = add("on a goal", TaskStatus::Pending, {});
  // The edge is made through the memory itself, giving a task a DependsOn edge to a goal. A live
  // target that isn't a task can't be done, so it blocks.
  ASSERT_TRUE(memory_->link("agent", static_cast<std::int64_t>(on_goal),
                            static_cast<std::int64_t>(goal), 1.0f, EdgeKind::DependsOn,
                            std::nullopt));
  const std::uint64_t note = plant("note", "{}", false);
  const std::uint64_t on_gone = add("on a gone note", TaskStatus::Pending, {note});
  const std::uint64_t gone_task = add("gone", TaskStatus::Pending, {});
  add("on a gone task", TaskStatus::Pending, {gone_task});
  // The targets are forgotten only after the edges exist, since linking to an atom that isn't live
  // is refused. The edges then point at nothing, and such a dependency no longer blocks.
  forget(note);
  forget(gone_task);

  auto ids_of = [](const std::vector<std::pair<std::uint64_t, Task>>& tasks) {
    std::vector<std::string> names;
    for (const auto& [id, task] : tasks) names.push_back(fmt::format("{} {}", id, task.description));
    return names;
  };
  const auto ready = ids_of(ok(graph_->next_unblocked_tasks()));
  EXPECT_EQ(ready, ids_of(ok(graph_->next_unblocked_tasks_joined())));
  // Two ids are worked out from their neighbours: "free" was added just before `on_goal`, and the
  // task on the gone task just after `gone_task`. Atoms get consecutive ids here, so adding one
  // between these calls would break the sums.
  const std::vector<std::string> expected = {
      fmt::format("{} on done", on_done), fmt::format("{} free", on_goal - 1),
      fmt::format("{} on a gone note", on_gone), fmt::format("{} on a gone task", gone_task + 1)};
  EXPECT_EQ(ready, expected);
}

// The task listing and the ready tasks read from the atom table's tree
// (kept rows of unchanged subtrees) against the statement and joined roads,
// which a read budget selects, after each change of a plan: statuses set,
// tasks failed, rewritten, forgotten, expired, added, a cycle in the edges,
// a payload no task decodes.
TEST_F(GoalsAndTasks, TasksFromTheTreeMatchTheStatementRoad) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  std::vector<std::uint64_t> ids;
  // The tests run in order, so the first match wins: 35 is Done and not Failed, and 77 is Failed
  // and not InProgress.
  for (int i = 0; i < 600; ++i) {
    const TaskStatus status = i % 5 == 0 ? TaskStatus::Done
                              : i % 7 == 0 ? TaskStatus::Failed
                              : i % 11 == 0 ? TaskStatus::InProgress
                                            : TaskStatus::Pending;
    std::vector<std::uint64_t> deps;
    // Tasks form chains of six, each depending on the one before. Multiples of 6 start a new
    // chain, and that includes 0, so back() is never called on the empty list.
    if (i % 6 != 0) deps.push_back(ids.back());
    ids.push_back(ok(graph_->add_task(Task{fmt::format("t{}", i), status, 0, std::nullopt}, deps, goal)));
    // Notes between the tasks leave gaps in the task ids and mix rows of another kind into the
    // same table.
    if (i % 2 == 0) plant("note", "{}", false);
  }
  // Each task becomes one line with its id and all its members, so a difference in any of them
  // shows when the lists are compared.
  auto described = [](const std::vector<std::pair<std::uint64_t, Task>>& tasks) {
    std::vector<std::string> lines;
    for (const auto& [id, task] : tasks)
      lines.push_back(fmt::format("{} {} {} {} {}", id, task.description,
                                  static_cast<int>(task.status), task.attempts,
                                  task.last_error.value_or("-")));
    return lines;
  };
  // An error is turned into a one-line list. A step where the listing fails can then be compared
  // in the same way, message against message.
  auto outcome_of = [&](auto result) -> std::vector<std::string> {
    if (!result) return {"error: " + result.error().message()};
    return described(*result);
  };
  auto expect_same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // Twice: the first fetch after a change may note the kind's rows only.
    for (int round = 0; round < 2; ++round) {
      // These two reads must come before the budget scopes below, as they are the ones meant to
      // take the tree road.
      const auto listed = outcome_of(graph_->tasks());
      const auto ready = outcome_of(graph_->next_unblocked_tasks());
      auto budget = std::make_shared<ReadBudget>();
      budget->max_value = std::uint64_t{1} << 30;
      budget->remaining = std::uint64_t{1} << 40;
      // The scopes need names: an unnamed one would end with its own statement, and the comparison
      // would run without a budget. Both end with the round, so the next round starts free of them
      // again.
      mem::BudgetScope rows(mem::BudgetStack::Rows, budget);
      mem::BudgetScope results(mem::BudgetStack::Results, budget);
      EXPECT_EQ(listed, outcome_of(graph_->tasks()));
      EXPECT_EQ(ready, outcome_of(graph_->next_unblocked_tasks()));
    }
  };
  expect_same("planned");
  // Every twelfth task, 50 in all, is the start of a chain. Setting it Done can free the task that
  // follows it.
  for (std::size_t i = 0; i < ids.size(); i += 12) ok(graph_->set_task_status(ids[i], TaskStatus::Done));
  expect_same("statuses set");
  // One task changes through fail_task and the next through update_task, which replaces the
  // description, status, attempts and error together.
  ok(graph_->fail_task(ids[301], "broke"));
  ok(graph_->update_task(ids[302], Task{"renamed", TaskStatus::Pending, 3, std::string("e")}));
  expect_same("failed and rewritten");
  ASSERT_TRUE(memory_->link("agent", static_cast<std::int64_t>(ids[400]),
                            static_cast<std::int64_t>(ids[405]), 1.0f, EdgeKind::DependsOn,
                            std::nullopt));
  expect_same("a cycle");
  // Task 201 depends on task 200, so forgetting 200 removes a dependency target as well as a row
  // of the listing.
  forget(ids[200]);
  forget(ids[11]);
  expect_same("forgotten");
  {
    // The expiry is written straight into the table and not through the graph, so both roads must
    // notice a change the graph didn't make. Tasks 13 and 14 are neighbours in one chain, and 15
    // depends on 14.
    auto connection = mem::test::connect(core_);
    ASSERT_TRUE(connection.execute(fmt::format(
        "UPDATE {} SET expires_at = CAST(5 AS TIMESTAMP) WHERE id IN ({}, {})", kAtomTable,
        ids[13], ids[14])));
  }
  expect_same("expired");
  // The description has the wrong type and the status is absent, so the listing fails, and both
  // roads must give the same error.
  rewrite_payload(ids[500], R"({"description": 5})");
  expect_same("a payload no task decodes");
  // Put back into a readable form first, because one bad payload fails the whole listing and the
  // last step would then compare nothing but errors.
  rewrite_payload(ids[500], R"({"description": "back", "status": "pending"})");
  // The new tasks depend on tasks 100 to 149 of the first 600. The list grows at its end, so those
  // positions keep their meaning during the loop.
  for (int i = 0; i < 50; ++i)
    ids.push_back(ok(graph_->add_task(Task{fmt::format("late {}", i), TaskStatus::Pending, 0, std::nullopt},
                                      {ids[100 + i]}, goal)));
  expect_same("added");
}

TEST_F(GoalsAndTasks, TaskListingIsBounded) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  std::vector<mem::AtomInput> inputs;
  // The loop includes the limit itself, so it makes 10001 tasks where 10000 are allowed.
  for (std::uint64_t i = 0; i <= kMaxTaskAtoms; ++i) {
    mem::AtomInput input = atom_input_for_kind("task", "t");
    input.payload = task_payload(pending("t"));
    // Each atom brings its own vector of eight equal values, so the bulk of tasks is stored with a
    // ready embedding.
    input.embedding = std::vector<float>(8, 0.5f);
    inputs.push_back(std::move(input));
  }
  auto stored = memory_->remember_batch("agent", inputs);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(failure(graph_->tasks()), "belief graph exceeds 10000 task atoms");
  // None of the stored tasks is linked to this goal, and the call still fails. The limit counts
  // the task atoms of the region, not those of the goal.
  EXPECT_EQ(failure(graph_->evidence_for_goal(goal)), "belief graph exceeds 10000 task atoms");
}

class EvidenceAndEdges : public BeliefGraphTest {};

TEST_F(EvidenceAndEdges, ConfidenceOutOfRangeStoresNothing) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  struct Case {
    float confidence;
    const char* message;
  };
  // A reflection or hypothesis uses its confidence as its importance too, and that is checked
  // first for being finite. NaN and infinity are therefore reported as a bad importance, while 1.5
  // and -0.1 are finite and fail only the range check on confidence.
  const Case cases[] = {
      {1.5f, "atom confidence must be between 0 and 1"},
      {-0.1f, "atom confidence must be between 0 and 1"},
      {std::numeric_limits<float>::quiet_NaN(), "atom importance must be finite"},
      {std::numeric_limits<float>::infinity(), "atom importance must be finite"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(graph_->add_reflection(Reflection{"insight", c.confidence}, goal)),
              c.message);
    EXPECT_EQ(failure(graph_->add_hypothesis(Hypothesis{"guess", c.confidence}, goal)),
              c.message);
  }
  // The refusal comes before the write, so no atom is left without its link.
  EXPECT_TRUE(atoms_of_kind("reflection").empty());
  EXPECT_TRUE(atoms_of_kind("hypothesis").empty());

  // 0.5 and 0.25 are exact in binary, so they are printed in the payload without a tail of digits.
  const std::uint64_t reflection = ok(graph_->add_reflection(Reflection{"stuck", 0.5f}, goal));
  EXPECT_EQ(stored_payload(reflection), R"({"confidence":0.5,"insight":"stuck"})");
  const std::uint64_t hypothesis = ok(graph_->add_hypothesis(Hypothesis{"maybe", 0.25f}, goal));
  EXPECT_EQ(stored_payload(hypothesis), R"({"confidence":0.25,"summary":"maybe"})");
  EXPECT_EQ(ok(graph_->edges_from(hypothesis, goal, EdgeKind::Refines)).size(), 1u);
  auto read = memory_->fetch_by_ids("agent", std::vector<std::int64_t>{
                                                 static_cast<std::int64_t>(reflection)});
  ASSERT_TRUE(read && read->front());
  // The one value given is stored in both columns.
  EXPECT_EQ(read->front()->importance, 0.5f);
  EXPECT_EQ(read->front()->confidence, 0.5f);
}

TEST_F(EvidenceAndEdges, EvidenceForGoalListsOnlyEvidenceInTaskOrder) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  const std::uint64_t other_goal = ok(graph_->add_goal(sample_goal("other")));
  const std::uint64_t t1 = ok(graph_->add_task(pending("one"), {}, goal));
  const std::uint64_t t_other = ok(graph_->add_task(pending("elsewhere"), {}, other_goal));
  const std::uint64_t t2 = ok(graph_->add_task(pending("two"), {}, goal));

  // The evidence on the second task is stored first, so an order by evidence id alone would put it
  // at the top. The expected list has the evidence of t1 before it.
  ok(graph_->add_evidence(Evidence{"tool", "late on t2"}, t2));
  ok(graph_->add_evidence(Evidence{"log", "on t1"}, t1));
  ok(graph_->add_evidence(Evidence{"x", "not this goal"}, t_other));
  // A reflection and a status atom also hang on t1. Neither may appear below, so the listing has
  // to check the kind of an atom and not only its edge.
  ok(graph_->add_reflection(Reflection{"a reflection on t1", 0.5f}, t1));
  ok(graph_->set_goal_status(t1, GoalStatus::Active));  // a status atom derived from t1
  // One piece of evidence is derived from two tasks of the goal, and it is listed once under each
  // of them.
  const std::uint64_t shared = ok(graph_->add_evidence(Evidence{"both", "shared"}, t1));
  ok(graph_->link(shared, t2, EdgeKind::DerivedFrom));
  // Without a source the pair starts with an empty string. Its second half is the text of the atom
  // and not the payload's content, or "c" would be expected below.
  const std::uint64_t sourceless = plant("evidence", R"({"content":"c"})", false);
  ok(graph_->link(sourceless, t2, EdgeKind::DerivedFrom));
  const std::uint64_t dropped = ok(graph_->add_evidence(Evidence{"gone", "forgotten"}, t2));
  // Forgotten after it was linked, so this evidence must drop out of the list although its task is
  // still there.
  forget(dropped);

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ok(graph_->evidence_for_goal(goal)),
            (Pairs{{"log", "on t1"}, {"both", "shared"},  // t1, by evidence id
                   {"tool", "late on t2"}, {"both", "shared"}, {"", "evidence"}}));
  EXPECT_EQ(ok(graph_->evidence_for_goal(other_goal)), (Pairs{{"x", "not this goal"}}));
}

TEST_F(EvidenceAndEdges, AZeroByteFromOutsideIsStoredAndReadBack) {
  // Goal, task and evidence texts may come from a model or a file. The
  // payload holds each U+0000 as the escape text; the atom's text keeps it.
  const std::string nul("a\0b", 3);
  const std::uint64_t goal = ok(graph_->add_goal(Goal{nul, {nul}, {}, std::nullopt}));
  const std::uint64_t task = ok(graph_->add_task(pending(nul), {}, goal));
  const std::uint64_t evidence = ok(graph_->add_evidence(Evidence{nul, nul}, task));

  // The doubled backslash in the source is one in the string. The prompt comes back as eight
  // characters, with the six of the escape standing where the zero byte was.
  EXPECT_EQ(ok(graph_->get_goal(goal))->prompt, "a\\u0000b");
  EXPECT_EQ(ok(graph_->get_goal(goal))->acceptance_criteria, std::vector<std::string>{"a\\u0000b"});
  EXPECT_EQ(ok(graph_->tasks()).front().second.description, "a\\u0000b");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The two halves differ because the source is read from the payload, which holds the escape
  // text, and the content from the atom's text, which keeps the real zero byte.
  EXPECT_EQ(ok(graph_->evidence_for_goal(goal)), (Pairs{{"a\\u0000b", nul}}));
  auto read = memory_->fetch_one("agent", static_cast<std::int64_t>(evidence));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text, nul);
  // In this raw string both backslashes are real. JSON writes a backslash as two, so the payload
  // holds the escape as plain text and not as an escape that would decode to a zero byte.
  EXPECT_EQ(llm::compact_json((*read)->payload), R"({"content":"a\\u0000b","source":"a\\u0000b"})");
}

TEST_F(EvidenceAndEdges, ProvenanceNeedsADirectRefinesToALiveImmutableGoal) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  const std::uint64_t other = ok(graph_->add_goal(sample_goal("other")));
  const std::uint64_t action = ok(graph_->add_task(pending("act"), {}, goal));
  // Gives a chain of two steps: `sub` refines `action`, which refines `goal`. It serves for both
  // the indirect case and the case of a mutable target.
  const std::uint64_t sub = ok(graph_->add_task(pending("sub"), {}, action));  // refines a task

  EXPECT_TRUE(ok(graph_->has_provenance(action, goal)));
  EXPECT_FALSE(ok(graph_->has_provenance(action, other)));  // refines another goal
  EXPECT_FALSE(ok(graph_->has_provenance(sub, goal)));      // only indirectly
  EXPECT_FALSE(ok(graph_->has_provenance(sub, action)));    // the "goal" is mutable
  // Forgetting the goal must come last, because the checks above need it live. The first of them
  // gave true for the same pair of ids.
  forget(goal);
  EXPECT_FALSE(ok(graph_->has_provenance(action, goal)));  // the goal is gone
}

TEST_F(EvidenceAndEdges, EdgeListingWalksEveryPage) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal()));
  // 1100 links to one goal make the listing go on past its first page, so an edge lost or repeated
  // where pages meet would show in the count or the order.
  std::vector<mem::AtomInput> inputs(1100, atom_input_for_kind("fact", "f"));
  for (mem::AtomInput& input : inputs) input.embedding = std::vector<float>(8, 0.5f);
  auto ids = memory_->remember_batch("agent", inputs);
  ASSERT_TRUE(ids) << ids.error().message();
  for (const std::int64_t id : *ids) ok(graph_->link(static_cast<std::uint64_t>(id), goal, EdgeKind::Refines));
  // A second edge between a pair already linked. It differs only in its kind, so it must be kept
  // beside the first and must not turn up in the Refines listing.
  ok(graph_->link(static_cast<std::uint64_t>(ids->front()), goal, EdgeKind::Causes));

  const auto refines = ok(graph_->edges_from(std::nullopt, goal, EdgeKind::Refines));
  ASSERT_EQ(refines.size(), 1100u);
  for (std::size_t i = 0; i < refines.size(); ++i) {
    // Edges come in the order of their source ids, which is the order in which the batch returned
    // them.
    EXPECT_EQ(refines[i].src, (*ids)[i]);
    EXPECT_EQ(refines[i].weight, 1.0f);
    EXPECT_FALSE(refines[i].evidence.has_value());
  }
  // With no filter at all the listing holds the 1100 Refines edges and the one Causes edge.
  EXPECT_EQ(ok(graph_->edges_from(std::nullopt, std::nullopt, std::nullopt)).size(), 1101u);
  // Both kinds of one pair, in the order of their names.
  const auto pair = ok(graph_->edges_from(static_cast<std::uint64_t>(ids->front()), goal, std::nullopt));
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].kind, EdgeKind::Causes);
  EXPECT_EQ(pair[1].kind, EdgeKind::Refines);
}

TEST_F(EvidenceAndEdges, RecallAppliesTheContext) {
  const std::uint64_t goal = ok(graph_->add_goal(sample_goal("parser unicode support")));
  const std::uint64_t task = ok(graph_->add_task(pending("parser unicode fix"), {}, goal));
  ok(graph_->add_evidence(Evidence{"test", "parser unicode test passed"}, task));
  ok(graph_->add_reflection(Reflection{"parser unicode needs care", 0.5f}, task));
  plant("fact", R"({})", false);

  // Hits are sorted by kind before they are compared, so the test depends on which atoms are found
  // and not on how they are ranked.
  auto kinds_of = [](const std::vector<mem::UnsealedAtom>& hits) {
    std::vector<std::string> kinds;
    for (const mem::UnsealedAtom& hit : hits) kinds.push_back(hit.kind);
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  };
  // The limit of 10 is above the five atoms stored, so only the context decides what is left out.
  // The agent's default drops the goal and the task.
  const auto agent = ok(graph_->recall_relevant("parser unicode", 10,
                                                mem::RecallContext::agent_default()));
  EXPECT_EQ(kinds_of(agent), (std::vector<std::string>{"evidence", "fact", "reflection"}));
  // A context with nothing set filters no kind, so all five atoms come back.
  const auto any_kind = ok(graph_->recall_relevant("parser unicode", 10, mem::RecallContext{}));
  EXPECT_EQ(kinds_of(any_kind),
            (std::vector<std::string>{"evidence", "fact", "goal", "reflection", "task"}));
  // Five atoms would match here, so the result of two shows that the limit is applied.
  EXPECT_EQ(ok(graph_->recall_relevant("parser unicode", 2, mem::RecallContext{})).size(), 2u);
  // A graph can be made over a region that doesn't exist. The error comes only with the first call
  // that needs the region.
  EXPECT_EQ(failure(BeliefGraph(memory_, "nowhere").recall_relevant("x", 1, mem::RecallContext{})),
            "region 'nowhere' not found (call create_region first)");
}

}  // namespace
}  // namespace orvanta::ai::test
