// Per-row costs of the memory engine's reads: decoding and charging a
// plaintext atom row, and unsealing a sealed atom row (per-atom key unwrap,
// content-key derivation, authenticated open, body and payload decoding)
// against the authenticated open alone on the same blobs, and the per-atom
// key work alone. Target: unsealing within 2x of open_content.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "mem/read_limits.h"
#include "mem/sealed_body.h"
#include "mem/stored_columns.h"

namespace {

using orvanta::sql::Value;
namespace mem = orvanta::mem;

constexpr std::size_t kRows = 100'000;

orvanta::SecretKey32 key_of(std::uint64_t seed) {
  orvanta::SecretKey32 key;
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(seed * 131 + i * 7);
  return key;
}

std::string text_of(std::size_t i) { return "a remembered fact number " + std::to_string(i); }
std::string payload_of(std::size_t i) {
  return R"({"source":"bench","tags":["a","b"],"n":)" + std::to_string(i) + "}";
}

void BM_DecodePlaintextAtomRows(benchmark::State& state) {
  std::vector<std::vector<Value>> rows;
  rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    rows.push_back({Value::integer(static_cast<std::int64_t>(i)), Value::text("fact"),
                    Value::text(payload_of(i)), Value::text(text_of(i)), Value::real(0.5),
                    Value::real(1.0), Value::integer(0), Value::timestamp(1'700'000'000'000'000),
                    Value()});
  auto budget = std::make_shared<orvanta::ReadBudget>();
  budget->max_value = 1 << 20;
  budget->remaining.store(~0ULL);
  mem::BudgetScope scope(mem::BudgetStack::Rows, budget);
  for (auto _ : state) {
    for (const auto& row : rows) {
      auto atom = mem::decode_atom_row(row);
      benchmark::DoNotOptimize(atom);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_DecodePlaintextAtomRows)->Unit(benchmark::kMillisecond);

struct SealedRows {
  orvanta::SecretKey32 wrap = orvanta::derive_atom_wrap_key(key_of(1).span());
  std::vector<orvanta::WrappedKey> wrapped;
  std::vector<orvanta::KeyMaterial64> content_keys;
  std::vector<std::vector<std::uint8_t>> sealed;

  SealedRows() {
    const float embedding[8] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    for (std::size_t i = 0; i < kRows; ++i) {
      orvanta::SecretKey32 atom_key = key_of(i + 2);
      wrapped.push_back(orvanta::wrap_key(wrap.span(), atom_key.span()));
      content_keys.push_back(orvanta::region_content_keys(atom_key.span()));
      orvanta::SecretBuffer body = mem::encode_sealed_body(embedding, text_of(i), payload_of(i));
      sealed.push_back(orvanta::seal_content(content_keys.back(), i, body.span()));
    }
  }
};

const SealedRows& sealed_rows() {
  static const SealedRows rows;
  return rows;
}

void BM_UnsealAtomRows(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) {
      auto content = mem::unseal_atom_row(rows.wrap.span(), rows.wrapped[i],
                                          static_cast<std::int64_t>(i), rows.sealed[i]);
      benchmark::DoNotOptimize(content);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_UnsealAtomRows)->Unit(benchmark::kMillisecond);

void BM_OpenContentOnly(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) {
      auto opened = orvanta::open_content(rows.content_keys[i], i, rows.sealed[i]);
      benchmark::DoNotOptimize(opened);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_OpenContentOnly)->Unit(benchmark::kMillisecond);

// The per-atom key work of an unseal alone: unwrapping the atom key and
// deriving its content keys.
void BM_UnwrapAndDeriveOnly(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) {
      auto atom_key = orvanta::unwrap_key(rows.wrap.span(), rows.wrapped[i]);
      orvanta::KeyMaterial64 keys = orvanta::region_content_keys(atom_key->span());
      benchmark::DoNotOptimize(keys);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_UnwrapAndDeriveOnly)->Unit(benchmark::kMillisecond);

}  // namespace
