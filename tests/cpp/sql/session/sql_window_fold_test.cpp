// Windowed SUM, AVG, COUNT, MIN and MAX under seeded random frames must equal
// a plain fold of each row's frame, whatever strategy the engine picks
// (whole partition, growing, sliding, backward pass, per row). The data sets
// are the ones where shortcuts go wrong: REAL sums that depend on the order
// of addition, NaN, INTEGERs past 2^53 beside REALs (no total order), and
// NOCASE text with ties.
#include <charconv>
#include <cmath>
#include <limits>
#include <random>

#include "common/stable_sort.h"
#include "sql/value/value_compare.h"
#include "sql_e2e_support.h"

namespace orvanta::sql::session::test {
namespace {

struct DataSet {
  const char* name;
  const char* argument;  // the window calls' argument, over columns iv, rv, tv
  bool numeric;          // SUM and AVG apply
  std::optional<Collation> collation;
};

// A REAL literal that reads back bit for bit.
std::string real_literal(double d) {
  if (std::isnan(d)) return "CAST('NaN' AS REAL)";
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  std::string text(buf, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

class WindowFold : public SqlE2e {
 protected:
  static constexpr int kRows = 90;

  // Columns g and k (window keys with NULLs and ties), iv INTEGER, rv REAL,
  // tv TEXT NOCASE; `kind` picks which value columns are filled.
  void fill(int kind, std::mt19937_64& rng) {
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, iv INTEGER, rv REAL, "
        "tv TEXT COLLATE NOCASE)");
    const char* texts[] = {"'a'", "'A'", "'b'", "'B'", "'ab'", "NULL"};
    const std::int64_t wide[] = {(1LL << 53) + 1, -((1LL << 56) + 7), (1LL << 56) + 3, 3};
    for (int id = 1; id <= kRows; ++id) {
      const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
      const std::string g = pick(5) == 0 ? "NULL" : std::to_string(pick(3));
      const std::string k = pick(6) == 0 ? "NULL" : std::to_string(pick(5));
      std::string iv = "NULL", rv = "NULL", tv = "NULL";
      const bool null = pick(8) == 0;
      if (!null && kind == 0) iv = std::to_string(pick(2001) - 1000);
      if (!null && kind == 1) {
        rv = pick(10) == 0 ? real_literal(std::nan("")) : real_literal(std::ldexp(pick(1 << 20) - (1 << 19), -7) / 3.0);
      }
      if (!null && kind == 2) {
        if (pick(2) == 0) {
          iv = std::to_string(wide[pick(4)]);
        } else {
          rv = real_literal(static_cast<double>(pick(1000)) / 10.0);
        }
      }
      if (kind == 3) tv = texts[pick(6)];
      run("INSERT INTO t VALUES (" + std::to_string(id) + ", " + g + ", " + k + ", " + iv + ", " + rv + ", " +
          tv + ")");
    }
  }
};

// ---- The reference: window order, frames and folds written out plainly ----

struct WindowShape {
  bool partition = false;
  bool order = false;
  bool descending = false;
  std::string frame;  // empty: the default frame
  bool rows = false;
  std::optional<std::int64_t> start, end;  // ROWS offsets; none: unbounded
  bool range_start_current = false, range_end_current = false;  // RANGE (and the default frame)
};

// Bound kinds: 0 UNBOUNDED PRECEDING, 1 n PRECEDING, 2 CURRENT ROW,
// 3 n FOLLOWING, 4 UNBOUNDED FOLLOWING.
std::string bound_text(int kind, std::int64_t n) {
  switch (kind) {
    case 0: return "UNBOUNDED PRECEDING";
    case 1: return std::to_string(n) + " PRECEDING";
    case 2: return "CURRENT ROW";
    case 3: return std::to_string(n) + " FOLLOWING";
    default: return "UNBOUNDED FOLLOWING";
  }
}

std::optional<std::int64_t> bound_offset(int kind, std::int64_t n) {
  if (kind == 0 || kind == 4) return std::nullopt;
  if (kind == 2) return 0;
  return kind == 1 ? -n : n;
}

WindowShape random_window(std::mt19937_64& rng) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  WindowShape s;
  s.partition = pick(2) == 0;
  s.order = pick(4) != 0;
  s.descending = pick(3) == 0;
  const int shape = pick(5);
  if (shape == 0) {  // the default frame
    s.range_end_current = s.order;
    return s;
  }
  if (shape == 1) {
    s.range_start_current = pick(2) == 0;
    s.range_end_current = pick(2) == 0;
    s.frame = std::string("RANGE BETWEEN ") + (s.range_start_current ? "CURRENT ROW" : "UNBOUNDED PRECEDING") +
              " AND " + (s.range_end_current ? "CURRENT ROW" : "UNBOUNDED FOLLOWING");
    return s;
  }
  int a = pick(4), b = 1 + pick(4);
  if (a > b) std::swap(a, b);
  const std::int64_t n = pick(5), m = pick(5);  // equal kinds may give empty frames
  s.rows = true;
  s.start = bound_offset(a, n);
  s.end = bound_offset(b, m);
  s.frame = "ROWS BETWEEN " + bound_text(a, n) + " AND " + bound_text(b, m);
  return s;
}

std::string over_text(const WindowShape& s) {
  std::string text = "OVER (";
  if (s.partition) text += "PARTITION BY g ";
  if (s.order) text += std::string("ORDER BY k") + (s.descending ? " DESC " : " ");
  return text + s.frame + ")";
}

struct Input {
  Value g, k, v;
};

// k order: NULLs first ascending, last descending (the default placements).
int compare_k(const Value& a, const Value& b, bool descending) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return 0;
    const bool a_first = a.is_null() != descending;
    return a_first ? -1 : 1;
  }
  const int c = Value::cmp(a, b);
  return descending ? -c : c;
}

// The reference fold of one frame: SUM, AVG, COUNT(v), COUNT(*), MIN, MAX.
std::vector<Value> fold(std::span<const Value> frame, std::optional<Collation> collation, bool numeric) {
  __int128 isum = 0;
  double rsum = 0.0;
  std::int64_t reals = 0, non_null = 0;
  Value min, max;
  for (const Value& v : frame) {
    if (v.is_null()) continue;
    ++non_null;
    if (v.is(TypeTag::Integer)) isum += v.as_integer();
    if (v.is(TypeTag::Real)) rsum += v.as_real(), ++reals;
    if (min.is_null() || compare_values_collated(v, min, collation) < 0) min = v;
    if (max.is_null() || compare_values_collated(v, max, collation) > 0) max = v;
  }
  Value sum, avg;
  if (numeric && non_null > 0) {
    sum = reals > 0 ? Value::real(static_cast<double>(isum) + rsum) : Value::integer(static_cast<std::int64_t>(isum));
    avg = Value::real((static_cast<double>(isum) + (reals > 0 ? rsum : 0.0)) / static_cast<double>(non_null));
  }
  return {sum, avg, Value::integer(non_null), Value::integer(static_cast<std::int64_t>(frame.size())), min, max};
}

// Expected window values of every input row, in input order.
std::vector<std::vector<Value>> expected(const std::vector<Input>& in, const WindowShape& s,
                                         std::optional<Collation> collation, bool numeric) {
  std::vector<std::size_t> order(in.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto same_partition = [&](std::size_t a, std::size_t b) {
    return !s.partition || Value::cmp(in[a].g, in[b].g) == 0;
  };
  stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (s.partition) {
      const int c = compare_k(in[a].g, in[b].g, false);
      if (c != 0) return c < 0;
    }
    return s.order && compare_k(in[a].k, in[b].k, s.descending) < 0;
  });
  std::vector<std::vector<Value>> out(in.size());
  for (std::size_t first = 0; first < order.size();) {
    std::size_t last = first;
    while (last < order.size() && same_partition(order[first], order[last])) ++last;
    const std::size_t m = last - first;
    const auto peer = [&](std::size_t a, std::size_t b) {
      return !s.order || Value::cmp(in[order[first + a]].k, in[order[first + b]].k) == 0 ||
             (in[order[first + a]].k.is_null() && in[order[first + b]].k.is_null());
    };
    for (std::size_t p = 0; p < m; ++p) {
      std::int64_t start = 0, end = static_cast<std::int64_t>(m);
      if (s.rows) {
        const auto at = [&](std::int64_t q) { return std::clamp<std::int64_t>(q, 0, static_cast<std::int64_t>(m)); };
        if (s.start) start = at(static_cast<std::int64_t>(p) + *s.start);
        if (s.end) end = at(static_cast<std::int64_t>(p) + *s.end + 1);
      } else {
        if (s.range_start_current) {
          start = static_cast<std::int64_t>(p);
          while (start > 0 && peer(start - 1, p)) --start;
        }
        if (s.range_end_current) {
          end = static_cast<std::int64_t>(p) + 1;
          while (end < static_cast<std::int64_t>(m) && peer(end, p)) ++end;
        }
      }
      end = std::max(end, start);
      std::vector<Value> frame;
      for (std::int64_t q = start; q < end; ++q) frame.push_back(in[order[first + q]].v);
      out[order[first + p]] = fold(frame, collation, numeric);
    }
    first = last;
  }
  return out;
}

std::string typed(const Value& v) { return v.data_type().to_string() + ":" + v.to_display(); }

TEST_F(WindowFold, every_windowed_aggregate_equals_a_fold_of_its_frame) {
  const DataSet sets[] = {
      {"integers", "iv", true, Collation::Binary},
      {"reals with NaN", "rv", true, Collation::Binary},
      {"wide integers beside reals", "COALESCE(iv, rv)", true, Collation::Binary},
      {"nocase text", "tv", false, Collation::NoCase},
  };
  std::mt19937_64 rng(20261214);
  for (int kind = 0; kind < 4; ++kind) {
    const DataSet& set = sets[kind];
    run("DROP TABLE IF EXISTS t");
    fill(kind, rng);
    for (int round = 0; round < 60; ++round) {
      const WindowShape shape = random_window(rng);
      const std::string over = over_text(shape);
      const std::string a = set.argument;
      std::string sql = "SELECT g, k, " + a;
      for (const char* f : {"SUM", "AVG"}) sql += set.numeric ? ", " + std::string(f) + "(" + a + ") " + over : ", NULL";
      sql += ", COUNT(" + a + ") " + over + ", COUNT(*) " + over + ", MIN(" + a + ") " + over + ", MAX(" + a + ") " +
             over + " FROM t";
      auto result = connection_.query(sql);
      ASSERT_TRUE(result) << sql << ": " << result.error().message();
      std::vector<Input> in;
      for (const Row& r : result->rows) in.push_back({r[0], r[1], r[2]});
      const auto want = expected(in, shape, set.collation, set.numeric);
      for (std::size_t i = 0; i < in.size(); ++i) {
        for (std::size_t c = 0; c < 6; ++c) {
          ASSERT_EQ(typed(result->rows[i][3 + c]), typed(want[i][c]))
              << set.name << ", row " << i << ", column " << c << "\n" << sql;
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::sql::session::test
