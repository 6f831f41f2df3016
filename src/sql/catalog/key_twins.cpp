/*
 * Finds stored keys that equal a given key by value although their bytes differ, as happens with
 * REAL zeros and NaNs. The search decodes the key, takes its first such item, starts scans where
 * equal values of that item sort, and compares the later items one by one. Looking up a single
 * twin is that search stopped at the first entry that is not the key itself, and checking a whole
 * tree repeats the lookup for the keys that could have one.
 */
#include "sql/catalog/key_twins.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sql/catalog/named_tree_scan.h"
#include "txn/write_txn.h"

namespace orvanta::sql::catalog {

namespace {

// Offset and size locate the item's encoded bytes in the key it was decoded from, which same_item
// needs for values it compares as bytes.
struct Item {
  std::size_t offset = 0;
  std::size_t size = 0;
  Value value;
};

// A key with fewer than `items` items gives a shorter list and no error, so callers compare list
// sizes before indexing. With kAllItems the decoding runs to the end of the key.
Result<std::vector<Item>, SqlError> key_items(std::span<const std::uint8_t> key, std::size_t items) {
  std::vector<Item> out;
  std::size_t offset = 0;
  while (out.size() < items && offset < key.size()) {
    DecodedKeyValue d = ORV_TRY(decode_key_value(key.subspan(offset)));
    out.push_back(Item{offset, d.consumed, std::move(d.value)});
    offset += d.consumed;
  }
  return out;
}

bool has_twins(const Value& v) {
  return v.is(TypeTag::Real) && (v.as_real() == 0.0 || std::isnan(v.as_real()));
}

// NaN needs its own test because x == y is false for it, while -0.0 == 0.0 already holds. Items
// that are not both REAL must match byte for byte.
bool same_item(const Item& a, std::span<const std::uint8_t> a_key, const Item& b,
               std::span<const std::uint8_t> b_key) {
  if (a.value.is(TypeTag::Real) && b.value.is(TypeTag::Real)) {
    const double x = a.value.as_real(), y = b.value.as_real();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return std::equal(a_key.begin() + a.offset, a_key.begin() + a.offset + a.size, b_key.begin() + b.offset,
                    b_key.begin() + b.offset + b.size);
}

KeyBuffer with_real(const KeyBuffer& prefix, double x) {
  KeyBuffer out = prefix;
  (void)encode_key_value(Value::real(x), out);
  return out;
}

}  // namespace

Result<bool, SqlError> visit_key_twins(WriteTxn& txn, std::string_view tree, std::span<const std::uint8_t> key,
                                       std::size_t items, const KeyTwinVisit& visit) {
  // A key without the REAL code byte holds no REAL item: the common case,
  // told without decoding.
  if (std::find(key.begin(), key.end(), static_cast<std::uint8_t>(StorageTypeCode::Real)) == key.end()) {
    return false;
  }
  // The byte found above may also belong to another item's encoding; such a hit costs only this
  // decoding, and the tests below then decide.
  const std::vector<Item> mine = ORV_TRY(key_items(key, items));
  // A NULL equals nothing here: such a key ends in its row's primary key.
  if (std::any_of(mine.begin(), mine.end(), [](const Item& i) { return i.value.is_null(); })) return false;
  const auto first = std::find_if(mine.begin(), mine.end(), [](const Item& i) { return has_twins(i.value); });
  if (first == mine.end()) return false;
  const KeyBuffer prefix(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(first->offset));
  const bool nan = std::isnan(first->value.as_real());
  // The twins of the first such item lie in runs of the key order: the two
  // zeros side by side; the negative NaNs first of all REAL keys, the others
  // right after +inf. The items after it are compared one by one.
  std::vector<KeyBuffer> starts;
  if (nan) {
    KeyBuffer lowest = prefix;
    // The code byte alone is a prefix of every REAL encoding here and so sorts before them all.
    lowest.push_back(static_cast<std::uint8_t>(StorageTypeCode::Real));
    starts.push_back(std::move(lowest));
    starts.push_back(with_real(prefix, std::numeric_limits<double>::infinity()));
  } else {
    starts.push_back(with_real(prefix, -0.0));
  }
  bool more = true;
  for (const KeyBuffer& start : starts) {
    if (!more) break;
    ORV_CHECK(scan_named_table_write(txn, tree, start, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
      // From this callback false ends the scan and true moves on to the next entry. Leaving the
      // shared prefix ends it, since no later key can have it again.
      if (k.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), k.begin())) return false;
      const std::vector<Item> theirs = ORV_TRY(key_items(k, items));
      const std::size_t at = static_cast<std::size_t>(first - mine.begin());
      if (theirs.size() != mine.size() || !theirs[at].value.is(TypeTag::Real)) return false;
      const double x = theirs[at].value.as_real();
      // For a zero the scan passes -0.0 and 0.0 and ends at the next value, say 1.5. For a NaN,
      // +inf is stepped over because a scan starts at that very value.
      if (nan ? !std::isnan(x) : x != 0.0) return nan && x == std::numeric_limits<double>::infinity();
      // Items before the first zero or NaN already match through the prefix. A mismatch later only
      // skips the entry: for (0.0, 5) a stored (-0.0, 4) is passed over and (-0.0, 5) is still
      // reached.
      for (std::size_t i = at + 1; i < mine.size(); ++i) {
        if (!same_item(mine[i], key, theirs[i], k)) return true;
      }
      more = ORV_TRY(visit(k, v));
      return more;
    }));
  }
  return true;
}

Result<std::optional<KeyTwin>, SqlError> find_key_twin(WriteTxn& txn, std::string_view tree,
                                                        std::span<const std::uint8_t> key, std::size_t items) {
  std::optional<KeyTwin> twin;
  ORV_CHECK(visit_key_twins(txn, tree, key, items, [&](EntryBytes k, EntryBytes v) -> Result<bool, SqlError> {
    if (std::equal(k.begin(), k.end(), key.begin(), key.end())) return true;
    // Key and value are copied so that the twin owns its bytes after the scan has ended.
    twin = KeyTwin{KeyBuffer(k.begin(), k.end()), KeyBuffer(v.begin(), v.end())};
    return false;
  }));
  return twin;
}

// Works in two passes: candidates are collected first, so no probe starts while the full scan is
// still walking the tree. Only keys with a zero or NaN are held in memory.
Result<void, SqlError> refuse_key_twins(WriteTxn& txn, std::string_view tree, std::string_view index,
                                        std::size_t items) {
  std::vector<KeyBuffer> candidates;
  ORV_CHECK(scan_named_tree(txn, tree, [&](EntryBytes k, EntryBytes) -> Result<void, SqlError> {
    const std::vector<Item> mine = ORV_TRY(key_items(k, items));
    if (std::any_of(mine.begin(), mine.end(), [](const Item& i) { return has_twins(i.value); })) {
      candidates.emplace_back(k.begin(), k.end());
    }
    return {};
  }));
  for (const KeyBuffer& k : candidates) {
    // A lone 0.0 meets only itself and passes; with -0.0 stored as well, probing either one finds
    // the other and the index is refused.
    if (ORV_TRY(find_key_twin(txn, tree, k, items))) {
      return std::unexpected(SqlError(SqlError::UniqueViolation{std::string(index)}));
    }
  }
  return {};
}

}  // namespace orvanta::sql::catalog
