// Shared fixtures of the engine tests: a scratch directory, fast builders (the
// iot Argon2 profile), file snapshots, and an audit backend that records the
// events it is given and fails on request.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit_history.h"
#include "core/audit_log.h"
#include "core/audit_sink.h"
#include "core/database_builder.h"
#include "core/database_core.h"
#include "core/durable_file.h"
#include "file_bytes.h"
#include "scratch_dir.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace orvanta::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}


inline unsigned permission_bits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Every file of a directory with its bytes, to show that an operation
// changed nothing.
inline std::map<std::string, std::vector<std::uint8_t>> snapshot(const ScratchDir& dir) {
  std::map<std::string, std::vector<std::uint8_t>> out;
  for (const auto& name : dir.names()) out[name] = read_file(dir.file(name));
  return out;
}

// Events seen by a RecordingBackend's sinks, shared with the test.
struct AuditJournal {
  std::mutex mutex;
  std::vector<std::pair<AuditEvent, std::vector<std::uint8_t>>> events;
  std::optional<AuditEvent> fail_on;  // appends of this event fail
  bool fail_attach = false;
  int closes = 0;

  std::vector<AuditEvent> kinds() {
    std::lock_guard guard(mutex);
    std::vector<AuditEvent> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
};

inline StorageError injected_audit_failure() {
  return StorageError(IoError::custom(IoErrorKind::Other, "injected audit failure"));
}

class RecordingSink final : public AuditSink {
 public:
  explicit RecordingSink(std::shared_ptr<AuditJournal> journal) : journal_(std::move(journal)) {}
  Result<void, StorageError> append(AuditEvent event,
                                    std::span<const std::uint8_t> detail) override {
    std::lock_guard guard(journal_->mutex);
    if (journal_->fail_on == event) return std::unexpected(injected_audit_failure());
    journal_->events.emplace_back(event, std::vector<std::uint8_t>(detail.begin(), detail.end()));
    return {};
  }
  void mark_established() noexcept override {}
  Result<void, StorageError> upgrade() override { return {}; }
  std::optional<std::uint64_t> entry_count() const override { return 0; }
  Result<AuditSegmentReport, StorageError> verify_live_segment() const override {
    return AuditSegmentReport{};
  }
  Result<std::vector<AuditGenerationReport>, StorageError> verify_history(
      std::uint64_t) const override {
    return std::vector<AuditGenerationReport>{};
  }
  void close() noexcept override {
    std::lock_guard guard(journal_->mutex);
    ++journal_->closes;
  }

 private:
  std::shared_ptr<AuditJournal> journal_;
};

class RecordingBackend final : public AuditBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<AuditJournal> journal) : journal_(std::move(journal)) {}
  Result<std::unique_ptr<AuditSink>, StorageError> attach(const AuditAttach&) override {
    if (journal_->fail_attach) return std::unexpected(injected_audit_failure());
    return std::unique_ptr<AuditSink>(std::make_unique<RecordingSink>(journal_));
  }
  Result<void, StorageError> check_can_create(const std::string&) override { return {}; }
  Result<void, StorageError> settle_for_restore(const std::string&, KeyView, std::uint64_t,
                                                bool) override {
    return {};
  }

 private:
  std::shared_ptr<AuditJournal> journal_;
};

// The entries of the live audit log of the database at `db_path`, read back
// with the log's own reader, in file order.
inline std::vector<AuditEntryRecord> logged_entries(const std::string& db_path) {
  std::vector<AuditEntryRecord> entries;
  const std::string log_path = audit_log_path(db_path);
  auto fd = open_regular_file(log_path, false);
  if (!fd) return entries;
  const std::uint64_t size = std::filesystem::file_size(log_path);
  AuditSegmentReader reader(fd->get(), size);
  std::uint64_t offset = kAuditHeaderSize;
  while (offset < size) {
    auto entry = AuditLog::read_entries(reader, offset, size);
    if (!entry || !*entry) break;
    offset = (*entry)->end;
    entries.push_back(std::move(**entry));
  }
  return entries;
}

inline std::vector<std::uint16_t> logged_kinds(const std::string& db_path) {
  std::vector<std::uint16_t> kinds;
  for (const AuditEntryRecord& entry : logged_entries(db_path)) kinds.push_back(entry.kind);
  return kinds;
}

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

// A builder with the fast iot profile and the given passphrase.
inline DatabaseBuilder fast_builder(const std::string& path,
                                    std::string_view passphrase = kPassphrase) {
  DatabaseBuilder builder(path);
  builder.argon2_profile = Argon2Profile::Iot;
  builder.passphrase(bytes_of(passphrase));
  return builder;
}

inline std::shared_ptr<DatabaseCore> create_db(const std::string& path,
                                               std::string_view passphrase = kPassphrase) {
  auto core = fast_builder(path, passphrase).create();
  EXPECT_TRUE(core.has_value()) << (core ? "" : core.error().message());
  return core ? *core : nullptr;
}

inline Result<std::shared_ptr<DatabaseCore>, StorageError> open_db(
    const std::string& path, std::string_view passphrase = kPassphrase) {
  return fast_builder(path, passphrase).open();
}

inline std::string describe(const StorageError& error) { return error.message(); }

// Opens the database at `path` with its events going to `journal`.
inline Result<std::shared_ptr<DatabaseCore>, StorageError> open_recorded(
    const std::string& path, std::shared_ptr<AuditJournal> journal) {
  auto builder = fast_builder(path);
  builder.audit_backend = std::make_shared<RecordingBackend>(std::move(journal));
  return std::move(builder).open();
}

// Key and value of row `i` of the test table.
inline std::string row_key(int i) { return "key-" + std::to_string(1000 + i); }
inline std::string row_value(int i) { return "value " + std::to_string(i) + std::string(40, 'x'); }

// Writes rows [first, first + count) of table "t" through the engine's write
// transaction and the real commit; creates the table first when asked.
inline void insert_rows(DatabaseCore& core, int first, int count, bool create_table) {
  auto txn = core.begin_write();
  ASSERT_TRUE(txn.has_value()) << describe(txn.error());
  if (create_table) {
    ASSERT_TRUE((*txn)->create_table("t").has_value());
  }
  for (int i = first; i < first + count; ++i) {
    ASSERT_TRUE((*txn)->table_insert("t", bytes_of(row_key(i)), bytes_of(row_value(i))).has_value());
  }
  auto committed = WriteTxn::commit(std::move(*txn));
  ASSERT_TRUE(committed.has_value()) << describe(committed.error());
}

// Whether table "t" holds exactly rows [0, count) with their values.
inline ::testing::AssertionResult holds_rows(DatabaseCore& core, int count) {
  auto txn = core.begin_read();
  for (int i = 0; i < count; ++i) {
    auto found = txn->table_get("t", bytes_of(row_key(i)));
    if (!found) return ::testing::AssertionFailure() << row_key(i) << ": " << describe(found.error());
    if (!*found) return ::testing::AssertionFailure() << row_key(i) << " is missing";
    const std::string value(reinterpret_cast<const char*>((*found)->data()), (*found)->size());
    if (value != row_value(i)) return ::testing::AssertionFailure() << row_key(i) << " = " << value;
  }
  auto beyond = txn->table_get("t", bytes_of(row_key(count)));
  if (beyond && *beyond) return ::testing::AssertionFailure() << row_key(count) << " is present";
  return ::testing::AssertionSuccess();
}

}  // namespace orvanta::testing
