// Every buffer that holds vectors or data derived from them is a wiping vector;
// buffers of ids and attribute codes are plain. The wiping itself is tested
// with the container in tests/cpp/common.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <type_traits>

#include "ann/binary_codes.h"
#include "ann/fallible_alloc.h"
#include "ann/medoids.h"
#include "ann/point_store.h"
#include "ann/sq8.h"

namespace orvanta::ann {
namespace {

template <class A, class B>
constexpr bool same = std::is_same_v<A, B>;

static_assert(same<decltype(PointStore::vectors), WipingVector<float>>);
static_assert(same<decltype(PointStore::attributes), std::vector<std::vector<std::uint32_t>>>);
static_assert(same<decltype(Sq8Codes::codes), WipingVector<std::uint8_t>>);
static_assert(same<decltype(Sq8Codes::mins), WipingVector<float>>);
static_assert(same<decltype(Sq8Codes::scales), WipingVector<float>>);
static_assert(same<decltype(BinaryCodes::words), WipingVector<std::uint64_t>>);
static_assert(same<decltype(BinaryCodes::signs), WipingVector<float>>);
static_assert(same<decltype(exact_cosine_norms(std::declval<const PointStore&>(), 2)),
                   Result<WipingVector<double>, PalixError>>);
static_assert(same<decltype(cell_centroid(std::declval<const PointStore&>(), {})),
                   WipingVector<float>>);
static_assert(same<decltype(binary_sign_flips(1)), Result<WipingVector<float>, PalixError>>);

TEST(FallibleAllocation, ReportsTheAllocatorsReason) {
  WipingVector<double> v;
  EXPECT_EQ(try_allocate([&] { v.reserve(v.max_size() + 1); }),
            "memory allocation failed because the computed capacity exceeded the collection's "
            "maximum");
  EXPECT_EQ(try_allocate([] { throw std::bad_alloc(); }),
            "memory allocation failed because the memory allocator returned an error");
  EXPECT_EQ(try_allocate([&] { v.reserve(16); }), "");
  EXPECT_GE(v.capacity(), 16u);
}

}  // namespace
}  // namespace orvanta::ann
