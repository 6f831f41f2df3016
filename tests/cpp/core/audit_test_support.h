// Shared fixture of the audit log tests: a scratch directory with a database
// path beside which the log lives, a fixed audit key, and helpers that read
// every generation back.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/audit_history.h"
#include "core/audit_log.h"
#include "core/durable_file.h"
#include "file_bytes.h"
#include "scratch_dir.h"

namespace orvanta::testing {

inline constexpr std::uint64_t kFileId = 0x1122334455667788ULL;

inline SecretKey32 test_audit_key(std::uint8_t seed = 7) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 3);
  return SecretKey32(std::span<const std::uint8_t, 32>(bytes));
}


// Offsets of the entries of a segment image, walking the length fields.
inline std::vector<std::size_t> entry_offsets(const std::vector<std::uint8_t>& image) {
  std::vector<std::size_t> offsets;
  std::size_t at = kAuditHeaderSize;
  while (at + 8 <= image.size()) {
    std::uint32_t length = image[at + 4] | (image[at + 5] << 8) | (image[at + 6] << 16) |
                           (static_cast<std::uint32_t>(image[at + 7]) << 24);
    if (at + 4 + length > image.size()) break;
    offsets.push_back(at);
    at += 4 + length;
  }
  return offsets;
}

class AuditFixture : public ::testing::Test {
 public:
  AuditFixture() : key_(test_audit_key()) {}

  // Starts over in a new scratch directory.
  void fresh_dir() {
    dir_ = std::make_unique<ScratchDir>();
    appended_ = 0;
  }

  std::string db() const { return dir_->file("db"); }
  std::string log() const { return audit_log_path(db()); }
  std::string gen(std::uint32_t g) const { return audit_generation_path(log(), g); }
  std::string work() const { return audit_rotation_work_path(log()); }
  KeyView key() const { return key_.span(); }

  AuditLog open_log(AuditSettings settings = {}, AuditOpenPolicy policy = {true, true}) {
    auto log = AuditLog::open(settings, db(), key(), kFileId, policy);
    EXPECT_TRUE(log.has_value()) << (log ? "" : log.error().message());
    return log ? std::move(*log) : AuditLog();
  }

  // Opens (or creates) the log, marks it established and appends `count`
  // events with a short detail each.
  AuditLog open_and_fill(int count, AuditSettings settings = {}) {
    AuditLog log = open_log(settings);
    log.mark_established();
    for (int i = 0; i < count; ++i) append_one(log);
    return log;
  }

  void append_one(AuditLog& log) {
    auto detail = byte_vector("event detail " + std::to_string(++appended_));
    auto result = log.append(AuditEvent::BackupCreated, detail);
    ASSERT_TRUE(result.has_value()) << result.error().message();
  }

  // Every entry's sequence number, oldest generation first.
  std::vector<std::uint64_t> all_sequences() const {
    std::vector<std::uint64_t> out;
    auto listing = AuditLog::list_generations(log());
    EXPECT_TRUE(listing.has_value());
    if (!listing) return out;
    for (auto it = listing->generations.rbegin(); it != listing->generations.rend(); ++it) {
      auto fd = open_regular_file(it->path, false);
      EXPECT_TRUE(fd.has_value());
      std::uint64_t size = std::filesystem::file_size(it->path);
      AuditSegmentReader reader(fd->get(), size);
      std::uint64_t at = kAuditHeaderSize;
      while (at < size) {
        auto entry = AuditLog::read_entries(reader, at, size);
        if (!entry || !*entry) break;
        out.push_back((*entry)->sequence);
        at = (*entry)->end;
      }
    }
    return out;
  }

  // The history verifies as one unbroken chain.
  void expect_history_valid() const {
    auto history = open_audit_history(db());
    ASSERT_TRUE(history.has_value()) << history.error().message();
    auto reports = verify_audit_history(*history, key(), kFileId);
    ASSERT_TRUE(reports.has_value()) << reports.error().message();
    for (const auto& r : *reports)
      EXPECT_TRUE(r.report.chain_valid) << "generation " << r.generation << " breaks at "
                                        << r.report.chain_break_at.value_or(0);
  }

  static std::vector<std::uint64_t> one_to(std::uint64_t n) {
    std::vector<std::uint64_t> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = i + 1;
    return v;
  }

  std::vector<std::string> names_beside_db() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_->file("")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::unique_ptr<ScratchDir> dir_ = std::make_unique<ScratchDir>();
  SecretKey32 key_;
  int appended_ = 0;
};

}  // namespace orvanta::testing

namespace orvanta::testing {

// Builds a segment image entry by entry, tagging each under `key` from the
// header's chain start, so that tests can lay out histories directly.
class SegmentBuilder {
 public:
  SegmentBuilder(KeyView key, AuditHeader header)
      : key_(key), header_(header), chain_(header.chain_start()) {}

  SegmentBuilder& entry(std::uint64_t sequence, std::uint16_t kind = 2,
                        std::vector<std::uint8_t> detail = {}) {
    auto m = audit_mac_input(1000 + sequence, sequence, kind, detail);
    MacTag tag = audit_entry_tag(key_, chain_, m);
    const std::uint8_t magic[4] = {0x52, 0x54, 0x4E, 0x45};
    body_.insert(body_.end(), magic, magic + 4);
    body_.insert(body_.end(), m.begin(), m.end());
    body_.insert(body_.end(), tag.begin(), tag.end());
    chain_ = tag;
    ++count_;
    return *this;
  }

  const MacTag& tip() const { return chain_; }

  std::vector<std::uint8_t> image() const {
    AuditHeader header = header_;
    header.entry_count = count_;
    auto head = encode_audit_header(header);
    // Sized once, then filled: growing a vector built from the fixed-size
    // header makes g++ 12 (-O2 with sanitizers) report a false -Warray-bounds.
    std::vector<std::uint8_t> out(head.size() + body_.size());
    std::copy(head.begin(), head.end(), out.begin());
    std::copy(body_.begin(), body_.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return out;
  }

 private:
  KeyView key_;
  AuditHeader header_;
  MacTag chain_;
  std::vector<std::uint8_t> body_;
  std::uint64_t count_ = 0;
};

inline AuditHeader v2_header(const MacTag& seed = {}, std::uint64_t file_id = kFileId) {
  AuditHeader h;
  h.version = kAuditVersionCurrent;
  h.file_id = file_id;
  h.created_ns = 5;
  h.predecessor_seed = seed;
  return h;
}

}  // namespace orvanta::testing
