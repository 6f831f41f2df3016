/*
 * Converts audit headers and entries to their little-endian byte form, computes the entry tags,
 * and forms the file names of a log. A tag is made in two steps: audit_mac_input lays out the
 * entry's bytes, then audit_entry_tag hashes them behind the previous tag, starting from
 * chain_start. The functions share no state, so keeping the chain value and the sequence is up to
 * the caller.
 */
#include "core/audit_format.h"

#include <time.h>

#include <fmt/core.h>

#include "common/endian.h"
#include "crypto/keyed_mac.h"

namespace orvanta {

// The range has to stay in step with the cases of audit_event_name, which returns an empty name
// outside it.
bool is_audit_event_kind(std::uint16_t kind) noexcept { return kind >= 1 && kind <= 8; }

std::string_view audit_event_name(std::uint16_t kind) noexcept {
  switch (kind) {
    case 1: return "Database created";
    case 2: return "Database opened";
    case 3: return "Database closed";
    case 4: return "Passphrase changed";
    case 5: return "Key backup exported";
    case 6: return "Backup created";
    case 7: return "Compaction performed";
    case 8: return "Integrity check performed";
    default: return {};
  }
}

// A legacy segment starts from zeros whatever its seed field holds, so the version decides here
// and not the seed.
MacTag AuditHeader::chain_start() const noexcept {
  if (version == kAuditVersionCurrent) return predecessor_seed;
  return MacTag{};
}

// The offsets here and in decode_audit_header must change together, along with
// kAuditEntryCountOffset, which names the 24 used for the count.
std::array<std::uint8_t, kAuditHeaderSize> encode_audit_header(const AuditHeader& header) noexcept {
  std::array<std::uint8_t, kAuditHeaderSize> out{};
  store_u32_le(out.data() + 0, header.magic);
  store_u32_le(out.data() + 4, header.version);
  store_u64_le(out.data() + 8, header.file_id);
  store_u64_le(out.data() + 16, header.created_ns);
  store_u64_le(out.data() + 24, header.entry_count);
  std::copy(header.predecessor_seed.begin(), header.predecessor_seed.end(), out.begin() + 32);
  return out;
}

AuditHeader decode_audit_header(std::span<const std::uint8_t, kAuditHeaderSize> bytes) noexcept {
  AuditHeader header;
  header.magic = load_u32_le(bytes.data() + 0);
  header.version = load_u32_le(bytes.data() + 4);
  header.file_id = load_u64_le(bytes.data() + 8);
  header.created_ns = load_u64_le(bytes.data() + 16);
  header.entry_count = load_u64_le(bytes.data() + 24);
  std::copy(bytes.begin() + 32, bytes.end(), header.predecessor_seed.begin());
  return header;
}

std::vector<std::uint8_t> audit_mac_input(std::uint64_t timestamp_ns, std::uint64_t sequence,
                                          std::uint16_t kind,
                                          std::span<const std::uint8_t> detail) {
  // The buffer leaves out the entry's magic, so each offset is the one in the entry less 4. A
  // detail of 3 bytes gives a 27-byte buffer with length field 59, because that field also counts
  // the 32-byte tag that follows.
  std::vector<std::uint8_t> m(kAuditEntryPrefixSize - 4 + detail.size());
  store_u32_le(m.data() + 0, kAuditEntryBaseLength + static_cast<std::uint32_t>(detail.size()));
  store_u64_le(m.data() + 4, timestamp_ns);
  store_u64_le(m.data() + 12, sequence);
  store_u16_le(m.data() + 20, kind);
  store_u16_le(m.data() + 22, static_cast<std::uint16_t>(detail.size()));
  std::copy(detail.begin(), detail.end(), m.begin() + 24);
  return m;
}

// The previous tag goes in first, which ties an entry to all those before it: altering an earlier
// entry changes its tag and with it every later one.
MacTag audit_entry_tag(KeyView audit_key, const MacTag& chain,
                       std::span<const std::uint8_t> mac_input) noexcept {
  HmacState state(audit_key);
  state.update(chain);
  state.update(mac_input);
  return state.finish();
}

std::string audit_log_path(const std::string& database_path) {
  return database_path + ".orvanta-audit";
}

std::string audit_rotation_work_path(const std::string& log_path) {
  return log_path + ".rotation-work";
}

std::string audit_upgrade_image_path(const std::string& log_path) { return log_path + ".upgrade"; }

// The live log has no numeric suffix, so 0 returns the path unchanged while 2 appends ".2".
std::string audit_generation_path(const std::string& log_path, std::uint32_t generation) {
  if (generation == 0) return log_path;
  return fmt::format("{}.{}", log_path, generation);
}

std::string rotation_staging_path(const std::string& work_path, std::uint32_t generation) {
  return fmt::format("{}/generation-{}", work_path, generation);
}

std::uint64_t audit_now_ns() noexcept {
  struct timespec ts {};
  // A failed clock read gives 0 as well, the same value as a clock before the epoch.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace orvanta
