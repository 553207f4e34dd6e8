// Where a JSON object or array ends when only its brackets and strings are
// checked, found 64 bytes at a time, against a byte-by-byte reading.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "random_text.hpp"
#include "tessal_json/json_balance.hpp"

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The rules read literally, one byte at a time.
std::size_t slow_balanced_end(std::string_view text, std::size_t at) {
  std::string awaited;
  for (std::size_t position = at; position < text.size(); ++position) {
    const char c = text[position];
    if (c == '"') {
      for (++position; position < text.size() && text[position] != '"'; ++position) {
        if (text[position] == '\\') ++position;
      }
      if (position >= text.size()) return npos;
    } else if (c == '{') {
      awaited += '}';
    } else if (c == '[') {
      awaited += ']';
    } else if (c == '}' || c == ']') {
      if (awaited.empty() || awaited.back() != c) return npos;
      awaited.pop_back();
      if (awaited.empty()) return position + 1;
    }
  }
  return npos;
}

// Mostly balanced values, with strings that hold brackets, quotes and
// backslashes, and now and then a byte dropped, doubled or changed.
class Texts : tessal_fixtures::RandomText {
 public:
  using RandomText::RandomText;

  std::string next() {
    std::string text;
    value(text, 0);
    if (chance(3)) text += " ,\"after\": [1]}";
    mutate(text, "{}[]\"\\ a");
    return text;
  }

 private:
  void value(std::string& text, int depth) {
    const bool object = chance(2);
    text += object ? '{' : '[';
    const int members = depth > 4 ? 0 : pick(6);
    for (int index = 0; index < members; ++index) {
      if (index > 0) text += ',';
      if (object) {
        string(text);
        text += ':';
      }
      if (chance(3)) {
        value(text, depth + 1);
      } else if (chance(2)) {
        string(text);
      } else {
        text += std::to_string(pick(100000)) + std::string(static_cast<std::size_t>(pick(20)), ' ');
      }
    }
    text += object ? '}' : ']';
  }

  void string(std::string& text) {
    static constexpr std::string_view inside[] = {"a", "live_from", "{", "]", "\\\"", "\\\\", "\\n", "\\u005d", " "};
    text += '"';
    for (int part = pick(12); part > 0; --part) text += inside[pick(9)];
    text += '"';
  }
};

TEST(JsonBalance, AgreesWithAByteByByteReading) {
  Texts texts(20240611);
  for (int count = 0; count < 20000; ++count) {
    const std::string text = texts.next();
    const std::size_t at = text.find_first_of("{[");
    if (at == npos) continue;
    // Each text also read from every offset that puts a 64-byte boundary elsewhere in it.
    for (std::size_t shift = 0; shift < 64; shift += 7) {
      const std::string shifted = std::string(shift, ' ') + text;
      ASSERT_EQ(tessal_json::balanced_end(shifted, at + shift), slow_balanced_end(shifted, at + shift)) << shifted;
    }
  }
}

TEST(JsonBalance, Cases) {
  const std::string padding(61, ' ');
  struct Case {
    std::string text;
    std::size_t end;
  };
  const std::vector<Case> cases = {
      {"[]", 2},
      {"{\"a\": [1, {\"b\": \"]}\"}]} tail", 23},
      {"[1, 2", npos},
      {"[1, 2}", npos},
      {"{]", npos},
      {"[\"unended]", npos},
      // Backslashes escape only inside strings.
      {"[\\\"]", npos},
      {"[\"\\\"]\"]", 7},
      {"[\"\\\\\"]", 6},
      // An escape, a string or a bracket across the first 64-byte boundary.
      {"[" + padding + "\"\\\"]\"]", 68},
      {"[" + padding + "\"\\\\\"]", 67},
      {"[" + padding + "  \"]]]]\"]", 71},
      {"[" + padding + "[[]]" + std::string(200, ' ') + "]", 267},
      {std::string(100000, '[') + std::string(100000, ']'), 200000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tessal_json::balanced_end(c.text, 0), c.end) << c.text;
    EXPECT_EQ(slow_balanced_end(c.text, 0), c.end) << c.text;
  }
}

}  // namespace

