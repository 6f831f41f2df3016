// Per-engine extension state: one object per key and type; an entry of
// another type counts as absent and is replaced on demand.
#include "core/extension_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace orvanta {
namespace {

struct DeferredDrops {
  int generation = 0;
};

TEST(ExtensionRegistry, ConstructsOnceAndSharesTheObject) {
  ExtensionRegistry registry;
  const char* key = "orvanta-sql:internal:deferred-temp-drops:v1";
  EXPECT_EQ(registry.get<DeferredDrops>(key), nullptr);
  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_shared<DeferredDrops>();
  };
  auto first = registry.get_or_insert<DeferredDrops>(key, make);
  first->generation = 7;
  auto second = registry.get_or_insert<DeferredDrops>(key, make);
  EXPECT_EQ(first, second);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(registry.get<DeferredDrops>(key)->generation, 7);
  EXPECT_EQ(registry.get<DeferredDrops>("orvanta-sql:other"), nullptr);
}

TEST(ExtensionRegistry, EntryOfAnotherTypeIsAbsentAndReplaced) {
  ExtensionRegistry registry;
  auto text =
      registry.get_or_insert<std::string>("k", [] { return std::make_shared<std::string>("x"); });
  EXPECT_EQ(registry.get<DeferredDrops>("k"), nullptr);
  auto drops =
      registry.get_or_insert<DeferredDrops>("k", [] { return std::make_shared<DeferredDrops>(); });
  ASSERT_NE(drops, nullptr);
  EXPECT_EQ(registry.get<std::string>("k"), nullptr);
  EXPECT_EQ(*text, "x");  // the caller's reference outlives the replacement
}

}  // namespace
}  // namespace orvanta
