// A platform I/O failure: an error kind plus either the operating system's error
// code or an owned message.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

enum class IoErrorKind : unsigned char {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  OutOfMemory,
  StorageFull,
  Unsupported,
  Other,
};

const char* io_error_kind_name(IoErrorKind kind) noexcept;

// The debug form of a text: in double quotes, with '"' and '\' escaped. Used by
// the debug renderings of IoError and of the error types built on it.
std::string debug_quoted(std::string_view text);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;        // errno value; 0 when the error carries a message instead
  std::string message;    // set only for errors built from a kind and a text

  // From an errno value; the kind is derived from the code.
  static IoError from_errno(int code);
  // From the calling thread's current errno.
  static IoError last_os_error();
  // From a kind and a text (no operating-system code).
  static IoError custom(IoErrorKind kind, std::string message);

  // The platform's text for the code followed by " (os error N)", or the
  // message alone for a custom error.
  std::string display() const;
  std::string debug() const;
};

}  // namespace orvanta
