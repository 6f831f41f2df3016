// MemoryRegionInventory and ReembedReport: snapshots without a Python
// constructor or setters, reporting a maintenance inventory entry and the
// outcome of a re-embed.
#include <string>

#include <fmt/core.h>

#include "mem/lifecycle/inventory.h"
#include "mem/regions/reembed_region.h"
#include "python/class_builder.h"
#include "python/entries.h"
#include "python/memory/memory_records.h"
#include "python/record_access.h"

namespace orvanta::python {

namespace {

// The all-null entry that ends both property tables; CPython walks a getset table until it meets a
// null name, so it has to stay last.
constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- MemoryRegionInventory ----

using Inventory = mem::MemoryRegionInventory;

// The getters here share one shape: read_record unwraps the Python object and hands the lambda a
// const record, and the object the lambda makes becomes the attribute's value.
PyObject* inventory_region(PyObject* s) {
  return read_record<Inventory>(s, [](const Inventory& r) { return region_info_into_py(r.region); });
}
PyObject* inventory_live_atoms(PyObject* s) {
  return read_record<Inventory>(s, [](const Inventory& r) -> PyObject* {
    // Tests whether a count exists, not its value: a counted region with no atoms gives 0, an
    // uncounted one gives None. Callers can depend on that difference.
    if (!r.live_atoms) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*r.live_atoms);
  });
}
PyObject* inventory_unavailable(PyObject* s) {
  return read_record<Inventory>(s, [](const Inventory& r) -> PyObject* {
    if (!r.unavailable) Py_RETURN_NONE;
    return str_of(*r.unavailable);
  });
}
// Optional fields are written as Some(...) or None: 12 atoms and no reason give
// `live_atoms=Some(12), unavailable=None`. Of the region, just the name appears.
PyObject* inventory_repr(PyObject* s) {
  return read_record<Inventory>(s, [](const Inventory& r) {
    const std::string live = r.live_atoms ? fmt::format("Some({})", *r.live_atoms) : "None";
    // The reason is free text and goes through repr_quoted before it is wrapped; the count above
    // is a plain number and needs no quoting.
    const std::string unavailable =
        r.unavailable ? fmt::format("Some({})", repr_quoted(*r.unavailable)) : "None";
    return str_of(fmt::format("MemoryRegionInventory(region={}, live_atoms={}, unavailable={})",
                              repr_quoted(r.region.name), live, unavailable));
  });
}

// The null after each getter is the setter slot, which makes the attribute read-only: assigning to
// it from Python raises AttributeError.
PyGetSetDef inventory_properties[] = {
    {"region", &getter_entry<inventory_region>, nullptr,
     "The region as listed (a new MemoryRegionInfo on every read).", nullptr},
    {"live_atoms", &getter_entry<inventory_live_atoms>, nullptr,
     "Live, unexpired atoms counted by the pass, or None when the region was not counted.",
     nullptr},
    {"unavailable", &getter_entry<inventory_unavailable>, nullptr,
     "Why the region's rows could not be counted, or None.", nullptr},
    kEnd,
};

// The slot that holds new_entry in a constructible class is null here, so instances come from
// region_inventory_into_py. The deallocator and the size must name the same payload type as that
// function stores, or the object would be too small or be destroyed as the wrong type.
const ClassRecord inventory_record{
    "builtins.MemoryRegionInventory",
    "One region and its live-atom count, from an inventory pass under one\nkey-lifecycle guard; "
    "a region that could not be counted carries the reason.",
    nullptr, inventory_properties, nullptr, &repr_entry<inventory_repr>, nullptr,
    &dealloc_instance<Inventory>, static_cast<int>(sizeof(Instance<Inventory>)),
};
// The slot that goes with inventory_record; region_inventory_type passes the two to class_type
// together, and each class needs a slot of its own.
PyTypeObject* g_inventory = nullptr;

// ---- ReembedReport ----

using Report = mem::ReembedReport;

PyObject* report_model_id(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) { return str_of(r.model_id); });
}
// Converted as an unsigned 64-bit value, so a count above the signed range would still reach
// Python as a positive int.
PyObject* report_atoms_migrated(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) { return PyLong_FromUnsignedLongLong(r.atoms_migrated); });
}
PyObject* report_ann_rebuilt(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) { return PyBool_FromLong(r.ann_rebuilt); });
}
PyObject* report_rewoven(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) {
    return PyLong_FromUnsignedLongLong(r.similarity_edges_rewoven);
  });
}
PyObject* report_cleared(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) {
    return PyLong_FromUnsignedLongLong(r.similarity_edges_cleared);
  });
}
// Lists the same five fields as the property table, but starts with atoms_migrated, not model_id.
// The text is built by position, so the arguments must follow the placeholders when a field is
// added.
PyObject* report_repr(PyObject* s) {
  return read_record<Report>(s, [](const Report& r) {
    return str_of(fmt::format(
        "ReembedReport(atoms_migrated={}, model_id={}, ann_rebuilt={}, "
        "similarity_edges_rewoven={}, similarity_edges_cleared={})",
        r.atoms_migrated, repr_quoted(r.model_id), bool_text(r.ann_rebuilt),
        r.similarity_edges_rewoven, r.similarity_edges_cleared));
  });
}

// The attribute names are the record's field names, though some getters have shorter ones:
// report_rewoven serves similarity_edges_rewoven and report_cleared serves
// similarity_edges_cleared.
PyGetSetDef report_properties[] = {
    {"model_id", &getter_entry<report_model_id>, nullptr,
     "The validated model id the region was converted to.", nullptr},
    {"atoms_migrated", &getter_entry<report_atoms_migrated>, nullptr,
     "Atoms that received a new vector in this call.", nullptr},
    {"ann_rebuilt", &getter_entry<report_ann_rebuilt>, nullptr,
     "Whether the ANN index of the region's atom table was persisted again.", nullptr},
    {"similarity_edges_rewoven", &getter_entry<report_rewoven>, nullptr,
     "Similarity edges inserted by the rebuild of the similarity web.", nullptr},
    {"similarity_edges_cleared", &getter_entry<report_cleared>, nullptr,
     "Similarity edges removed by that rebuild.", nullptr},
    kEnd,
};

const ClassRecord report_record{
    "builtins.ReembedReport",
    "Report from `Memory.reembed_region`: what the migration did, and did not do.", nullptr,
    report_properties, nullptr, &repr_entry<report_repr>, nullptr, &dealloc_instance<Report>,
    static_cast<int>(sizeof(Instance<Report>)),
};
PyTypeObject* g_report = nullptr;

}  // namespace

PyTypeObject* region_inventory_type() { return class_type(inventory_record, g_inventory); }
PyTypeObject* reembed_report_type() { return class_type(report_record, g_report); }

// Takes the entry by value and moves it into the new instance, which from then on owns its
// strings. A caller that moves its entry in avoids a copy.
PyObject* region_inventory_into_py(mem::MemoryRegionInventory entry) {
  return create_instance(region_inventory_type(), std::move(entry));
}

PyObject* reembed_report_into_py(mem::ReembedReport report) {
  return create_instance(reembed_report_type(), std::move(report));
}

}  // namespace orvanta::python
