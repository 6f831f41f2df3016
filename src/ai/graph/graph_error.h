// GraphError: the one error type of the belief graph. It wraps the memory
// engine's error, which passes on unchanged, and adds the graph's own
// failures. The variants' order is part of the interface: the Python binding
// picks its exception class by variant and shows message() unchanged.
//
// Layer: ai.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "mem/memory_error.h"

namespace orvanta::ai {

class GraphError {
 public:
  struct Memory { mem::MemoryError error; };
  // `kind` is a static text of the program (an atom kind such as "audit").
  struct MalformedPayload { const char* kind; std::string detail; };
  struct TaskNotFound { std::uint64_t atom_id; };
  struct TooManyAtoms { const char* kind; std::uint64_t limit; };
  struct SelfModelExists {};
  struct NoSelfModel {};
  struct SelfModelNotFound { std::uint64_t atom_id; };
  struct GoalNotFound { std::uint64_t atom_id; };
  struct GoalMutable { std::uint64_t atom_id; };
  struct SelfModelMutable { std::uint64_t atom_id; };
  struct SelfModelChainCorrupt {};
  struct SelfModelSuperseded { std::uint64_t atom_id; };
  struct EvictionRefused {};
  struct NoTraces {};
  struct CandidateNotFound { std::uint64_t atom_id; };
  // A candidate or artifact score that is NaN or infinite: it has no JSON number.
  struct InvalidScore {};

  using Payload =
      std::variant<Memory, MalformedPayload, TaskNotFound, TooManyAtoms, SelfModelExists,
                   NoSelfModel, SelfModelNotFound, GoalNotFound, GoalMutable, SelfModelMutable,
                   SelfModelChainCorrupt, SelfModelSuperseded, EvictionRefused, NoTraces,
                   CandidateNotFound, InvalidScore>;
  // Ordinals, equal to the payload's index.
  enum class Kind : std::uint8_t {
    Memory, MalformedPayload, TaskNotFound, TooManyAtoms, SelfModelExists, NoSelfModel,
    SelfModelNotFound, GoalNotFound, GoalMutable, SelfModelMutable, SelfModelChainCorrupt,
    SelfModelSuperseded, EvictionRefused, NoTraces, CandidateNotFound, InvalidScore,
  };

  template <class T>
    requires std::is_constructible_v<Payload, T&&>
  GraphError(T&& payload) : payload_(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  GraphError(mem::MemoryError error);                              // NOLINT: implicit by design

  GraphError(const GraphError&);
  GraphError(GraphError&&) noexcept;
  GraphError& operator=(const GraphError&);
  GraphError& operator=(GraphError&&) noexcept;
  ~GraphError();

  Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(payload_); }
  template <class T>
  const T* get_if() const noexcept { return std::get_if<T>(&payload_); }

  // The message shown to users; a memory error's own message, unchanged.
  std::string message() const;

 private:
  Payload payload_;
};

}  // namespace orvanta::ai
