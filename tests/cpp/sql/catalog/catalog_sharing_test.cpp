// Table entries are shared, not copied, by snapshots, restores and loads; the
// facts derived from the tables are kept per table and always equal what a
// full re-derivation over every table gives.
#include <gtest/gtest.h>

#include <random>

#include "catalog_test_support.h"

namespace orvanta::sql::catalog {
namespace {

using test::CatalogDb;
using test::column;
using test::make_table;

TableSchema plain(std::string name) { return make_table(std::move(name), {column("a", TypeTag::Integer, 0)}, {0}); }

TEST(CatalogSharing, snapshot_and_restore_keep_the_entries_of_untouched_tables) {
  Catalog catalog;
  catalog.put_table(plain("a"));
  catalog.put_table(plain("b"));
  const TableSchema* a = catalog.lookup_table("a");
  const TableSchema* b = catalog.lookup_table("b");

  CatalogSnapshot snap = catalog.snapshot();
  catalog.put_table(plain("c"));
  TableSchema changed = *b;
  changed.columns[0].name = "z";
  catalog.put_table(std::move(changed));
  EXPECT_EQ(catalog.lookup_table("a"), a);  // a change replaces only its own entry
  EXPECT_EQ(catalog.lookup_table("b")->columns[0].name, "z");
  EXPECT_EQ(b->columns[0].name, "a");  // the snapshot's entry is untouched

  catalog.restore(std::move(snap));
  EXPECT_EQ(catalog.lookup_table("a"), a);
  EXPECT_EQ(catalog.lookup_table("b"), b);
  EXPECT_EQ(catalog.lookup_table("c"), nullptr);
}

TEST(CatalogSharing, catalogs_read_at_the_same_snapshot_share_their_entries) {
  CatalogDb c;
  c.put_table(plain("t"));
  auto first = c.load_read();
  auto second = c.load_read();
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->lookup_table("t"), nullptr);
  EXPECT_EQ(first->lookup_table("t"), second->lookup_table("t"));

  // A change in one replaces its entry; the other still sees its own.
  TableSchema wider = *first->lookup_table("t");
  wider.columns.push_back(column("b", TypeTag::Text, 1));
  first->put_table(std::move(wider));
  EXPECT_EQ(first->lookup_table("t")->columns.size(), 2u);
  EXPECT_EQ(second->lookup_table("t")->columns.size(), 1u);
}

// The tables the steps below draw from: each drives one derived fact.
TableSchema shaped(int shape, const std::string& name) {
  switch (shape) {
    case 0: return plain(name);
    case 1: {  // a stored generated column calling a volatile function
      TableColumn g = column("g", TypeTag::Real, 1);
      g.generated_sql = "random() + 1";
      g.generated_kind = GeneratedKind::Stored;
      return make_table(name, {column("a", TypeTag::Integer, 0), g}, {0});
    }
    case 2: {  // a NOCASE key without its equality index
      TableColumn k = column("k", TypeTag::Text, 0, false);
      k.collation = Collation::NoCase;
      return make_table(name, {k}, {0});
    }
    case 3: {  // a foreign key to "p0" (present or not), without a child-side index
      ForeignKeyDef fk;
      fk.columns = {1};
      fk.foreign_table = "p0";
      fk.referred_columns = {"a"};
      auto s = TableSchema::create(name, {column("a", TypeTag::Integer, 0), column("r", TypeTag::Integer, 1)}, {0},
                                   {}, {}, {fk}, {});
      EXPECT_TRUE(s.has_value());
      return std::move(*s);
    }
    default: {  // a DEFAULT holding a subquery
      TableColumn d = column("d", TypeTag::Integer, 1);
      d.default_sql = "(SELECT 1)";
      return make_table(name, {column("a", TypeTag::Integer, 0), d}, {0});
    }
  }
}

struct Facts {
  std::optional<std::string> legacy, pk, fk;
  bool parameterized = false;
  std::vector<std::string> children;
  bool operator==(const Facts&) const = default;
};

Facts facts_of(const Catalog& catalog) {
  return Facts{catalog.legacy_reason(), catalog.pk_equality_pending(), catalog.fk_equality_pending(),
               catalog.has_parameterized_expressions(), catalog.child_tables("p0")};
}

TEST(CatalogSharing, facts_kept_per_table_equal_a_full_rederivation) {
  std::mt19937 rng(183);
  Catalog catalog;
  std::vector<CatalogSnapshot> snapshots;
  int seen_each[5] = {};
  int held[5] = {};
  for (int step = 0; step < 400; ++step) {
    const std::string name = (rng() % 3 == 0 ? "p" : "t") + std::to_string(rng() % 6);
    switch (rng() % 6) {
      case 0:
      case 1:
      case 2: {
        const int shape = static_cast<int>(rng() % 5);
        ++seen_each[shape];
        catalog.put_table(shaped(shape, name));
        break;
      }
      case 3: catalog.remove_table(name); break;
      case 4: snapshots.push_back(catalog.snapshot()); break;
      default:
        if (!snapshots.empty()) {
          catalog.restore(std::move(snapshots.back()));
          snapshots.pop_back();
        }
    }
    const Facts kept = facts_of(catalog);
    catalog.refresh_derived();
    ASSERT_EQ(kept, facts_of(catalog)) << "step " << step;
    held[0] += kept.legacy.has_value();
    held[1] += kept.pk.has_value();
    held[2] += kept.fk.has_value();
    held[3] += kept.parameterized;
    held[4] += !kept.children.empty();
  }
  for (int count : seen_each) EXPECT_GT(count, 0);
  for (int count : held) EXPECT_GT(count, 0);  // every fact was both held and not
  for (int count : held) EXPECT_LT(count, 400);
}

}  // namespace
}  // namespace orvanta::sql::catalog
