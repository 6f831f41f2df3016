/*
 * Builds I/O errors from an errno value or from a kind and a text, and renders them for users and
 * for debugging. A zero os_code marks the second form, and both renderings branch on it alone. The
 * system's text is looked up when an error is rendered, not stored with it.
 */
#include "common/io_error.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

namespace orvanta {
namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EAGAIN has the same value on Linux, so it lands here too; a second case label for it would
    // not compile there.
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

}  // namespace

// Only the quote and the backslash are escaped: a"b becomes "a\"b", while line breaks and other
// control characters pass through unchanged.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

const char* io_error_kind_name(IoErrorKind kind) noexcept {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

IoError IoError::from_errno(int code) { return IoError{kind_of_errno(code), code, {}}; }

// Call it straight after the failed operation, since any library call in between may overwrite
// errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

namespace {
std::string os_text(int code) {
  // The returned std::string copies the text before buf goes out of scope. An unknown code still
  // yields a text, so there is no failure to handle.
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return strerror_r(code, buf, sizeof buf);
}
}  // namespace

std::string IoError::display() const {
  if (os_code == 0) return message;
  return fmt::format("{} (os error {})", os_text(os_code), os_code);
}

// Doubled braces print as single ones: ENOENT gives Os { code: 2, kind: NotFound, message: "No
// such file or directory" }.
std::string IoError::debug() const {
  if (os_code == 0)
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind),
                       debug_quoted(message));
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code, io_error_kind_name(kind),
                     debug_quoted(os_text(os_code)));
}

}  // namespace orvanta
