// The line editor's history: at most 100 inputs, oldest first, and the file
// that keeps them between runs.
//
// Layer: cli. The file is read once when the interactive loop starts and
// rewritten once when it ends, and only when an input was added; every
// failure around it is silent (the history is a convenience, never a reason
// to stop the shell).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::cli {

class LineHistory {
 public:
  static constexpr std::size_t kMaxEntries = 100;

  // Adds `entry` unless it is empty, repeats the newest entry or carries a
  // sync key; the oldest entry goes when there are more than kMaxEntries.
  // True when it was added.
  bool add(std::string_view entry);

  const std::vector<std::string>& entries() const noexcept { return entries_; }
  // Whether an entry was added since the history was created or loaded.
  bool changed() const noexcept { return changed_; }

  // Replaces the entries with the file's; a file that cannot be read leaves
  // the history empty. Loaded entries do not count as added.
  void load(const std::string& path);
  // Rewrites the file (mode 0600) when an entry was added; else leaves it as
  // it is. A failure keeps the old contents where the system allows.
  void save(const std::string& path) const;

 private:
  std::vector<std::string> entries_;
  bool changed_ = false;
};

// Whether the first word of a line of the input, lower-cased in ASCII, is
// .sync or .listen: such an input holds a sync key and is never kept.
bool carries_sync_key(std::string_view input);

// "<home>/Library/Application Support/orvanta/history", the home being HOME
// when set and not empty, else the account's home directory; none without one.
std::optional<std::string> history_file_path();

// Creates the directory holding `path` with its missing parents; failures are
// ignored (loading and saving then fail silently too).
void create_history_directory(const std::string& path);

// The file format: "#V2", then one entry a line, "\" and line feeds escaped.
std::string encode_history(const std::vector<std::string>& entries);
// The entries of a file's text: escapes undone after a "#V2" first line; else
// every line as it stands. A backslash before any other character stays.
std::vector<std::string> decode_history(std::string_view text);

}  // namespace orvanta::cli
