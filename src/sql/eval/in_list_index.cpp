// InListIndex: hash sets over the values of a constant IN list.
#include "sql/eval/in_list_index.h"

#include <cstdint>
#include <memory>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sql/eval/evaluator.h"

namespace orvanta::sql::eval {

namespace {

// Turns the values of a constant IN list into per-type hash sets and answers row operands from
// them. in_list_index evaluates the list on first use and installs the result in the node's cache.
// An index marked unusable is installed too, so an unsuitable list is not evaluated again just to
// be refused. probe_in_list then looks in the sets that the operand's tag can match and reports
// Hit, Miss or Linear. A NULL member is reported apart, because a Miss beside it means unknown
// rather than false.
std::string_view bytes_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

class InListIndex final : public frontend::NodeCache {
 public:
  // Probes by string_view, so a row's text is not copied.
  struct BytesHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ByteSet = std::unordered_set<std::string, BytesHash, std::equal_to<>>;

  bool usable = true;
  bool has_null = false;
  bool has_text = false;
  bool has_nan = false;                         // every NaN one member
  std::unordered_set<std::int64_t> integers;
  std::unordered_set<double> reals;             // no NaN (see has_nan); -0.0 kept as 0.0
  std::unordered_set<double> integers_as_real;  // what a REAL operand compares an INTEGER member as
  ByteSet texts;
  ByteSet blobs;
  bool booleans[2] = {false, false};

  void add(const Value& v) {
    switch (v.tag()) {
      case TypeTag::Null: has_null = true; break;
      case TypeTag::Integer:
        integers.insert(v.as_integer());
        // Large integers can share one double: 9007199254740993 is stored here as
        // 9007199254740992.0. A REAL operand of that value hits it, while the exact set above
        // still tells the two integers apart.
        integers_as_real.insert(static_cast<double>(v.as_integer()));
        break;
      case TypeTag::Real:
        // Only a NaN differs from itself. In the set it could never be found again, since a lookup
        // needs an equal key.
        if (v.as_real() == v.as_real()) {
          reals.insert(v.as_real() + 0.0);
        } else {
          has_nan = true;
        }
        break;
      case TypeTag::Text:
        has_text = true;
        texts.emplace(v.as_text());
        break;
      case TypeTag::Blob: blobs.emplace(bytes_of(v.as_blob())); break;
      case TypeTag::Boolean: booleans[v.as_boolean() ? 1 : 0] = true; break;
      default: usable = false; break;
    }
  }
};

namespace {

// A literal, or a minus over one: fixed for the node's whole life.
bool is_fixed(const Expr& e) {
  if (e.is<Expr::Literal>()) return true;
  const auto* u = e.as<Expr::UnaryOp>();
  // The test goes one level deep: -5 is fixed, a minus over another minus is not.
  return u != nullptr && u->op == frontend::UnaryOperator::Neg && u->expr && u->expr->is<Expr::Literal>();
}

std::unique_ptr<InListIndex> build(const Expr::InList& in, const EvalEnv& env) {
  auto index = std::make_unique<InListIndex>();
  for (const Expr& element : in.list) {
    // One element that could change from row to row rules out the whole list, since the cached
    // sets would keep the value of the first row.
    if (!is_fixed(element)) {
      index->usable = false;
      break;
    }
    // A failing element is the linear road's to report, in its turn.
    auto v = eval_child(element, env);
    if (!v) {
      index->usable = false;
      break;
    }
    index->add(*v);
    if (!index->usable) break;
  }
  return index;
}

bool selecting(std::optional<Collation> c) { return c == Collation::NoCase || c == Collation::Rtrim; }

}  // namespace

const InListIndex* in_list_index(const Expr::InList& in, const EvalEnv& env) {
  const frontend::NodeCache* cached = in.index.get();
  if (cached == nullptr) cached = in.index.install(build(in, env));
  // The cast holds only while nothing but an InListIndex is installed in this slot.
  const auto* index = static_cast<const InListIndex*>(cached);
  return index->usable ? index : nullptr;
}

Probe probe_in_list(const InListIndex& index, const Value& operand, std::optional<Collation> collation) {
  switch (operand.tag()) {
    case TypeTag::Integer: {
      const std::int64_t x = operand.as_integer();
      // INTEGER members are matched exactly and REAL members as doubles, so 3 hits a list holding
      // 3.0.
      const bool hit = index.integers.contains(x) || index.reals.contains(static_cast<double>(x));
      return hit ? Probe::Hit : Probe::Miss;
    }
    case TypeTag::Real: {
      const double y = operand.as_real() + 0.0;
      // y == y fails only for NaN, which has_nan must answer because the sets hold none.
      const bool hit = y == y ? index.reals.contains(y) || index.integers_as_real.contains(y) : index.has_nan;
      return hit ? Probe::Hit : Probe::Miss;
    }
    case TypeTag::Text:
      // These collations can equate texts with different bytes, such as 'a' and 'A' under NoCase,
      // which a set keyed by bytes would miss. A list without text has nothing to equate, so the
      // empty set can answer Miss.
      if (selecting(collation) && index.has_text) return Probe::Linear;
      return index.texts.contains(operand.as_text()) ? Probe::Hit : Probe::Miss;
    case TypeTag::Blob: return index.blobs.contains(bytes_of(operand.as_blob())) ? Probe::Hit : Probe::Miss;
    case TypeTag::Boolean: return index.booleans[operand.as_boolean() ? 1 : 0] ? Probe::Hit : Probe::Miss;
    default: return Probe::Linear;
  }
}

bool in_list_has_null(const InListIndex& index) { return index.has_null; }

}  // namespace orvanta::sql::eval
