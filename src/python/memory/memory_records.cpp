// RegionIdentity, SlotErasure, ErasureReceipt, AtomAttestation and
// RememberOutcome: snapshots without a Python constructor or setters.
#include "python/memory/memory_records.h"

#include <cmath>

#include <fmt/core.h>

#include "core/atom_store.h"
#include "mem/engine.h"
#include "mem/lifecycle/erasure_receipt.h"
#include "mem/lifecycle/verify.h"
#include "python/class_builder.h"
#include "python/entries.h"
#include "python/py_lists.h"
#include "python/record_access.h"

namespace orvanta::python {

// Defaulted here and not in the class body, so they are generated where the included headers
// supply the complete member types.
ErasureReceiptRecord::ErasureReceiptRecord() = default;
ErasureReceiptRecord::ErasureReceiptRecord(ErasureReceiptRecord&&) noexcept = default;
ErasureReceiptRecord& ErasureReceiptRecord::operator=(ErasureReceiptRecord&&) noexcept = default;
ErasureReceiptRecord::~ErasureReceiptRecord() = default;

namespace {

// The code point starting at text[i] of valid UTF-8, advancing i.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The cast to unsigned matters: with a signed char, bytes from 0x80 up would be negative and
  // would pass the one-byte test below.
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The lead byte alone gives the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four. Nothing is validated, hence the need for valid UTF-8.
  const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The mask strips the length bits of the lead byte, leaving 0x1F, 0x0F or 0x07 for two, three or
  // four bytes. For C3 A9 the lead gives 3, and the loop computes 3 * 64 + 0x29 = 233, which is
  // U+00E9.
  char32_t cp = len == 1 ? b0 : b0 & (0x3F >> (len - 1));
  // The second condition keeps the read inside the text if a sequence is cut off at the end. The
  // index still advances by the full length, which ends the caller's loop.
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

// Whether `cp` is a combining mark (categories Mn and Me, the grapheme
// extenders), asked of the interpreter's unicodedata (GIL held). Code points
// below U+0300 are never marks.
bool is_combining_mark(char32_t cp) {
  // This early exit also spares ASCII and Latin text a call into the interpreter for each
  // character.
  if (cp < 0x300) return false;
  // Looked up once, on the first call that gets this far, and the reference is held from then on.
  // A failed lookup is kept as null too, so later calls take the branch below.
  static PyObject* category = [] {
    PyRef module = PyRef::steal(PyImport_ImportModule("unicodedata"));
    return module ? PyObject_GetAttrString(module.get(), "category") : nullptr;
  }();
  if (category == nullptr) {
    // The pending exception is dropped so that a repr still succeeds; the character then counts as
    // not combining.
    PyErr_Clear();
    return false;
  }
  const Py_UCS4 ch = static_cast<Py_UCS4>(cp);
  PyRef text = PyRef::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, &ch, 1));
  PyRef name = PyRef::steal(text ? PyObject_CallOneArg(category, text.get()) : nullptr);
  // The buffer belongs to the name object, so the comparisons below rely on name staying alive to
  // the end of the function.
  const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(utf8) == "Mn" || std::string_view(utf8) == "Me";
}

// None stands for no value, which keeps a real slot or generation 0 distinct from an absent one.
template <class T>
PyObject* optional_int(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*v);
}

// Python reads a getset table up to the entry with a null name, so each table in these classes has
// to end with this one.
constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- RegionIdentity ----

using Identity = mem::RegionIdentity;

// The getters share one shape: read_record supplies the C++ record behind the object and the
// lambda builds a new Python value from it. The property tables then wrap each getter in
// getter_entry.
PyObject* identity_name(PyObject* s) {
  return read_record<Identity>(s, [](const Identity& r) { return str_of(r.name); });
}
PyObject* identity_model_id(PyObject* s) {
  return read_record<Identity>(s, [](const Identity& r) { return str_of(r.model_id); });
}
PyObject* identity_dim(PyObject* s) {
  return read_record<Identity>(s, [](const Identity& r) { return PyLong_FromLong(r.dim); });
}
PyObject* identity_encrypted(PyObject* s) {
  return read_record<Identity>(s, [](const Identity& r) { return PyBool_FromLong(r.encrypted); });
}
PyObject* identity_metric(PyObject* s) {
  return read_record<Identity>(s, [](const Identity& r) { return str_of(mem::metric_name(r.metric)); });
}
// RegionIdentity and MemoryRegionInfo hold the same record and differ only
// in the class name their repr starts with.
template <const char* ClassName>
PyObject* identity_repr(PyObject* s) {
  return read_record<Identity>(s, [](const Identity& r) {
    return str_of(fmt::format("{}(name={}, dim={}, metric={}, encrypted={}, model_id={})",
                              ClassName, repr_quoted(r.name), r.dim,
                              repr_quoted(mem::metric_name(r.metric)), bool_text(r.encrypted),
                              repr_quoted(r.model_id)));
  });
}
// These are named arrays because a template argument of type const char* has to refer to an object
// with static storage; a string literal is not accepted there.
constexpr char kRegionIdentityName[] = "RegionIdentity";
constexpr char kRegionInfoName[] = "MemoryRegionInfo";

// Both RegionIdentity and MemoryRegionInfo use this table, so a property added here appears on
// both classes.
PyGetSetDef identity_properties[] = {
    {"name", &getter_entry<identity_name>, nullptr, "The region's name as stored (lower case).", nullptr},
    {"dim", &getter_entry<identity_dim>, nullptr, "The vector dimension.", nullptr},
    {"metric", &getter_entry<identity_metric>, nullptr, "\"cosine\", \"l2\" or \"inner\".", nullptr},
    {"encrypted", &getter_entry<identity_encrypted>, nullptr,
     "Whether the region's atoms are sealed one by one.", nullptr},
    {"model_id", &getter_entry<identity_model_id>, nullptr, "The model id the region records.", nullptr},
    kEnd,
};

// The getters, the deallocator and the instance size are all instantiated for the same payload
// type. The into_py function that creates objects of this class must pass that type too, since the
// object's memory is read and destroyed as such.
const ClassRecord identity_record{
    "builtins.RegionIdentity", "What a region records about itself, read from its row.", nullptr,
    identity_properties, nullptr, &repr_entry<identity_repr<kRegionIdentityName>>, nullptr,
    &dealloc_instance<Identity>, static_cast<int>(sizeof(Instance<Identity>)),
};
// Starts out null and is used only by region_identity_type, which passes it to class_type with its
// record. Other code should ask that function for the type.
PyTypeObject* g_identity = nullptr;

// Shares payload, properties and getters with RegionIdentity but makes a separate Python type, so
// isinstance tells the two apart.
const ClassRecord region_info_record{
    "builtins.MemoryRegionInfo",
    "Persisted region inventory returned by `MemoryMaintenance.regions`.", nullptr,
    identity_properties, nullptr, &repr_entry<identity_repr<kRegionInfoName>>, nullptr,
    &dealloc_instance<Identity>, static_cast<int>(sizeof(Instance<Identity>)),
};
PyTypeObject* g_region_info = nullptr;

// ---- SlotErasure ----

PyObject* slot_slot(PyObject* s) {
  return read_record<SlotErasure>(s, [](const SlotErasure& r) { return PyLong_FromUnsignedLong(r.slot); });
}
PyObject* slot_atom_id(PyObject* s) {
  // The record stores the id unsigned, so it is cast back before it is shown. An id of -5 is held
  // as 18446744073709551611 and reads as -5 again.
  return read_record<SlotErasure>(s, [](const SlotErasure& r) {
    return PyLong_FromLongLong(static_cast<std::int64_t>(r.atom_id));
  });
}
PyObject* slot_old_gen(PyObject* s) {
  return read_record<SlotErasure>(
      s, [](const SlotErasure& r) { return PyLong_FromUnsignedLongLong(r.old_generation); });
}
PyObject* slot_new_gen(PyObject* s) {
  return read_record<SlotErasure>(
      s, [](const SlotErasure& r) { return PyLong_FromUnsignedLongLong(r.new_generation); });
}
PyObject* slot_repr(PyObject* s) {
  return read_record<SlotErasure>(s, [](const SlotErasure& r) {
    return str_of(fmt::format("SlotErasure(slot={}, atom_id={}, old_gen={}, new_gen={})", r.slot,
                              static_cast<std::int64_t>(r.atom_id), r.old_generation,
                              r.new_generation));
  });
}

PyGetSetDef slot_properties[] = {
    {"slot", &getter_entry<slot_slot>, nullptr, "The atom key slot that was destroyed.", nullptr},
    {"atom_id", &getter_entry<slot_atom_id>, nullptr, "The atom whose key it held.", nullptr},
    {"old_gen", &getter_entry<slot_old_gen>, nullptr, "The slot's generation while live.", nullptr},
    {"new_gen", &getter_entry<slot_new_gen>, nullptr, "The slot's generation as a tombstone.",
     nullptr},
    kEnd,
};

const ClassRecord slot_record{
    "builtins.SlotErasure",
    "One atom's key slot proven destroyed (Live -> Tombstone) by `Memory.forget`.", nullptr,
    slot_properties, nullptr, &repr_entry<slot_repr>, nullptr, &dealloc_instance<SlotErasure>,
    static_cast<int>(sizeof(Instance<SlotErasure>)),
};
PyTypeObject* g_slot = nullptr;

// ---- ErasureReceipt ----

using Receipt = ErasureReceiptRecord;

PyObject* receipt_crypto(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) { return PyBool_FromLong(r.cryptographic_erasure); });
}
PyObject* receipt_rows_deleted(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) { return PyLong_FromUnsignedLongLong(r.rows_deleted); });
}
PyObject* receipt_erased_count(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) { return PyLong_FromUnsignedLongLong(r.erased_count); });
}
PyObject* receipt_immutable_skipped(PyObject* s) {
  // The return type is spelled out because the lambda returns both nullptr and a PyObject pointer,
  // from which no single type can be deduced.
  return read_record<Receipt>(s, [](const Receipt& r) -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.immutable_skipped.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < r.immutable_skipped.size(); ++i) {
      PyObject* id = PyLong_FromLongLong(r.immutable_skipped[i]);
      // Leaving early is fine for the half-filled list: the PyRef frees it, and a list's
      // deallocation skips slots that are still null.
      if (id == nullptr) return nullptr;
      // The macro takes over the reference to id, so there is no release after it. Each read of
      // the property builds a new list, so changing that list in Python leaves the receipt as it
      // was.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), id);
    }
    return list.release();
  });
}
PyObject* receipt_algorithm(PyObject* s) {
  // The field is a plain C string, so it must be non-null and NUL-terminated; receipt_record_of
  // sees to the first by storing an empty string where there is no algorithm.
  return read_record<Receipt>(s, [](const Receipt& r) { return PyUnicode_FromString(r.algorithm); });
}
PyObject* receipt_readback(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) { return PyBool_FromLong(r.readback_confirmed); });
}
PyObject* receipt_scope_caveat(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) { return PyUnicode_FromString(r.scope_caveat); });
}
PyObject* receipt_slots_erased(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.slots_erased.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < r.slots_erased.size(); ++i) {
      // The receipt is const here, so its entries cannot be moved out and the property can be read
      // again. Each read creates new SlotErasure objects.
      PyObject* item = create_instance(slot_erasure_type(), r.slots_erased[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}
PyObject* receipt_wrapped_key_size(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) { return PyLong_FromUnsignedLong(r.wrapped_key_size); });
}
PyObject* receipt_fsync(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) { return PyBool_FromLong(r.fsync); });
}
PyObject* receipt_repr(PyObject* s) {
  return read_record<Receipt>(s, [](const Receipt& r) {
    return str_of(fmt::format("ErasureReceipt(cryptographic_erasure={}, erased_count={}, rows_deleted={})",
                              bool_text(r.cryptographic_erasure), r.erased_count, r.rows_deleted));
  });
}

PyGetSetDef receipt_properties[] = {
    {"cryptographic_erasure", &getter_entry<receipt_crypto>, nullptr,
     "Whether keys were destroyed (encrypted region).", nullptr},
    {"rows_deleted", &getter_entry<receipt_rows_deleted>, nullptr, "Atom rows deleted.", nullptr},
    {"erased_count", &getter_entry<receipt_erased_count>, nullptr, "Atom keys destroyed.", nullptr},
    {"immutable_skipped", &getter_entry<receipt_immutable_skipped>, nullptr,
     "Immutable atoms left in place (no `force`).", nullptr},
    {"algorithm", &getter_entry<receipt_algorithm>, nullptr, "The erasure algorithm.", nullptr},
    {"readback_confirmed", &getter_entry<receipt_readback>, nullptr,
     "Whether the destroyed slots were read back as tombstones.", nullptr},
    {"scope_caveat", &getter_entry<receipt_scope_caveat>, nullptr,
     "What the erasure does not cover.", nullptr},
    {"slots_erased", &getter_entry<receipt_slots_erased>, nullptr,
     "Per-atom proof of key destruction (slot Live -> Tombstone at a new gen).", nullptr},
    {"wrapped_key_size", &getter_entry<receipt_wrapped_key_size>, nullptr,
     "Bytes of each destroyed wrapped key.", nullptr},
    {"fsync", &getter_entry<receipt_fsync>, nullptr, "Whether the key store was synced.", nullptr},
    kEnd,
};

const ClassRecord receipt_record{
    "builtins.ErasureReceipt", "Receipt from `Memory.forget`: what was (cryptographically) erased.",
    nullptr, receipt_properties, nullptr, &repr_entry<receipt_repr>, nullptr,
    &dealloc_instance<Receipt>, static_cast<int>(sizeof(Instance<Receipt>)),
};
PyTypeObject* g_receipt = nullptr;

// ---- AtomAttestation ----

using Attestation = AtomAttestationRecord;

const char* verdict_name(AttestationVerdict v) {
  // There is no default case, so a compiler can warn when an enumerator is added without a name.
  // The return after the switch covers numbers outside the enum, which the cast in
  // attestation_records_of could let through.
  switch (v) {
    case AttestationVerdict::Authentic: return "authentic";
    case AttestationVerdict::Tampered: return "tampered";
    case AttestationVerdict::KeyErased: return "key_erased";
    case AttestationVerdict::Missing: return "missing";
    case AttestationVerdict::PlaintextUnattested: return "plaintext_unattested";
  }
  return "missing";
}

PyObject* attestation_atom_id(PyObject* s) {
  return read_record<Attestation>(s, [](const Attestation& r) { return PyLong_FromLongLong(r.atom_id); });
}
PyObject* attestation_verdict(PyObject* s) {
  return read_record<Attestation>(s, [](const Attestation& r) { return PyUnicode_FromString(verdict_name(r.verdict)); });
}
PyObject* attestation_aad_bound(PyObject* s) {
  return read_record<Attestation>(s, [](const Attestation& r) { return PyBool_FromLong(r.aad_bound); });
}
PyObject* attestation_key_slot(PyObject* s) {
  // Slot and generation are optional in the record, so an atom without a key shows None for them.
  return read_record<Attestation>(s, [](const Attestation& r) { return optional_int(r.key_slot); });
}
PyObject* attestation_key_gen(PyObject* s) {
  return read_record<Attestation>(s, [](const Attestation& r) { return optional_int(r.key_gen); });
}
PyObject* attestation_repr(PyObject* s) {
  return read_record<Attestation>(s, [](const Attestation& r) {
    return str_of(fmt::format("AtomAttestation(atom_id={}, verdict={})", r.atom_id, verdict_name(r.verdict)));
  });
}

PyGetSetDef attestation_properties[] = {
    {"atom_id", &getter_entry<attestation_atom_id>, nullptr, "The attested atom.", nullptr},
    {"verdict", &getter_entry<attestation_verdict>, nullptr,
     "\"authentic\", \"tampered\", \"key_erased\", \"missing\" or \"plaintext_unattested\".", nullptr},
    {"aad_bound", &getter_entry<attestation_aad_bound>, nullptr,
     "Whether the seal binds the atom's identity.", nullptr},
    {"key_slot", &getter_entry<attestation_key_slot>, nullptr, "The atom key slot, if any.", nullptr},
    {"key_gen", &getter_entry<attestation_key_gen>, nullptr, "The key generation, if any.", nullptr},
    kEnd,
};

const ClassRecord attestation_record{
    "builtins.AtomAttestation", "One atom's integrity verdict from `Memory.verify`.", nullptr,
    attestation_properties, nullptr, &repr_entry<attestation_repr>, nullptr,
    &dealloc_instance<Attestation>, static_cast<int>(sizeof(Instance<Attestation>)),
};
PyTypeObject* g_attestation = nullptr;

// ---- RememberOutcome ----

struct Outcome {
  std::int64_t id = 0;
  bool inserted = false;
};

PyObject* outcome_id(PyObject* s) {
  return read_record<Outcome>(s, [](const Outcome& r) { return PyLong_FromLongLong(r.id); });
}
PyObject* outcome_inserted(PyObject* s) {
  return read_record<Outcome>(s, [](const Outcome& r) { return PyBool_FromLong(r.inserted); });
}
PyObject* outcome_repr(PyObject* s) {
  return read_record<Outcome>(s, [](const Outcome& r) {
    return str_of(fmt::format("RememberOutcome(id={}, inserted={})", r.id, bool_text(r.inserted)));
  });
}

PyGetSetDef outcome_properties[] = {
    {"id", &getter_entry<outcome_id>, nullptr, "The atom id.", nullptr},
    {"inserted", &getter_entry<outcome_inserted>, nullptr,
     "True when this call stored a new atom.", nullptr},
    kEnd,
};

const ClassRecord outcome_record{
    "builtins.RememberOutcome", "The stable result of an idempotent remember operation.", nullptr, outcome_properties, nullptr, &repr_entry<outcome_repr>, nullptr,
    &dealloc_instance<Outcome>, static_cast<int>(sizeof(Instance<Outcome>)),
};
PyTypeObject* g_outcome = nullptr;

}  // namespace

// Each accessor pairs one class record with its own type pointer. Mixing the pairs would hand out
// a type whose size and deallocator belong to another payload.
PyTypeObject* region_identity_type() { return class_type(identity_record, g_identity); }
PyTypeObject* region_info_type() { return class_type(region_info_record, g_region_info); }
PyTypeObject* slot_erasure_type() { return class_type(slot_record, g_slot); }
PyTypeObject* erasure_receipt_type() { return class_type(receipt_record, g_receipt); }
PyTypeObject* atom_attestation_type() { return class_type(attestation_record, g_attestation); }
PyTypeObject* remember_outcome_type() { return class_type(outcome_record, g_outcome); }

PyObject* region_identity_into_py(mem::RegionIdentity identity) {
  return create_instance(region_identity_type(), std::move(identity));
}

// Takes the same record type as region_identity_into_py; the choice of function alone decides
// which Python class the caller sees.
PyObject* region_info_into_py(mem::RegionIdentity info) {
  return create_instance(region_info_type(), std::move(info));
}

PyObject* erasure_receipt_into_py(ErasureReceiptRecord receipt) {
  return create_instance(erasure_receipt_type(), std::move(receipt));
}

PyObject* remember_outcome_into_py(std::int64_t id, bool inserted) {
  return create_instance(remember_outcome_type(), Outcome{id, inserted});
}

// Each record is passed on as an lvalue, so the vector still owns its elements until the function
// returns.
PyObject* attestations_to_list(std::vector<AtomAttestationRecord> records) {
  return list_of(records, [](AtomAttestationRecord& record) {
    return create_instance(atom_attestation_type(), record);
  });
}

// Turns the engine's receipt into the form the Python class holds. It takes the receipt by value
// so that the list of skipped ids can be moved out of it.
ErasureReceiptRecord receipt_record_of(mem::ErasureReceipt receipt) {
  ErasureReceiptRecord r;
  r.cryptographic_erasure = receipt.cryptographic_erasure;
  r.rows_deleted = receipt.rows_deleted;
  r.erased_count = receipt.erased_count;
  r.immutable_skipped = std::move(receipt.immutable_skipped);
  // Only whether the text is empty is taken from the receipt; otherwise the pointer comes from the
  // constant. A pointer into the receipt itself would dangle once this function returns. The
  // constant has to be NUL-terminated, because receipt_algorithm reads it as a C string. The scope
  // caveat follows the same rule.
  r.algorithm = receipt.algorithm.empty() ? "" : mem::kErasureAlgorithm.data();
  r.readback_confirmed = receipt.readback_confirmed;
  r.scope_caveat = receipt.scope_caveat.empty() ? "" : mem::kErasureScopeCaveat.data();
  for (const mem::SlotErasure& s : receipt.slots_erased) {
    // Two types named SlotErasure meet here: the engine's in mem and the one in orvanta that the
    // Python class wraps. The signed id is stored unsigned and cast back by slot_atom_id and
    // slot_repr.
    r.slots_erased.push_back(orvanta::SlotErasure{
        s.slot, static_cast<std::uint64_t>(s.atom_id), s.old_gen, s.new_gen});
  }
  r.wrapped_key_size = receipt.wrapped_key_size;
  r.fsync = receipt.fsync;
  return r;
}

std::vector<AtomAttestationRecord> attestation_records_of(
    const std::vector<mem::AtomAttestation>& attestations) {
  std::vector<AtomAttestationRecord> records;
  records.reserve(attestations.size());
  for (const mem::AtomAttestation& a : attestations) {
    // The verdict is converted by number, so the engine's enum and AttestationVerdict must list
    // the same verdicts with the same values. A change to one alone would report a wrong verdict
    // without any error.
    records.push_back(AtomAttestationRecord{a.atom_id,
                                            static_cast<AttestationVerdict>(a.verdict),
                                            a.aad_bound, a.key_slot, a.key_gen});
  }
  return records;
}

// Gives four decimals, rounded, so 0.5 becomes 0.5000 and two thirds becomes 0.6667. NaN and the
// infinities are spelled out first, which keeps their text independent of the formatter.
std::string repr_f32_fixed4(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.4f}", static_cast<double>(value));
}

std::string repr_f32_short(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits; fixed point from 1e-4 up to 1e16,
  // exponent form ("1e-05", "1.5e+16") outside that.
  std::string text = fmt::format("{}", value);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) {
    // A whole number is formatted without a point, so 2 gets a suffix and reads 2.0, which marks
    // it as a float.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Rewrites the exponent without plus sign or leading zeros: 1e-05 becomes 1e-5 and 1.5e+16
  // becomes 1.5e16. The sign is noted before the erase removes it. An exponent of zero does not
  // arise, because such values are in the fixed-point range.
  std::string exponent = text.substr(e + 1);
  const bool negative = exponent[0] == '-';
  exponent.erase(0, exponent.find_first_not_of("+-0"));
  return text.substr(0, e) + (negative ? "e-" : "e") + exponent;
}

// Wraps the text in double quotes and escapes what would not show clearly, so a"b gives "a\"b". It
// needs the GIL, since is_combining_mark may call into the interpreter.
std::string repr_quoted(std::string_view text) {
  std::string out = "\"";
  // The loop has no step of its own: next_code_point moves i past the whole character, and start
  // remembers where that character began.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      // Inside the switch, continue goes on to the next character, while the break in the default
      // case leaves just the switch and reaches the printable test below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp == ' ' ||
        (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)) && !is_combining_mark(cp))) {
      // Copies the original bytes of the character, so printable text passes through without being
      // encoded again.
      out.append(text.substr(start, i - start));
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orvanta::python
