// The two JSON operators the memory engine filters with, per row over 100k
// JSONB documents held in memory: containment `@>` (bytes compared in place)
// and the text lookup `->>` compared with a text, beside a bare pass over the
// same values. Shape of a document (about 560 bytes as JSON text):
//   {"id":g,"name":"item g","items":[10 x {"sku":..,"price":..,"tags":[2 texts]}]}
//
// PostgreSQL 15 on the development machine, for orientation (per 100k rows,
// a table scan included): doc @> '{"items":[{"tags":["t3"]}]}' 86 ms,
// doc->>'name' = 'item 5' 17 ms, bare scan 14 ms.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sql/eval/operators.h"
#include "sql/value/literal_parse.h"

namespace orvanta::sql::eval {
namespace {

using Op = frontend::BinaryOperator;

constexpr std::size_t kRows = 100'000;

std::string document(std::size_t g) {
  std::string s = R"({"id":)" + std::to_string(g) + R"(,"name":"item )" + std::to_string(g) + R"(","items":[)";
  for (std::size_t k = 0; k < 10; ++k) {
    if (k) s += ',';
    s += R"({"sku":"sku-)" + std::to_string(g * 10 + k) + R"(","price":)" + std::to_string((g + k) % 1000) +
         R"(.5,"tags":["t)" + std::to_string((g + k) % 7) + R"(","t)" + std::to_string((g * k) % 11) + R"("]})";
  }
  return s + "]}";
}

const std::vector<Value>& documents() {
  static const std::vector<Value> docs = [] {
    std::vector<Value> out;
    out.reserve(kRows);
    for (std::size_t g = 0; g < kRows; ++g) out.push_back(Value::jsonb(parse_jsonb_literal(document(g)).value()));
    return out;
  }();
  return docs;
}

template <class Test>
void per_row(benchmark::State& state, Test&& test) {
  const std::vector<Value>& docs = documents();
  std::size_t kept = 0;
  for (auto _ : state) {
    kept = 0;
    for (const Value& doc : docs) kept += test(doc);
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["ns_per_row"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}

bool is_true(const Result<Value, SqlError>& v) { return v && v->is(TypeTag::Boolean) && v->as_boolean(); }

void BM_BarePass(benchmark::State& state) {
  per_row(state, [](const Value& doc) { return doc.is(TypeTag::Jsonb); });
}
BENCHMARK(BM_BarePass)->Unit(benchmark::kMillisecond);

void BM_Contains(benchmark::State& state) {
  const Value needle = Value::jsonb(parse_jsonb_literal(R"({"items":[{"tags":["t3"]}]})").value());
  per_row(state, [&](const Value& doc) { return is_true(eval_binary_op(doc, Op::JsonContains, needle, nullptr)); });
}
BENCHMARK(BM_Contains)->Unit(benchmark::kMillisecond);

void BM_GetTextEquals(benchmark::State& state) {
  const Value key = Value::text("name"), wanted = Value::text("item 5");
  per_row(state, [&](const Value& doc) {
    const auto name = eval_binary_op(doc, Op::JsonGetText, key, nullptr);
    return name && is_true(eval_binary_op(*name, Op::Eq, wanted, nullptr));
  });
}
BENCHMARK(BM_GetTextEquals)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvanta::sql::eval
