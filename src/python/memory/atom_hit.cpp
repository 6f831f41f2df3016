// AtomHit: a fetched or recalled atom. The record is the engine's hit,
// moved in unchanged; its texts and payload are wiped when it goes.
#include "python/memory/atom_hit.h"

#include <fmt/core.h>

#include "mem/atoms/unsealed_atom.h"
#include "python/database/value_conversion.h"
#include "python/entries.h"
#include "python/memory/memory_records.h"
#include "python/py_lists.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

using Hit = mem::UnsealedAtom;

// Tests presence, not value, so a stored 0.0 reads as 0.0 and not as None. When T is float the
// widening keeps its rounding: 0.1f reads as 0.10000000149011612 in Python.
template <class T>
PyObject* optional_float(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return PyFloat_FromDouble(static_cast<double>(*v));
}

// The getters below share this shape: read_record takes the record out of the Python object and
// the lambda builds the result from a const reference, so reading a property does not change the
// hit. Each reaches Python through a getter_entry in hit_properties, which adds the entry guard.
PyObject* hit_id(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return PyLong_FromLongLong(r.id); });
}
PyObject* hit_kind(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return str_of(r.kind); });
}
PyObject* hit_text(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return str_of(r.text); });
}
PyObject* hit_importance(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return PyFloat_FromDouble(r.importance); });
}
PyObject* hit_confidence(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return PyFloat_FromDouble(r.confidence); });
}
PyObject* hit_relevance(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return optional_float(r.relevance); });
}
PyObject* hit_distance(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return optional_float(r.distance); });
}
PyObject* hit_graph_depth(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) -> PyObject* {
    // A depth of 0 is a present value and reads as the integer 0; only an empty optional gives
    // None.
    if (!r.graph_depth) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*r.graph_depth);
  });
}
PyObject* hit_created_at(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return PyLong_FromLongLong(r.created_at); });
}
PyObject* hit_expires_at(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) -> PyObject* {
    // An expiry of 0 means the epoch itself and is returned as 0, distinct from None for no
    // expiry.
    if (!r.expires_at) Py_RETURN_NONE;
    return PyLong_FromLongLong(*r.expires_at);
  });
}
PyObject* hit_immutable(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return PyBool_FromLong(r.immutable); });
}
// The JSON is converted afresh on each read, so changing a returned dict or list does not alter
// the hit, and repeated reads of a large payload repeat the work.
PyObject* hit_payload(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) { return json_to_py(r.payload); });
}
// Shows four fields and leaves out the text and payload. A present relevance is printed as
// Some(...) around the short form of the number, an empty one as None, while importance goes
// through the fixed-form helper.
PyObject* hit_repr(PyObject* s) {
  return read_record<Hit>(s, [](const Hit& r) {
    const std::string relevance =
        r.relevance ? "Some(" + repr_f32_short(*r.relevance) + ")" : std::string("None");
    return str_of(fmt::format("AtomHit(id={}, kind={}, importance={}, relevance={})", r.id,
                              repr_quoted(r.kind), repr_f32_fixed4(r.importance), relevance));
  });
}

// The setter column is null in each row, so assigning to a property from Python raises
// AttributeError. The interpreter finds the end of the table by the row with a null name, which
// must stay last.
PyGetSetDef hit_properties[] = {
    {"id", &getter_entry<hit_id>, nullptr, "The atom id.", nullptr},
    {"kind", &getter_entry<hit_kind>, nullptr, "The atom's kind.", nullptr},
    {"text", &getter_entry<hit_text>, nullptr, "The atom's text.", nullptr},
    {"importance", &getter_entry<hit_importance>, nullptr, "Stored importance.", nullptr},
    {"confidence", &getter_entry<hit_confidence>, nullptr, "Stored confidence.", nullptr},
    {"relevance", &getter_entry<hit_relevance>, nullptr,
     "The relevance recall gave the atom, or None.", nullptr},
    {"distance", &getter_entry<hit_distance>, nullptr,
     "The vector distance recall computed, or None.", nullptr},
    {"graph_depth", &getter_entry<hit_graph_depth>, nullptr,
     "Hops from a seed for atoms added by graph expansion, or None.", nullptr},
    {"created_at", &getter_entry<hit_created_at>, nullptr,
     "Creation time, microseconds since the Unix epoch.", nullptr},
    {"expires_at", &getter_entry<hit_expires_at>, nullptr,
     "Expiry, microseconds since the Unix epoch, or None.", nullptr},
    {"immutable", &getter_entry<hit_immutable>, nullptr, "Stored immutability flag.", nullptr},
    {"payload", &getter_entry<hit_payload>, nullptr, "The stored JSON payload.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The deallocator and the instance size must both be for the type that create_instance builds,
// here Instance<Hit>. Changing the held type in one place only would free or size the object
// wrongly.
const ClassRecord hit_record{
    "builtins.AtomHit",
    "A fetched or recalled atom with explicit stored and query-time metadata.",
    nullptr,
    hit_properties,
    nullptr,
    &repr_entry<hit_repr>,
    nullptr,
    &dealloc_instance<Hit>,
    static_cast<int>(sizeof(Instance<Hit>)),
};
// Null at the start, so code that needs the type goes through atom_hit_type and does not read this
// cell directly.
PyTypeObject* g_hit = nullptr;

}  // namespace

PyTypeObject* atom_hit_type() { return class_type(hit_record, g_hit); }

PyObject* atom_hit_into_py(mem::UnsealedAtom hit) {
  return create_instance(atom_hit_type(), std::move(hit));
}

// The vector is taken by value and the lambda takes a mutable reference, so each hit is moved into
// its Python object without copying its texts. A caller that still needs the hits must pass a
// copy.
PyObject* atom_hits_to_list(std::vector<mem::UnsealedAtom> hits) {
  return list_of(hits, [](mem::UnsealedAtom& hit) { return atom_hit_into_py(std::move(hit)); });
}

// Positions are kept: a present, an absent and a present hit give AtomHit, None, AtomHit. Both
// branches yield a new reference, which is why None goes through Py_NewRef.
PyObject* optional_atom_hits_to_list(std::vector<std::optional<mem::UnsealedAtom>> hits) {
  return list_of(hits, [](std::optional<mem::UnsealedAtom>& hit) {
    return hit ? atom_hit_into_py(std::move(*hit)) : Py_NewRef(Py_None);
  });
}

}  // namespace orvanta::python
