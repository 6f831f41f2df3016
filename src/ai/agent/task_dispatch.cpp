// Choosing the next task and building the messages of a task turn.
#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "ai/agent/agent.h"
#include "ai/graph/belief_graph.h"
#include "ai/graph/graph_ids.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edges.h"
#include "mem/engine.h"
#include "mem/recall/read_limits.h"

namespace orvanta::ai {

namespace {

using ReadyTasks = std::vector<std::pair<std::uint64_t, Task>>;

// The pending tasks of `all` not in `blocked`, in their order.
ReadyTasks unblocked_of(std::vector<std::pair<std::uint64_t, Task>>& all,
                        const std::unordered_set<std::uint64_t>& blocked) {
  ReadyTasks ready;
  for (auto& [id, task] : all) {
    if (task.status == TaskStatus::Pending && !blocked.contains(id)) {
      ready.emplace_back(id, std::move(task));
    }
  }
  return ready;
}

}  // namespace

// A task is blocked by any depends_on edge of the region's live edges from
// it to an atom that is not a done task. The edges' ends are read from the
// edge table alone: an edge from a live task to a live task is live, and
// the other targets are looked up together, once each. Tasks come in
// ascending id, so an id's task is found by its offset or by binary search.
// While a read budget is set, the charges of the edge listing stand: the
// joined road runs.
Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> BeliefGraph::next_unblocked_tasks()
    const {
  if (mem::read_limits::current_budget(mem::BudgetStack::Rows) ||
      mem::read_limits::current_budget(mem::BudgetStack::Results))
    return next_unblocked_tasks_joined();
  auto all = ORV_TRY(tasks());
  // Task ids are dense when the region holds mostly tasks: then a table by
  // id offset answers where a task stands, else a binary search of `all`.
  constexpr std::uint32_t kNoTask = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> by_offset;
  const std::uint64_t first = all.empty() ? 0 : all.front().first;
  const std::uint64_t span = all.empty() ? 0 : all.back().first - first + 1;
  if (span != 0 && span <= 4 * all.size() + 64) {
    by_offset.assign(span, kNoTask);
    for (std::size_t i = 0; i < all.size(); ++i)
      by_offset[all[i].first - first] = static_cast<std::uint32_t>(i);
  }
  // The position of task `id` in `all`, or none.
  auto position_of = [&](std::uint64_t id) -> std::optional<std::size_t> {
    if (!by_offset.empty()) {
      if (id < first || id - first >= by_offset.size() || by_offset[id - first] == kNoTask)
        return std::nullopt;
      return by_offset[id - first];
    }
    const auto found = std::lower_bound(all.begin(), all.end(), id,
                                        [](const auto& task, std::uint64_t v) { return task.first < v; });
    if (found == all.end() || found->first != id) return std::nullopt;
    return static_cast<std::size_t>(found - all.begin());
  };
  const std::vector<std::pair<std::int64_t, std::int64_t>> ends =
      ORV_TRY(memory_->stored_edge_ends(region_, mem::EdgeKind::DependsOn));
  std::vector<bool> blocked(all.size(), false);
  std::vector<std::pair<std::size_t, std::int64_t>> to_other;  // (task position, target not a task)
  for (const auto& [src, dst] : ends) {
    const std::optional<std::size_t> source = position_of(graph_id(src));
    if (!source) continue;
    const std::optional<std::size_t> target = position_of(graph_id(dst));
    if (!target) {
      to_other.emplace_back(*source, dst);
    } else if (all[*target].second.status != TaskStatus::Done) {
      blocked[*source] = true;
    }
  }
  if (!to_other.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(to_other.size());
    for (const auto& [task, target] : to_other) ids.push_back(target);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::vector<std::optional<mem::UnsealedAtom>> live =
        ORV_TRY(memory_->fetch_by_ids(region_, ids));
    for (const auto& [task, target] : to_other) {
      const std::size_t at = static_cast<std::size_t>(
          std::lower_bound(ids.begin(), ids.end(), target) - ids.begin());
      if (live[at]) blocked[task] = true;
    }
  }
  ReadyTasks ready;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].second.status == TaskStatus::Pending && !blocked[i])
      ready.emplace_back(all[i].first, std::move(all[i].second));
  }
  return ready;
}

Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError>
BeliefGraph::next_unblocked_tasks_joined() const {
  auto all = ORV_TRY(tasks());
  std::unordered_map<std::uint64_t, TaskStatus> status_of;
  for (const auto& [id, task] : all) status_of.emplace(id, task.status);
  const std::vector<mem::Edge> deps =
      ORV_TRY(edges_from(std::nullopt, std::nullopt, mem::EdgeKind::DependsOn));
  std::unordered_set<std::uint64_t> blocked;
  for (const mem::Edge& dep : deps) {
    const auto found = status_of.find(static_cast<std::uint64_t>(dep.dst));
    if (found == status_of.end() || found->second != TaskStatus::Done) {
      blocked.insert(static_cast<std::uint64_t>(dep.src));
    }
  }
  return unblocked_of(all, blocked);
}

Result<void, GraphError> BeliefGraph::fail_task(std::uint64_t id, std::string reason) const {
  std::optional<Task> task = ORV_TRY(get_task(id));
  if (!task) return std::unexpected(GraphError::TaskNotFound{id});
  task->status = TaskStatus::Failed;
  if (task->attempts != std::numeric_limits<std::uint32_t>::max()) ++task->attempts;
  task->last_error = std::move(reason);
  return update_task(id, *task);
}

Result<bool, GraphError> budget_pressure(const RunContext& run) {
  const auto all = ORV_TRY(run.graph.tasks());
  std::uint64_t pending = 0;
  for (const auto& [id, task] : all) pending += task.status == TaskStatus::Pending ? 1 : 0;
  const std::uint64_t steps_left =
      run.steps >= run.budget.max_steps ? 0 : run.budget.max_steps - run.steps;
  return pending > 0 && steps_left < pending;
}

Result<AgentState, GraphError> Agent::idle_transition(const RunContext& run) {
  const auto all = ORV_TRY(run.graph.tasks());
  for (const auto& [id, task] : all) {
    if (task.status == TaskStatus::Failed) {
      return AgentState{ReplanState{{ReplanTrigger::Kind::TaskFailed, id}}};
    }
  }
  return AgentState{ConvergeState{}};
}

Result<std::vector<llm::ChatMessage>, GraphError> Agent::task_messages(
    const RunContext& run, const Task& task, const std::string& prompt_text,
    const TaskHistory& history) {
  std::string user;
  if (run.goal) {
    // An unreadable goal only drops the goal line.
    auto goal = run.graph.get_goal(*run.goal);
    if (goal && *goal) user += "Goal: " + (*goal)->prompt + "\n";
  }
  if (run.config.recall_context_k > 0) {
    const std::vector<mem::UnsealedAtom> hits = ORV_TRY(
        run.graph.recall_relevant(task.description, run.config.recall_context_k, run.config.recall_context));
    if (!hits.empty()) {
      user += "Relevant context:\n";
      for (const mem::UnsealedAtom& hit : hits) user += "- " + hit.text + "\n";
    }
  }
  user += "Current subtask: " + task.description;
  std::vector<llm::ChatMessage> messages;
  messages.reserve(2 + history.size());
  messages.push_back(llm::ChatMessage::system(prompt_text));
  messages.push_back(llm::ChatMessage::user(std::move(user)));
  messages.insert(messages.end(), history.begin(), history.end());
  return messages;
}

TaskHistory Agent::extend_history(TaskHistory history, const ModelTurn& turn,
                                  const std::vector<ToolOutcome>& results) {
  history.push_back(llm::ChatMessage::assistant(turn.content, turn.tool_calls));
  for (const auto& [call, result] : results) {
    if (result) {
      history.push_back(llm::ChatMessage::tool(call.id, *result, false));
    } else {
      history.push_back(llm::ChatMessage::tool(call.id, "tool error: " + result.error().message(), true));
    }
  }
  return history;
}

}  // namespace orvanta::ai
