/*
 * Keeps the shell's past inputs in memory and moves them to and from a small locked text file.
 * Loading decodes the text and passes each entry through add(), so the limits on new input also
 * bind whatever the file held. Saving encodes the entries and rewrites the file in place under an
 * exclusive lock, while loading takes a shared one. The changed flag joins the two: add() sets it,
 * load() clears it, and save() does nothing without it.
 */
#include "cli/line_history.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cli/shell_words.h"
#include "cli/std_streams.h"
#include "common/identifier.h"
#include "common/process_environment.h"
#include "sql/value/utf8.h"

namespace orvanta::cli {

namespace {

constexpr std::string_view kHeader = "#V2";

// Closes a descriptor on every path; the advisory lock goes with it.
class FileCloser {
 public:
  explicit FileCloser(int fd) noexcept : fd_(fd) {}
  ~FileCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

// Returns false on a real read error, and `text` may then hold a partial file, so the caller must
// drop it. A read cut short by a signal is simply repeated.
bool read_all(int fd, std::string& text) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> home_directory() {
  if (std::optional<std::string> home = environment_variable("HOME"); home && !home->empty()) return home;
  // sysconf() may give -1 when there is no fixed limit, hence the fallback size. `pw_dir` points
  // into `buffer`, so the result is copied into a string before the buffer goes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

namespace {

// Trimming `rest` moves its start only when it begins with white space. ".SYNC abc" leaves " abc"
// and matches; ".synced" leaves "ed", whose start stays put, and does not.
bool line_carries_sync_key(std::string_view line) {
  const std::string_view text = trim_white_space(line);
  for (const std::string_view command : {std::string_view(".sync"), std::string_view(".listen")}) {
    if (text.size() < command.size()) continue;
    if (ascii_lowercase(text.substr(0, command.size())).view() != command) continue;
    const std::string_view rest = text.substr(command.size());
    // The word ends there when nothing follows or white space does.
    if (rest.empty() || trim_white_space(rest).data() != rest.data()) return true;
  }
  return false;
}

}  // namespace

bool carries_sync_key(std::string_view input) {
  // Looked at in place: a copy of the line would be one more copy of the key.
  // Every line counts: one typed at a continuation prompt is part of the
  // entry, and the key in it would be kept with the rest.
  for (std::size_t start = 0; start <= input.size();) {
    // For "a\n.sync k" (9 bytes) the first pass sees "a" and the second starts at 2 and finds the
    // command. The last line has no line feed, so `end` is clamped to the size and the next start
    // lies past it, which ends the loop.
    const std::size_t end = std::min(input.find('\n', start), input.size());
    if (line_carries_sync_key(input.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool LineHistory::add(std::string_view entry) {
  if (entry.empty() || carries_sync_key(entry)) return false;
  if (!entries_.empty() && entries_.back() == entry) return false;
  entries_.emplace_back(entry);
  if (entries_.size() > kMaxEntries) entries_.erase(entries_.begin());
  changed_ = true;
  return true;
}

std::string encode_history(const std::vector<std::string>& entries) {
  std::string text(kHeader);
  text += '\n';
  for (const std::string& entry : entries) {
    for (const char c : entry) {
      if (c == '\\') {
        text += "\\\\";
      } else if (c == '\n') {
        text += "\\n";
      } else {
        text += c;
      }
    }
    text += '\n';
  }
  return text;
}

std::vector<std::string> decode_history(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (lines.empty() || lines.front() != kHeader) return lines;
  lines.erase(lines.begin());
  for (std::string& line : lines) {
    std::string plain;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Escapes are undone left to right, two characters at a time. Backslash, backslash, "n"
      // gives a backslash and a plain "n", not a line feed, because the extra step skips the
      // second backslash. Replacing in two separate passes would get this wrong.
      if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == 'n')) {
        plain += line[i + 1] == 'n' ? '\n' : '\\';
        ++i;
      } else {
        plain += line[i];
      }
    }
    line = std::move(plain);
  }
  return lines;
}

void LineHistory::load(const std::string& path) {
  entries_.clear();
  changed_ = false;
  // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symbolic link as
  // the last path component. The type check below uses the descriptor, so it covers the very file
  // that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  FileCloser closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (::flock(fd, LOCK_SH) != 0) return;
  std::string text;
  if (!read_all(fd, text)) return;
  if (!sql::is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) return;
  // add() marks the history as changed for each entry it takes, so the flag is cleared again
  // afterwards; otherwise a run without new input would rewrite the file.
  for (const std::string& entry : decode_history(text)) add(entry);
  changed_ = false;
}

void LineHistory::save(const std::string& path) const {
  if (entries_.empty() || !changed_) return;
  // Not truncated at open: a reader holding the shared lock must never see
  // the file half written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  FileCloser closer(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  // The mode given to open() applies only to a newly created file, so an existing one is tightened
  // here. The exclusive lock must be held before the truncation below, or a reader could find the
  // file empty.
  if (::fchmod(fd, 0600) != 0 || ::flock(fd, LOCK_EX) != 0) return;
  if (::ftruncate(fd, 0) != 0) return;
  (void)write_all(fd, encode_history(entries_));
}

std::optional<std::string> history_file_path() {
  std::optional<std::string> home = home_directory();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support/orvanta/history";
}

void create_history_directory(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
}

}  // namespace orvanta::cli
