/*
 * Compiles an INSERT into a plan that can be run many times with new parameters.
 * compile_insert_plan maps the columns, reduces a single VALUES row to slots, and lets
 * ProgramBuilder try a program that patches INTEGERs into a ready-made row image; only when that
 * fails is a direct program asked for. A run that its program declines goes to the general insert
 * executor, while an error from a program is final. Views carry no prepared state and take the
 * general road. Runs change the plan's row buffer and table memo, so one plan must not run on two
 * threads at once.
 */
#include "sql/session/compiled_insert.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "common/cancel_token.h"
#include "common/endian.h"
#include "common/identifier.h"
#include "common/internal_error.h"
#include "sql/catalog/catalog.h"
#include "sql/frontend/expr.h"
#include "sql/frontend/statement.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/session/compiled_insert_direct.h"
#include "sql/session/session.h"
#include "sql/session/statement_road.h"
#include "sql/value/value_cast.h"
#include "sql/write/conflict_plan.h"
#include "sql/write/fk_check.h"
#include "sql/write/index_entries.h"
#include "sql/write/insert_assembly.h"
#include "sql/write/insert_executor.h"
#include "sql/write/row_writer.h"
#include "sql/write/statement_context.h"
#include "sql/write/triggers.h"
#include "sql/write/upsert.h"
#include "sql/write/write_bookkeeping.h"
#include "txn/write_txn.h"

namespace orvanta::sql::session {
namespace {

using frontend::InsertSource;
using frontend::InsertStmt;
using write::PreparedInsert;

// One INTEGER written into a placeholder cell of the row image.
struct InsertPatch {
  enum class Kind : std::uint8_t {
    Parameter = 0,  // parameter p
    Constant = 1,   // x
    Sum = 2,        // parameter p + parameter q
    Linear = 3,     // x * parameter p + y
  };
  Kind kind = Kind::Parameter;
  // p and q are zero-based positions in the parameter list, so $1 is 0. They stay 0 for the kinds
  // that do not use them.
  std::size_t p = 0;
  std::size_t q = 0;
  std::uint32_t offset = 0;  // of the cell's 8 value bytes in the image
  // For Constant, x is the whole value. For Linear, `c + 7` is kept as x = 1, y = 7 and `3 * c` as
  // x = 3, y = 0.
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// One foreign key of the table: the parameters of its child columns in key
// order, the parent's tree, and the key itself for the full check.
struct ParentCheck {
  std::vector<std::size_t> parameters;
  // Also the name under which the transaction remembers the parent key it last confirmed.
  std::string parent_tree;
  std::size_t foreign_key = 0;  // position in the schema's list
};

// All that a run needs to build and check its row without evaluating an expression. The image
// holds the non-key columns only; the key is encoded apart, from its own parameter.
struct TrivialInsertProgram {
  Bytes row_image;
  std::vector<InsertPatch> patches;
  std::vector<ParentCheck> parents;
  // (column, parameter) of every column an index entry or a foreign-key
  // check reads; empty when the table has neither.
  std::vector<std::pair<std::size_t, std::size_t>> row_columns;
  // ON CONFLICT DO NOTHING: a key already present gives zero rows instead of a duplicate-key
  // error.
  bool do_nothing = false;
  // DO UPDATE whose every assignment adds a constant to a stored INTEGER.
  std::optional<std::vector<write::ConflictIncrement>> increments;
  std::size_t key_parameter = 0;
};

// A STORED generated column the program computes: a * column + b, or the sum
// of two columns.
struct ComputedColumn {
  std::size_t position = 0;
  // When set, the value is left + right and a and b play no part; otherwise it is left * a + b.
  bool sum = false;
  std::size_t left = 0;
  std::size_t right = 0;  // sum only
  std::int64_t a = 1;
  std::int64_t b = 0;
};

std::optional<std::int64_t> integer_literal(const Expr& e) {
  const auto* lit = e.as<Expr::Literal>();
  if (lit == nullptr || !lit->value.is(TypeTag::Integer)) return std::nullopt;
  return lit->value.as_integer();
}

// Accepts an unqualified name only and gives the column's position in the schema; any other
// expression has no position.
std::optional<std::size_t> column_of(const Expr& e, const TableSchema& schema) {
  const auto* column = e.as<Expr::Column>();
  if (column == nullptr) return std::nullopt;
  const TableColumn* found = write::find_column(schema, column->name);
  if (found == nullptr) return std::nullopt;
  return found->position;
}

// c * k, k * c, c + k, k + c, c1 + c2, and (c * k) + b or b + (c * k).
std::optional<ComputedColumn> classify_computed(const Expr& e, const TableSchema& schema, std::size_t position) {
  const auto* op = e.as<Expr::BinaryOp>();
  if (op == nullptr) return std::nullopt;
  const Expr& l = *op->left;
  const Expr& r = *op->right;
  if (op->op == frontend::BinaryOperator::Mul) {
    // `c * 3` and `3 * c` both give a = 3, b = 0, as the order of the operands does not change the
    // product.
    if (auto c = column_of(l, schema); c && integer_literal(r)) return ComputedColumn{position, false, *c, 0, *integer_literal(r), 0};
    if (auto c = column_of(r, schema); c && integer_literal(l)) return ComputedColumn{position, false, *c, 0, *integer_literal(l), 0};
    return std::nullopt;
  }
  if (op->op != frontend::BinaryOperator::Add) return std::nullopt;
  const auto lc = column_of(l, schema);
  const auto rc = column_of(r, schema);
  // The two may be the same column: `c + c` is a sum whose left and right are equal.
  if (lc && rc) return ComputedColumn{position, true, *lc, *rc, 1, 0};
  if (lc && integer_literal(r)) return ComputedColumn{position, false, *lc, 0, 1, *integer_literal(r)};
  if (rc && integer_literal(l)) return ComputedColumn{position, false, *rc, 0, 1, *integer_literal(l)};
  // (c * k) + b: the product is evaluated first, as the general road does.
  const Expr* product = integer_literal(r) ? &l : integer_literal(l) ? &r : nullptr;
  // Neither side is an INTEGER literal, so this is no product plus constant.
  if (product == nullptr) return std::nullopt;
  const std::int64_t b = *integer_literal(product == &l ? r : l);
  std::optional<ComputedColumn> scaled = classify_computed(*product, schema, position);
  const auto* inner = product->as<Expr::BinaryOp>();
  // The inner expression must itself be a multiplication. `(c + 2) + 3` also classifies, with b =
  // 2, and setting b to 3 would lose the 2.
  if (!scaled || scaled->sum || inner == nullptr || inner->op != frontend::BinaryOperator::Mul) return std::nullopt;
  scaled->b = b;
  return scaled;
}

// Every enabled trigger counts, whatever event it is for; disabled ones do not keep a table from
// the program.
bool any_enabled_trigger(const catalog::Catalog& catalog, const TableSchema& schema) {
  const auto found = catalog.table_triggers().find(schema.name);
  if (found == catalog.table_triggers().end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [](const catalog::TriggerDef& t) { return t.enabled; });
}

// The offset of the 8 value bytes of every slot's INTEGER cell in an encoded
// row; slots without a cell get none.
std::vector<std::optional<std::uint32_t>> integer_cell_offsets(std::span<const std::uint8_t> row,
                                                               std::size_t slots) {
  std::vector<std::optional<std::uint32_t>> out(slots);
  // An encoded row starts with 2 bytes and a bitmap of one bit for each slot, followed by the
  // cells. With 10 slots the bitmap takes 2 bytes and the first cell is at 4.
  std::size_t pos = 2 + (slots + 7) / 8;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    // A set bit marks a slot that has no cell, so the position does not move.
    if ((row[2 + slot / 8] >> (slot % 8)) & 1) continue;
    const auto cell = row_column_span(row, pos, true);
    // An unreadable cell gives an empty vector, which the caller tells from a good result by its
    // size.
    if (!cell) return {};
    // Only a cell with exactly 8 value bytes can be overwritten in place without moving the cells
    // after it.
    if (cell->code == static_cast<std::uint8_t>(StorageTypeCode::Integer) && cell->payload_size == 8 &&
        cell->payload_offset <= std::numeric_limits<std::uint32_t>::max()) {
      out[slot] = static_cast<std::uint32_t>(cell->payload_offset);
    }
    pos = cell->next;
  }
  return out;
}

// The parent of a foreign key whose probe the program can make from INTEGER
// parameters: another table, referenced by exactly its primary key, every key
// column INTEGER.
std::optional<std::string> plain_integer_parent(const catalog::Catalog& catalog, const TableSchema& child,
                                                const ForeignKeyDef& fk) {
  // An initially deferred key is not due until later, while the program checks the parent during
  // the insert.
  if (fk.deferrable && fk.initially_deferred) return std::nullopt;
  const TableSchema* parent = catalog.resolve_table(ascii_lowercase(fk.foreign_table).view());
  // In a self-referencing table a row may be its own parent, which a check made before the row is
  // written would not find.
  if (parent == nullptr || parent->name == child.name) return std::nullopt;
  const auto& pk = parent->primary_key_positions();
  if (pk.size() != fk.columns.size()) return std::nullopt;
  // An empty list stands for the parent's primary key. A given list must follow the key's own
  // order, since the probe bytes are encoded in that order: for the key (a, b), a reference to (b,
  // a) is refused.
  if (!fk.referred_columns.empty() && fk.referred_columns.size() != pk.size()) return std::nullopt;
  for (std::size_t i = 0; i < pk.size(); ++i) {
    const TableColumn& column = parent->columns[pk[i]];
    if (column.data_type.tag() != TypeTag::Integer) return std::nullopt;
    if (!fk.referred_columns.empty() && !eq_ignore_ascii_case(fk.referred_columns[i], column.name)) return std::nullopt;
  }
  return parent->name;
}

// Decides whether an INSERT fits the image program and builds it. A step that answers false means
// there is no program, not an error. The builder keeps references to its inputs, and build() moves
// the result out, so it serves for one call.
class ProgramBuilder {
 public:
  ProgramBuilder(const catalog::Catalog& catalog, const TableSchema& schema, const InsertStmt& stmt,
                 const PreparedInsert& prepared)
      : catalog_(catalog), schema_(schema), stmt_(stmt), prepared_(prepared) {}

  std::optional<TrivialInsertProgram> build() {
    // RETURNING, CHECK constraints and enabled triggers need work the program has no step for.
    // Empty slots mean that the VALUES row could not be reduced to parameters and constants.
    if (prepared_.slots.empty() || stmt_.returning || !schema_.check_constraints.empty() ||
        any_enabled_trigger(catalog_, schema_) || !write::has_single_integer_key(schema_) ||
        !schema_.dropped_physical_positions().empty()) {
      return std::nullopt;
    }
    if (stmt_.on_conflict) {
      // Only on a table without secondary index or foreign key: the program
      // writes no index entry for a row it skips or rewrites, and checks no
      // key of the row it updates.
      if (!schema_.indexes.empty() || !schema_.foreign_keys.empty()) return std::nullopt;
      const auto plan = write::resolve_conflict_target(*stmt_.on_conflict, schema_);
      // Without a named target there is no arbiter, which is accepted: the tables let through here
      // have no secondary index, so the primary key is what a row can conflict on.
      if (!plan || (plan->arbiter && plan->arbiter->kind != write::ConflictArbiter::Kind::PrimaryKey)) return std::nullopt;
      if (plan->do_update) {
        // A table that others reference is refused for DO UPDATE, because the upsert makes no
        // check of child rows.
        if (plan->where_clause != nullptr || !plan->increments || !catalog_.child_tables(schema_.name).empty()) {
          return std::nullopt;
        }
        program_.increments = plan->increments;
      } else {
        program_.do_nothing = true;
      }
    }
    // Indexed by column position. A column the statement does not name keeps an empty feed, which
    // columns_fit accepts only for a generated column.
    feeds_.assign(schema_.columns.size(), Feed{});
    for (const PreparedInsert::Slot& slot : prepared_.slots) {
      Feed& feed = feeds_[slot.position];
      feed = Feed{};
      if (slot.parameter) {
        feed.parameter = slot.parameter;
      } else {
        feed.constant = slot.constant;
        feed.has_constant = true;
      }
    }
    if (!columns_fit()) return std::nullopt;
    const std::size_t key_column = schema_.primary_key_positions()[0];
    // The key must come from a parameter: `VALUES (5, $1)` with the key first is not served.
    if (!feeds_[key_column].parameter) return std::nullopt;
    program_.key_parameter = *feeds_[key_column].parameter;
    // The order matters: build_image records the cell offsets that build_patches looks up.
    if (!build_image() || !build_patches() || !build_parents() || !build_indexes()) return std::nullopt;
    return std::move(program_);
  }

 private:
  struct Feed {
    std::optional<std::size_t> parameter;
    Value constant;
    // Needed because a NULL constant is an empty Value, which would otherwise look like a column
    // with no value given.
    bool has_constant = false;
    std::optional<ComputedColumn> computed;
  };

  // Every column INTEGER, no DEFAULT or CHECK, fed by the row or computed.
  bool columns_fit() {
    for (const TableColumn& c : schema_.columns) {
      if (c.data_type.tag() != TypeTag::Integer || c.default_expr || c.check_expr) return false;
      Feed& feed = feeds_[c.position];
      if (c.generated_kind) {
        // Only a STORED generated column is served, since its value has to be written into the
        // row.
        if (*c.generated_kind != GeneratedKind::Stored || !c.generated_expr) return false;
        feed.computed = classify_computed(*c.generated_expr, schema_, c.position);
        if (!feed.computed) return false;
      } else if (!feed.parameter && !feed.has_constant) {
        return false;
      }
    }
    return true;
  }

  // Encodes the non-key columns once and finds where each cell landed, so that a run only has to
  // overwrite value bytes.
  bool build_image() {
    std::vector<Value> slots(schema_.physical_slot_count());
    const auto& positions = schema_.non_key_positions();
    const auto& slot_of = schema_.non_key_physical_positions();
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const Feed& feed = feeds_[positions[k]];
      // Parameters and computed columns get 0 as a placeholder, which makes the encoder lay down
      // an INTEGER cell to patch. Constants, NULL among them, are already final.
      slots[slot_of[k]] = feed.has_constant ? feed.constant : Value::integer(0);
    }
    if (!encode_row(slots, program_.row_image)) return false;
    // The offsets are read back from the encoded bytes, so they follow from what the encoder
    // really wrote.
    const auto offsets = integer_cell_offsets(program_.row_image, slots.size());
    if (offsets.size() != slots.size()) return false;
    for (std::size_t k = 0; k < positions.size(); ++k) slot_offset_.emplace(positions[k], offsets[slot_of[k]]);
    return true;
  }

  // None covers both a column with no entry, such as the key, and one whose cell cannot be
  // patched; callers treat the two alike.
  std::optional<std::uint32_t> offset_of(std::size_t column) const {
    const auto found = slot_offset_.find(column);
    return found == slot_offset_.end() ? std::nullopt : found->second;
  }

  bool build_patches() {
    for (const PreparedInsert::Slot& slot : prepared_.slots) {
      // Constants are already in the image, and the key column has no cell there.
      if (!slot.parameter || schema_.key_index_of(slot.position)) continue;
      const auto offset = offset_of(slot.position);
      if (!offset) return false;
      program_.patches.push_back(InsertPatch{InsertPatch::Kind::Parameter, *slot.parameter, 0, *offset, 0, 0});
    }
    for (const TableColumn& c : schema_.columns) {
      const Feed& feed = feeds_[c.position];
      if (!feed.computed) continue;
      const auto offset = offset_of(c.position);
      if (!offset || !add_computed_patch(*feed.computed, *offset)) return false;
    }
    return true;
  }

  // The operand of a computed column: a parameter or an INTEGER constant.
  struct Operand {
    std::optional<std::size_t> parameter;
    std::int64_t constant = 0;
  };
  // None for a generated column, so a computed column may not read another one, and none for a
  // NULL constant, whose result would be NULL and not an INTEGER.
  std::optional<Operand> operand(std::size_t column) const {
    const Feed& feed = feeds_[column];
    if (feed.parameter) return Operand{feed.parameter, 0};
    if (feed.has_constant && feed.constant.is(TypeTag::Integer)) return Operand{std::nullopt, feed.constant.as_integer()};
    return std::nullopt;
  }

  bool add_computed_patch(const ComputedColumn& c, std::uint32_t offset) {
    const auto left = operand(c.left);
    if (!left) return false;
    if (c.sum) {
      const auto right = operand(c.right);
      if (!right) return false;
      if (left->parameter && right->parameter) {
        program_.patches.push_back(InsertPatch{InsertPatch::Kind::Sum, *left->parameter, *right->parameter, offset, 0, 0});
      } else if (left->parameter || right->parameter) {
        // A sum with one constant side becomes Linear: with c1 from $2 and c2 = 10, `c1 + c2`
        // gives p = 1, x = 1, y = 10.
        const Operand& p = left->parameter ? *left : *right;
        const Operand& k = left->parameter ? *right : *left;
        program_.patches.push_back(InsertPatch{InsertPatch::Kind::Linear, *p.parameter, 0, offset, 1, k.constant});
      } else {
        std::int64_t v = 0;
        // An overflow between constants refuses the program, so the expression is left to an arm
        // that evaluates it.
        if (__builtin_add_overflow(left->constant, right->constant, &v)) return false;
        program_.patches.push_back(InsertPatch{InsertPatch::Kind::Constant, 0, 0, offset, v, 0});
      }
      return true;
    }
    if (left->parameter) {
      // With c1 from $2, `c1 * 3 + 4` gives p = 1, x = 3, y = 4.
      program_.patches.push_back(InsertPatch{InsertPatch::Kind::Linear, *left->parameter, 0, offset, c.a, c.b});
      return true;
    }
    std::int64_t v = 0;
    if (__builtin_mul_overflow(c.a, left->constant, &v) || __builtin_add_overflow(v, c.b, &v)) return false;
    // Still a patch, although the value is known: the image holds only the placeholder 0 for a
    // computed column.
    program_.patches.push_back(InsertPatch{InsertPatch::Kind::Constant, 0, 0, offset, v, 0});
    return true;
  }

  // Accepts only columns fed by a parameter, so an index or foreign key on a constant or computed
  // column refuses the program. A column read by both is listed twice, and a run merely sets it
  // again.
  bool note_row_column(std::size_t column) {
    const Feed& feed = feeds_[column];
    if (!feed.parameter) return false;
    program_.row_columns.emplace_back(column, *feed.parameter);
    return true;
  }

  bool build_parents() {
    for (std::size_t i = 0; i < schema_.foreign_keys.size(); ++i) {
      const ForeignKeyDef& fk = schema_.foreign_keys[i];
      std::optional<std::string> parent = plain_integer_parent(catalog_, schema_, fk);
      if (!parent) return false;
      ParentCheck check{{}, std::move(*parent), i};
      for (std::uint16_t c : fk.columns) {
        if (!note_row_column(c)) return false;
        // The feed is known to hold a parameter here, because note_row_column has just accepted
        // the column.
        check.parameters.push_back(*feeds_[c].parameter);
      }
      program_.parents.push_back(std::move(check));
    }
    return true;
  }

  bool build_indexes() {
    for (const IndexSchema& index : schema_.indexes) {
      // A unique index needs a duplicate test and a partial one its predicate evaluated; the
      // program does neither. An index part that is not a plain column is refused below for the
      // same reason.
      if (index.kind.tag != IndexKind::Tag::BTree || index.unique || index.predicate_expr) return false;
      for (const IndexKey& part : index.columns) {
        const IndexKey::Column* column = part.column();
        if (column == nullptr || !note_row_column(column->position)) return false;
      }
    }
    return true;
  }

  const catalog::Catalog& catalog_;
  const TableSchema& schema_;
  const InsertStmt& stmt_;
  const PreparedInsert& prepared_;
  std::vector<Feed> feeds_;
  std::unordered_map<std::size_t, std::optional<std::uint32_t>> slot_offset_;
  TrivialInsertProgram program_;
};

// The single VALUES row as parameter and constant slots, or none.
std::vector<PreparedInsert::Slot> prepare_slots(const InsertStmt& stmt, const TableSchema& schema,
                                                std::span<const std::uint64_t> positions) {
  // An empty result is no error: it says that the row is not made of parameters and convertible
  // literals alone, and the plan then goes without slots. Several rows, or a count of values that
  // differs from the columns, end the same way.
  const auto* values = std::get_if<InsertSource::Values>(&stmt.source.source);
  if (values == nullptr || values->rows.size() != 1 || values->rows[0].size() != positions.size()) return {};
  std::vector<PreparedInsert::Slot> slots;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Expr& e = values->rows[0][i];
    const TableColumn& column = schema.columns[positions[i]];
    if (const auto* p = e.as<Expr::Parameter>()) {
      // Parameters are numbered from 1 and slots from 0, so $1 becomes 0; number 0 has no slot.
      if (p->index == 0) return {};
      slots.push_back(PreparedInsert::Slot{p->index - 1, Value(), positions[i]});
    } else if (const auto* lit = e.as<Expr::Literal>()) {
      if (lit->value.is_null()) {
        // NULL for a NOT NULL column is not prepared here, so neither the slots nor the image can
        // carry it.
        if (!column.nullable) return {};
        slots.push_back(PreparedInsert::Slot{std::nullopt, Value(), positions[i]});
        continue;
      }
      // The literal is converted once, at compile time. A failed conversion is not reported here
      // but gives up the slots.
      auto converted = coerce_to_column_type(lit->value, column.data_type, schema.strict);
      if (!converted) return {};
      slots.push_back(PreparedInsert::Slot{std::nullopt, std::move(*converted), positions[i]});
    } else {
      return {};
    }
  }
  return slots;
}

// Rows came back only for RETURNING; otherwise the answer is the count of affected rows.
ExecutionResult insert_result(write::WriteResult written) {
  if (written.returned) {
    return ExecutionResult::query(QueryResult{std::move(written.returned->columns), std::move(written.returned->rows)});
  }
  return ExecutionResult::rows_affected(written.affected);
}

bool integer_params(std::span<const Value> params, std::size_t p) { return params[p].is(TypeTag::Integer); }

// Holds at most one of the two programs, since the direct one is built only when the trivial one
// could not be. The executor stands behind both.
class CompiledInsertPlan final : public CompiledPlan {
 public:
  // The general arm only (views and materialized views).
  CompiledInsertPlan() = default;
  CompiledInsertPlan(std::optional<PreparedInsert> prepared, std::optional<TrivialInsertProgram> trivial,
                     std::optional<DirectInsertProgram> direct)
      : prepared_(std::move(prepared)), trivial_(std::move(trivial)), direct_(std::move(direct)) {
    // Runs patch this copy, so the image inside the program stays as it was built.
    if (trivial_) row_ = trivial_->row_image;
  }

  Result<ExecutionResult, SqlError> execute(Session& session, const frontend::Statement& stmt,
                                            std::span<const Value> params, AdmittedTxn txn) const override {
    if (stmt.kind() != frontend::StatementKind::Insert) {
      return std::unexpected(SqlError::Unsupported{"CompiledInsert received non-INSERT statement"});
    }
    if (txn.write == nullptr) {
      return std::unexpected(SqlError::Unsupported{"cannot execute mutating statement inside a read-only transaction"});
    }
    const InsertStmt& insert = *stmt.as<InsertStmt>();
    // Without prepared state the target was a view or materialized view when the plan was
    // compiled.
    if (!prepared_) return run_insert(*txn.write, session, insert, params);
    return run_insert_step(*txn.write, session, [&]() -> StatementResult {
      if (trivial_) {
        // Three outcomes: none falls through to the executor below, an error ends the statement,
        // and a count is its result.
        if (auto done = run_trivial(*txn.write, session, insert, params)) {
          if (!*done) return std::unexpected(std::move(*done).error());
          return ExecutionResult::rows_affected(**done);
        }
      }
      write::StatementContextLease lease;
      // After a trivial program has declined, the executor runs directly; there is no direct
      // program to try.
      if (!trivial_ && direct_) {
        if (auto done = run_direct_insert(*direct_, *txn.write, session.catalog, insert, params, lease.get(), memo_)) {
          return std::move(*done);
        }
      }
      write::InsertOptions options;
      options.params = params;
      options.prepared = &*prepared_;
      return insert_result(ORV_TRY(write::execute_insert(*txn.write, session.catalog, insert, lease.get(), options)));
    });
  }

  bool trivial() const noexcept { return trivial_.has_value(); }
  bool direct() const noexcept { return direct_.has_value(); }
  // Neither program, nor the executor arm behind it for their tables,
  // evaluates an expression: no DEFAULT, generated column or CHECK, and
  // conversions that need no zone.
  bool needs_parameter_scope() const override { return !trivial_ && !direct_; }
  bool is_clock_free() const override { return trivial_.has_value() || direct_.has_value(); }
  // The parameters' values make no difference, as the answer depends only on which program the
  // plan has.
  bool is_clock_free_with(std::span<const Value>) const override { return is_clock_free(); }
  bool needs_statement_timestamp() const override { return true; }

 private:
  // The rows the program wrote or its error, or none when a parameter is not
  // an INTEGER (nothing written then) and the executor arm runs. A count
  // rather than a statement result, which the caller builds once.
  using TrivialOutcome = std::optional<Result<std::uint64_t, SqlError>>;

  // Works in a fixed order: type tests, patches, parent checks, the row, then its index entries.
  // An upsert leaves this path before the row is written.
  TrivialOutcome run_trivial(WriteTxn& txn, Session& session, const InsertStmt& stmt,
                                             std::span<const Value> params) const {
    const TrivialInsertProgram& program = *trivial_;
    // This also sends a NULL parameter to the executor, so the NOT NULL rule needs no test of its
    // own here.
    if (!integer_params(params, program.key_parameter)) return std::nullopt;
    for (const InsertPatch& patch : program.patches) {
      // The p of a Constant patch is a mere filler, so it must not be tested as a parameter.
      if (patch.kind != InsertPatch::Kind::Constant && !integer_params(params, patch.p)) return std::nullopt;
      if (patch.kind == InsertPatch::Kind::Sum && !integer_params(params, patch.q)) return std::nullopt;
    }
    for (const auto& [column, parameter] : program.row_columns) {
      if (!integer_params(params, parameter)) return std::nullopt;
    }
    if (cancel_requested(txn.cancel_token)) return std::unexpected(cancelled_error());
    // The table is looked up in the session's catalog for the run; the program keeps no pointer to
    // the schema it was built from.
    const TableSchema* schema = memo_.resolve(session.catalog, stmt.table);
    if (schema == nullptr) return std::unexpected(SqlError::TableNotFound{stmt.table});
    // Every patch rewrites its 8 bytes of row_ on every run; the bytes
    // between them are the image's and never change.
    for (const InsertPatch& patch : program.patches) {
      // Starting from x already gives the right value for a Constant patch.
      std::int64_t v = patch.x;
      const auto param = [&](std::size_t i) { return params[i].as_integer(); };
      bool overflow = false;
      switch (patch.kind) {
        case InsertPatch::Kind::Parameter: v = param(patch.p); break;
        case InsertPatch::Kind::Constant: break;
        case InsertPatch::Kind::Sum: overflow = __builtin_add_overflow(param(patch.p), param(patch.q), &v); break;
        case InsertPatch::Kind::Linear:
          // The product is tested first, and the addition runs only if it fitted. With x = 3, y =
          // 4 and a parameter of 5 the result is 19.
          overflow = __builtin_mul_overflow(patch.x, param(patch.p), &v) || __builtin_add_overflow(v, patch.y, &v);
          break;
      }
      // This can leave row_ partly patched, which does no harm: the next run rewrites every patch
      // before it uses the row.
      if (overflow) return std::unexpected(SqlError::IntegerOverflow{});
      if (patch.offset + 8 > row_.size()) unreachable("trivial insert: patch outside the row image");
      store_u64_le(row_.data() + patch.offset, static_cast<std::uint64_t>(v));
    }
    const std::int64_t key = params[program.key_parameter].as_integer();
    const IntegerKeyItem key_bytes = integer_value_key(key);
    // The statement context holds the decoded row of the index entries and
    // foreign-key checks, and the upsert's buffers; a plain row needs none.
    std::optional<write::StatementContextLease> lease;
    // The test must cover every later use of the lease: the index step dereferences it whenever
    // the schema has an index.
    if (!program.row_columns.empty() || !schema->indexes.empty() || program.increments) {
      write::StatementContext& ctx = lease.emplace().get();
      ctx.keys.assign(1, Value::integer(key));
      if (!program.row_columns.empty()) {
        // Only the columns that an index or foreign key reads are filled in; the others stay NULL
        // in this decoded row even if the encoded row has a value.
        ctx.row.assign(schema->columns.size(), Value());
        for (const auto& [column, parameter] : program.row_columns) ctx.row[column] = params[parameter];
        // Set separately, because row_columns holds the key column only when an index or foreign
        // key reads it.
        ctx.row[schema->primary_key_positions()[0]] = ctx.keys[0];
      }
      // Parents are checked before the row goes in, so a missing parent ends the run before this
      // method has written anything.
      for (const ParentCheck& check : program.parents) {
        if (auto checked = check_parent(txn, session.catalog, *schema, check, params, ctx); !checked) {
          return std::unexpected(std::move(checked).error());
        }
      }
      // The index step below can be skipped, since a program with increments is built only for a
      // table without indexes.
      if (program.increments) return upsert(txn, session.catalog, *schema, key_bytes.view(), ctx);
    }
    auto written = write::write_table_row(txn, schema->name, key_bytes.view(), row_);
    if (!written) return std::unexpected(std::move(written).error());
    // False in `written` means the key was already there; the stored row keeps its index entries
    // and gets no new ones.
    if (*written && !schema->indexes.empty()) {
      write::StatementContext& ctx = lease->get();
      if (auto added = write::add_row_index_entries(txn, *schema, ctx.row, ctx.keys); !added) {
        return std::unexpected(std::move(added).error());
      }
    }
    if (!*written && !program.do_nothing) return std::unexpected(SqlError::DuplicateKey{});
    // The plain insert takes the short way through the memo; DO NOTHING goes through the full
    // summary below.
    if (*written && !program.do_nothing) {
      memo_.note_integer_insert(session.catalog, schema->name, key);
      return 1;
    }
    write::InsertSummary summary;
    summary.had_on_conflict = program.do_nothing;
    summary.single_integer_key = true;
    summary.integer_key_seen = true;
    summary.smallest_key = key;
    // A skipped row is still noted, with its key but with zero rows, and zero is also the count
    // returned.
    summary.rows = *written ? 1 : 0;
    write::note_table_insert(session.catalog, schema->name, summary);
    return summary.rows;
  }

  // DO UPDATE: the new row when its key is free, else the stored row with
  // the increments added to its cells; none (nothing written) when a cell
  // holds no INTEGER, which the executor arm then evaluates.
  TrivialOutcome upsert(WriteTxn& txn, catalog::Catalog& catalog, const TableSchema& schema,
                        std::span<const std::uint8_t> key, write::StatementContext& ctx) const {
    // Noted before the first write, so it holds for both outcomes, the new row and the changed
    // one.
    catalog.note_table_write(schema.name);
    auto existing = txn.insert_if_absent(schema.name, key, row_);
    if (!existing) return std::unexpected(SqlError(std::move(existing).error()));
    // No stored row came back, so the key was free and the new row is now in the table.
    if (!existing->has_value()) return 1;
    // The view works on its own copy of the stored bytes; the increments are applied to that copy
    // and written back below.
    write::EncodedRowView stored(Bytes((*existing)->data(), (*existing)->data() + (*existing)->size()));
    auto patched = write::apply_conflict_increments(*trivial_->increments, stored, ctx.upsert_buffer);
    if (!patched) return std::unexpected(std::move(patched).error());
    // The key was taken, so the insert above changed nothing and the executor can run the whole
    // statement afresh.
    if (!*patched) return std::nullopt;
    const Bytes updated = std::move(stored).take();
    // Writes over the row under the same key. An updated row counts as one, just like a new one.
    auto written = txn.table_insert(schema.name, key, updated);
    if (!written) return std::unexpected(SqlError(std::move(written).error()));
    return 1;
  }

  // A parent key already confirmed in this transaction passes without a
  // probe; the write transaction forgets it when rows of the parent go.
  static Result<void, SqlError> check_parent(WriteTxn& txn, const catalog::Catalog& catalog, const TableSchema& schema,
                                             const ParentCheck& check, std::span<const Value> params,
                                             write::StatementContext& ctx) {
    ctx.fk_buffer.clear();
    for (std::size_t p : check.parameters) ORV_CHECK(encode_key_value(params[p], ctx.fk_buffer));
    // One key is remembered for each parent tree, the last one confirmed. Children of parents 7,
    // 7, 8, 7 therefore make three full checks. Two foreign keys to the same parent share the
    // entry, which fits because both look for the same key bytes.
    const auto cached = txn.table_side_cache.find(check.parent_tree);
    if (cached != txn.table_side_cache.end() && std::ranges::equal(cached->second, ctx.fk_buffer)) return {};
    // Copied before the full check, which is handed the same buffer.
    std::vector<std::uint8_t> confirmed(ctx.fk_buffer.begin(), ctx.fk_buffer.end());
    ORV_CHECK(write::check_row_foreign_keys(txn, catalog, schema, schema.foreign_keys[check.foreign_key], ctx.row,
                                            ctx.fk_buffer));
    // Reached only when the check succeeded, so a missing parent is never remembered as present.
    txn.table_side_cache.insert_or_assign(check.parent_tree, std::move(confirmed));
    return {};
  }

  // None only in a plan for a view or materialized view.
  std::optional<PreparedInsert> prepared_;
  std::optional<TrivialInsertProgram> trivial_;
  std::optional<DirectInsertProgram> direct_;
  // The target table as last resolved and noted; see InsertTargetMemo.
  mutable InsertTargetMemo memo_;
  // The trivial program's row image, patched in place by each run (one
  // thread at a time, as the memo).
  mutable Bytes row_;
};

}  // namespace

// The cast makes this answer false for a plan of any other kind.
bool has_trivial_insert_program(const CompiledPlan& plan) {
  const auto* insert = dynamic_cast<const CompiledInsertPlan*>(&plan);
  return insert != nullptr && insert->trivial();
}

bool has_direct_insert_program(const CompiledPlan& plan) {
  const auto* insert = dynamic_cast<const CompiledInsertPlan*>(&plan);
  return insert != nullptr && insert->direct();
}

// Null means that no plan could be made: the table is unknown, the column list cannot be mapped,
// or the conflict target does not resolve. A row that fits no program still gets a plan, which
// then runs through the executor.
SharedPlan compile_insert_plan(Session& session, const InsertStmt& stmt) {
  const catalog::Catalog& catalog = session.catalog;
  const LoweredName lowered = ascii_lowercase(stmt.table);
  if (catalog.lookup_view(lowered.view()) != nullptr || catalog.lookup_matview(lowered.view()) != nullptr) {
    return std::make_shared<const CompiledInsertPlan>();
  }
  const TableSchema* schema = catalog.lookup_table(stmt.table);
  if (schema == nullptr) return nullptr;
  PreparedInsert prepared;
  if (!write::map_target_columns(*schema, stmt.columns, prepared.positions)) return nullptr;
  if (stmt.on_conflict && !write::resolve_conflict_target(*stmt.on_conflict, *schema)) return nullptr;
  prepared.slots = prepare_slots(stmt, *schema, prepared.positions);
  // The builder reads `prepared` by reference, so it may be moved into the plan only after both
  // programs have been tried.
  std::optional<TrivialInsertProgram> trivial = ProgramBuilder(catalog, *schema, stmt, prepared).build();
  std::optional<DirectInsertProgram> direct;
  if (!trivial) direct = build_direct_insert(catalog, *schema, stmt, prepared);
  return std::make_shared<const CompiledInsertPlan>(std::move(prepared), std::move(trivial), std::move(direct));
}

}  // namespace orvanta::sql::session
