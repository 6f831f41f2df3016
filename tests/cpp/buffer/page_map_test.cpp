// The page map's recent-entry table never answers for an entry the map no
// longer holds: ids sharing a slot, removal, clearing, replacement, copies.
#include <gtest/gtest.h>

#include "buffer/page_map.h"
#include "page/page.h"

namespace orvanta::test {
namespace {

SharedPage body(PageId id) { return Page::create_shared(id, PageType::Leaf, 5); }

TEST(PageMapRecent, AnswersAsTheMapDoes) {
  PageMap pages;
  pages.keep_recent();
  const PageId a = 3;
  const PageId b = a + 1024;  // the same slot of the table
  pages.insert(a, body(a));
  pages.insert(b, body(b));
  ASSERT_NE(pages.get(a), nullptr);
  EXPECT_EQ(pages.get(a)->page_id(), a);
  EXPECT_EQ(pages.get(b)->page_id(), b);

  EXPECT_TRUE(pages.remove(b));
  EXPECT_EQ(pages.get(b), nullptr);
  EXPECT_FALSE(pages.contains(b));
  EXPECT_EQ(pages.get(a)->page_id(), a);

  // A replaced body is the one answered.
  SharedPage replacement = body(a);
  const Page* fresh = replacement.get();
  pages.insert(a, std::move(replacement));
  EXPECT_EQ(pages.get(a), fresh);

  // A shared body is copied by get_mut; later lookups see the copy.
  const SharedPage held = pages.shared(a);
  Page* writable = pages.get_mut(a);
  EXPECT_NE(writable, held.get());
  EXPECT_EQ(pages.get(a), writable);

  // A copy of the map shares bodies, not the table.
  PageMap copy = pages;
  EXPECT_EQ(copy.get(a), writable);
  Page* own = pages.get_mut(a);  // shared with the copy now: copied again
  EXPECT_NE(own, writable);
  EXPECT_EQ(copy.get(a), writable);
  EXPECT_EQ(pages.get(a), own);

  pages.clear();
  EXPECT_EQ(pages.get(a), nullptr);
  EXPECT_FALSE(pages.contains(a));
  pages.insert(a, body(a));
  EXPECT_EQ(pages.get(a)->page_id(), a);
  EXPECT_EQ(copy.get(a), writable);
}

}  // namespace
}  // namespace orvanta::test
