/*
 * Moves transactions in and out of a session's slot and keeps its time zone, TEMP-table names and
 * catalog in step with how a transaction ends. The list temp_tables holds internal names while the
 * catalog's aliases lead from the user's names to them, so registering a table updates both. A
 * reloaded catalog takes effect through install_catalog, which settles aliases and generation
 * before the restore. Giving up a transaction chains these steps, with the rollback ahead of the
 * reload.
 */
#include "sql/session/session.h"

#include <chrono>

#include "core/database_core.h"
#include "sql/plan/row_recycler.h"
#include "sql/session/executors.h"
#include "txn/read_txn.h"
#include "txn/txn_manager.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {

// ---- TransactionSlot ----

TransactionSlot::TransactionSlot() = default;
// Defaulted here because the header only declares WriteTxn and ReadTxn, and destroying a
// unique_ptr needs the complete type.
TransactionSlot::TransactionSlot(TransactionSlot&&) noexcept = default;
TransactionSlot& TransactionSlot::operator=(TransactionSlot&&) noexcept = default;
TransactionSlot::~TransactionSlot() = default;

TransactionSlot TransactionSlot::of(std::unique_ptr<WriteTxn> txn) {
  TransactionSlot slot;
  slot.write_ = std::move(txn);
  return slot;
}

TransactionSlot TransactionSlot::of(std::unique_ptr<ReadTxn> txn) {
  TransactionSlot slot;
  slot.read_ = std::move(txn);
  return slot;
}

std::unique_ptr<WriteTxn> TransactionSlot::take_write() noexcept { return std::move(write_); }
std::unique_ptr<ReadTxn> TransactionSlot::take_read() noexcept { return std::move(read_); }

TransactionSlot TransactionSlot::take() noexcept {
  TransactionSlot out;
  out.write_ = std::move(write_);
  out.read_ = std::move(read_);
  return out;
}

void TransactionSlot::reset() noexcept {
  write_.reset();
  read_.reset();
}

// ---- Session ----

bool same_zone(const TimeZone& a, const TimeZone& b) {
  // The database's UTC is the session's default zone under another form.
  const auto is_utc = [](const TimeZone& z) {
    if (z.is_fixed()) return z.fixed_offset() == 0;
    const std::string name = z.name();
    return name == "UTC" || name == "Etc/UTC";
  };
  // Once either side is UTC the answer is settled here, so a fixed offset of 0 equals the named
  // Etc/UTC. Past this line a fixed zone never equals a named one, even if their offsets agree at
  // the moment.
  if (is_utc(a) || is_utc(b)) return is_utc(a) && is_utc(b);
  if (a.is_fixed() != b.is_fixed()) return false;
  if (a.is_fixed()) return a.fixed_offset() == b.fixed_offset();
  return a.name() == b.name();
}

std::int64_t wall_clock_micros() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

Session::Session(DatabaseCore& database, const Executors& executors, catalog::Catalog catalog,
                 std::uint64_t session_id)
    : database(database),
      executors(executors),
      catalog(std::move(catalog)),
      time_zone{"UTC", TimeZone::utc()},
      session_id(session_id),
      row_recycler(std::make_shared<plan::RowRecycler>()) {}

Session::~Session() = default;

catalog::CatalogEngine Session::engine() const {
  return catalog::CatalogEngine{database.txn_manager(), database.extensions()};
}

void Session::save_time_zones() { saved_time_zones = SavedTimeZones{time_zone, time_zone}; }

void Session::end_time_zone_scope(bool committed) {
  if (!saved_time_zones) return;
  SavedTimeZones saved = std::move(*saved_time_zones);
  saved_time_zones.reset();
  // With at_begin UTC and session_level Europe/Paris, COMMIT leaves Paris and ROLLBACK returns to
  // UTC; the zone in force until now is overwritten either way.
  time_zone = committed ? std::move(saved.session_level) : std::move(saved.at_begin);
}

Result<catalog::Catalog, SqlError> Session::reload_catalog() {
  std::unique_ptr<ReadTxn> read = database.txn_manager().begin_read();
  read->cancel_token = database.current_cancel_token();
  return catalog::Catalog::load_read(database.extensions(), *read);
}

void Session::install_catalog(catalog::Catalog fresh) {
  fresh.carry_temp_aliases(catalog);
  // A TEMP table whose DROP was rolled back exists again but lost its alias
  // with the DROP: its internal name gives the user's name back.
  const std::string prefix = "__temp_" + std::to_string(session_id) + "_";
  for (const std::string& internal : temp_tables) {
    // In session 7, the internal name __temp_7_orders gives back orders. An entry without a table
    // in the fresh catalog gets no alias but stays in the list.
    if (!internal.starts_with(prefix) || !fresh.tables().contains(std::string_view(internal))) continue;
    const std::string_view user = std::string_view(internal).substr(prefix.size());
    if (!fresh.temp_aliases().contains(user)) fresh.insert_temp_alias(user, internal);
  }
  // Installed through a restore so that the generation only moves forward:
  // statements prepared against the old catalog never pass as current.
  catalog::CatalogSnapshot taken = fresh.snapshot();
  // With the session at generation 9, a fresh catalog at 4 is stamped 10, while one at 15 keeps
  // 15.
  taken.generation = std::max(fresh.generation(), catalog.generation() + 1);
  catalog.restore(std::move(taken));
}

void Session::register_temp_table(std::string_view lowered_name, std::string internal_name) {
  catalog.insert_temp_alias(lowered_name, internal_name);
  temp_tables.push_back(std::move(internal_name));
}

// Only the alias goes. The internal name stays in temp_tables, from which install_catalog can
// rebuild the alias if the DROP is rolled back.
void Session::forget_temp_table(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  catalog.remove_temp_alias(lowered);
}

bool Session::table_name_taken(std::string_view name) const {
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (catalog::map_scoped_table_name(lowered)) return true;
  if (catalog.materialized_views().contains(std::string_view(lowered))) return true;
  if (catalog.temp_aliases().contains(std::string_view(lowered))) return true;
  return catalog.tables().contains(std::string_view(lowered));
}

void Session::end_explicit_transaction(bool committed) {
  end_time_zone_scope(committed);
  savepoints.clear();
  txn_start_micros.reset();
}

void Session::abort_transaction() {
  // The slot is emptied and the write transaction rolled back before the reload, so the fresh read
  // does not run beside it. The deferred drops come last because they need the writer free.
  TransactionSlot slot = txn.take();
  slot.reset();
  if (auto fresh = reload_catalog()) install_catalog(std::move(*fresh));
  end_explicit_transaction(false);
  run_deferred_temp_drops();
}

}  // namespace orvanta::sql::session
