/*
 * Turns join keys into 64-bit hashes and groups build row positions under them, so a probe row
 * gets its candidates from a lookup instead of a scan. build() makes the plain index and one type
 * mask per key pair; probe() reads these and either answers or sets cross_type when a conversion
 * could make values equal. probe_cross_type() then makes an index for one combination of types or,
 * where that does not fit, several maps per build column. What it makes is kept, so later calls
 * must pass the same rows, subset and spec.
 */
#include "sql/select/join/join_key_table.h"

#include <algorithm>
#include <bit>

#include "common/internal_error.h"
#include "sql/eval/collation.h"
#include "sql/value/value_hash.h"

namespace orvanta::sql::select {

namespace {

constexpr std::uint64_t kKeyMul = 0xf1357aea2e62a9c5ULL;

// Type bits of a build value's family; 0 for types no conversion reaches.
constexpr std::uint8_t kBitInteger = 0x20;
constexpr std::uint8_t kBitText = 0x10;
constexpr std::uint8_t kBitInterval = 0x08;
constexpr std::uint8_t kBitTimestamp = 0x04;
constexpr std::uint8_t kBitTime = 0x02;
constexpr std::uint8_t kBitDate = 0x01;

std::uint8_t type_bit(TypeTag t) {
  switch (t) {
    case TypeTag::Integer: return kBitInteger;
    case TypeTag::Text: return kBitText;
    case TypeTag::Interval: return kBitInterval;
    case TypeTag::Timestamp: return kBitTimestamp;
    case TypeTag::Time: return kBitTime;
    case TypeTag::Date: return kBitDate;
    default: return 0;
  }
}

// The build type bits that a probe value of type `t` can equal only through a
// conversion.
std::uint8_t cross_type_bits(TypeTag t) {
  // A DATE probe gives 0x20 | 0x10 | 0x04 = 0x34. Against a column holding DATE alone, mask 0x01,
  // the AND is 0 and the plain index answers; one TEXT value among the dates makes it 0x10 and the
  // cross-type indexes are needed.
  switch (t) {
    case TypeTag::Integer:
    case TypeTag::Text: return kBitDate | kBitTime | kBitTimestamp | kBitInterval;
    case TypeTag::Time:
    case TypeTag::Interval: return kBitInteger | kBitText;
    case TypeTag::Date: return kBitInteger | kBitText | kBitTimestamp;
    case TypeTag::Timestamp: return kBitInteger | kBitText | kBitDate;
    default: return 0;
  }
}

bool is_int_or_text(TypeTag t) { return t == TypeTag::Integer || t == TypeTag::Text; }

// The low bits of a product depend on the low bits of the input alone, so the rotation brings the
// 26 top bits, which more of the input reaches, down to where the slot mask reads.
std::uint64_t mix_slot(std::uint64_t h) { return std::rotl(h * kKeyMul, 26); }

std::uint64_t fold(std::uint64_t state, std::uint64_t h) { return (std::rotl(state, 5) ^ h) * kKeyMul; }

bool any_key_null(std::span<const Value> row, const JoinKeySpec& spec, bool build_side) {
  for (const JoinKeyPair& p : spec.pairs) {
    if (row[build_side ? p.build_column : p.probe_column].is_null()) return true;
  }
  return false;
}

std::uint64_t plain_key_hash(std::span<const Value> row, const JoinKeySpec& spec, bool build_side) {
  std::uint64_t state = spec.pairs.size() * kKeyMul;
  for (std::size_t i = 0; i < spec.pairs.size(); ++i) {
    const JoinKeyPair& p = spec.pairs[i];
    state = fold_key_value(state, row[build_side ? p.build_column : p.probe_column], spec.collations[i]);
  }
  return std::rotl(state, 26);
}

std::uint64_t single_value_hash(const Value& v, Collation collation) {
  return std::rotl(fold_key_value(kKeyMul, v, collation), 26);
}

// A conversion of a key value before hashing: none, or a target type.
using KeyConversion = std::optional<DataType>;

// The converted copy of `v`, or none when the conversion fails.
std::optional<Value> convert(const Value& v, const KeyConversion& to) {
  if (!to) return v;
  return Value::cast(v, *to);
}

// The hash of a row's key after the per-pair conversions of one side; none
// when a key value is NULL or a conversion fails.
std::optional<std::uint64_t> converted_key_hash(std::span<const Value> row, const JoinKeySpec& spec,
                                                std::span<const KeyConversion> conversions, bool build_side) {
  std::uint64_t state = spec.pairs.size() * kKeyMul;
  for (std::size_t i = 0; i < spec.pairs.size(); ++i) {
    const JoinKeyPair& p = spec.pairs[i];
    const Value& v = row[build_side ? p.build_column : p.probe_column];
    // None means the row cannot match on this pair: a build row is then left out of the index and
    // a probe row has no candidates.
    if (v.is_null()) return std::nullopt;
    if (!conversions[i]) {
      state = fold_key_value(state, v, spec.collations[i]);
      continue;
    }
    std::optional<Value> c = convert(v, conversions[i]);
    if (!c || c->is_null()) return std::nullopt;
    // The conversions lead to DATE, TIME, TIMESTAMP or INTERVAL, and the collation alters only the
    // hash of TEXT. So a text cast to DATE, hashed as Binary, still meets a DATE hashed
    // unconverted under NoCase.
    state = fold_key_value(state, *c, Collation::Binary);
  }
  return std::rotl(state, 26);
}

// The probe-side and build-side conversions of one pair, from the probe
// value's type and the (single) type of the build column.
std::pair<KeyConversion, KeyConversion> pair_conversions(DataType probe, DataType build) {
  // The conversion goes towards the date or time type: an INTEGER probe of a DATE column gives
  // {DATE, none}, a DATE probe of a TEXT column {none, DATE}. DATE and TIMESTAMP meet as TIMESTAMP
  // on both sides.
  const TypeTag p = probe.tag();
  const TypeTag b = build.tag();
  if (p == TypeTag::Date && is_int_or_text(b)) return {std::nullopt, DataType(TypeTag::Date)};
  if ((p == TypeTag::Date && b == TypeTag::Timestamp) || (p == TypeTag::Timestamp && b == TypeTag::Date)) {
    return {DataType(TypeTag::Timestamp), DataType(TypeTag::Timestamp)};
  }
  if (p == TypeTag::Timestamp && is_int_or_text(b)) return {std::nullopt, DataType(TypeTag::Timestamp)};
  if ((p == TypeTag::Time || p == TypeTag::Interval) && is_int_or_text(b)) return {std::nullopt, probe};
  if (is_int_or_text(p) && (b == TypeTag::Time || b == TypeTag::Date || b == TypeTag::Timestamp ||
                            b == TypeTag::Interval)) {
    return {build, std::nullopt};
  }
  return {std::nullopt, std::nullopt};
}

// Walks the indexed positions: the subset in its order, else every row.
template <class F>
Result<void, SqlError> for_each_position(std::size_t rows, std::optional<std::span<const std::size_t>> subset,
                                         StepPoll& poll, F&& f) {
  if (subset) {
    for (std::size_t p : *subset) {
      ORV_CHECK(poll.step());
      f(p);
    }
  } else {
    for (std::size_t p = 0; p < rows; ++p) {
      ORV_CHECK(poll.step());
      f(p);
    }
  }
  return {};
}

// The maps of one build column for cross-type probes, in this order: every
// value under the column's collation; DATE; INTEGER/TEXT as DATE; TIME;
// INTEGER/TEXT as TIME; TIMESTAMP and DATE as TIMESTAMP; INTEGER/TEXT as
// TIMESTAMP; INTERVAL; INTEGER/TEXT as INTERVAL.
enum ColumnMapSlot : std::size_t {
  // Native and converted values have separate maps because different probes need them: an INTEGER
  // probe looks for dates in kDate, a DATE probe for integers in kAsDate, and values of one type
  // meet in kAll. kColumnMapCount sizes the array and must stay last.
  kAll, kDate, kAsDate, kTime, kAsTime, kTimestamp, kAsTimestamp, kInterval, kAsInterval, kColumnMapCount,
};

}  // namespace

// Serves build rows whose key columns each hold one type, and only probes of the types in
// probe_types, taken from the probe that caused it to be made. The three vectors have one element
// per key pair.
struct JoinKeyTable::Uniform {
  std::vector<DataType> probe_types;
  std::vector<KeyConversion> probe_conversions;
  std::vector<KeyConversion> build_conversions;
  KeyIndex index;
};

// Serves any mix of types. Pairs on the same build column and collation share one Column: with two
// pairs both on build column 3 and Binary, column_of_pair is {0, 0} and `columns` has one element.
struct JoinKeyTable::ByColumn {
  struct Column {
    std::size_t build_column = 0;
    Collation collation = Collation::Binary;
    KeyIndex maps[kColumnMapCount];
  };
  std::vector<Column> columns;
  std::vector<std::size_t> column_of_pair;
};

std::uint64_t fold_key_value(std::uint64_t state, const Value& value, Collation collation) {
  if (value.is(TypeTag::Array) && eval::value_contains_interval(value)) {
    // Equal arrays of intervals may differ field by field; they share one
    // bucket and the caller's equality decides.
    return fold(state, 0x41727261794976ULL);
  }
  if (value.is(TypeTag::Interval)) {
    const Interval& v = value.as_interval();
    // A month counts as 30 days, so 1 month and 30 days both give 2'592'000'000'000 and hash
    // alike. About 3.6 million months already pass the signed 64-bit range, hence the 128-bit sum
    // and the folding of both halves.
    const __int128 total = static_cast<__int128>(v.months) * 2'592'000'000'000LL +
                           static_cast<__int128>(v.days) * 86'400'000'000LL + v.micros;
    state = fold(state, static_cast<std::uint64_t>(total));
    return fold(state, static_cast<std::uint64_t>(total >> 64));
  }
  if ((collation == Collation::NoCase || collation == Collation::Rtrim) && value.is(TypeTag::Text)) {
    return fold(state, hash_value(value.normalize_for_collation(collation)));
  }
  return fold(state, hash_value(value));
}

// Groups the positions by hash in three passes: count the entries of each slot, turn the counts
// into run ends, then place the positions. Each distinct hash owns one slot and one contiguous run
// of positions_.
void KeyIndex::build(std::span<const Entry> entries) {
  // A power of two, so that mask_ can stand for the modulo, and at least twice the entries: 8
  // entries give 16 slots, 9 give 32. At least half the slots stay empty, which is what ends the
  // linear search here and in find().
  std::size_t capacity = 16;
  while (capacity < entries.size() * 2) capacity <<= 1;
  mask_ = capacity - 1;
  hashes_.assign(capacity, 0);
  starts_.assign(capacity, 0);
  counts_.assign(capacity, 0);
  std::vector<std::uint32_t> slot_of(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A zero count, not a zero hash, marks a free slot, because 0 is a valid hash.
    std::size_t s = mix_slot(entries[i].hash) & mask_;
    while (counts_[s] != 0 && hashes_[s] != entries[i].hash) s = (s + 1) & mask_;
    hashes_[s] = entries[i].hash;
    ++counts_[s];
    slot_of[i] = static_cast<std::uint32_t>(s);
  }
  // Each slot's run ends at its start's value for now; filling from the last
  // entry backwards moves it to the run's first position and keeps each
  // slot's positions in indexing order, with no second array of cursors.
  std::uint32_t next = 0;
  // Counts of 2, 0, 3 give ends of 2, 2, 5; after the backward filling the starts are 0, 2, 2.
  for (std::size_t s = 0; s < capacity; ++s) {
    next += counts_[s];
    starts_[s] = next;
  }
  positions_.resize(entries.size());
  for (std::size_t i = entries.size(); i-- > 0;) positions_[--starts_[slot_of[i]]] = entries[i].position;
}

std::span<const std::size_t> KeyIndex::find(std::uint64_t hash) const {
  if (counts_.empty()) return {};
  std::size_t s = mix_slot(hash) & mask_;
  while (counts_[s] != 0) {
    if (hashes_[s] == hash) return std::span<const std::size_t>(positions_).subspan(starts_[s], counts_[s]);
    s = (s + 1) & mask_;
  }
  return {};
}

// Defined here, where Uniform and ByColumn are complete types: the unique_ptr members need that to
// delete them.
JoinKeyTable::JoinKeyTable() = default;
JoinKeyTable::JoinKeyTable(JoinKeyTable&&) noexcept = default;
JoinKeyTable& JoinKeyTable::operator=(JoinKeyTable&&) noexcept = default;
JoinKeyTable::~JoinKeyTable() = default;

Result<JoinKeyTable, SqlError> JoinKeyTable::build(std::span<const Row> rows,
                                                   std::optional<std::span<const std::size_t>> subset,
                                                   const JoinKeySpec& spec, StepPoll& poll) {
  if (spec.collations.size() != spec.pairs.size()) unreachable("join key spec without one collation per pair");
  JoinKeyTable table;
  table.type_masks_.assign(spec.pairs.size(), 0);
  std::vector<KeyIndex::Entry> entries;
  entries.reserve(subset ? subset->size() : rows.size());
  ORV_CHECK(for_each_position(rows.size(), subset, poll, [&](std::size_t p) {
    const Row& row = rows[p];
    // The skip comes before the mask update, so the type of a value in a row with a NULL key
    // cannot cause a cross-type probe.
    if (any_key_null(row, spec, true)) return;
    entries.push_back({plain_key_hash(row, spec, true), p});
    for (std::size_t i = 0; i < spec.pairs.size(); ++i) {
      table.type_masks_[i] |= type_bit(row[spec.pairs[i].build_column].tag());
    }
  }));
  ORV_CHECK(poll.check());
  table.index_.build(entries);
  return table;
}

JoinCandidates JoinKeyTable::probe(std::span<const Value> probe, const JoinKeySpec& spec) const {
  JoinCandidates out;
  // Once probe_cross_type() has made the uniform index, probes of its types are answered here and
  // no longer go through the cross_type answer.
  if (uniform_) {
    bool same = true;
    for (std::size_t i = 0; i < spec.pairs.size() && same; ++i) {
      same = probe[spec.pairs[i].probe_column].data_type() == uniform_->probe_types[i];
    }
    if (same) {
      if (auto h = converted_key_hash(probe, spec, uniform_->probe_conversions, false)) {
        out.positions = uniform_->index.find(*h);
      }
      return out;
    }
  }
  bool conflict = false;
  for (std::size_t i = 0; i < spec.pairs.size(); ++i) {
    const Value& v = probe[spec.pairs[i].probe_column];
    // A NULL in a later pair wins over a conflict in an earlier one, since `conflict` is acted on
    // only after the loop; no cross-type index is then built in vain.
    if (v.is_null()) return out;
    // INTEGER gives 0x0F: against mask 0x20 the AND is 0 and the plain index answers, against 0x21
    // it is 0x01 and the probe conflicts.
    if ((cross_type_bits(v.tag()) & type_masks_[i]) != 0) conflict = true;
  }
  if (conflict) {
    out.cross_type = true;
    return out;
  }
  out.positions = index_.find(plain_key_hash(probe, spec, false));
  return out;
}

Result<JoinCandidates, SqlError> JoinKeyTable::probe_cross_type(std::span<const Value> probe,
                                                                const JoinKeySpec& spec, std::span<const Row> rows,
                                                                std::optional<std::span<const std::size_t>> subset,
                                                                StepPoll& poll) {
  const std::size_t n = spec.pairs.size();
  if (!uniform_built_) {
    std::vector<DataType> build_types;
    bool uniform = true;
    bool any = false;
    ORV_CHECK(for_each_position(rows.size(), subset, poll, [&](std::size_t p) {
      if (!uniform || any_key_null(rows[p], spec, true)) return;
      if (!any) {
        any = true;
        for (const JoinKeyPair& pair : spec.pairs) build_types.push_back(rows[p][pair.build_column].data_type());
        return;
      }
      for (std::size_t i = 0; i < n && uniform; ++i) {
        uniform = rows[p][spec.pairs[i].build_column].data_type() == build_types[i];
      }
    }));
    if (uniform && any) {
      auto made = std::make_unique<Uniform>();
      for (std::size_t i = 0; i < n; ++i) {
        const DataType pt = probe[spec.pairs[i].probe_column].data_type();
        made->probe_types.push_back(pt);
        auto [pc, bc] = pair_conversions(pt, build_types[i]);
        made->probe_conversions.push_back(pc);
        made->build_conversions.push_back(bc);
      }
      std::vector<KeyIndex::Entry> entries;
      ORV_CHECK(for_each_position(rows.size(), subset, poll, [&](std::size_t p) {
        if (auto h = converted_key_hash(rows[p], spec, made->build_conversions, true)) entries.push_back({*h, p});
      }));
      made->index.build(entries);
      uniform_ = std::move(made);
    }
    // Set last: a walk cut short by cancellation leaves it false and uniform_ null, so a later
    // call starts over. It is also set when the types differ, which stops the first walk from
    // being repeated.
    uniform_built_ = true;
  }
  JoinCandidates out;
  if (uniform_) {
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i) {
      same = probe[spec.pairs[i].probe_column].data_type() == uniform_->probe_types[i];
    }
    if (same) {
      if (auto h = converted_key_hash(probe, spec, uniform_->probe_conversions, false)) {
        out.positions = uniform_->index.find(*h);
      }
      return out;
    }
  }
  if (!by_column_) {
    auto made = std::make_unique<ByColumn>();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t column = spec.pairs[i].build_column;
      const Collation collation = spec.collations[i];
      std::size_t k = 0;
      while (k < made->columns.size() &&
             !(made->columns[k].build_column == column && made->columns[k].collation == collation)) {
        ++k;
      }
      if (k == made->columns.size()) made->columns.push_back({column, collation, {}});
      made->column_of_pair.push_back(k);
    }
    for (ByColumn::Column& c : made->columns) {
      std::vector<KeyIndex::Entry> entries[kColumnMapCount];
      ORV_CHECK(for_each_position(rows.size(), subset, poll, [&](std::size_t p) {
        if (any_key_null(rows[p], spec, true)) return;
        const Value& v = rows[p][c.build_column];
        entries[kAll].push_back({single_value_hash(v, c.collation), p});
        auto add_converted = [&](ColumnMapSlot slot, TypeTag to) {
          if (auto converted = Value::cast(v, DataType(to)); converted && !converted->is_null()) {
            entries[slot].push_back({single_value_hash(*converted, Collation::Binary), p});
          }
        };
        switch (v.tag()) {
          case TypeTag::Integer:
          case TypeTag::Text:
            add_converted(kAsDate, TypeTag::Date);
            add_converted(kAsTime, TypeTag::Time);
            add_converted(kAsTimestamp, TypeTag::Timestamp);
            add_converted(kAsInterval, TypeTag::Interval);
            break;
          case TypeTag::Time: entries[kTime].push_back({single_value_hash(v, Collation::Binary), p}); break;
          case TypeTag::Date:
            entries[kDate].push_back({single_value_hash(v, Collation::Binary), p});
            // The DATE also goes in as a TIMESTAMP, because a TIMESTAMP probe does not look in
            // kDate.
            add_converted(kTimestamp, TypeTag::Timestamp);
            break;
          case TypeTag::Timestamp:
            entries[kTimestamp].push_back({single_value_hash(v, Collation::Binary), p});
            break;
          case TypeTag::Interval:
            entries[kInterval].push_back({single_value_hash(v, Collation::Binary), p});
            break;
          default: break;
        }
      }));
      for (std::size_t m = 0; m < kColumnMapCount; ++m) c.maps[m].build(entries[m]);
    }
    by_column_ = std::move(made);
  }
  // The most selective pair's lists, merged.
  std::vector<std::span<const std::size_t>> kept;
  // A match must hold on every pair, so the lists of any one pair contain all matches; the
  // shortest are kept and the caller's confirmation settles the other pairs. With totals of 40 and
  // 3, the 3 are returned.
  std::size_t kept_total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = probe[spec.pairs[i].probe_column];
    const ByColumn::Column& c = by_column_->columns[by_column_->column_of_pair[i]];
    std::vector<std::span<const std::size_t>> lists;
    lists.push_back(c.maps[kAll].find(single_value_hash(v, spec.collations[i])));
    auto look = [&](ColumnMapSlot slot, const Value& key) {
      lists.push_back(c.maps[slot].find(single_value_hash(key, Collation::Binary)));
    };
    auto look_converted = [&](ColumnMapSlot slot, TypeTag to) {
      if (auto converted = Value::cast(v, DataType(to)); converted && !converted->is_null()) look(slot, *converted);
    };
    switch (v.tag()) {
      case TypeTag::Integer:
      case TypeTag::Text:
        look_converted(kDate, TypeTag::Date);
        look_converted(kTime, TypeTag::Time);
        look_converted(kTimestamp, TypeTag::Timestamp);
        look_converted(kInterval, TypeTag::Interval);
        break;
      case TypeTag::Time: look(kAsTime, v); break;
      case TypeTag::Date:
        look(kAsDate, v);
        look_converted(kTimestamp, TypeTag::Timestamp);
        break;
      case TypeTag::Timestamp:
        look(kAsTimestamp, v);
        look(kTimestamp, v);
        break;
      case TypeTag::Interval: look(kAsInterval, v); break;
      default: break;
    }
    std::size_t total = 0;
    for (const auto& l : lists) total += l.size();
    if (total == 0) return out;
    if (kept.empty() || total < kept_total) {
      kept = std::move(lists);
      kept_total = total;
    }
  }
  std::erase_if(kept, [](const auto& l) { return l.empty(); });
  if (kept.empty()) return out;
  if (kept.size() == 1) {
    out.positions = kept[0];
    return out;
  }
  // One row can stand in several lists: a DATE row equal to a DATE probe is in both kAll and
  // kTimestamp.
  for (const auto& l : kept) {
    for (std::size_t p : l) {
      ORV_CHECK(poll.step());
      out.owned.push_back(p);
    }
  }
  // Sorting restores row order and brings repeats together, since a repeat would join the same row
  // twice: {2, 7} and {2, 5} become {2, 5, 7}.
  std::sort(out.owned.begin(), out.owned.end());
  out.owned.erase(std::unique(out.owned.begin(), out.owned.end()), out.owned.end());
  // The span views the storage of `owned`. Moving the struct carries that storage along; a copy's
  // span would still view the original's.
  out.positions = out.owned;
  return out;
}

Result<JoinCandidates, SqlError> JoinKeyTable::candidates(std::span<const Value> probe, const JoinKeySpec& spec,
                                                          std::span<const Row> rows,
                                                          std::optional<std::span<const std::size_t>> subset,
                                                          StepPoll& poll) {
  JoinCandidates out = this->probe(probe, spec);
  if (!out.cross_type) return out;
  return probe_cross_type(probe, spec, rows, subset, poll);
}

std::optional<Collation> equality_collation(Collation c) {
  // These are the two collations fold_key_value normalizes for. Equality and hash must agree on
  // that, or values equal under a collation would be sought under the wrong hash.
  if (c == Collation::NoCase || c == Collation::Rtrim) return c;
  return std::nullopt;
}

}  // namespace orvanta::sql::select
