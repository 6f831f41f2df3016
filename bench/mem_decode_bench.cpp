// Per-row costs of the memory engine's reads: decoding and charging a
// plaintext atom row, and unsealing a sealed atom row (per-atom key unwrap,
// content-key derivation, authenticated open, body and payload decoding)
// against the authenticated open alone on the same blobs, and the parts of
// an unseal on their own (the per-atom key work, body decoding). Target:
// unsealing within 2x of open_content.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/content_seal.h"
#include "crypto/key_derivation.h"
#include "crypto/key_wrap.h"
#include "mem/atoms/stored_columns.h"
#include "mem/recall/read_limits.h"
#include "mem/sealed/sealed_body.h"
#include "sql/json/json_text.h"
#include "sql/value/utf8.h"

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

// Runs `row(i)` over every row index per iteration and reports rows/s.
template <class Row>
void each_row(benchmark::State& state, Row row) {
  for (auto _ : state) {
    for (std::size_t i = 0; i < kRows; ++i) row(i);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// A region read: the atom-wrap key is keyed once for all its rows, as the
// read paths do.
void BM_UnsealAtomRows(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  orvanta::KeyUnwrapper atom_wrap(rows.wrap.span());
  each_row(state, [&](std::size_t i) {
    auto content = mem::unseal_atom_row(atom_wrap, rows.wrapped[i],
                                        static_cast<std::int64_t>(i), rows.sealed[i]);
    benchmark::DoNotOptimize(content);
  });
}
BENCHMARK(BM_UnsealAtomRows)->Unit(benchmark::kMillisecond);

// One-off unseals: the atom-wrap key is keyed for each row.
void BM_UnsealAtomRowsKeyedPerRow(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  each_row(state, [&](std::size_t i) {
    auto content = mem::unseal_atom_row(rows.wrap.span(), rows.wrapped[i],
                                        static_cast<std::int64_t>(i), rows.sealed[i]);
    benchmark::DoNotOptimize(content);
  });
}
BENCHMARK(BM_UnsealAtomRowsKeyedPerRow)->Unit(benchmark::kMillisecond);

void BM_OpenContentOnly(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  each_row(state, [&](std::size_t i) {
    auto opened = orvanta::open_content(rows.content_keys[i], i, rows.sealed[i]);
    benchmark::DoNotOptimize(opened);
  });
}
BENCHMARK(BM_OpenContentOnly)->Unit(benchmark::kMillisecond);

// The per-atom key work of an unseal alone: unwrapping the atom key under
// the region's keyed atom-wrap key and deriving its content keys; and each
// half on its own.
void BM_UnwrapAndDeriveOnly(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  orvanta::KeyUnwrapper atom_wrap(rows.wrap.span());
  each_row(state, [&](std::size_t i) {
    auto atom_key = atom_wrap.unwrap(rows.wrapped[i]);
    orvanta::KeyMaterial64 keys = orvanta::region_content_keys(atom_key->span());
    benchmark::DoNotOptimize(keys);
  });
}
BENCHMARK(BM_UnwrapAndDeriveOnly)->Unit(benchmark::kMillisecond);

void BM_UnwrapOnly(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  orvanta::KeyUnwrapper atom_wrap(rows.wrap.span());
  each_row(state, [&](std::size_t i) {
    auto atom_key = atom_wrap.unwrap(rows.wrapped[i]);
    benchmark::DoNotOptimize(atom_key);
  });
}
BENCHMARK(BM_UnwrapOnly)->Unit(benchmark::kMillisecond);

void BM_DeriveOnly(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  each_row(state, [&](std::size_t i) {
    // Any 32 bytes will do as the atom key: the wrapped key's tail.
    orvanta::KeyMaterial64 keys = orvanta::region_content_keys(
        std::span<const std::uint8_t, 32>(rows.wrapped[i].data() + 8, 32));
    benchmark::DoNotOptimize(keys);
  });
}
BENCHMARK(BM_DeriveOnly)->Unit(benchmark::kMillisecond);

// Body decoding alone on the opened bytes: sections, UTF-8 of the text, the
// text's copy and the payload's parse, and the wiping of both on release.
void BM_DecodeOpenedBodyOnly(benchmark::State& state) {
  const SealedRows& rows = sealed_rows();
  std::vector<orvanta::SecretBuffer> bodies;
  bodies.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    bodies.push_back(*orvanta::open_content(rows.content_keys[i], i, rows.sealed[i]));
  each_row(state, [&](std::size_t i) {
    auto body = mem::decode_sealed_body(bodies[i].span());
    mem::UnsealedContent content;
    content.text.assign(reinterpret_cast<const char*>(body->text.data()), body->text.size());
    orvanta::sql::CancelPoll no_poll;
    auto payload = orvanta::sql::json_parse_text(
        {reinterpret_cast<const char*>(body->payload.data()), body->payload.size()}, no_poll);
    bool ok = orvanta::sql::is_valid_utf8(body->text) && payload.has_value();
    content.payload = std::move(*payload);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(content);
  });
}
BENCHMARK(BM_DecodeOpenedBodyOnly)->Unit(benchmark::kMillisecond);

}  // namespace
