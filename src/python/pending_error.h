// A Python exception to be raised later: the class selector and the message.
// Built without the GIL; raised by errors.h once the GIL is held again.
//
// Layer: python (engine side: no Python.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orvanta {
class StorageError;
namespace sql {
class SqlError;
}
namespace mem {
class MemoryError;
struct EmbedError;
}  // namespace mem
namespace llm {
struct LlmClientError;
}
namespace ai {
struct ToolError;
class GraphError;
}  // namespace ai
}  // namespace orvanta

namespace orvanta::python {

// The class chosen for a mapped error. OrvantaError itself is never chosen.
enum class ExceptionKind : std::uint8_t {
  Encryption = 0,
  Integrity = 1,
  Operational = 2,
  Programming = 3,
  Data = 4,
  NotSupported = 5,
  Llm = 6,
  Agent = 7,
};

struct PendingError {
  ExceptionKind kind;
  std::string message;
};

inline PendingError new_exception(ExceptionKind kind, std::string message) {
  return PendingError{kind, std::move(message)};
}
inline PendingError programming_error(std::string message) {
  return new_exception(ExceptionKind::Programming, std::move(message));
}

// The class of a storage or SQL error (a wrapped storage error decides for
// the SQL Storage variant), and the pending error carrying its display text.
ExceptionKind storage_error_kind(const StorageError& error) noexcept;
ExceptionKind sql_error_kind(const sql::SqlError& error) noexcept;
PendingError storage_error_to_py(const StorageError& error);
PendingError sql_error_to_py(const sql::SqlError& error);

// The class of a memory engine error (a wrapped SQL or storage error decides
// for those variants), and the pending error carrying its display text.
ExceptionKind error_kind_of(const mem::MemoryError& error) noexcept;
PendingError memory_error_to_py(const mem::MemoryError& error);
// A failure of the built-in mock embedder or reranker: always
// OperationalError, with the memory engine's embedding error text.
PendingError embed_error_to_py(const mem::EmbedError& error);

// An LLM client failure: LlmError with the client error's display text.
PendingError llm_error_to_py(const llm::LlmClientError& error);
// A tool error: OperationalError for a failed tool, ProgrammingError for an
// unknown tool or bad arguments, with the tool error's display text.
PendingError tool_error_to_py(const ai::ToolError& error);
// A belief-graph error: a wrapped memory error as memory_error_to_py maps it,
// a size limit ("belief graph exceeds ...") OperationalError, a broken
// self-model chain IntegrityError, every other graph failure
// ProgrammingError; the graph error's display text.
PendingError graph_error_to_py(const ai::GraphError& error);

}  // namespace orvanta::python
