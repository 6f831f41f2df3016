// The audit backend used until a file-backed audit log is linked in: it keeps
// no log, so every attach yields no sink and the checks have nothing to find.
#include <memory>

#include "core/audit_sink.h"

namespace orvanta {
namespace {

class NoAuditBackend final : public AuditBackend {
 public:
  Result<std::unique_ptr<AuditSink>, StorageError> attach(const AuditAttach&) override {
    return std::unique_ptr<AuditSink>();
  }
  Result<void, StorageError> check_can_create(const std::string&) override { return {}; }
  Result<void, StorageError> settle_for_restore(const std::string&, KeyView, std::uint64_t,
                                                bool) override {
    return {};
  }
};

}  // namespace

std::shared_ptr<AuditBackend> default_audit_backend() {
  static const std::shared_ptr<AuditBackend> backend = std::make_shared<NoAuditBackend>();
  return backend;
}

}  // namespace orvanta
