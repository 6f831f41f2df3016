// The read-only record classes of the memory API: each object holds one
// record by value, has no constructor callable from Python and builds a new
// Python value on every property read.
//
// Layer: python.
#pragma once

#include "python/py_compat.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta {
struct SlotErasure;
}
namespace orvanta::mem {
struct AtomAttestation;
struct ErasureReceipt;
struct MemoryRegionInventory;
struct ReembedReport;
struct RegionIdentity;
}

namespace orvanta::python {

// What Memory.forget reports it erased.
struct ErasureReceiptRecord {
  bool cryptographic_erasure = false;
  std::uint64_t rows_deleted = 0;
  std::uint64_t erased_count = 0;
  std::vector<std::int64_t> immutable_skipped;  // atom ids, in engine order
  const char* algorithm = "";                   // static text
  bool readback_confirmed = false;
  const char* scope_caveat = "";                // static text
  std::vector<SlotErasure> slots_erased;
  std::uint32_t wrapped_key_size = 0;
  bool fsync = false;

  ErasureReceiptRecord();
  ErasureReceiptRecord(ErasureReceiptRecord&&) noexcept;
  ErasureReceiptRecord& operator=(ErasureReceiptRecord&&) noexcept;
  ~ErasureReceiptRecord();
};

// Verdicts of Memory.verify, by code.
enum class AttestationVerdict : std::uint8_t {
  Authentic = 0,
  Tampered = 1,
  KeyErased = 2,
  Missing = 3,
  PlaintextUnattested = 4,
};

// One atom's integrity verdict.
struct AtomAttestationRecord {
  std::int64_t atom_id = 0;
  AttestationVerdict verdict = AttestationVerdict::Missing;
  bool aad_bound = false;
  std::optional<std::uint32_t> key_slot;
  std::optional<std::uint64_t> key_gen;
};

// The engine's records in the form the classes hold.
ErasureReceiptRecord receipt_record_of(mem::ErasureReceipt receipt);
std::vector<AtomAttestationRecord> attestation_records_of(
    const std::vector<mem::AtomAttestation>& attestations);

// Each returns a new object (nullptr with the exception set; the record is
// then dropped).
PyObject* region_identity_into_py(mem::RegionIdentity identity);
PyObject* region_info_into_py(mem::RegionIdentity info);
PyObject* region_inventory_into_py(mem::MemoryRegionInventory entry);
PyObject* reembed_report_into_py(mem::ReembedReport report);
PyObject* erasure_receipt_into_py(ErasureReceiptRecord receipt);
PyObject* remember_outcome_into_py(std::int64_t id, bool inserted);
// A new list of AtomAttestation objects, one per record, in order.
PyObject* attestations_to_list(std::vector<AtomAttestationRecord> records);

// The class objects, created on first use.
PyTypeObject* region_identity_type();
PyTypeObject* region_info_type();
PyTypeObject* region_inventory_type();
PyTypeObject* reembed_report_type();
PyTypeObject* slot_erasure_type();
PyTypeObject* erasure_receipt_type();
PyTypeObject* atom_attestation_type();
PyTypeObject* remember_outcome_type();

// `text` in the quoted-text form of reprs: double quotes around it, '"' and
// '\' escaped, tab, CR, LF and NUL as \t \r \n \0, characters that are not
// printable and combining marks as \u{hex}. GIL held.
std::string repr_quoted(std::string_view text);

}  // namespace orvanta::python
