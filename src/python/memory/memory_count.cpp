// Memory.count: the live, unexpired atoms of one kind in one region. The
// region is revalidated under the key-lifecycle lock; an encrypted region
// is counted under that lock (no key can be erased meanwhile) by reading
// each row's atom key, a plaintext one by COUNT(*) under its in-use count
// alone.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "core/database_core.h"
#include "mem/clock.h"
#include "mem/engine.h"
#include "mem/lifecycle/maintenance_fetch.h"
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

// COUNT(*) of the plaintext rows.
Result<std::uint64_t, mem::MemoryError> count_plain(sql::session::Connection& connection,
                                                    const std::string& atom_table,
                                                    std::span<const sql::Value> params) {
  // The table name is formatted into the text because SQL parameters cannot stand for identifiers.
  // The values are bound by position, so `params` must hold region id, kind and time in that
  // order. The time test is strict: an atom whose expires_at equals $3 is not counted.
  const std::string statement =
      fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1{}{}", atom_table,
                  " AND kind = $2", fmt::format(" AND (expires_at IS NULL OR expires_at > ${})", 3));
  const sql::session::QueryResult rows = ORV_TRY(mem::query_rows(connection, statement, params));
  // No row and a row without columns both give null here, so the test below covers them together
  // with a value of the wrong type.
  const sql::Value* first = rows.rows.empty() || rows.rows[0].empty() ? nullptr : &rows.rows[0][0];
  if (first == nullptr || !first->is(sql::TypeTag::Integer)) {
    return std::unexpected(mem::invalid(fmt::format(
        "COUNT returned no integer: {}",
        first == nullptr ? std::string("None")
                         : fmt::format("Some({})", sql::value_debug_string(*first)))));
  }
  return static_cast<std::uint64_t>(first->as_integer());
}

// Looks up the region's attachment, then counts inside with_revalidated_region, by key slots if
// the region is encrypted and by SQL otherwise.
Result<std::uint64_t, mem::MemoryError> count_atoms(mem::Memory& engine, std::string_view region,
                                                    const std::string& kind,
                                                    const CancelTokenRef& cancel) {
  ORV_CHECK(mem::check_cancel(cancel));
  // The folded name serves both the lookup and the revalidation, so both speak of the same region.
  const std::string name = mem::fold_region_name(region);
  const mem::RegionAttachment attachment = ORV_TRY(engine.attachment(name));
  // A negative clock reading becomes 0. The time is read once, before the region is entered, and
  // whichever branch runs uses this value.
  const std::int64_t now = std::max<std::int64_t>(mem::now_micros(), 0);
  // Only count_plain uses these; the encrypted branch gets the same region id, time and kind as
  // separate arguments.
  const sql::Value params[] = {sql::Value::integer(attachment.region_id), sql::Value::text(kind),
                               sql::Value::timestamp(now)};
  std::uint64_t counted = 0;
  // The callback can return only success or an error, so the number leaves through the captured
  // `counted`.
  ORV_CHECK(mem::with_revalidated_region(
      engine, name, attachment,
      [&](sql::session::Connection& connection, mem::LifecycleGuard*) -> Result<void, mem::MemoryError> {
        counted = ORV_TRY(attachment.encrypted()
                              ? mem::count_live_key_slots(engine.core(), connection,
                                                          attachment.region_id,
                                                          attachment.atom_table, now, cancel, kind)
                              : count_plain(connection, attachment.atom_table, params));
        return {};
      }));
  // A cancellation that arrives during the count wins over the finished number.
  ORV_CHECK(mem::check_cancel(cancel));
  return counted;
}

}  // namespace

PyObject* memory_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static constexpr ArgSpec spec{"count", "Memory", kRegionKind, 2, {}};
  PyObject* a[2];
  if (!bind_fastcall(spec, args, nargs, kw, a)) return nullptr;
  // The borrow is taken before the conversions, so a refused borrow is reported ahead of a region
  // or kind that is not a string. `b` lives until the return and so covers the engine call too.
  Borrow b = memory_borrow(self);
  if (!b) return nullptr;
  std::string region;
  std::string kind;
  if (!extract_str(a[0], "region", region) || !extract_str(a[1], "kind", kind)) return nullptr;
  auto counted = without_gil(self, [&](mem::Memory& engine) {
    return count_atoms(engine, region, kind, engine.core().current_cancel_token());
  });
  if (!counted) return raise(memory_error_to_py(counted.error()));
  return PyLong_FromUnsignedLongLong(*counted);
}

}  // namespace orvanta::python
