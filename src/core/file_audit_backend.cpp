// The audit backend of file databases: the MAC-chained log beside the
// database file (audit_log.h), seen through the engine's narrow AuditSink.
#include <atomic>
#include <memory>
#include <utility>

#include "common/never_destroyed.h"
#include "core/audit_format.h"
#include "core/audit_history.h"
#include "core/audit_log.h"
#include "core/audit_sink.h"
#include "core/durable_file.h"

namespace orvanta {
namespace {

class FileAuditSink final : public AuditSink {
 public:
  explicit FileAuditSink(AuditLog log) : log_(std::move(log)) {}

  Result<void, StorageError> append(AuditEvent event,
                                    std::span<const std::uint8_t> detail) override {
    return log_.append(event, detail);
  }
  void mark_established() noexcept override { log_.mark_established(); }
  Result<void, StorageError> upgrade() override {
    // The value upgrade() yields is dropped; only a failure is passed on to the engine.
    ORV_TRY(log_.upgrade());
    return {};
  }
  std::optional<std::uint64_t> entry_count() const override { return log_.entry_count(); }
  Result<AuditSegmentReport, StorageError> verify_live_segment() const override {
    return log_.verify_live_segment();
  }
  Result<std::vector<AuditGenerationReport>, StorageError> verify_history(
      std::uint64_t file_id) const override {
    return log_.verify_history(file_id);
  }
  void close() noexcept override { log_.close(); }

 private:
  AuditLog log_;
};

// A new log, whole and flushed, that has no name yet.
class PreparedFileLog final : public PreparedAuditLog {
 public:
  explicit PreparedFileLog(PendingFile file) : file(std::move(file)) {}
  PendingFile file;
};

// Two routes lead to a sink. attach opens the log beside the database in one step; prepare_log
// builds a log without a name, and attach_prepared later publishes it. Both derive the log's path
// from request.database_path, so the two calls of the second route need the same path. The backend
// has no fields, so nothing carries over from one database to another.
class FileAuditBackend final : public AuditBackend {
 public:
  Result<std::unique_ptr<AuditSink>, StorageError> attach(const AuditAttach& request) override {
    const AuditOpenPolicy policy{request.require_v2, request.authenticated_slots,
                                 request.only_first_commit};
    AuditLog log = ORV_TRY(AuditLog::open(request.settings, request.database_path,
                                          request.audit_key, request.file_id, policy));
    // An absent log is a success with a null sink, not an error, so callers must test the pointer.
    if (!log.present()) return std::unique_ptr<AuditSink>();
    return std::unique_ptr<AuditSink>(std::make_unique<FileAuditSink>(std::move(log)));
  }

  Result<std::unique_ptr<PreparedAuditLog>, StorageError> prepare_log(
      const AuditAttach& request, AuditEvent event,
      std::span<const std::uint8_t> detail) override {
    // The null result makes finish_engine treat the event as not yet recorded.
    if (!request.settings.enabled) return std::unique_ptr<PreparedAuditLog>();
    // As AuditLog::open chooses the version of a log it creates.
    const std::uint32_t version = request.require_v2 || request.authenticated_slots
                                      ? kAuditVersionCurrent
                                      : kAuditVersionLegacy;
    // The event goes into the log while it is still unnamed, so the log never appears at its path
    // without it, and finish_engine skips its own append.
    PendingFile file = ORV_TRY(AuditLog::prepare_fresh(
        request.settings, audit_log_path(request.database_path), request.audit_key,
        request.file_id, version, static_cast<std::uint16_t>(event), detail));
    return std::unique_ptr<PreparedAuditLog>(std::make_unique<PreparedFileLog>(std::move(file)));
  }

  Result<std::unique_ptr<AuditSink>, StorageError> attach_prepared(
      const AuditAttach& request, std::unique_ptr<PreparedAuditLog> prepared) override {
    // The cast gives null for a null pointer as well as for another kind of prepared log; both
    // take the ordinary open. `made` only borrows from `prepared`, which keeps ownership until the
    // return.
    auto* made = dynamic_cast<PreparedFileLog*>(prepared.get());
    if (made == nullptr) return attach(request);
    AuditLog log = ORV_TRY(AuditLog::publish_fresh(std::move(made->file), request.settings,
                                                   audit_log_path(request.database_path),
                                                   request.audit_key, request.file_id,
                                                   request.require_v2));
    return std::unique_ptr<AuditSink>(std::make_unique<FileAuditSink>(std::move(log)));
  }

  Result<void, StorageError> check_can_create(const std::string& database_path) override {
    return AuditLog::create(audit_log_path(database_path));
  }

  Result<void, StorageError> check_can_create(const std::string& database_path,
                                              const DirectoryListing& beside) override {
    return AuditLog::create(audit_log_path(database_path), beside);
  }

  Result<void, StorageError> settle_for_restore(const std::string& database_path, KeyView audit_key,
                                                std::uint64_t file_id, bool require_v2) override {
    const std::string log_path = audit_log_path(database_path);
    // Both steps run before the path is tested, so the test sees whatever they leave at log_path,
    // and a failure in either ends the call before the log is opened.
    ORV_CHECK(AuditLog::read_rotation_state(log_path, audit_key));
    ORV_CHECK(AuditLog::recover_upgrade(log_path));
    // With no log there is nothing to recover or upgrade, and the answer is the one
    // check_can_create would give. A path that cannot be examined is an error here, not a missing
    // log.
    if (!ORV_TRY(path_exists(log_path))) return AuditLog::create(log_path);
    AuditLog log =
        ORV_TRY(AuditLog::recover(log_path, file_id, audit_key, AuditSettings{}, require_v2));
    // The log is marked established only after the upgrade succeeded; a failed upgrade returns
    // before that mark.
    ORV_TRY(log.upgrade());
    log.mark_established();
    log.close();
    return {};
  }
};

}  // namespace

// The backend is built once, on the first call, and each caller shares it. It is not destroyed at
// exit, so code that runs during static destruction can still use it.
std::shared_ptr<AuditBackend> default_audit_backend() {
  static const NeverDestroyed<std::shared_ptr<AuditBackend>> backend(std::make_shared<FileAuditBackend>());
  return *backend;
}

}  // namespace orvanta
