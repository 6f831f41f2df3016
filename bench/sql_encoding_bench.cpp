// Row encode/decode and key encoding per value, per type family.
#include <benchmark/benchmark.h>

#include <random>

#include "sql/key_encoding.h"
#include "sql/row_encoding.h"

namespace orvanta::sql {
namespace {

enum Family { kIntegers, kReals, kTexts, kTemporal, kArrays, kVectors };

std::vector<Value> values_of(Family family, std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Value> out;
  for (std::size_t i = 0; i < n; ++i) {
    switch (family) {
      case kIntegers: out.push_back(Value::integer(static_cast<std::int64_t>(rng()) >> (rng() % 60))); break;
      case kReals: out.push_back(Value::real(static_cast<double>(rng() % 1000000) / 7.0)); break;
      case kTexts: out.push_back(Value::text(std::string(8 + rng() % 24, static_cast<char>('a' + rng() % 26)))); break;
      case kTemporal: out.push_back(rng() & 1 ? Value::timestamp(static_cast<std::int64_t>(rng() >> 8))
                                              : Value::interval(1, 2, static_cast<std::int64_t>(rng() % 1000))); break;
      case kArrays: out.push_back(Value::array({Value::integer(1), Value::text("x"), Value()})); break;
      case kVectors: out.push_back(Value::vector(std::vector<float>(16, 0.5f))); break;
    }
  }
  return out;
}

constexpr std::size_t kRowWidth = 8;

void BM_RowEncode(benchmark::State& state) {
  const auto values = values_of(static_cast<Family>(state.range(0)), kRowWidth);
  Bytes out;
  for (auto _ : state) {
    encode_row(values, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRowWidth));
}

void BM_RowDecode(benchmark::State& state) {
  const auto values = values_of(static_cast<Family>(state.range(0)), kRowWidth);
  Bytes row;
  encode_row(values, row);
  for (auto _ : state) {
    auto decoded = decode_row(row);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRowWidth));
}

void BM_KeyEncode(benchmark::State& state) {
  const auto values = values_of(static_cast<Family>(state.range(0)), 256);
  KeyBuffer out;
  for (auto _ : state) {
    out.clear();
    for (const Value& v : values) encode_key_value(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void BM_KeyDecode(benchmark::State& state) {
  const auto values = values_of(static_cast<Family>(state.range(0)), 256);
  const KeyBuffer key = encode_key_values(values);
  for (auto _ : state) {
    auto decoded = decode_key(key, values.size());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void families(benchmark::internal::Benchmark* b) {
  b->ArgName("family");
  for (int f = kIntegers; f <= kVectors; ++f) b->Arg(f);
}

BENCHMARK(BM_RowEncode)->Apply(families);
BENCHMARK(BM_RowDecode)->Apply(families);
BENCHMARK(BM_KeyEncode)->Apply(families);
BENCHMARK(BM_KeyDecode)->Apply(families);

}  // namespace
}  // namespace orvanta::sql
