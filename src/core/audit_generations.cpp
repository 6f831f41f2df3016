// Listing the generation files of an audit log path.
#include <algorithm>
#include <charconv>

#include "common/storage_error.h"
#include "core/audit_errors.h"
#include "core/audit_log.h"
#include "core/directory_entries.h"
#include "core/durable_file.h"

namespace orvanta {
namespace {

struct Split {
  std::string directory;
  std::string file_name;
};

// Splits at the last slash: "db" gives "." and "db", "/db" gives "/" and "db". A path that ends in
// a slash gives an empty file name, which both forms of list_generations refuse.
Split split_path(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// True for empty text too; the caller has already skipped names that end at the prefix.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The generation a canonical suffix names; none for an out-of-range, zero or
// non-canonical (leading zeros) number.
std::optional<std::uint32_t> canonical_generation(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Converting back catches spellings that parse but are not canonical: "007" reads as 7 and
  // prints as "7". A number too large for 32 bits, such as 4294967296, has already failed in
  // from_chars.
  if (value == 0 || std::to_string(value) != digits) return std::nullopt;
  return value;
}

}  // namespace

Result<GenerationListing, StorageError> AuditLog::list_generations(const std::string& log_path) {
  const Split split = split_path(log_path);
  if (split.file_name.empty())
    return std::unexpected(audit_invalid_data("audit log path has no file name"));
  const DirectoryListing beside =
      ORV_TRY(list_directory(split.directory, split.file_name + "."));
  return list_generations(log_path, beside);
}

// Works from a directory listing the caller already has. The result runs from the newest
// generation to the oldest. Gaps in the numbering are not judged here; check_neighbours does that
// when a history is verified.
Result<GenerationListing, StorageError> AuditLog::list_generations(
    const std::string& log_path, const DirectoryListing& beside) {
  GenerationListing listing;
  Split split = split_path(log_path);
  if (split.file_name.empty())
    return std::unexpected(audit_invalid_data("audit log path has no file name"));
  const std::string prefix = split.file_name + ".";
  // A listing taken for another directory or prefix could lack generations without any sign of it,
  // so a fresh one is made instead.
  if (!beside.covers(split.directory, prefix)) return list_generations(log_path);
  // The live log is looked up on its own because its name lacks the trailing dot of the prefix.
  // Its absence is no error here: the list then starts at a rotated generation.
  if (ORV_TRY(path_exists(log_path))) listing.generations.push_back({log_path, 0});

  std::vector<GenerationListing::Entry> rotated;
  for (const DirectoryListing::Entry& entry : beside.entries) {
    const std::string& name = entry.name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view suffix(name.data() + prefix.size(), name.size() - prefix.size());
    // Neighbours such as ".rotation-work" and ".upgrade" share the prefix but are not generations,
    // so they are passed over silently. An all-digit suffix that is not canonical, or that is not
    // a regular file, marks the listing malformed instead.
    if (!all_digits(suffix)) continue;
    auto generation = canonical_generation(suffix);
    if (!generation || !ORV_TRY(is_regular_entry(split.directory, name))) {
      listing.malformed = true;
      continue;
    }
    rotated.push_back({split.directory + "/" + name, *generation});
  }
  // Sorted by number, since by name "10" would come before "2".
  std::stable_sort(rotated.begin(), rotated.end(),
                   [](const auto& a, const auto& b) { return a.generation < b.generation; });
  for (auto& entry : rotated) {
    // Equal numbers are neighbours after the sort, so comparing with the last entry is enough. The
    // first is kept and the listing is marked malformed.
    if (!listing.generations.empty() && listing.generations.back().generation == entry.generation) {
      listing.malformed = true;
      continue;
    }
    listing.generations.push_back(std::move(entry));
  }
  return listing;
}

}  // namespace orvanta
