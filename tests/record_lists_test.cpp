// The list types the lowered records hold: InlineVector (values inside the
// record up to a capacity, on the heap beyond) and SharedVector (one block
// shared by its copies, copied on write). Each is compared with a std::vector
// given the same operations.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "tessal_compiler/inline_vector.hpp"
#include "tessal_compiler/shared_vector.hpp"

namespace {

using tessal_compiler::InlineVector;
using tessal_compiler::SharedVector;

using Words = InlineVector<std::uint32_t, 3>;

std::vector<std::uint32_t> counting(std::size_t count) {
  std::vector<std::uint32_t> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<std::uint32_t>(100 + i);
  return values;
}

// Every way of filling a list, at sizes below, at and past the inline capacity.
TEST(InlineVectorTest, HoldsWhatAVectorHoldsAtEverySize) {
  for (const std::size_t count : {0U, 1U, 3U, 4U, 7U, 40U}) {
    const std::vector<std::uint32_t> expected = counting(count);
    Words pushed;
    for (const std::uint32_t value : expected) pushed.push_back(value);
    Words filled;
    for (const std::uint32_t value : expected) filled.emplace_back() = value;
    const Words converted(expected);
    const Words ranged(expected.begin(), expected.end());
    for (const Words* list : std::initializer_list<const Words*>{&pushed, &filled, &converted, &ranged}) {
      EXPECT_EQ(list->to_vector(), expected) << count;
      EXPECT_EQ(list->size(), count);
      EXPECT_EQ(list->empty(), count == 0);
      EXPECT_EQ(*list, pushed);
    }
    EXPECT_GE(pushed.capacity(), count);
  }
}

TEST(InlineVectorTest, CopiesAndMovesLeaveEachListWhole) {
  for (const std::size_t count : {2U, 3U, 9U}) {
    const std::vector<std::uint32_t> expected = counting(count);
    Words original(expected);
    Words copy = original;
    copy.push_back(7);  // the copy owns its values
    EXPECT_EQ(original.to_vector(), expected);

    Words moved = std::move(original);
    EXPECT_EQ(moved.to_vector(), expected);
    EXPECT_TRUE(original.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    original.push_back(1);          // and usable
    EXPECT_EQ(original.to_vector(), std::vector<std::uint32_t>{1});

    Words assigned{1, 2, 3, 4, 5};
    assigned = moved;
    EXPECT_EQ(assigned, moved);
    assigned = std::move(copy);
    std::vector<std::uint32_t> grown = expected;
    grown.push_back(7);
    EXPECT_EQ(assigned.to_vector(), grown);
    assigned = assigned;  // NOLINT: assigning a list to itself keeps it
    EXPECT_EQ(assigned.to_vector(), grown);
    assigned = {};
    EXPECT_TRUE(assigned.empty());
  }
}

TEST(InlineVectorTest, PushingItsOwnElementWhileGrowingKeepsTheValue) {
  Words list{5, 6, 7};  // full: the next push moves the values to the heap
  list.push_back(list[0]);
  EXPECT_EQ(list.to_vector(), (std::vector<std::uint32_t>{5, 6, 7, 5}));
}

TEST(InlineVectorTest, ComparesByValues) {
  EXPECT_EQ(Words({1, 2}), Words({1, 2}));
  EXPECT_NE(Words({1, 2}), Words({1, 2, 3}));
  EXPECT_NE(Words({1, 2, 3, 4}), Words({1, 2, 3, 5}));
  Words heap{1, 2, 3, 4};
  Words inline_values{1, 2};
  heap = inline_values;  // back to two values, still in the heap block
  EXPECT_EQ(heap, inline_values);
}

TEST(SharedVectorTest, CopiesShareUntilOneIsWritten) {
  const SharedVector<std::uint64_t> shape{128, 768};
  SharedVector<std::uint64_t> copy = shape;
  EXPECT_EQ(copy.data(), shape.data());  // one block for both
  copy.push_back(12);
  EXPECT_EQ(shape.vector(), (std::vector<std::uint64_t>{128, 768}));
  EXPECT_EQ(copy.vector(), (std::vector<std::uint64_t>{128, 768, 12}));
  EXPECT_NE(copy, shape);

  SharedVector<std::uint64_t> filled;
  filled.emplace_back() = 128;
  filled.emplace_back() = 768;
  EXPECT_EQ(filled, shape);
  filled = {};
  EXPECT_TRUE(filled.empty());
  EXPECT_EQ(filled, SharedVector<std::uint64_t>(std::vector<std::uint64_t>{}));
  const std::vector<std::uint64_t>& as_vector = shape;
  EXPECT_EQ(as_vector, (std::vector<std::uint64_t>{128, 768}));
}

}  // namespace
