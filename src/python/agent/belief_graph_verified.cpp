// BeliefGraph methods over checker-verified artifacts: minting one from a
// candidate and reading one back for independent re-checking.
#include <optional>
#include <string>

#include "ai/graph/graph_error.h"
#include "ai/graph/payload_fields.h"
#include "ai/graph/graph_ids.h"
#include "llm/wire_json.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/engine.h"
#include "ai/agent/verifier.h"
#include "ai/graph/belief_records.h"
#include "python/agent/agent_names.h"
#include "python/agent/agent_records.h"
#include "python/agent/belief_graph_object.h"
#include "python/arg_binder.h"
#include "python/errors.h"
#include "sql/json/json_number.h"

namespace orvanta::python {

namespace {

// The export of a verified atom; none for an atom of any other kind. Members
// of the wrong type read as empty texts and zeros.
std::optional<VerifiedExportRecord> verified_export_of(const mem::UnsealedAtom& atom) {
  // The kind text alone decides the export: "verified_lemma" sets `lemma` to true,
  // "verified_construction" sets it to false, and an atom of another kind leaves before its
  // payload is looked at.
  const bool lemma = atom.kind == "verified_lemma";
  if (!lemma && atom.kind != "verified_construction") return std::nullopt;
  VerifiedExportRecord record;
  record.atom = atom.id;
  record.lemma = lemma;
  record.artifact = atom.text;
  // A null pointer from the lookup becomes an empty text, so the caller of the export can't tell a
  // member without a usable text from one that holds "".
  const auto text = [&](std::string_view key) {
    const std::string* member = llm::json_string_member(atom.payload, key);
    return member != nullptr ? *member : std::string();
  };
  record.checker_id = text("checker_id");
  record.checker_version = text("checker_version");
  // A score that yields no finite number is stored as 0.0, the same value as a real score of zero.
  if (const sql::JsonValue* score = llm::json_member(atom.payload, "score")) {
    record.score = ai::finite_f64(*score).value_or(0.0);
  }
  if (const sql::JsonValue* at = llm::json_member(atom.payload, "checked_at_micros")) {
    record.checked_at_micros = sql::json_number_i64(*at).value_or(0);
  }
  return record;
}

}  // namespace

// Arguments become plain C++ values while the GIL is held, the graph then mints the atom without
// it, and the new atom's id comes back as a Python object.
PyObject* graph_add_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kw) {
  static constexpr const char* kParams[] = {"candidate_atom", "kind", "checker_id",
                                            "checker_version", "score"};
  static constexpr ArgSpec spec{"add_verified_artifact", "BeliefGraph", kParams, 5, {}};
  PyObject* a[5];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t candidate = 0;
  std::string_view kind_name;
  ai::VerifierAttestation attestation;
  double score = 0;
  ai::DiscoveryKind kind{};
  // The chain stops at the first failure, so one exception is set at most. The kind's text is
  // turned into an enum last, after its string has been read and the other arguments have passed.
  if (!b || !extract_graph_id(a[0], "candidate_atom", candidate) ||
      !extract_str_view(a[1], "kind", kind_name) ||
      !extract_str(a[2], "checker_id", attestation.checker_id) ||
      !extract_str(a[3], "checker_version", attestation.checker_version) ||
      !extract_f64(a[4], "score", score) || !parse_verified_kind(kind_name, kind)) {
    return nullptr;
  }
  // The lambda touches no Python object, as it must not while the GIL is released; it refers to
  // locals that outlive the call.
  auto id = graph_without_gil(self, [&](BeliefGraphState& s) {
    return s.graph.add_verified_artifact(candidate, kind, attestation, score);
  });
  if (!id) return raise(graph_error_to_py(id.error()));
  return graph_id_to_py(*id);
}

// The result has three outcomes: a graph error is raised, a missing atom or one of an unverified
// kind gives None, and a verified atom gives its export record.
PyObject* graph_export_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kw) {
  static constexpr const char* kParams[] = {"atom"};
  static constexpr ArgSpec spec{"export_verified_artifact", "BeliefGraph", kParams, 1, {}};
  PyObject* a[1];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = graph_borrow(self);
  std::uint64_t id = 0;
  if (!b || !extract_graph_id(a[0], "atom", id)) return nullptr;
  // The return type is spelled out because the body returns a failed fetch, an empty optional and
  // a filled one, which must share one type.
  auto exported = graph_without_gil(
      self, [&](BeliefGraphState& s) -> Result<std::optional<VerifiedExportRecord>, ai::GraphError> {
        const std::optional<mem::UnsealedAtom> atom =
            ORV_TRY(s.graph.memory().fetch_one(s.graph.region(), ai::engine_id(id)));
        if (!atom) return std::optional<VerifiedExportRecord>();
        return verified_export_of(*atom);
      });
  if (!exported) return raise(graph_error_to_py(exported.error()));
  // The first dereference passes the error layer and the second reaches the optional's record, so
  // this test must come before the move below.
  if (!*exported) Py_RETURN_NONE;
  return verified_export_into_py(std::move(**exported));
}

}  // namespace orvanta::python
