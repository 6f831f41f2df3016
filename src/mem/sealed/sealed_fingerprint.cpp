/*
 * Serialises a region's identity and rows into one byte stream and hashes it as it goes. The
 * feed's constructor writes the header, each row call appends one record, and digest closes the
 * stream, so the same rows in another order give another digest. fingerprint_sealed_rows drives
 * such a feed from its own query and pairs rows with key entries by position. Variable-length
 * fields of a row are preceded by their length and optional parts by a flag, which keeps
 * neighbouring fields from running into each other.
 */
#include "mem/sealed/sealed_fingerprint.h"

#include <fmt/core.h>

#include <bit>
#include <string_view>

#include "crypto/blake3_hash.h"
#include "mem/atoms/atom_keys.h"
#include "mem/atoms/stored_columns.h"
#include "mem/embedding_metric.h"
#include "mem/regions/attachment_registry.h"
#include "mem/sealed/sealed_rows.h"
#include "mem/transaction_steps.h"
#include "sql/session/connection.h"

namespace orvanta::mem {
namespace {

constexpr std::string_view kFingerprintLabel = "orvanta.sealed_segment.fp.3";
// The label is hashed without a length before it, so its size has to stay fixed.
static_assert(kFingerprintLabel.size() == 27);

}  // namespace

// Little-endian integers fed to one hasher.
class SealedFingerprintBytes {
 public:
  void bytes(std::span<const std::uint8_t> data) { hasher_.update(data); }
  // The width hashed is that of T, so a field's declared type is part of the format.
  // le<std::uint16_t>(258) feeds the bytes 2, 1.
  template <class T>
  void le(T value) {
    std::array<std::uint8_t, sizeof(T)> out{};
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    hasher_.update(out);
  }
  std::array<std::uint8_t, 32> digest() const { return hasher_.finalize(); }

 private:
  Blake3Hasher hasher_;
};

namespace {

void feed_live_fields(SealedFingerprintBytes& feed, const SealedRowColumns& row) {
  feed.le<std::uint64_t>(row.kind.size());
  feed.bytes({reinterpret_cast<const std::uint8_t*>(row.kind.data()), row.kind.size()});
  // The exact bits are hashed, so 0.0 and -0.0 count as different scores.
  feed.le(std::bit_cast<std::uint32_t>(row.score));
  feed.le(std::bit_cast<std::uint32_t>(row.confidence));
  feed.le(row.created_at);
  // The type is spelled out because a bare 1 or 0 would be deduced as int and feed more than one
  // byte.
  feed.le<std::uint8_t>(row.immutable ? 1 : 0);
  if (!row.expires_at) {
    feed.le<std::uint8_t>(0);
  } else {
    // The flag keeps NULL apart from a stored 0: NULL feeds a single 0 byte, a stored 0 feeds a 1
    // and then the zero value.
    feed.le<std::uint8_t>(1);
    feed.le(*row.expires_at);
  }
}

}  // namespace

struct SealedFingerprintFeed::Hasher {
  SealedFingerprintBytes feed;
};

SealedFingerprintFeed::SealedFingerprintFeed(const RegionAttachment& attachment)
    : hasher_(std::make_unique<Hasher>()) {
  SealedFingerprintBytes& feed = hasher_->feed;
  feed.bytes({reinterpret_cast<const std::uint8_t*>(kFingerprintLabel.data()),
              kFingerprintLabel.size()});
  feed.le(attachment.region_id);
  feed.le(attachment.embedding_dim);
  feed.le(static_cast<std::uint8_t>(ann_metric_of(attachment.metric)));
}

// Defined here, where Hasher is complete, as destroying the unique_ptr requires.
SealedFingerprintFeed::~SealedFingerprintFeed() = default;

void SealedFingerprintFeed::row(std::int64_t id, std::span<const std::uint8_t> sealed,
                                const SealedRowColumns* live) {
  SealedFingerprintBytes& feed = hasher_->feed;
  feed.le(id);
  feed.le<std::uint64_t>(sealed.size());
  feed.bytes(sealed);
  // A key that stops being live changes the digest even when the stored row does not: the flag
  // turns 0 and the live fields drop out.
  feed.le<std::uint8_t>(live != nullptr ? 1 : 0);
  if (live != nullptr) feed_live_fields(feed, *live);
}

std::array<std::uint8_t, 32> SealedFingerprintFeed::digest() const { return hasher_->feed.digest(); }

Result<SealedFingerprint, MemoryError> fingerprint_sealed_rows(
    sql::session::Connection& connection, DatabaseCore& core, const RegionAttachment& attachment,
    const CancelTokenRef& cancel, const SealedRowVisitor& visitor) {
  SealedFingerprintFeed feed(attachment);
  const sql::Value params[] = {sql::Value::integer(attachment.region_id)};
  const sql::session::QueryResult rows = ORV_TRY(query_rows(
      connection,
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 ORDER BY id", kSealedRowColumns,
                  attachment.atom_table),
      params));
  const std::vector<AtomKeyEntry> keys = ORV_TRY(collect_key_rows(core, rows.rows, 8, 9));
  SealedFingerprint result;
  for (std::size_t i = 0; i < rows.rows.size() && i < keys.size(); ++i) {
    ORV_CHECK(check_cancel(cancel));
    const sql::Row& row = rows.rows[i];
    if (row.size() < 10) return std::unexpected(invalid("unexpected fetched row shape"));
    const std::int64_t id = ORV_TRY(expect_integer(row[0]));
    const std::span<const std::uint8_t> sealed = ORV_TRY(expect_blob(row[2]));
    // A row without a live key is hashed but neither decoded nor shown to the visitor.
    if (keys[i].live == 0) {
      feed.row(id, sealed, nullptr);
      continue;
    }
    const SealedRowColumns columns = ORV_TRY(decode_sealed_row_columns(row));
    feed.row(id, sealed, &columns);
    // A refusal stops the visits, not the loop: leaving it would give the digest of a prefix of
    // the region.
    if (result.accepting) result.accepting = ORV_TRY(visitor(columns, keys[i]));
  }
  ORV_CHECK(check_cancel(cancel));
  result.digest = feed.digest();
  return result;
}

}  // namespace orvanta::mem
