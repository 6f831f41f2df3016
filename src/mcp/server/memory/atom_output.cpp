/*
 * Renders atoms, edges and attestations as JSON, and builds the schemas that describe those same
 * shapes as well as resource links to atoms. Larger renderings are composed from smaller ones:
 * lists from single items, and an edge from its cursor. Values that are absent are written as null
 * instead of being left out, because the schemas list those members as required. A renderer and
 * its schema therefore have to change together.
 */
#include "mcp/server/memory/atom_output.h"

#include <charconv>

#include <fmt/format.h>

#include "mcp/server/json_members.h"
#include "mcp/server/memory/tool_frame.h"
#include "mem/atoms/unsealed_atom.h"
#include "mem/edges/edges.h"
#include "mem/lifecycle/verify.h"
#include "sql/json/json_number.h"

namespace orvanta::mcp {

namespace {

using sql::JsonObject;
using sql::JsonValue;

constexpr std::string_view kJsonMime = "application/json";

JsonValue f32_or_null(std::optional<float> x) {
  return x ? sql::json_number_f32(*x) : JsonValue::null();
}

// A template so that optional integers of different widths share it. The number is passed on as
// decimal text, which keeps every digit where a double would round large values.
template <class Int>
JsonValue integer_or_null(std::optional<Int> n) {
  return n ? JsonValue::number(std::to_string(*n)) : JsonValue::null();
}

JsonValue bounded_integer_schema(std::int64_t minimum, std::string_view description) {
  JsonValue schema = type_schema("integer");
  schema.as_object().insert_or_assign("minimum", json_integer(minimum));
  return described(std::move(schema), description);
}

// The atom id of a value, when it is an object with an integer "id".
std::optional<std::int64_t> linked_atom_id(const JsonValue& value) {
  const JsonValue* id = json_member(&value, "id");
  if (!json_is(id, JsonValue::Kind::Number)) return std::nullopt;
  std::string_view text = id->number_text();
  std::int64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

JsonValue atom_to_json(const mem::UnsealedAtom& atom) {
  // Built in key order in one allocation; an object keeps its members so.
  JsonObject::Members members;
  // Twelve is the number of members pushed below, the same twelve that atom_object_schema
  // requires. Raise it with a new member, and put that member at its place in key order.
  members.reserve(12);
  members.push_back({"confidence", sql::json_number_f32(atom.confidence)});
  members.push_back({"created_at", json_integer(atom.created_at)});
  // Distance, relevance and graph_depth depend on how the atom was found, so they may be empty;
  // the keys are written all the same, with null.
  members.push_back({"distance", f32_or_null(atom.distance)});
  members.push_back({"expires_at", integer_or_null(atom.expires_at)});
  members.push_back({"graph_depth", integer_or_null(atom.graph_depth)});
  members.push_back({"id", json_integer(atom.id)});
  members.push_back({"immutable", JsonValue::boolean(atom.immutable)});
  members.push_back({"importance", sql::json_number_f32(atom.importance)});
  members.push_back({"kind", json_string(atom.kind)});
  members.push_back({"payload", atom.payload});
  members.push_back({"relevance", f32_or_null(atom.relevance)});
  members.push_back({"text", json_string(atom.text)});
  return JsonValue::object(JsonObject::from_unsorted(std::move(members)));
}

// Keeps the order of the span, so a ranked result stays ranked. No atoms give an empty array, not
// null.
JsonValue atoms_to_json(std::span<const mem::UnsealedAtom> atoms) {
  JsonValue::Array out;
  out.reserve(atoms.size());
  for (const mem::UnsealedAtom& atom : atoms) out.push_back(atom_to_json(atom));
  return JsonValue::array(std::move(out));
}

// Unlike the atom members, these keys are in camel case; they must match attestation_object_schema
// letter for letter. The key slot and generation become null when the attestation has none.
JsonValue attestation_to_json(const mem::AtomAttestation& attestation) {
  JsonObject out;
  out.insert_or_assign("aadBound", JsonValue::boolean(attestation.aad_bound));
  out.insert_or_assign("atomId", json_integer(attestation.atom_id));
  out.insert_or_assign("keyGen", integer_or_null(attestation.key_gen));
  out.insert_or_assign("keySlot", integer_or_null(attestation.key_slot));
  out.insert_or_assign("verdict", json_string(mem::verdict_text(attestation.verdict)));
  return JsonValue::object(std::move(out));
}

// Source, destination and kind together form the cursor, and edge_to_json starts from this object,
// so a member added here shows up in every rendered edge too.
JsonValue edge_cursor_to_json(const mem::EdgeCursor& cursor) {
  JsonObject out;
  out.insert_or_assign("src", json_integer(cursor.src));
  out.insert_or_assign("dst", json_integer(cursor.dst));
  out.insert_or_assign("kind", json_string(mem::edge_kind_name(cursor.kind)));
  return JsonValue::object(std::move(out));
}

JsonValue edge_to_json(const mem::Edge& edge) {
  JsonValue out = edge_cursor_to_json({edge.src, edge.dst, edge.kind});
  out.as_object().insert_or_assign("weight", sql::json_number_f32(edge.weight));
  // Missing evidence is written as null to satisfy the required list of edge_object_schema, whose
  // empty schema for this member admits null.
  out.as_object().insert_or_assign("evidence", edge.evidence.value_or(JsonValue::null()));
  return out;
}

JsonValue edges_to_json(std::span<const mem::Edge> edges) {
  JsonValue::Array out;
  out.reserve(edges.size());
  for (const mem::Edge& edge : edges) out.push_back(edge_to_json(edge));
  return JsonValue::array(std::move(out));
}

JsonValue atom_array_schema() {
  JsonValue schema = type_schema("array");
  schema.as_object().insert_or_assign("items", atom_object_schema());
  return schema;
}

JsonValue edge_array_schema() {
  JsonValue schema = type_schema("array");
  schema.as_object().insert_or_assign("items", edge_object_schema());
  return schema;
}

// Describes what atom_to_json writes, plus two members that it does not write, `derived_from` and
// `attestation`. Those two are declared as properties but left out of the required list at the
// end, so an atom without them still conforms.
JsonValue atom_object_schema() {
  JsonObject p;
  p.insert_or_assign("id", id_schema());
  p.insert_or_assign("kind", type_schema("string"));
  p.insert_or_assign("text", type_schema("string"));
  p.insert_or_assign(
      "importance",
      described(f32_schema(), "persisted atom importance, independent of query ranking"));
  JsonValue confidence = type_schema("number");
  confidence.as_object().insert_or_assign("minimum", json_integer(0));
  confidence.as_object().insert_or_assign("maximum", json_integer(1));
  p.insert_or_assign(
      "confidence",
      described(std::move(confidence), "persisted confidence assigned when the atom was stored"));
  p.insert_or_assign(
      "relevance",
      nullable_schema(described(
          f32_schema(),
          "fused ranking relevance; null for unranked fetches and graph-only expansion hits")));
  p.insert_or_assign(
      "distance",
      nullable_schema(described(
          f32_schema(),
          "vector distance from the query; null when no query ranking was performed")));
  // The minimum of 1 applies to atoms reached by expansion; a ranked seed has null here rather
  // than 0.
  p.insert_or_assign(
      "graph_depth",
      nullable_schema(bounded_integer_schema(
          1, "graph-expansion hop count; null for ranked seeds and unranked fetches")));
  // No minimum is given, in contrast to expires_at, because creation times may be negative, that
  // is before 1970.
  p.insert_or_assign("created_at",
                     described(type_schema("integer"),
                               "signed creation time in microseconds since the Unix epoch"));
  p.insert_or_assign(
      "expires_at",
      nullable_schema(bounded_integer_schema(
          0, "expiration time in epoch microseconds; null when the atom does not expire")));
  p.insert_or_assign("immutable", type_schema("boolean"));
  p.insert_or_assign("payload",
                     described(JsonValue::object({}), "arbitrary JSON stored with the atom"));
  JsonValue derived_from = type_schema("array");
  derived_from.as_object().insert_or_assign("items", id_schema());
  p.insert_or_assign(
      "derived_from",
      described(std::move(derived_from), "source atom ids (present when provenance requested)"));
  p.insert_or_assign("attestation", attestation_object_schema());
  return object_schema(std::move(p), {"id", "kind", "text", "importance", "confidence", "relevance",
                                      "distance", "graph_depth", "created_at", "expires_at",
                                      "immutable", "payload"});
}

JsonValue edge_object_schema() {
  JsonObject p;
  p.insert_or_assign("src", id_schema());
  p.insert_or_assign("dst", id_schema());
  p.insert_or_assign("kind", edge_kind_schema());
  p.insert_or_assign("weight", f32_schema());
  p.insert_or_assign("evidence", JsonValue::object({}));
  return object_schema(std::move(p), {"src", "dst", "kind", "weight", "evidence"});
}

// Matches edge_cursor_to_json: the first three members of an edge, without weight and evidence.
JsonValue edge_cursor_schema() {
  JsonObject p;
  p.insert_or_assign("src", id_schema());
  p.insert_or_assign("dst", id_schema());
  p.insert_or_assign("kind", edge_kind_schema());
  return object_schema(std::move(p), {"src", "dst", "kind"});
}

JsonValue attestation_object_schema() {
  JsonObject p;
  p.insert_or_assign("atomId", id_schema());
  JsonValue verdict = type_schema("string");
  // A closed list: the texts that mem::verdict_text yields for attestation_to_json must be among
  // these, or the output would contradict its own schema. A new verdict needs an entry here.
  verdict.as_object().insert_or_assign(
      "enum", string_array_json({"authentic", "tampered", "key_erased", "missing",
                                 "plaintext_unattested"}));
  p.insert_or_assign("verdict", std::move(verdict));
  p.insert_or_assign("aadBound", type_schema("boolean"));
  p.insert_or_assign("keySlot", nullable_integer_schema());
  p.insert_or_assign("keyGen", nullable_integer_schema());
  return object_schema(std::move(p), {"atomId", "verdict", "aadBound", "keySlot", "keyGen"});
}

namespace {

// Values without a usable integer id are passed over silently, so there can be fewer links than
// atoms and positions in the two lists need not agree. Repeated ids give repeated links; id 7 is
// labelled "atom 7".
void add_atom_link(const JsonValue& atom, std::vector<ResourceLink>& links) {
  const std::optional<std::int64_t> id = linked_atom_id(atom);
  if (!id) return;
  links.push_back(ResourceLink{fmt::format("memory://atom/{}", *id), fmt::format("atom {}", *id),
                               std::nullopt, kJsonMime});
}

}  // namespace

std::vector<ResourceLink> atom_resource_links(std::span<const JsonValue> atoms) {
  std::vector<ResourceLink> links;
  for (const JsonValue& atom : atoms) add_atom_link(atom, links);
  return links;
}

// For atoms scattered through a larger output: takes pointers, so they need not be copied into one
// array first. Each pointer is dereferenced without a test and must not be null.
std::vector<ResourceLink> atom_resource_links_in_place(std::span<const JsonValue* const> atoms) {
  std::vector<ResourceLink> links;
  for (const JsonValue* atom : atoms) add_atom_link(*atom, links);
  return links;
}

// An output whose `member` is not an array gives no links instead of an error, so the links remain
// an optional extra beside the output itself.
std::vector<ResourceLink> atom_member_links(const JsonValue& output, std::string_view member) {
  const JsonValue* atoms = json_member(&output, member);
  if (!json_is(atoms, JsonValue::Kind::Array)) return {};
  return atom_resource_links(atoms->as_array());
}

}  // namespace orvanta::mcp
