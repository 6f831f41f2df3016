// Value::cmp, Value::cmp_mixed, collated text comparison and row comparators.
#include "sql/value/value_compare.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/internal_error.h"
#include "sql/value/value_equals.h"

namespace orvanta::sql {

namespace {

template <class T>
int three_way(T a, T b) {
  // Only operator< is used, so neither a difference nor its overflow can arise. With bool
  // arguments false sorts below true, which several callers use to rank a flag.
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty span may carry a null pointer, which memcmp must not receive even for a zero length.
  if (n != 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // With an equal common prefix the shorter string is lower: {1, 2} sorts before {1, 2, 0}.
  return three_way(a.size(), b.size());
}

int compare_strings(std::string_view a, std::string_view b) {
  // string_view compares chars as unsigned bytes, so valid UTF-8 sorts in code point order. The
  // result is cut down to its sign because compare may return any magnitude.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A NaN of any sign or payload equals every NaN and is above every other
// number, so that the comparison operators, sorts and index ranges agree;
// -0.0 equals 0.0.
int compare_doubles(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  // Reached only when at least one side is NaN, since all three tests above are then false. NaN
  // against 5.0 gives three_way(true, false) = 1, and two NaNs give 0.
  return three_way(std::isnan(a), std::isnan(b));
}

// The total length of an interval in microseconds, exactly.
__int128 interval_length(const Interval& v) {
  // The casts come before the multiplications so that the products and the sum are formed in 128
  // bits; large month or day counts could overflow 64.
  return static_cast<__int128>(v.months) * kMicrosPerMonth +
         static_cast<__int128>(v.days) * kMicrosPerDay + v.micros;
}

// IEEE-754 total order key of a binary32 pattern.
std::int32_t float_total_key(float f) {
  std::int32_t x;
  std::memcpy(&x, &f, sizeof x);
  // For a negative float the shift gives all ones, then 0x7FFFFFFF, so every bit but the sign
  // flips and larger magnitudes get lower keys. Positive patterns are unchanged. Thus -0.0
  // (0x80000000) becomes -1, just below the key 0 of 0.0.
  return x ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
}

// Position of a type in the cross-type order.
int type_group(TypeTag t) {
  switch (t) {
    case TypeTag::Null: return -1;
    case TypeTag::Boolean: return 0;
    case TypeTag::Integer:
    // Sharing a group with INTEGER sends mixed number pairs on to comparison by value. Other
    // differing types are ranked by group alone, so any TEXT is above any number.
    case TypeTag::Real: return 1;
    case TypeTag::Time: return 2;
    case TypeTag::Date: return 3;
    case TypeTag::Timestamp: return 4;
    case TypeTag::Interval: return 5;
    case TypeTag::Json: return 6;
    case TypeTag::Jsonb: return 7;
    case TypeTag::TsVector: return 8;
    case TypeTag::TsQuery: return 9;
    case TypeTag::Array: return 10;
    case TypeTag::Vector: return 11;
    case TypeTag::Text: return 12;
    case TypeTag::Blob: return 13;
  }
  return 14;
}

int compare_numbers(const Value& a, const Value& b) {
  // Two integers are compared without conversion: as doubles, 9007199254740993 and
  // 9007199254740992 would become equal. A mixed pair does go through double.
  if (a.is(TypeTag::Integer) && b.is(TypeTag::Integer)) {
    return three_way(a.as_integer(), b.as_integer());
  }
  const double x = a.is(TypeTag::Integer) ? static_cast<double>(a.as_integer()) : a.as_real();
  const double y = b.is(TypeTag::Integer) ? static_cast<double>(b.as_integer()) : b.as_real();
  return compare_doubles(x, y);
}

int compare_interval_fields(const Interval& a, const Interval& b) {
  if (int c = three_way(a.months, b.months)) return c;
  if (int c = three_way(a.days, b.days)) return c;
  return three_way(a.micros, b.micros);
}

int compare_vectors(const std::vector<float>& a, const std::vector<float>& b) {
  // Length decides before any element does, unlike in compare_arrays: [9, 9] is below [1, 1, 1].
  if (int c = three_way(a.size(), b.size())) return c;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (int c = three_way(float_total_key(a[i]), float_total_key(b[i]))) return c;
  }
  return 0;
}

// The first unequal element decides, and length counts only after an equal prefix, so [2] is above
// [1, 5]. The cmp parameter carries the caller's element rules down into nested arrays.
template <class Cmp>
int compare_arrays(const std::vector<Value>& a, const std::vector<Value>& b, Cmp cmp) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = cmp(a[i], b[i])) return c;
  }
  return three_way(a.size(), b.size());
}

// Same type group, neither NULL.
int compare_within_group(const Value& a, const Value& b) {
  // Switching on a's tag alone is enough because the caller has matched the groups: only INTEGER
  // and REAL share one, and compare_numbers reads each side by its own tag.
  switch (a.tag()) {
    case TypeTag::Boolean: return three_way(a.as_boolean(), b.as_boolean());
    case TypeTag::Integer:
    case TypeTag::Real: return compare_numbers(a, b);
    case TypeTag::Time: return three_way(a.as_time(), b.as_time());
    case TypeTag::Date: return three_way(a.as_date(), b.as_date());
    case TypeTag::Timestamp: return three_way(a.as_timestamp(), b.as_timestamp());
    case TypeTag::Interval: return compare_interval_fields(a.as_interval(), b.as_interval());
    case TypeTag::Json: return compare_strings(a.as_json(), b.as_json());
    case TypeTag::Text: return compare_strings(a.as_text(), b.as_text());
    case TypeTag::Jsonb:
    case TypeTag::TsVector:
    case TypeTag::TsQuery:
    case TypeTag::Blob: return compare_bytes(a.byte_payload(), b.byte_payload());
    // Elements stay under cmp_mixed, so intervals inside these arrays are compared field by field,
    // not by total length.
    case TypeTag::Array: return compare_arrays(a.as_array(), b.as_array(), Value::cmp_mixed);
    case TypeTag::Vector: return compare_vectors(a.as_vector(), b.as_vector());
    case TypeTag::Null: return 0;
  }
  return 0;
}

// Decodes one code point of UTF-8 starting at s[i], advancing i. Invalid bytes
// are taken one at a time as their own value, so comparison never fails.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  // A stray continuation byte, an invalid lead byte or a sequence cut off by the end of the text
  // advances by one byte only. The caller's loop therefore always makes progress and reads stay
  // inside s.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  // The mask keeps the payload bits of the lead byte, 0x1F for two bytes. For C3 A9 that leaves 3,
  // and the loop then forms (3 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// Only A to Z fold, so accented and other non-ASCII letters stay case-sensitive under NoCase.
std::uint32_t fold_ascii(std::uint32_t cp) { return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp; }

int compare_nocase(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = fold_ascii(next_code_point(a, i));
    const std::uint32_t y = fold_ascii(next_code_point(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  // At least one text is used up here, and the one with characters left is higher: "AB" against
  // "abc" gives three_way(false, true) = -1.
  return three_way(i < a.size(), j < b.size());
}

// Only the space character is removed; tabs and other white space still count. The result is a
// view into the caller's text, so nothing is copied.
std::string_view trim_trailing_spaces(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

int null_placement(bool a_null, bool nulls_first) {
  // Exactly one side is NULL.
  return (a_null == nulls_first) ? -1 : 1;
}

}  // namespace

int Value::cmp(const Value& a, const Value& b) {
  const TypeTag ta = a.tag(), tb = b.tag();
  if (ta == TypeTag::Integer && tb == TypeTag::Integer) {
    return three_way(a.as_integer(), b.as_integer());
  }
  // By total length, 1 month equals 30 days. cmp_mixed would order the same pair by months first,
  // so this test has to come before the fallback.
  if (ta == TypeTag::Interval && tb == TypeTag::Interval) {
    return three_way(interval_length(a.as_interval()), interval_length(b.as_interval()));
  }
  if (ta == TypeTag::Array && tb == TypeTag::Array) {
    // Passing cmp itself keeps the length rule for intervals nested at any depth, as long as both
    // sides are arrays at each level.
    return compare_arrays(a.as_array(), b.as_array(), Value::cmp);
  }
  return cmp_mixed(a, b);
}

int Value::cmp_mixed(const Value& a, const Value& b) {
  // The common pair first: group keys and sort keys of INTEGER columns.
  if (a.tag() == TypeTag::Integer && b.tag() == TypeTag::Integer) return three_way(a.as_integer(), b.as_integer());
  const bool an = a.is_null(), bn = b.is_null();
  // The negated flags make NULL the lowest value and two NULLs equal. Returning here also keeps
  // NULL out of compare_within_group, whose accessors need a real payload.
  if (an || bn) return three_way(!an, !bn);
  const int ga = type_group(a.tag()), gb = type_group(b.tag());
  if (ga != gb) return three_way(ga, gb);
  return compare_within_group(a, b);
}

int compare_text_collated(std::optional<Collation> collation, std::string_view a,
                          std::string_view b) {
  switch (collation.value_or(Collation::Binary)) {
    case Collation::NoCase: return compare_nocase(a, b);
    case Collation::Rtrim: return compare_strings(trim_trailing_spaces(a), trim_trailing_spaces(b));
    case Collation::Binary:
    case Collation::IntervalLength: break;
  }
  return compare_strings(a, b);
}

int compare_values_collated(const Value& a, const Value& b, std::optional<Collation> collation) {
  if (a.is(TypeTag::Text) && b.is(TypeTag::Text)) {
    return compare_text_collated(collation, a.as_text(), b.as_text());
  }
  return Value::cmp(a, b);
}

int compare_rows_by_keys(std::span<const Value> a, std::span<const Value> b,
                         std::span<const SortKey> keys) {
  for (const SortKey& key : keys) {
    if (key.column >= a.size() || key.column >= b.size()) unreachable("sort key column out of bounds");
    int c = compare_values_collated(a[key.column], b[key.column], key.collation);
    // Negation is enough to reverse the order because each result is -1, 0 or 1. It applies to
    // NULLs as well, so they come last under a descending key.
    if (key.descending) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

int compare_sort_entries(std::span<const SortEntry> entries, std::size_t i, std::size_t j) {
  if (i >= entries.size() || j >= entries.size()) unreachable("sort entry index out of bounds");
  const SortEntry& x = entries[i];
  const SortEntry& y = entries[j];
  const bool xn = x.value.is_null(), yn = y.value.is_null();
  if (xn && yn) return 0;
  // Direction, NULL placement and collation are all taken from entry i, so both entries are
  // expected to carry the same settings.
  if (xn || yn) return null_placement(xn, x.nulls_first);
  const int c = compare_values_collated(x.value, y.value, x.collation);
  return x.descending ? -c : c;
}

int compare_order_by(std::span<const Value> a, std::span<const Value> b,
                     std::span<const OrderByItem> items,
                     std::span<const std::optional<Collation>> collations) {
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k >= a.size() || k >= b.size()) unreachable("ORDER BY value index out of bounds");
    const OrderByItem& item = items[k];
    const bool an = a[k].is_null(), bn = b[k].is_null();
    // Two NULLs tie on this item only; later items may still separate the rows.
    if (an && bn) continue;
    if (an || bn) {
      // By default NULL counts as the smallest value, so it comes first in ascending and last in
      // descending order. The direction is already included here, which is why the result is
      // returned without being negated.
      const bool nulls_first = item.nulls == NullsOrder::Default ? !item.descending
                                                                 : item.nulls == NullsOrder::First;
      return null_placement(an, nulls_first);
    }
    const std::optional<Collation> collation =
        k < collations.size() ? collations[k] : std::optional<Collation>(Collation::Binary);
    int c = compare_values_collated(a[k], b[k], collation);
    if (item.descending) c = -c;
    if (c != 0) return c;
  }
  return 0;
}

int cmp_single_sort_key(std::span<const Row> rows, std::size_t i, std::size_t j,
                        std::size_t column, bool descending, bool nulls_first) {
  if (i >= rows.size() || j >= rows.size() || column >= rows[i].size() ||
      column >= rows[j].size()) {
    unreachable("sort row index out of bounds");
  }
  const Value& x = rows[i][column];
  const Value& y = rows[j][column];
  const bool xn = x.is_null(), yn = y.is_null();
  if (xn && yn) return 0;
  if (xn || yn) return null_placement(xn, nulls_first);
  const int c = Value::cmp(x, y);
  return descending ? -c : c;
}

int cmp_sort_keys(std::span<const Row> rows, std::span<const PreparedSortKey> prepared,
                  std::size_t i, std::size_t j, std::size_t column, bool descending,
                  bool nulls_first) {
  if (i >= prepared.size() || j >= prepared.size()) unreachable("sort row index out of bounds");
  const PreparedSortKey& x = prepared[i];
  const PreparedSortKey& y = prepared[j];
  using K = PreparedSortKey::Kind;
  const bool xn = x.kind == K::Null, yn = y.kind == K::Null;
  if (xn && yn) return 0;
  if (xn || yn) return null_placement(xn, nulls_first);
  // A pair with bytes on one side only falls through to the column values. Prepared bytes
  // therefore have to sort as Value::cmp sorts those values, or one sort would mix two orders.
  if (x.kind == K::Bytes && y.kind == K::Bytes) {
    const int c = compare_bytes(x.bytes, y.bytes);
    return descending ? -c : c;
  }
  return cmp_single_sort_key(rows, i, j, column, descending, nulls_first);
}

int compare_window_rows(std::span<const Value> flat, std::size_t width, std::size_t i,
                        std::size_t j, std::span<const OrderByItem> items,
                        std::span<const std::optional<Collation>> collations) {
  // A width of 0 gives no rows, which avoids dividing by zero and makes any index fail the check.
  // With 6 values and width 2 there are 3 rows, and row 2 starts at offset 4.
  const std::size_t rows = width == 0 ? 0 : flat.size() / width;
  if (i >= rows || j >= rows) unreachable("window row index out of bounds");
  return compare_order_by(flat.subspan(i * width, width), flat.subspan(j * width, width), items,
                          collations);
}

}  // namespace orvanta::sql
