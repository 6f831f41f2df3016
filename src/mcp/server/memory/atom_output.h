// The JSON in which the memory tools hand atoms back, the schemas that
// announce it (atom, edge, edge cursor, attestation), and the resource links
// that point at each returned atom.
//
// Layer: mcp (server/memory). Pure conversions; 32-bit floats are written by
// sql::json_number_f32 (shortest round trip, non-finite as null).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "mcp/server/tool/mcp_tool.h"
#include "sql/json/json_value.h"

namespace orvanta::mem {
struct AtomAttestation;
struct Edge;
struct EdgeCursor;
struct UnsealedAtom;
}

namespace orvanta::mcp {

// The twelve members of an atom, every one present (absent optionals and
// non-finite floats as null).
sql::JsonValue atom_to_json(const mem::UnsealedAtom& atom);

// One atom_to_json per atom, in order.
sql::JsonValue atoms_to_json(std::span<const mem::UnsealedAtom> atoms);

// {"aadBound","atomId","keyGen","keySlot","verdict"}; a key slot or
// generation the attestation lacks as null.
sql::JsonValue attestation_to_json(const mem::AtomAttestation& attestation);

// {"dst","evidence","kind","src","weight"}; evidence null when the edge has
// none, a non-finite weight null.
sql::JsonValue edge_to_json(const mem::Edge& edge);
// {"dst","kind","src"}
sql::JsonValue edge_cursor_to_json(const mem::EdgeCursor& cursor);
// One edge_to_json per edge, in order.
sql::JsonValue edges_to_json(std::span<const mem::Edge> edges);

// Built afresh on each call.
sql::JsonValue atom_object_schema();
sql::JsonValue edge_object_schema();
sql::JsonValue edge_cursor_schema();
sql::JsonValue attestation_object_schema();
// {"type":"array","items":atom_object_schema()}
sql::JsonValue atom_array_schema();
// {"type":"array","items":edge_object_schema()}
sql::JsonValue edge_array_schema();

// One link "memory://atom/{id}" per value that is an object whose "id" is an
// integer lexeme within 64 bits; other values are skipped.
std::vector<ResourceLink> atom_resource_links(std::span<const sql::JsonValue> atoms);
// The same for values held elsewhere, without copying them.
std::vector<ResourceLink> atom_resource_links_in_place(
    std::span<const sql::JsonValue* const> atoms);
// atom_resource_links of the array `member` of a tool's output; none when
// the output has no such array.
std::vector<ResourceLink> atom_member_links(const sql::JsonValue& output, std::string_view member);

}  // namespace orvanta::mcp
