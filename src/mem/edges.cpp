#include "mem/edges.h"

#include <fmt/core.h>

#include <string>

#include "mem/transaction_steps.h"
#include "sql/json/json_text.h"
#include "sql/session/connection.h"

namespace orvanta::mem {

Result<void, MemoryError> upsert_edge(sql::session::Connection& connection, std::int64_t src,
                                      std::int64_t dst, EdgeKind kind,
                                      const sql::JsonValue* evidence, float weight) {
  sql::Value evidence_text;
  if (evidence != nullptr) {
    std::string text;
    Result<void, sql::SqlError> written = sql::write_json_text(*evidence, text);
    if (!written)
      return std::unexpected(
          invalid(fmt::format("evidence_ref not serializable: {}", written.error().message())));
    evidence_text = sql::Value::text(text);
  }
  const sql::Value params[] = {sql::Value::integer(src), sql::Value::integer(dst),
                               sql::Value::text(edge_kind_name(kind)),
                               sql::Value::real(static_cast<double>(weight)),
                               std::move(evidence_text)};
  return run_params(connection,
                    "INSERT INTO memory_edges (src_id, dst_id, kind, weight, evidence_ref) VALUES "
                    "($1, $2, $3, $4, $5) ON CONFLICT (src_id, dst_id, kind) DO UPDATE SET weight "
                    "= excluded.weight, evidence_ref = excluded.evidence_ref",
                    params);
}

}  // namespace orvanta::mem
