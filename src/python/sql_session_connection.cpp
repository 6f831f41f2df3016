// The SQL session of a DatabaseHandle. The statement entry points of the SQL
// engine's connection are not part of the build yet: every statement fails
// with "unsupported: SQL statements" (NotSupportedError in Python) until the
// connection is wired in here.
#include <utility>

#include "python/sql_session.h"

namespace orvanta::python {

namespace {

sql::SqlError not_yet() { return sql::SqlError::Unsupported{"SQL statements"}; }

class UnwiredSession final : public SqlSession {
 public:
  explicit UnwiredSession(std::shared_ptr<DatabaseCore> engine) : engine_(std::move(engine)) {}

  Result<StatementOutcome, sql::SqlError> execute(const std::string&) override {
    return std::unexpected(not_yet());
  }
  Result<StatementOutcome, sql::SqlError> execute_params(const std::string&,
                                                         std::vector<sql::Value>) override {
    return std::unexpected(not_yet());
  }
  Result<RowSet, sql::SqlError> query(const std::string&, std::vector<sql::Value>) override {
    return std::unexpected(not_yet());
  }
  ScriptOutcome execute_script(const std::string&) override {
    ScriptOutcome out;
    out.error = not_yet();
    return out;
  }
  std::vector<std::string> tables() override { return {}; }
  bool in_transaction() const override { return false; }

 private:
  std::shared_ptr<DatabaseCore> engine_;
};

}  // namespace

Result<std::unique_ptr<SqlSession>, sql::SqlError> open_sql_session(
    std::shared_ptr<DatabaseCore> engine) {
  return std::make_unique<UnwiredSession>(std::move(engine));
}

}  // namespace orvanta::python
