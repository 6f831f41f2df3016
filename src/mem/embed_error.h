// EmbedError: the failure of an embedding or reranking call.
//
// Layer: mem. Shared by the Embedder and Reranker interfaces and carried by
// MemoryError::Embedding.
#pragma once

#include <string>

namespace orvanta::mem {

struct EmbedError {
  enum class Kind : unsigned char {
    Interrupted,  // the call saw its cancel token tripped
    Backend,      // the model failed; `message` says how
  };
  Kind kind = Kind::Backend;
  std::string message;

  static EmbedError interrupted() { return {Kind::Interrupted, {}}; }
  static EmbedError backend(std::string message) { return {Kind::Backend, std::move(message)}; }
};

}  // namespace orvanta::mem
