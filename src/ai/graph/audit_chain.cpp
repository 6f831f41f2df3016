// The audit chain of co-instantiation checks: immutable "audit" atoms in
// ascending id order, each carrying the stored hash of the one before it.
#include <fmt/core.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <deque>
#include <map>

#include "ai/graph/atom_input_for_kind.h"
#include "ai/graph/belief_graph.h"
#include "ai/graph/graph_ids.h"
#include "ai/graph/payload_views.h"
#include "ai/graph/plain_atom_rows.h"
#include "common/pool_handoff.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/lifecycle/maintenance_fetch.h"
#include "sql/json/json_value.h"

namespace orvanta::ai {

using mem::EdgeKind;

// A decoded audit record with the id and immutable flag of its atom, which the replay needs to
// name a breach and to detect a mutable record.
struct BeliefGraph::StoredCheck {
  std::uint64_t atom_id = 0;
  bool immutable = false;
  CoInstantiationCheck check;
};

namespace {

// Audit rows read and hashed by one task of the pool.
constexpr std::size_t kAuditRowsPerRun = 512;

// Checks that an anchor is a live immutable atom.
template <class NotFound, class Mutable>
Result<void, GraphError> check_anchor(mem::Memory& memory, const std::string& region,
                                      std::uint64_t id) {
  // The error types are template parameters so that goal and self-model anchors share this body
  // yet fail with distinct errors.
  const std::optional<mem::UnsealedAtom> atom =
      ORV_TRY(memory.fetch_one(region, engine_id(id)));
  if (!atom) return std::unexpected(NotFound{id});
  if (!atom->immutable) return std::unexpected(Mutable{id});
  return {};
}

}  // namespace

// Called by record_check with audit_mutex_ held, since it reads and writes audit_tip_.
Result<std::string, GraphError> BeliefGraph::previous_audit_hash() {
  // The newest live audit atom is read every time, so records written
  // through another handle over the region keep one linear chain; the cached
  // tip only spares decoding the record this handle already knows.
  const std::optional<mem::UnsealedAtom> newest = ORV_TRY(memory_->fetch_last(region_, "audit"));
  // With no live audit atom the next record starts the chain. Its prev_hash is empty, which is
  // what chain_report expects of the first link.
  if (!newest) {
    audit_tip_.reset();
    return std::string();
  }
  // If this handle wrote atom 7 and another has since written 9, the ids differ and the record of
  // 9 is decoded instead of reusing the hash of 7.
  if (audit_tip_ && audit_tip_->atom_id == graph_id(newest->id)) return audit_tip_->this_hash;
  CoInstantiationCheck stored = ORV_TRY(CoInstantiationCheck::from_payload(newest->payload));
  audit_tip_ = AuditTip{graph_id(newest->id), std::move(stored.this_hash)};
  return audit_tip_->this_hash;
}

// Appends one check to the chain. Both anchors are checked before anything is written, and the
// version, timestamp and both hashes of the passed check are overwritten here.
Result<std::uint64_t, GraphError> BeliefGraph::record_check(CoInstantiationCheck check,
                                                            std::uint64_t action_atom_id) {
  ORV_CHECK((check_anchor<GraphError::GoalNotFound, GraphError::GoalMutable>(*memory_, region_,
                                                                             check.goal_ref)));
  ORV_CHECK((check_anchor<GraphError::SelfModelNotFound, GraphError::SelfModelMutable>(
      *memory_, region_, check.self_model_ref)));

  // Held from reading the tip until the new atom is stored; otherwise two threads using this graph
  // could read the same predecessor and fork the chain.
  const std::lock_guard lock(audit_mutex_);
  check.version = 1;
  check.timestamp_micros = graph_id(mem::now_micros());
  check.prev_hash = ORV_TRY(previous_audit_hash());
  // Computed once the fields above are final, because verification recomputes the hash from the
  // stored record. The payload is built afterwards so that it carries both hashes.
  check.this_hash = check.compute_hash();

  mem::AtomInput input = atom_input_for_kind("audit", check.action_id);
  input.payload = check.to_payload();
  input.immutable = true;
  // Any verdict other than Pass is stored with confidence 0.
  input.confidence = check.verdict == CheckVerdict::Pass ? 1.0f : 0.0f;
  const std::uint64_t audit_id = ORV_TRY(remember(input));
  // The tip moves as soon as the atom is stored, before the edges are added, so it matches the
  // chain even when a link below fails and the call returns an error.
  audit_tip_ = AuditTip{audit_id, check.this_hash};

  ORV_CHECK(link(audit_id, action_atom_id, EdgeKind::DerivedFrom));
  ORV_CHECK(link(audit_id, check.goal_ref, EdgeKind::Refines));
  return audit_id;
}

Result<std::vector<BeliefGraph::StoredCheck>, GraphError> BeliefGraph::stored_checks() const {
  // Asks for one atom more than the limit, so an oversized chain is reported as an error and not
  // silently cut to a prefix that might verify.
  const std::vector<mem::UnsealedAtom> atoms =
      ORV_TRY(memory_->fetch_kind(region_, "audit", nullptr, kMaxAuditAtoms + 1));
  if (atoms.size() > kMaxAuditAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"audit", kMaxAuditAtoms});
  }
  std::vector<StoredCheck> out;
  out.reserve(atoms.size());
  for (const mem::UnsealedAtom& atom : atoms) {
    // One payload that cannot be decoded fails the whole call; no partial list is returned.
    CoInstantiationCheck check = ORV_TRY(CoInstantiationCheck::from_payload(atom.payload));
    out.push_back(StoredCheck{graph_id(atom.id), atom.immutable, std::move(check)});
  }
  return out;
}

// One record as the replay checks it; the texts view the record's storage.
struct BeliefGraph::ChainLink {
  std::uint64_t atom_id = 0;
  bool immutable = false;
  std::uint64_t goal_ref = 0;
  std::uint64_t self_model_ref = 0;
  std::string_view prev_hash;
  std::string_view this_hash;
  // Worked out by whoever builds the link, while the full record is at hand, so chain_report
  // compares texts and never hashes.
  bool hash_matches = false;
};

// Replays links given in chain order. Defects in the records are collected as breaches, and an
// error is returned only when reading an anchor fails. No links at all give a valid report with
// zero checks.
Result<ChainReport, GraphError> BeliefGraph::chain_report(std::span<const ChainLink> links) const {
  // Each distinct anchor is read once: present, and immutable.
  struct Anchor {
    bool live = false;
    bool immutable = false;
  };
  std::map<std::uint64_t, Anchor> anchors;
  for (const ChainLink& link : links) {
    for (const std::uint64_t id : {link.goal_ref, link.self_model_ref}) {
      if (anchors.contains(id)) continue;
      const std::optional<mem::UnsealedAtom> atom =
          ORV_TRY(memory_->fetch_one(region_, engine_id(id)));
      // A missing anchor gets an entry too, so it is not read again and the at() lookup below
      // finds every id.
      anchors[id] = atom ? Anchor{true, atom->immutable} : Anchor{};
    }
  }

  ChainReport report;
  report.total_checks = links.size();
  auto breach = [&](std::uint64_t atom_id, std::string reason) {
    report.breaches.emplace_back(atom_id, std::move(reason));
  };
  for (const ChainLink& link : links) {
    if (!link.immutable) breach(link.atom_id, "audit atom is not immutable");
    const std::pair<const char*, std::uint64_t> refs[] = {{"goal", link.goal_ref},
                                                           {"self-model", link.self_model_ref}};
    for (const auto& [what, id] : refs) {
      const Anchor& anchor = anchors.at(id);
      if (!anchor.live) {
        breach(link.atom_id, fmt::format("{} anchor {} is missing", what, id));
      } else if (!anchor.immutable) {
        breach(link.atom_id, fmt::format("{} anchor {} is mutable", what, id));
      }
    }
  }
  // Each link must carry the stored hash of the one before it, starting from the empty text. If B
  // is removed from A, B, C, then C still names B's hash while A's is expected, and the breach is
  // reported on C.
  std::string_view expected_prev;
  for (const ChainLink& link : links) {
    if (link.prev_hash != expected_prev) {
      breach(link.atom_id, "prev_hash does not link to predecessor");
    }
    if (!link.hash_matches) breach(link.atom_id, "this_hash does not match recomputed hash");
    // Advances to the stored hash even after a breach, so one break is reported where it occurs
    // and not again on every later record.
    expected_prev = link.this_hash;
  }
  report.valid = report.breaches.empty();
  return report;
}

Result<ChainReport, GraphError> BeliefGraph::verify_chain_decoded() const {
  const std::vector<StoredCheck> records = ORV_TRY(stored_checks());
  std::vector<ChainLink> links;
  links.reserve(records.size());
  for (const StoredCheck& record : records) {
    // Must stay a reference: the link's texts view the strings inside `records`, which lives until
    // the report is done.
    const CoInstantiationCheck& check = record.check;
    links.push_back(ChainLink{record.atom_id, record.immutable, check.goal_ref,
                              check.self_model_ref, check.prev_hash, check.this_hash,
                              check.compute_hash() == check.this_hash});
  }
  return chain_report(links);
}

// Verifies from plain rows where the engine can supply them, reading payloads in place and hashing
// in parallel, and falls back to verify_chain_decoded otherwise. Both ways end in chain_report.
Result<ChainReport, GraphError> BeliefGraph::verify_chain() const {
  mem::FetchQuery query;
  query.kind = "audit";
  query.limit = kMaxAuditAtoms + 1;
  const std::optional<std::vector<sql::Row>> rows =
      ORV_TRY(memory_->scan_plain_rows(region_, query));
  if (!rows) return verify_chain_decoded();

  // Sized up front so that each task writes its own slots without a lock and no growth moves them.
  std::vector<ChainLink> links(rows->size());
  // A record's own hash depends on its fields alone, so runs of rows are
  // read and hashed on the pool; the runs' outcomes are taken in row order,
  // so the first row that fails fails the call as a walk of all rows would.
  const std::span<const sql::Row> all(*rows);
  // Rounds up: 1025 rows make 3 runs of 512, 512 and 1 rows, and no rows make none.
  const std::size_t runs = (all.size() + kAuditRowsPerRun - 1) / kAuditRowsPerRun;
  std::vector<std::optional<Result<DecodedPayloads, GraphError>>> outcomes(runs);
  const auto read_run = [&](std::size_t run) {
    const std::size_t from = run * kAuditRowsPerRun;
    ChainLink* const at = links.data() + from;
    outcomes[run].emplace(read_plain_atom_rows(
        all.subspan(from, std::min(kAuditRowsPerRun, all.size() - from)),
        [&](std::size_t i, std::span<const std::uint8_t> jsonb) {
          const std::optional<AuditPayloadView> view = view_audit_payload(jsonb);
          if (!view) return false;
          // The zero id and false flag are placeholders that the cell callback below fills in, so
          // a row's payload has to be handled before its cells.
          at[i] = ChainLink{0,
                            false,
                            view->fields.goal_ref,
                            view->fields.self_model_ref,
                            view->fields.prev_hash,
                            view->this_hash,
                            view->fields.hashes_to(view->this_hash)};
          return true;
        },
        [&](std::size_t i, const mem::AtomRowCells& cells) {
          at[i].atom_id = graph_id(cells.id);
          at[i].immutable = cells.immutable;
        }));
  };
  // A single run is read on the calling thread, without a handoff to the pool.
  if (runs > 1) {
    PoolHandoff handoff;
    tbb::parallel_for(std::size_t{0}, runs, handoff.hand([&](std::size_t r) {
      read_run(r);
    }));
    handoff.joined();
  } else if (runs == 1) {
    read_run(0);
  }
  DecodedPayloads decoded;
  for (std::size_t run = 0; run < runs; ++run) {
    Result<DecodedPayloads, GraphError>& outcome = *outcomes[run];
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // Indexes in an outcome count from the start of its run: index 3 of run 2 is row 2 * 512 + 3 =
    // 1027.
    for (auto& [i, fields] : *outcome) decoded.emplace_back(run * kAuditRowsPerRun + i, std::move(fields));
  }
  // Tested after the outcomes, so a row that failed to read is reported ahead of the size limit.
  if (links.size() > kMaxAuditAtoms) {
    return std::unexpected(GraphError::TooManyAtoms{"audit", kMaxAuditAtoms});
  }
  // A deque because emplace_back leaves its existing elements in place; a growing vector would
  // move the records and could leave earlier links viewing freed text.
  std::deque<CoInstantiationCheck> records;  // what the links of decoded payloads view
  for (const auto& [at, fields] : decoded) {
    const CoInstantiationCheck& check =
        records.emplace_back(ORV_TRY(CoInstantiationCheck::from_payload(fields.payload)));
    // Rebuilds the link from the full decode but keeps the id and immutable flag already taken
    // from the row's cells.
    links[at] = ChainLink{links[at].atom_id, links[at].immutable, check.goal_ref,
                          check.self_model_ref, check.prev_hash, check.this_hash,
                          check.compute_hash() == check.this_hash};
  }
  return chain_report(links);
}

// Returns the records in the order they were fetched, without checking the chain; callers who need
// that assurance use verify_chain.
Result<std::vector<CoInstantiationCheck>, GraphError> BeliefGraph::export_audit_trail() const {
  std::vector<StoredCheck> records = ORV_TRY(stored_checks());
  std::vector<CoInstantiationCheck> out;
  out.reserve(records.size());
  for (StoredCheck& record : records) out.push_back(std::move(record.check));
  return out;
}

}  // namespace orvanta::ai
