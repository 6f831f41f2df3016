/*
 * Turns typed records into stored atoms and edges of one memory region and reads them back. A
 * write builds an atom input for its kind, replaces the payload with the record's JSON, passes
 * through `remember` and, for records that rest on another atom, ends in `link`. A read fetches
 * atoms by id or kind and hands the payload to the matching `*_from_payload` reader, so the two
 * sides must agree on member names. Ids cross the engine boundary through `engine_id` and
 * `graph_id`. These methods leave the cache members alone and share only the memory pointer and
 * the region name.
 */
#include "ai/graph/belief_graph.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/graph_ids.h"
#include "ai/graph/payload_views.h"
#include "ai/graph/plain_atom_rows.h"
#include "ai/graph/storable_json.h"
#include "llm/wire_json.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "mem/recall/recall_context.h"
#include "mem/recall/recall_records.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {
namespace {

using mem::EdgeKind;
using sql::JsonValue;

// The largest page the engine accepts: every matching edge comes from one
// statement (a keyset page per 1,024 edges re-read the edge table each time).
constexpr std::uint64_t kWholeEdgePage =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1;

// An absent id becomes a filter that accepts any atom, so callers of `edges_from` can leave either
// end of the edge open.
mem::IdFilter id_filter(std::optional<std::uint64_t> id) {
  return id ? mem::IdFilter::one(engine_id(*id)) : mem::IdFilter::any();
}

}  // namespace

// The graph shares ownership of the memory and dereferences the pointer without a null check, so
// it must not be null.
BeliefGraph::BeliefGraph(std::shared_ptr<mem::Memory> memory, std::string region)
    : memory_(std::move(memory)), region_(std::move(region)) {}

BeliefGraph::~BeliefGraph() = default;

// The input is copied only when its payload holds a NUL, since the caller's input is const and
// just the payload needs replacing. Atoms written in this file all go through here, which keeps
// that conversion in one place.
Result<std::uint64_t, GraphError> BeliefGraph::remember(const mem::AtomInput& input) const {
  if (json_holds_nul(input.payload)) {
    mem::AtomInput stored = input;
    stored.payload = storable_json(input.payload);
    return graph_id(ORV_TRY(memory_->remember(region_, stored)));
  }
  return graph_id(ORV_TRY(memory_->remember(region_, input)));
}

// ---- goals ----

Result<std::uint64_t, GraphError> BeliefGraph::add_goal(const Goal& goal) const {
  mem::AtomInput input = atom_input_for_kind("goal", goal.prompt);
  input.payload = goal_payload(goal);
  // `has_provenance` accepts only a goal whose atom carries this flag; without it every check
  // against the goal would return false.
  input.immutable = true;
  return remember(input);
}

// A missing atom gives an empty optional, while an atom without a usable "prompt" gives an error.
// The atom's kind is not compared, so the payload alone decides whether the id reads as a goal.
Result<std::optional<Goal>, GraphError> BeliefGraph::get_goal(std::uint64_t id) const {
  const std::optional<mem::UnsealedAtom> atom =
      ORV_TRY(memory_->fetch_one(region_, engine_id(id)));
  if (!atom) return std::optional<Goal>();
  return std::optional<Goal>(ORV_TRY(goal_from_payload(atom->payload)));
}

namespace {

// The status atom is found by this payload member, not by its edge. The name and the integer form
// must match what `goal_status_payload` writes, or lookups would find nothing and each status
// change would add another atom.
JsonValue goal_ref_filter(std::uint64_t goal_id) {
  sql::JsonObject::Members members;
  members.push_back({"goal_ref", llm::json_unsigned(goal_id)});
  return JsonValue::object(sql::JsonObject::from_unsorted(std::move(members)));
}

}  // namespace

Result<void, GraphError> BeliefGraph::set_goal_status(std::uint64_t goal_id,
                                                      GoalStatus status) const {
  const std::uint64_t now = graph_id(mem::now_micros());
  const JsonValue filter = goal_ref_filter(goal_id);
  const std::vector<mem::UnsealedAtom> found =
      ORV_TRY(memory_->fetch_kind(region_, "goal_status", &filter, 1));
  JsonValue payload = goal_status_payload(goal_id, status, now);
  if (!found.empty()) {
    // Only the payload changes here, so the atom's text keeps the first status name. A goal set
    // active and then achieved has text "active" and payload status "achieved", which is why
    // `get_goal_status` reads the payload.
    ORV_CHECK(memory_->update_atom_payload(region_, found.front().id, payload));
    return {};
  }
  mem::AtomInput input = atom_input_for_kind("goal_status", goal_status_name(status));
  input.payload = std::move(payload);
  const std::uint64_t status_id = ORV_TRY(remember(input));
  return link(status_id, goal_id, EdgeKind::DerivedFrom);
}

Result<std::optional<GoalStatus>, GraphError> BeliefGraph::get_goal_status(
    std::uint64_t goal_id) const {
  const JsonValue filter = goal_ref_filter(goal_id);
  const std::vector<mem::UnsealedAtom> found =
      ORV_TRY(memory_->fetch_kind(region_, "goal_status", &filter, 1));
  if (found.empty()) return std::optional<GoalStatus>();
  return std::optional<GoalStatus>(ORV_TRY(goal_status_from_payload(found.front().payload)));
}

// ---- tasks ----

Result<std::uint64_t, GraphError> BeliefGraph::add_task(const Task& task,
                                                        const std::vector<std::uint64_t>& deps,
                                                        std::uint64_t goal_id) const {
  mem::AtomInput input = atom_input_for_kind("task", task.description);
  input.payload = task_payload(task);
  const std::uint64_t task_id = ORV_TRY(remember(input));
  // The task atom must exist before this loop because its id is the source of each edge. An empty
  // `deps` adds none, leaving just the edge to the goal.
  for (const std::uint64_t dep : deps) ORV_CHECK(link(task_id, dep, EdgeKind::DependsOn));
  ORV_CHECK(link(task_id, goal_id, EdgeKind::Refines));
  return task_id;
}

Result<std::optional<Task>, GraphError> BeliefGraph::get_task(std::uint64_t id) const {
  const std::optional<mem::UnsealedAtom> atom =
      ORV_TRY(memory_->fetch_one(region_, engine_id(id)));
  if (!atom) return std::optional<Task>();
  return std::optional<Task>(ORV_TRY(task_from_payload(atom->payload)));
}

Result<void, GraphError> BeliefGraph::update_task(std::uint64_t id, const Task& task) const {
  ORV_CHECK(memory_->update_atom_payload(region_, engine_id(id), task_payload(task)));
  return {};
}

// The whole task is read first because `update_task` replaces the complete payload; description,
// attempts and last error are carried over unchanged.
Result<void, GraphError> BeliefGraph::set_task_status(std::uint64_t id, TaskStatus status) const {
  std::optional<Task> task = ORV_TRY(get_task(id));
  if (!task) return std::unexpected(GraphError::TaskNotFound{id});
  task->status = status;
  return update_task(id, *task);
}

Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> BeliefGraph::tasks_decoded()
    const {
  const std::vector<mem::UnsealedAtom> atoms =
      ORV_TRY(memory_->fetch_kind(region_, "task", nullptr, kMaxTaskAtoms + 1));
  if (atoms.size() > kMaxTaskAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"task", kMaxTaskAtoms});
  }
  std::vector<std::pair<std::uint64_t, Task>> out;
  out.reserve(atoms.size());
  for (const mem::UnsealedAtom& atom : atoms) {
    out.emplace_back(graph_id(atom.id), ORV_TRY(task_from_payload(atom.payload)));
  }
  return out;
}

Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> BeliefGraph::tasks() const {
  mem::FetchQuery query;
  query.kind = "task";
  query.limit = kMaxTaskAtoms + 1;
  const std::optional<std::vector<sql::Row>> rows =
      ORV_TRY(memory_->scan_plain_rows(region_, query));
  // No value means the rows can't be read in place, and the decoding path takes over. An engaged
  // but empty list is a region without tasks and yields an empty result.
  if (!rows) return tasks_decoded();
  std::vector<std::pair<std::uint64_t, Task>> out(rows->size());
  // Sized up front because the callbacks fill slots by row index: one sets the task, the other the
  // id. A payload the view can't read returns false, and its slot keeps a default task until the
  // decoded payloads are applied below.
  const DecodedPayloads decoded = ORV_TRY(read_plain_atom_rows(
      *rows,
      [&](std::size_t i, std::span<const std::uint8_t> jsonb) {
        const std::optional<TaskPayloadView> view = view_task_payload(jsonb);
        if (view) out[i].second = view->task();
        return view.has_value();
      },
      [&](std::size_t i, const mem::AtomRowCells& cells) { out[i].first = graph_id(cells.id); }));
  if (out.size() > kMaxTaskAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"task", kMaxTaskAtoms});
  }
  // `at` is the row's index in `out`, so a task decoded here lands beside the id already stored
  // there and ascending order is kept.
  for (const auto& [at, fields] : decoded) out[at].second = ORV_TRY(task_from_payload(fields.payload));
  return out;
}

// ---- evidence, reflections, hypotheses ----

Result<std::uint64_t, GraphError> BeliefGraph::remember_linked(const mem::AtomInput& input,
                                                               std::uint64_t target,
                                                               EdgeKind kind) const {
  const std::uint64_t id = ORV_TRY(remember(input));
  ORV_CHECK(link(id, target, kind));
  return id;
}

Result<std::uint64_t, GraphError> BeliefGraph::add_evidence(const Evidence& evidence,
                                                            std::uint64_t supports) const {
  mem::AtomInput input = atom_input_for_kind("evidence", evidence.content);
  input.payload = evidence_payload(evidence);
  return remember_linked(input, supports, EdgeKind::DerivedFrom);
}

// Walks goal to tasks to evidence, with one edge read per task, another per task that refines the
// goal, and one fetch per derived edge. With 3 tasks, 2 of them refining the goal with 4 derived
// edges each, that is 3 + 2 + 8 = 13 reads after the task list.
Result<std::vector<std::pair<std::string, std::string>>, GraphError>
BeliefGraph::evidence_for_goal(std::uint64_t goal_id) const {
  const auto all_tasks = ORV_TRY(tasks());
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [task_id, task] : all_tasks) {
    const auto refines = ORV_TRY(edges_from(task_id, goal_id, EdgeKind::Refines));
    if (refines.empty()) continue;
    const auto derived = ORV_TRY(edges_from(std::nullopt, task_id, EdgeKind::DerivedFrom));
    for (const mem::Edge& edge : derived) {
      std::optional<mem::UnsealedAtom> atom =
          ORV_TRY(memory_->fetch_one(region_, edge.src));
      // Reflections are also linked derived_from their subject, so the edge kind alone doesn't
      // identify evidence. An atom that is no longer found is skipped, not reported as an error.
      if (!atom || atom->kind != "evidence") continue;
      const std::string* source = llm::json_string_member(atom->payload, "source");
      // The content comes from the atom's text, which `add_evidence` sets to the same string as
      // the payload's "content". A missing "source" becomes an empty string and the entry is kept.
      out.emplace_back(source != nullptr ? *source : std::string(), atom->text);
    }
  }
  return out;
}

// The engine refuses a non-finite or out-of-range confidence before storing
// anything: importance carries the same value and is checked first.
Result<std::uint64_t, GraphError> BeliefGraph::add_reflection(const Reflection& reflection,
                                                              std::uint64_t about) const {
  mem::AtomInput input = atom_input_for_kind("reflection", reflection.insight);
  input.payload = reflection_payload(reflection);
  input.score = input.confidence = reflection.confidence;
  return remember_linked(input, about, EdgeKind::DerivedFrom);
}

Result<std::uint64_t, GraphError> BeliefGraph::add_hypothesis(const Hypothesis& hypothesis,
                                                              std::uint64_t refines_goal) const {
  mem::AtomInput input = atom_input_for_kind("hypothesis", hypothesis.summary);
  input.payload = hypothesis_payload(hypothesis);
  input.score = input.confidence = hypothesis.confidence;
  return remember_linked(input, refines_goal, EdgeKind::Refines);
}

// The edge is tested first, so the goal is fetched only when the action refines it. A goal that no
// longer exists gives false, not an error.
Result<bool, GraphError> BeliefGraph::has_provenance(std::uint64_t action_id,
                                                     std::uint64_t goal_id) const {
  const auto refines = ORV_TRY(edges_from(action_id, goal_id, EdgeKind::Refines));
  if (refines.empty()) return false;
  const std::optional<mem::UnsealedAtom> goal =
      ORV_TRY(memory_->fetch_one(region_, engine_id(goal_id)));
  return goal.has_value() && goal->immutable;
}

// ---- edges and recall ----

Result<std::vector<mem::Edge>, GraphError> BeliefGraph::edges_from(
    std::optional<std::uint64_t> src, std::optional<std::uint64_t> dst,
    std::optional<EdgeKind> kind) const {
  const mem::IdFilter src_filter = id_filter(src);
  const mem::IdFilter dst_filter = id_filter(dst);
  mem::EdgePage page = ORV_TRY(
      memory_->edge_page(region_, src_filter, dst_filter, kind, std::nullopt, kWholeEdgePage));
  // The explicit move is needed because `edges` is a member of a local, which a plain return would
  // copy.
  return std::move(page.edges);
}

Result<void, GraphError> BeliefGraph::link(std::uint64_t src, std::uint64_t dst,
                                           EdgeKind kind) const {
  ORV_CHECK(memory_->link(region_, engine_id(src), engine_id(dst), 1.0f, kind, std::nullopt));
  return {};
}

Result<std::vector<mem::UnsealedAtom>, GraphError> BeliefGraph::recall_relevant(
    const std::string& query, std::uint64_t k, const mem::RecallContext& context) const {
  // Text only, the general default weights, nothing filtered or expanded
  // until the context says otherwise.
  mem::RecallQuery request;
  request.text = query;
  request.k = k;
  return ORV_TRY(memory_->recall(region_, context.overlay(std::move(request))));
}

}  // namespace orvanta::ai
