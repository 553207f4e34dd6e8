// The list types the lowered records hold: InlineVector (values inside the
// record up to a capacity, on the heap beyond) and SharedVector (one block
// shared by its copies, copied on write), each compared with a std::vector
// given the same operations; and the kernel names of specialization keys,
// compared with the std::string of the same text; and TileRows (a launch's
// programs in one list of words), compared with the std::map it stands for.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/inline_vector.hpp"
#include "tessal_compiler/kernel_name.hpp"
#include "tessal_compiler/shared_vector.hpp"
#include "tessal_compiler/tile_rows.hpp"
#include "tessal_support/debug_text.hpp"

namespace {

using tessal_compiler::InlineVector;
using tessal_compiler::KernelName;
using tessal_compiler::SharedVector;
using tessal_compiler::TileRows;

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

// A list reserved but not yet filled holds a block without values; a copy of
// it written to must leave the original empty. Assigning and moving keep
// every list holding what it held.
TEST(SharedVectorTest, WritingACopyOfAReservedListLeavesTheOriginalEmpty) {
  SharedVector<std::uint64_t> reserved;
  reserved.reserve(4);
  SharedVector<std::uint64_t> copy = reserved;
  copy.push_back(7);
  EXPECT_TRUE(reserved.empty());
  EXPECT_EQ(copy.vector(), std::vector<std::uint64_t>{7});

  SharedVector<std::uint64_t> assigned{1, 2};
  assigned = copy;
  assigned = assigned;  // NOLINT: assigning a list to itself keeps it
  EXPECT_EQ(assigned.data(), copy.data());
  SharedVector<std::uint64_t> moved = std::move(assigned);
  EXPECT_TRUE(assigned.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  EXPECT_EQ(moved.vector(), std::vector<std::uint64_t>{7});
  copy.clear();
  EXPECT_EQ(moved.vector(), std::vector<std::uint64_t>{7});
}

// Names the compiler gives (static text) and others (held on the heap),
// the empty name, and texts that print with escapes.
const std::vector<std::string> kernel_texts = {
    "", "matmul", "layer_norm", "gelu", "body", "tail", "MatMul", "fused_matmul_gelu_with_a_long_name", "a \"b\"\n",
};

TEST(KernelNameTest, ReadsAsTheTextItWasMadeFrom) {
  for (const std::string& text : kernel_texts) {
    const KernelName from_view{std::string_view(text)};
    const KernelName from_string{text};
    const KernelName from_pointer{text.c_str()};
    for (const KernelName* name : {&from_view, &from_string, &from_pointer}) {
      EXPECT_EQ(name->view(), text);
      EXPECT_EQ(name->str(), text);
      EXPECT_EQ(name->size(), text.size());
      EXPECT_EQ(name->empty(), text.empty());
      EXPECT_NE(name->data(), nullptr);  // as a std::string's, even when empty
      EXPECT_TRUE(*name == text && *name == std::string_view(text) && *name == text.c_str() && *name == from_view);
      EXPECT_FALSE(*name == "other" || *name == KernelName("other"));
      std::ostringstream printed;
      printed << *name;
      EXPECT_EQ(printed.str(), text);
      EXPECT_EQ(tessal_support::debug_text::to_string(*name), tessal_support::debug_text::to_string(text));
    }
  }
}

// Every pair of names, one copied or moved over the other: each keeps or
// takes its text whole, and none outlives the text it reads (the sanitizer
// builds see a name that reads freed text or frees it twice).
TEST(KernelNameTest, CopiesAndMovesLeaveEachNameWhole) {
  for (const std::string& first : kernel_texts) {
    for (const std::string& second : kernel_texts) {
      std::optional<KernelName> original(std::in_place, first);
      const KernelName copy = *original;
      KernelName assigned(second);
      assigned = *original;
      original.reset();
      EXPECT_EQ(copy.view(), first);
      EXPECT_EQ(assigned.view(), first);

      KernelName source(second);
      KernelName moved(std::move(source));
      EXPECT_EQ(moved.view(), second);
      EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): a moved-from name is empty
      KernelName target(first);
      target = std::move(moved);
      EXPECT_EQ(target.view(), second);

      KernelName& same = target;
      target = same;
      EXPECT_EQ(target.view(), second);
      target = std::move(same);
      EXPECT_EQ(target.view(), second);
    }
  }
}

// The names a kernel command carries by the hundred thousand are copied as
// a word: every operation name and role, however it was made, refers to one
// text. Any other name is each copy's own.
TEST(KernelNameTest, NamesTheCompilerGivesShareOneText) {
  std::vector<std::string_view> known(tessal_compiler::operation_names.begin(), tessal_compiler::operation_names.end());
  known.insert(known.end(), tessal_compiler::kernel_roles.begin(), tessal_compiler::kernel_roles.end());
  for (const std::string_view name : known) {
    const KernelName made(std::string{name});
    const KernelName copy = made;
    EXPECT_EQ(made.data(), KernelName(name).data()) << name;
    EXPECT_EQ(copy.data(), made.data()) << name;
  }
  const KernelName own("fused_matmul_gelu");
  const KernelName copy = own;
  EXPECT_NE(copy.data(), own.data());
}

using RowMap = std::map<std::uint16_t, std::vector<std::uint32_t>>;

// Read as a map is read, and by the standard algorithms.
static_assert(std::ranges::random_access_range<const TileRows> && std::ranges::sized_range<const TileRows>);

RowMap as_map(const TileRows& rows) {
  RowMap map;
  for (const auto& [tile, words] : rows) map[tile] = std::vector<std::uint32_t>(words.begin(), words.end());
  return map;
}

TEST(TileRowsTest, ReadsAsTheMapItWasMadeFrom) {
  const RowMap map = {{3, {1, 2, 3}}, {4, {}}, {9, {7}}, {1000, counting(40)}};
  const TileRows rows(map);
  ASSERT_EQ(rows.size(), map.size());
  EXPECT_EQ(as_map(rows), map);
  EXPECT_EQ(rows.end() - rows.begin(), 4);
  for (const std::uint16_t tile : {0, 2, 3, 4, 5, 9, 10, 999, 1000, 1001, 65535}) {
    SCOPED_TRACE(tile);
    const auto entry = map.find(tile);
    ASSERT_EQ(rows.contains(tile), entry != map.end());
    if (entry == map.end()) {
      EXPECT_EQ(rows.find(tile), rows.end());
      continue;
    }
    EXPECT_EQ(rows.find(tile)->first, tile);
    const auto words = rows.find(tile)->second;
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.end()), entry->second);
  }
  EXPECT_TRUE(TileRows().empty());
  EXPECT_EQ(TileRows().find(0), TileRows().end());
}

TEST(TileRowsTest, AppendTakesOnlyATileAboveTheLast) {
  TileRows rows;
  ASSERT_TRUE(rows.append(5, std::vector<std::uint32_t>{1, 2}));
  ASSERT_TRUE(rows.append(7, std::vector<std::uint32_t>{3}));
  EXPECT_FALSE(rows.append(7, std::vector<std::uint32_t>{4}));
  EXPECT_FALSE(rows.append(6, std::vector<std::uint32_t>{5}));
  EXPECT_EQ(as_map(rows), (RowMap{{5, {1, 2}}, {7, {3}}}));
}

TEST(TileRowsTest, AppendWrittenTakesOnlyATileAboveTheLastAndWritesNothingElse) {
  TileRows rows;
  const auto writing = [](std::vector<std::uint32_t> words) {
    return [words](auto&& write) {
      for (const std::uint32_t word : words) write(word);
    };
  };
  ASSERT_TRUE(rows.append_written(5, writing({1, 2})));
  ASSERT_TRUE(rows.append_written(7, writing({})));
  ASSERT_TRUE(rows.append(9, std::vector<std::uint32_t>{3}));
  EXPECT_FALSE(rows.append_written(9, writing({4})));
  EXPECT_FALSE(rows.append_written(8, writing({5, 6})));
  ASSERT_TRUE(rows.append_written(10, writing({7})));
  EXPECT_EQ(as_map(rows), (RowMap{{5, {1, 2}}, {7, {}}, {9, {3}}, {10, {7}}}));
}

TEST(TileRowsTest, ComparesByTilesAndPrograms) {
  // Given in any order, a tile given twice keeping its last program.
  const TileRows unordered = {{9, {4}}, {1, {1, 2}}, {9, {3}}};
  EXPECT_EQ(unordered, (TileRows{{1, {1, 2}}, {9, {3}}}));
  // The same words split differently between the same tiles.
  EXPECT_NE((TileRows{{1, {1, 2}}, {2, {3}}}), (TileRows{{1, {1}}, {2, {2, 3}}}));
  EXPECT_NE((TileRows{{1, {1}}}), (TileRows{{2, {1}}}));
  EXPECT_NE((TileRows{{1, {}}}), TileRows{});
  std::ostringstream text;
  tessal_support::debug_text::write(text, unordered);
  EXPECT_EQ(text.str(), "{1: [1, 2], 9: [3]}");
}

}  // namespace
