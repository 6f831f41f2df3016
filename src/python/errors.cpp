/*
 * Turns engine errors into Python exceptions in two stages. The mapping functions choose an
 * ExceptionKind and put it with the display text in a PendingError; raise then finds the class and
 * sets the exception, with the GIL held. The kind is the link between the stages and also the
 * index of the class cells, which are filled on demand. An error that wraps another engine error
 * is classified by the wrapped one, down through each layer.
 */
#include "python/errors.h"

#include <array>

#include "ai/graph/graph_error.h"
#include "ai/tools/tool.h"
#include "common/storage_error.h"
#include "llm/completion_types.h"
#include "mem/memory_error.h"
#include "sql/value/sql_error.h"

namespace orvanta::python {

namespace {

// The name must have the form module.class, since PyErr_NewExceptionWithDoc splits it at the last
// dot to set the class's module.
struct ClassInfo {
  const char* qualified_name;
  const char* doc;
};

constexpr ClassInfo kBase{"orvantadb.OrvantaError", "Base class for every error raised by Orvanta."};

// An entry's index is the numeric value of the ExceptionKind that selects it. Reordering the
// entries without the enum would raise the wrong classes and no compiler check would notice.
constexpr std::array<ClassInfo, 8> kClasses{{
    {"orvantadb.EncryptionError",
     "Wrong passphrase/key, failed key unwrap, or access to a forgotten region."},
    {"orvantadb.IntegrityError",
     "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null)."},
    {"orvantadb.OperationalError",
     "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit)."},
    {"orvantadb.ProgrammingError",
     "API misuse: missing object, malformed query, or out-of-order transaction call."},
    {"orvantadb.DataError", "Invalid value, type mismatch, overflow, or out-of-range data."},
    {"orvantadb.NotSupportedError", "Unsupported feature, format version, cipher, or KDF."},
    {"orvantadb.LlmError", "LLM client backend, HTTP, or transport failure."},
    {"orvantadb.AgentError", "Agent loop, proposal, or verification failure."},
}};

// Process-wide cells; created once under the GIL and never freed.
PyObject* g_base = nullptr;
// Runs parallel to kClasses: cell i holds the class built from entry i, or null until that class
// has been created.
std::array<PyObject*, 8> g_classes{};

using K = ExceptionKind;
using SE = StorageError::Kind;

// There is no default label on purpose of the check named at the end: a new storage variant draws
// a compiler warning here until it is given a class.
ExceptionKind storage_kind(SE kind) noexcept {
  switch (kind) {
    case SE::BadPassphrase:
    case SE::KeyFileMismatch:
    case SE::KeyFileIntegrity:
    case SE::InvalidKeyFileMagic:
    case SE::KeyUnwrapFailed:
    case SE::PassphraseRequired:
      return K::Encryption;
    case SE::PageTampered:
    case SE::DatabaseCorrupted:
    case SE::SlotDowngradeDetected:
    case SE::LegacySlotWriteOnV1File:
    case SE::ChecksumMismatch:
    case SE::InvalidPageType:
    case SE::InvalidMagic:
    case SE::CorruptOverflowChain:
    case SE::RegionSealTampered:
    case SE::RegionStoreCorrupt:
      return K::Integrity;
    case SE::DatabaseLocked:
    case SE::TransactionTooLarge:
    case SE::PageIdExhausted:
    case SE::TxnIdExhausted:
    case SE::PageOutOfBounds:
    case SE::BufferPoolFull:
    case SE::FipsViolation:
    case SE::Sync:
    case SE::Io:
    case SE::AuditFailureAfterOperation:
    case SE::DurabilityFailureAfterOperation:
    case SE::DurabilityAndAuditFailureAfterOperation:
    case SE::Interrupted:
    case SE::TransactionFailed:
    case SE::ReopenRequired:
    case SE::RegionInUse:
    case SE::AtomInUse:
    case SE::ForkedProcess:
      return K::Operational;
    case SE::NoWriteTransaction:
    case SE::WriteTransactionActive:
    case SE::TableNotFound:
    case SE::TableAlreadyExists:
    case SE::NamedTableHashCollision:
    case SE::RegionKeysDisabled:
    case SE::RegionKeysRequireFile:
      return K::Programming;
    case SE::KeyTooLarge:
    case SE::ValueTooLarge:
    case SE::ReadBudgetExceeded:
      return K::Data;
    case SE::UnsupportedVersion:
    case SE::UnsupportedCipher:
    case SE::UnsupportedKdf:
      return K::NotSupported;
  }
  return K::Operational;  // unreachable: the switch covers every variant (-Wswitch)
}

}  // namespace

ExceptionKind storage_error_kind(const StorageError& error) noexcept {
  return storage_kind(error.kind());
}

// Unlike the storage mapping, this one has a default, so a kind that is not listed becomes
// ProgrammingError without any compiler warning. A new kind that reports bad data or a runtime
// failure needs its own label.
ExceptionKind sql_error_kind(const sql::SqlError& error) noexcept {
  using Q = sql::SqlError::Kind;
  switch (error.kind()) {
    case Q::DuplicateKey:
    case Q::NotNullViolation:
    case Q::UniqueViolation:
    case Q::CheckViolation:
    case Q::ForeignKeyViolation:
      return K::Integrity;
    case Q::TypeMismatch:
    case Q::RowTooLarge:
    case Q::KeyTooLarge:
    case Q::InvalidValue:
    case Q::DivisionByZero:
    case Q::IntegerOverflow:
    case Q::InvalidDateLiteral:
    case Q::InvalidTimeLiteral:
    case Q::InvalidTimestampLiteral:
    case Q::InvalidIntervalLiteral:
    case Q::InvalidExtractField:
    case Q::InvalidDateTruncUnit:
    case Q::InvalidTimezone:
      return K::Data;
    case Q::Unsupported:
    case Q::TimeZoneUnsupported:
      return K::NotSupported;
    case Q::RecursiveCteMaxIterations:
    case Q::RecursiveCteTooLarge:
    case Q::OutOfMemory:
      return K::Operational;
    case Q::Storage:
      // The wrapped error decides: a SQL error caused by DatabaseLocked becomes OperationalError.
      // The pointer is used unchecked, which relies on kind Storage implying that this alternative
      // is held.
      return storage_error_kind(error.get_if<sql::SqlError::Storage>()->error);
    default:
      return K::Programming;
  }
}

PendingError storage_error_to_py(const StorageError& error) {
  return new_exception(storage_error_kind(error), error.message());
}

PendingError sql_error_to_py(const sql::SqlError& error) {
  return new_exception(sql_error_kind(error), error.message());
}

// Unwraps up to two layers: a memory error holding a SQL error that holds PageTampered passes
// through sql_error_kind and storage_error_kind and ends as Integrity.
ExceptionKind error_kind_of(const mem::MemoryError& error) noexcept {
  using M = mem::MemoryError;
  switch (error.kind()) {
    case M::Kind::Sql:
      return sql_error_kind(error.get_if<M::Sql>()->error);
    case M::Kind::Storage:
      return storage_error_kind(error.get_if<M::Storage>()->error);
    case M::Kind::Embedding:
    case M::Kind::Io:
      return K::Operational;
    case M::Kind::RegionForgotten:
      return K::Encryption;
    case M::Kind::RegionNotFound:
    case M::Kind::RegionNotAttached:
      return K::Programming;
    case M::Kind::Cycle:
      return K::Integrity;
    case M::Kind::AtomNotLive:
    case M::Kind::AtomNotMutable:
    case M::Kind::IdempotencyConflict:
    case M::Kind::DimensionMismatch:
    case M::Kind::MetricMismatch:
    case M::Kind::ModelMismatch:
    case M::Kind::ReadLimitExceeded:
    case M::Kind::WorkLimitExceeded:
    case M::Kind::Invalid:
      return K::Data;
  }
  return K::Data;  // unreachable: the switch covers every variant (-Wswitch)
}

// The class comes from the innermost cause, but the text is the outer error's own message.
PendingError memory_error_to_py(const mem::MemoryError& error) {
  return new_exception(error_kind_of(error), error.message());
}

PendingError embed_error_to_py(const mem::EmbedError& error) {
  // The embedding error is wrapped in a MemoryError only to get its message, so the text matches
  // what memory_error_to_py gives for the same failure. The fixed kind agrees with the Embedding
  // case of error_kind_of.
  return new_exception(K::Operational, mem::MemoryError(error).message());
}

PendingError llm_error_to_py(const llm::LlmClientError& error) {
  return new_exception(K::Llm, error.display());
}

PendingError tool_error_to_py(const ai::ToolError& error) {
  // Failed is the one kind treated as a runtime failure; the other tool errors count as misuse by
  // the caller.
  const ExceptionKind kind =
      error.kind == ai::ToolError::Kind::Failed ? K::Operational : K::Programming;
  return new_exception(kind, error.message());
}

PendingError graph_error_to_py(const ai::GraphError& error) {
  using G = ai::GraphError;
  // Delegates completely, so both the class and the text come from the wrapped memory error and
  // the graph error's own message is not used.
  if (const auto* wrapped = error.get_if<G::Memory>()) return memory_error_to_py(wrapped->error);
  // Misuse is the starting point, and the two tests below override it. A new graph error that is
  // not misuse needs a test of its own here.
  ExceptionKind kind = K::Programming;
  if (error.is<G::TooManyAtoms>()) kind = K::Operational;
  if (error.is<G::SelfModelChainCorrupt>()) kind = K::Integrity;
  return new_exception(kind, error.message());
}

// Can be called repeatedly: filled cells are skipped. If creation fails at index 3, the base and
// classes 0 to 2 stay in place and the next call resumes at 3. The base comes first because the
// other classes derive from it.
bool create_exception_classes() noexcept {
  if (g_base == nullptr) {
    g_base = PyErr_NewExceptionWithDoc(kBase.qualified_name, kBase.doc, PyExc_Exception, nullptr);
    if (g_base == nullptr) return false;
  }
  for (std::size_t i = 0; i < kClasses.size(); ++i) {
    if (g_classes[i] != nullptr) continue;
    g_classes[i] = PyErr_NewExceptionWithDoc(kClasses[i].qualified_name, kClasses[i].doc, g_base,
                                             nullptr);
    if (g_classes[i] == nullptr) return false;
  }
  return true;
}

PyObject* orvanta_error_class() noexcept {
  if (g_base == nullptr && !create_exception_classes()) return nullptr;
  return g_base;
}

PyObject* exception_class(ExceptionKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // Success means that every cell is filled, so the read below cannot return null after it.
  if (g_classes[i] == nullptr && !create_exception_classes()) return nullptr;
  return g_classes[i];
}

// If the class cannot be made or the message is not valid UTF-8, the exception from that step is
// left pending instead of the mapped one. Callers get nullptr with an exception set in each case.
PyObject* raise(const PendingError& error) noexcept {
  PyObject* cls = exception_class(error.kind);
  if (cls == nullptr) return nullptr;
  PyObject* message = PyUnicode_FromStringAndSize(error.message.data(),
                                                  static_cast<Py_ssize_t>(error.message.size()));
  if (message == nullptr) return nullptr;
  PyErr_SetObject(cls, message);
  // PyErr_SetObject holds its own reference to the message, so the one created here must be
  // released.
  Py_DECREF(message);
  return nullptr;
}

}  // namespace orvanta::python
