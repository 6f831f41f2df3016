// Memory.count: the live, unexpired atoms of one kind in one region. The
// region is pinned (revalidated under the key-lifecycle lock, then held by
// its in-use count) and the COUNT(*) runs under the in-use count alone.
#include <optional>
#include <string>

#include <fmt/core.h>

#include "core/database_core.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/memory_error.h"
#include "mem/regions/attachment_registry.h"
#include "mem/regions/region_pin.h"
#include "mem/regions/regions.h"
#include "mem/transaction_steps.h"
#include "python/arg_binder.h"
#include "python/errors.h"
#include "python/memory/memory_methods.h"
#include "sql/session/connection.h"
#include "sql/value/value_debug.h"

namespace orvanta::python {

namespace {

constexpr const char* kRegionKind[] = {"region", "kind"};

// The count, or none for an encrypted region (not counted here yet).
using Counted = Result<std::optional<std::uint64_t>, mem::MemoryError>;

Counted count_plain_atoms(mem::Memory& engine, std::string_view region, const std::string& kind,
                          const CancelTokenRef& cancel) {
  ORV_CHECK(mem::check_cancel(cancel));
  const std::string name = mem::fold_region_name(region);
  const mem::RegionAttachment attachment = ORV_TRY(engine.attachment(name));
  if (attachment.encrypted()) return std::optional<std::uint64_t>();
  const mem::RegionUseGuard pinned = ORV_TRY(engine.pin_region(name, attachment, cancel));
  sql::session::Connection connection = ORV_TRY(mem::open_connection(engine.core_ref()));
  const std::int64_t now = std::max<std::int64_t>(mem::now_micros(), 0);
  const sql::Value params[] = {sql::Value::integer(attachment.region_id), sql::Value::text(kind),
                               sql::Value::timestamp(now)};
  const std::string statement =
      fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1{}{}", attachment.atom_table,
                  " AND kind = $2", fmt::format(" AND (expires_at IS NULL OR expires_at > ${})", 3));
  const sql::session::QueryResult rows = ORV_TRY(mem::query_rows(connection, statement, params));
  const sql::Value* first = rows.rows.empty() || rows.rows[0].empty() ? nullptr : &rows.rows[0][0];
  if (first == nullptr || !first->is(sql::TypeTag::Integer)) {
    return std::unexpected(mem::invalid(fmt::format(
        "COUNT returned no integer: {}",
        first == nullptr ? std::string("None")
                         : fmt::format("Some({})", sql::value_debug_string(*first)))));
  }
  ORV_CHECK(mem::check_cancel(cancel));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(first->as_integer()));
}

}  // namespace

PyObject* memory_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"count", "Memory", kRegionKind, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::string kind;
  if (!extract_str(a[0], "region", region) || !extract_str(a[1], "kind", kind)) return nullptr;
  Counted counted = without_gil(self, [&](mem::Memory& engine) {
    return count_plain_atoms(engine, region, kind, engine.core().current_cancel_token());
  });
  if (!counted) return raise(memory_error_to_py(counted.error()));
  if (!*counted) {
    return raise(new_exception(ExceptionKind::NotSupported,
                               "unsupported: Memory.count over encrypted regions"));
  }
  return PyLong_FromUnsignedLongLong(**counted);
}

}  // namespace orvanta::python
