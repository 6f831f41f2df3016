// Row encode/decode, key encoding and value copies per value, per type family.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "sql/rows/decode_plan.h"
#include "sql/rows/key_encoding.h"
#include "sql/rows/row_encoding.h"
#include "sql/rows/table_row.h"

namespace orvanta::sql {
namespace {

// Texts are 8 to 31 bytes; short texts 1 to 24 bytes, the sizes held inline.
enum Family { kIntegers, kReals, kTexts, kBinary, kTemporal, kArrays, kVectors, kShortTexts };
// Indexed by the Family value, so the names must stay in the enumerators' order; a family added
// without a name here would make family_of read past the end.
constexpr const char* kFamilyNames[] = {"integers", "reals",  "texts",   "binary",
                                        "temporal", "arrays", "vectors", "short_texts"};

// Gives 8 to 31 bytes. About a quarter of them are forced to zero, far more than random bytes
// would hold, so that key encoding meets its escape path often.
Bytes some_bytes(std::mt19937_64& rng) {
  Bytes b(8 + rng() % 24);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng());  // zeros escape in keys
  return b;
}

// The seed is fixed, so two calls with the same family and count give equal lists. BM_ValueAssign
// relies on this, and repeated runs in one build measure the same data.
std::vector<Value> values_of(Family family, std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; ++i) {
    switch (family) {
      // The random shift of 0 to 59 bits varies the magnitude: a shift of 0 keeps all 64 bits,
      // while 59 leaves only -16 to 15. Without it nearly every integer would be a huge one.
      case kIntegers: out.push_back(Value::integer(static_cast<std::int64_t>(rng()) >> (rng() % 60))); break;
      case kReals: out.push_back(Value::real(static_cast<double>(rng() % 1000000) / 7.0)); break;
      case kTexts: out.push_back(Value::text(std::string(8 + rng() % 24, static_cast<char>('a' + rng() % 26)))); break;
      case kBinary: out.push_back(rng() & 1 ? Value::blob(some_bytes(rng)) : Value::jsonb(some_bytes(rng))); break;
      // Dropping 8 bits before the cast keeps the timestamp non-negative and below 2^56.
      case kTemporal: out.push_back(rng() & 1 ? Value::timestamp(static_cast<std::int64_t>(rng() >> 8))
                                              : Value::interval(1, 2, static_cast<std::int64_t>(rng() % 1000))); break;
      // Arrays and vectors take nothing from the generator, so every element of these two families
      // is the same value.
      case kArrays: out.push_back(Value::array({Value::integer(1), Value::text("x"), Value()})); break;
      case kVectors: out.push_back(Value::vector(std::vector<float>(16, 0.5f))); break;
      case kShortTexts: out.push_back(Value::text(std::string(1 + rng() % 24, static_cast<char>('a' + rng() % 26)))); break;
    }
  }
  return out;
}

// The family of a run, shown beside its figures.
Family family_of(benchmark::State& state) {
  // The argument is the number that families() registered, so it must be a valid Family value; the
  // cast does not check it.
  const auto family = static_cast<Family>(state.range(0));
  state.SetLabel(kFamilyNames[family]);
  return family;
}

// Values per encoded row. The row benchmarks multiply iterations by it, so their item rate counts
// values, not rows, and can be set beside the key benchmarks.
constexpr std::size_t kRowWidth = 8;

void BM_RowEncode(benchmark::State& state) {
  const auto values = values_of(family_of(state), kRowWidth);
  Bytes out;
  for (auto _ : state) {
    encode_row(values, out).value();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRowWidth));
}

void BM_RowDecode(benchmark::State& state) {
  const auto values = values_of(family_of(state), kRowWidth);
  Bytes row;
  // Encoded once outside the loop, so only decoding is timed, along with destroying the decoded
  // row at the end of each pass.
  encode_row(values, row).value();
  for (auto _ : state) {
    auto decoded = decode_row(row);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRowWidth));
}

void BM_KeyEncode(benchmark::State& state) {
  const auto values = values_of(family_of(state), 256);
  KeyBuffer out;
  for (auto _ : state) {
    // Encoding appends to the buffer: the loop below joins 256 values into one key. Without this
    // the key would grow by another 256 values on every pass.
    out.clear();
    for (const Value& v : values) encode_key_value(v, out).value();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void BM_KeyDecode(benchmark::State& state) {
  const auto values = values_of(family_of(state), 256);
  const KeyBuffer key = encode_key_values(values).value();
  for (auto _ : state) {
    // The number of values is passed in and must match what was encoded above.
    auto decoded = decode_key(key, values.size());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// Copies values into fresh slots, as executors do when they build an output
// row from an input row (the list keeps its capacity, so only values are made).
void BM_ValueCopy(benchmark::State& state) {
  const auto values = values_of(family_of(state), 256);
  std::vector<Value> copies;
  copies.reserve(values.size());
  for (auto _ : state) {
    // Destroys the copies of the previous pass, so the timed work is one destruction and one copy
    // construction per value.
    copies.clear();
    copies.insert(copies.end(), values.begin(), values.end());
    benchmark::DoNotOptimize(copies.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// Copy-assigns values over values of the same family, as a kept row is
// overwritten by the next one.
void BM_ValueAssign(benchmark::State& state) {
  const auto values = values_of(family_of(state), 256);
  // A second, equal list: each slot already holds a value of the same kind and size as the one
  // assigned to it, even in families that mix two kinds, such as blob and jsonb.
  auto copies = values_of(static_cast<Family>(state.range(0)), values.size());
  for (auto _ : state) {
    std::copy(values.begin(), values.end(), copies.begin());
    benchmark::DoNotOptimize(copies.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// Decode plans over t(k KEY, c1..c31 INTEGER, v VIRTUAL c1 + c2): only the
// wanted slots are decoded; the sum takes the fast shape, never the evaluator.
class SumOnlyServices final : public ExprServices {
 public:
  void column_refs(const Expr&, std::vector<ExprColumnRef>& out) const override {
    out.push_back({"", "c1"});
    out.push_back({"", "c2"});
  }
  // Answers a c1 + c2 column sum for whatever expression it is given, without reading it.
  std::optional<ExprArithmetic> arithmetic(const Expr&) const override {
    ExprArithmetic a;
    a.kind = ExprArithmetic::Kind::ColumnSum;
    a.first = {"", "c1"};
    a.second = {"", "c2"};
    return a;
  }
  // Returns an error, so a plan that fell back to the evaluator would not get a value from here.
  Result<Value, SqlError> eval(const Expr&, const RowScope*, const CancelFlag*) const override {
    return std::unexpected(SqlError::Unsupported{"evaluator"});
  }
};

struct PlannedTable {
  SumOnlyServices exprs;
  std::shared_ptr<int> expr_owner = std::make_shared<int>(0);
  TableSchema schema;
  KeyBuffer key;
  Bytes value;

  PlannedTable() {
    std::vector<TableColumn> cols(33);
    for (std::uint16_t i = 0; i < cols.size(); ++i) {
      cols[i].name = i == 0 ? "k" : i == 32 ? "v" : "c" + std::to_string(i);
      cols[i].position = i;
      cols[i].data_type = TypeTag::Integer;
    }
    cols[32].generated_kind = GeneratedKind::Virtual;
    cols[32].generated_expr = ExprPtr(expr_owner, reinterpret_cast<const Expr*>(expr_owner.get()));
    schema = std::move(*TableSchema::create("t", std::move(cols), {0}, {}, {}, {}, {}));
    std::vector<Value> row(33);
    // Fills k and c1 to c31 with position times 1000 and leaves slot 32, the virtual column,
    // unset. With c1 = 1000 and c2 = 2000, decoding v should give 3000.
    for (std::size_t i = 0; i < 32; ++i) row[i] = Value::integer(static_cast<std::int64_t>(i * 1000));
    encode_key_value(row[0], key).value();
    encode_table_row(schema, row, value).value();
  }
};

// Decodes the planned positions of the one stored row over and over.
void run_planned_decode(benchmark::State& state, const std::vector<std::size_t>& wanted) {
  PlannedTable t;
  // The plan is made once, before the loop, so the figures leave out the cost of planning.
  const DecodePlan plan = plan_column_decode(t.schema, wanted, t.exprs);
  const ColumnEvalContext ctx{t.exprs, nullptr};
  std::vector<Value> row(33);
  for (auto _ : state) {
    if (!decode_row_with_virtuals(plan, t.key, t.value, row, ctx)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(row.data());
  }
}

// Wants the first n positions: 1 is the key alone, 4 is k and c1 to c3, and 32 is every column but
// the virtual one.
void BM_PlannedDecode(benchmark::State& state) {
  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < static_cast<std::size_t>(state.range(0)); ++i) wanted.push_back(i);
  run_planned_decode(state, wanted);
}
BENCHMARK(BM_PlannedDecode)->Arg(1)->Arg(4)->Arg(32);

void BM_VirtualSumDecode(benchmark::State& state) { run_planned_decode(state, {32}); }
BENCHMARK(BM_VirtualSumDecode);

// Runs from the first enumerator to the last, so a family added after kShortTexts would not be
// measured until this bound is moved.
void families(benchmark::internal::Benchmark* b) {
  b->ArgName("family");
  for (int f = kIntegers; f <= kShortTexts; ++f) b->Arg(f);
}

BENCHMARK(BM_RowEncode)->Apply(families);
BENCHMARK(BM_RowDecode)->Apply(families);
BENCHMARK(BM_KeyEncode)->Apply(families);
BENCHMARK(BM_KeyDecode)->Apply(families);
BENCHMARK(BM_ValueCopy)->Apply(families);
BENCHMARK(BM_ValueAssign)->Apply(families);

}  // namespace
}  // namespace orvanta::sql
