// BeliefGraph: the agent's persistent working memory over one memory region.
// Goals, goal statuses, tasks, hypotheses, evidence, reflections, self-model
// versions and audit records are atoms of that region; their relations are
// the engine's typed edges, always from the newer, dependent atom to the one
// it rests on (task refines goal, task depends_on task, evidence and
// reflection derived_from their subject, status derived_from goal,
// hypothesis refines goal, audit derived_from action and refines goal,
// self-model version supersedes its predecessor).
//
// Layer: ai. The graph stores nothing of its own: every operation is a short
// sequence of memory calls, each its own transaction, so an operation that
// stores an atom and then links it leaves the atom in place when a link
// fails. The plain operations take no lock; the two chain caches have a
// mutex each. Any number of graphs may be opened over one region, each with
// its own caches. The region must exist and be attached in the engine; the
// engine's errors come back unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/graph/belief_records.h"
#include "ai/graph/coinstantiation_check.h"
#include "ai/graph/graph_error.h"
#include "ai/graph/self_model_chain.h"
#include "common/result.h"
#include "mem/edges/edge_kind.h"

namespace orvanta::mem {
class Memory;
struct AtomInput;
struct Edge;
struct RecallContext;
struct UnsealedAtom;
}  // namespace orvanta::mem

namespace orvanta::sql {
class JsonValue;
}

namespace orvanta::ai {

struct VerifierAttestation;

// One atom of the discovery archive: its id, its text and the score its
// payload carries.
struct ScoredAtom {
  std::uint64_t atom_id = 0;
  std::string text;
  double score = 0;
};

// The outcome of replaying the audit chain. Breaches are data: each names
// the audit atom concerned and the reason; `valid` exactly when there is
// none.
struct ChainReport {
  bool valid = true;
  std::uint64_t total_checks = 0;
  std::vector<std::pair<std::uint64_t, std::string>> breaches;
};

// Bulk-read limits: one more atom than these fails the read.
inline constexpr std::uint64_t kMaxTaskAtoms = 10'000;
inline constexpr std::uint64_t kMaxAuditAtoms = 1'000'000;
inline constexpr std::uint64_t kMaxSelfModelAtoms = 4'096;
// Per kind, the archive read considers at most this many atoms (no error).
inline constexpr std::uint64_t kMaxArchiveAtoms = 1'000'000;

class BeliefGraph {
 public:
  BeliefGraph(std::shared_ptr<mem::Memory> memory, std::string region);
  BeliefGraph(const BeliefGraph&) = delete;
  BeliefGraph& operator=(const BeliefGraph&) = delete;
  ~BeliefGraph();

  const std::string& region() const noexcept { return region_; }
  mem::Memory& memory() const noexcept { return *memory_; }

  // ---- goals and tasks (belief_graph.cpp) ----
  // A new immutable goal atom.
  Result<std::uint64_t, GraphError> add_goal(const Goal& goal) const;
  // None when no live atom has the id.
  Result<std::optional<Goal>, GraphError> get_goal(std::uint64_t id) const;
  // Rewrites the goal's status atom, or creates it (text = the status name)
  // linked derived_from to the goal. The goal id is not checked: for a dead
  // id the link fails after the status atom is stored.
  Result<void, GraphError> set_goal_status(std::uint64_t goal_id, GoalStatus status) const;
  Result<std::optional<GoalStatus>, GraphError> get_goal_status(std::uint64_t goal_id) const;
  // A new task linked depends_on to each of `deps` (in order), then refines
  // to the goal; the first failing link ends the call, the task stays.
  Result<std::uint64_t, GraphError> add_task(const Task& task,
                                             const std::vector<std::uint64_t>& deps,
                                             std::uint64_t goal_id) const;
  Result<std::optional<Task>, GraphError> get_task(std::uint64_t id) const;
  // Rewrites the payload; the atom's text keeps its first description.
  Result<void, GraphError> update_task(std::uint64_t id, const Task& task) const;
  Result<void, GraphError> set_task_status(std::uint64_t id, TaskStatus status) const;
  // Every live task atom, ascending id; more than kMaxTaskAtoms fails. On a
  // plaintext region (and no read budget) each payload is read in place and
  // only one written otherwise is decoded whole.
  Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> tasks() const;
  // The same with every atom decoded whole: the road of encrypted regions
  // and budgeted reads, and tasks' reference.
  Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> tasks_decoded() const;
  // Pending tasks whose depends_on targets are all done tasks, ascending id
  // (task_dispatch.cpp); a target that is not a task blocks for ever.
  Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> next_unblocked_tasks() const;
  // The same over the region's live edges as fetch_edges lists them (each
  // edge joined to its two atoms): the road of budgeted reads, and
  // next_unblocked_tasks' reference.
  Result<std::vector<std::pair<std::uint64_t, Task>>, GraphError> next_unblocked_tasks_joined() const;
  // Sets the task failed with `reason` as its last error, one more attempt
  // (saturating); "task {} not found" when it does not exist.
  Result<void, GraphError> fail_task(std::uint64_t id, std::string reason) const;

  // ---- evidence, reflections, hypotheses ----
  Result<std::uint64_t, GraphError> add_evidence(const Evidence& evidence,
                                                 std::uint64_t supports) const;
  // (source, content) of every evidence atom derived from a task that
  // refines the goal, in task order; once per task it supports.
  Result<std::vector<std::pair<std::string, std::string>>, GraphError> evidence_for_goal(
      std::uint64_t goal_id) const;
  Result<std::uint64_t, GraphError> add_reflection(const Reflection& reflection,
                                                   std::uint64_t about) const;
  Result<std::uint64_t, GraphError> add_hypothesis(const Hypothesis& hypothesis,
                                                   std::uint64_t refines_goal) const;
  // The action refines the goal directly and the goal is a live immutable atom.
  Result<bool, GraphError> has_provenance(std::uint64_t action_id, std::uint64_t goal_id) const;

  // ---- edges and recall ----
  // Every live edge matching the filters (absent: any), in (src, dst, kind
  // name) order, read with one statement.
  Result<std::vector<mem::Edge>, GraphError> edges_from(std::optional<std::uint64_t> src,
                                                        std::optional<std::uint64_t> dst,
                                                        std::optional<mem::EdgeKind> kind) const;
  // Adds or refreshes the edge with weight 1.0 and no evidence.
  Result<void, GraphError> link(std::uint64_t src, std::uint64_t dst, mem::EdgeKind kind) const;
  Result<std::vector<mem::UnsealedAtom>, GraphError> recall_relevant(
      const std::string& query, std::uint64_t k, const mem::RecallContext& context) const;

  // ---- audit chain (audit_chain.cpp) ----
  // Appends the check (its version, time and hashes overwritten) as an
  // immutable audit atom chained on the newest one, then links it
  // derived_from the action atom and refines the goal. Anchors must be live
  // immutable atoms. A failing link leaves the record stored as the chain's
  // newest.
  Result<std::uint64_t, GraphError> record_check(CoInstantiationCheck check,
                                                 std::uint64_t action_atom_id);
  // Replays the chain: every record's anchors, immutability, link to its
  // predecessor and hash. On a plaintext region (and no read budget) each
  // record's hashed fields are read in place from the stored payload, and
  // only a payload written otherwise is decoded whole.
  Result<ChainReport, GraphError> verify_chain() const;
  // The same with every record decoded whole first: the road of encrypted
  // regions and budgeted reads, and verify_chain's reference.
  Result<ChainReport, GraphError> verify_chain_decoded() const;
  Result<std::vector<CoInstantiationCheck>, GraphError> export_audit_trail() const;

  // ---- model-call traces (llm_trace_store.cpp) ----
  // Stores one immutable "llm_trace" atom with text `request_hash` (not
  // checked for form) and the payload {"cost_usd" (null when absent or not
  // finite), "model_id", "prompt" (only when given), "recorded_at_micros",
  // "response"}; its id. A response holding U+0000 is stored in storable
  // form, and its exact compact JSON text beside it as "response_json".
  Result<std::uint64_t, GraphError> record_llm_call(std::string_view request_hash,
                                                    std::string_view model_id,
                                                    sql::JsonValue response,
                                                    std::optional<double> cost_usd,
                                                    const sql::JsonValue* prompt) const;
  // (request hash, response) of every live trace whose payload has a
  // "response", ascending id; more than kMaxTraceAtoms traces fails. The
  // response is the one "response_json" holds when that is JSON text.
  Result<std::vector<std::pair<std::string, sql::JsonValue>>, GraphError> load_llm_traces() const;
  // The string "model_id" of the newest live trace; none when there is no
  // trace or that one has none (older traces are not consulted).
  Result<std::optional<std::string>, GraphError> llm_model_id() const;

  // ---- discovery archive (discovery_atoms.cpp) ----
  // A mutable "candidate" atom: text = the artifact's compact JSON, payload
  // {"score"}. A NaN or infinite score fails before anything is stored.
  Result<std::uint64_t, GraphError> add_candidate(std::string_view artifact_text,
                                                  double score) const;
  // An immutable "verified_construction" / "verified_lemma" atom with the
  // candidate atom's text (its kind is not checked), the payload
  // {"candidate", "checked_at_micros", "checker_id", "checker_version",
  // "score"}, importance = the score as a float, linked derived_from to the
  // candidate. A non-finite score fails first, a dead candidate with
  // CandidateNotFound; a failing link leaves the artifact stored.
  Result<std::uint64_t, GraphError> add_verified_artifact(std::uint64_t candidate_atom,
                                                          DiscoveryKind kind,
                                                          const VerifierAttestation& attestation,
                                                          double score) const;
  // The k atoms of the kinds with the highest payload "score" (0.0 unless
  // it is a finite number), best first; ties keep the kinds' order, then
  // the engine's fetch order. Reads up to kMaxArchiveAtoms atoms per kind.
  Result<std::vector<ScoredAtom>, GraphError> top_scored(const std::vector<std::string>& kinds,
                                                         std::size_t k) const;

  // ---- self-model chain (self_model_chain.cpp) ----
  // The first version; refused once any version exists.
  Result<std::uint64_t, GraphError> set_self_model(const SelfModel& model);
  // A new version superseding the head, which becomes the new head.
  Result<std::uint64_t, GraphError> supersede_self_model(const SelfModel& model);
  // The head: cached, else found from the store (none: no version).
  Result<std::optional<std::uint64_t>, GraphError> current_self_model();
  // The head found from the store, never from the cache.
  Result<std::optional<std::uint64_t>, GraphError> verify_self_model_chain() const;

 private:
  struct AuditTip {
    std::uint64_t atom_id = 0;
    std::string this_hash;
  };

  // Stores one atom built from `input`, its payload in storable form (see
  // storable_json); its id.
  Result<std::uint64_t, GraphError> remember(const mem::AtomInput& input) const;
  // The same, then one edge from it to `target`; a failing link leaves the
  // atom stored.
  Result<std::uint64_t, GraphError> remember_linked(const mem::AtomInput& input,
                                                    std::uint64_t target, mem::EdgeKind kind) const;
  // Decoded audit records of the region, ascending id, with the atoms' ids
  // and immutable flags; more than kMaxAuditAtoms fails.
  struct StoredCheck;
  Result<std::vector<StoredCheck>, GraphError> stored_checks() const;
  // The report over the records' links, in ascending id.
  struct ChainLink;
  Result<ChainReport, GraphError> chain_report(std::span<const ChainLink> links) const;
  // The hash the next record chains on, read inside the audit lock.
  Result<std::string, GraphError> previous_audit_hash();

  std::shared_ptr<mem::Memory> memory_;
  std::string region_;

  std::mutex audit_mutex_;
  std::optional<AuditTip> audit_tip_;

  std::mutex self_model_mutex_;
  std::optional<std::uint64_t> self_model_head_;
};

}  // namespace orvanta::ai
