// The fast reading of plainly written JSON against nlohmann's parser: the
// same events for every text it reads, and no reading of a text that it
// cannot be sure of.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_events.hpp"
#include "random_text.hpp"
#include "tessal_compiler/tessal_compiler.hpp"
#include "tessal_json/json_input.hpp"
#include "tessal_json/json_plain.hpp"
#include "tessal_json/json_records.hpp"

namespace {

using Json = nlohmann::json;

struct Reading {
  std::optional<std::size_t> end;
  std::string events;
};

Reading plain(std::string_view text) {
  tessal_fixtures::JsonEvents recorder;
  const std::optional<std::size_t> end = tessal_json::json_plain::read_value(text, recorder);
  return {end, recorder.events};
}

// nlohmann's events for exactly text[0, end), which must hold one value and nothing else.
std::optional<std::string> library(std::string_view text) {
  tessal_fixtures::JsonEvents recorder;
  Json::sax_parse(text, &recorder);
  if (recorder.failed) return std::nullopt;
  return recorder.events;
}

// What every reading must satisfy: when the plain reading reads a value, the
// library reads the same text up to its end with the same events.
void expect_agrees(std::string_view text) {
  const Reading read = plain(text);
  if (!read.end) return;
  ASSERT_LE(*read.end, text.size()) << text;
  EXPECT_EQ(library(text.substr(0, *read.end)), read.events) << text;
}

TEST(JsonPlain, ReadsPlainTextsWithTheLibrarysEvents) {
  const std::string_view texts[] = {
      "0", "-0", "7", "-7", "18446744073709551615", "-9223372036854775808", "9223372036854775808", "00000",
      "1.5", "-0.0", "1e5", "1E+5", "2.5e-3", "0.1", "123456789012345678901234567890.0",
      "true", "false", "null", "\"\"", "\"matmul\"", "\"a b/c~\x7f\"", "[]", "{}", " [ ] ", "[[[]]]",
      "{\"a\":1,\"b\":[1,-2,3.5,\"x\",null,true,false,{}],\"c\":{\"d\":{}}}",
      " \t\r\n{ \"tile\" : 3 , \"rows\" : [ [ 1 , 2 ] , [ ] ] } ",
      "{\"a\":1,\"a\":2}", "[1]x", "{\"a\":0} ,", "3 4"};
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    const Reading read = plain(text);
    // Only the first value is read; a lone "0" ends before the next zero.
    ASSERT_TRUE(read.end.has_value());
    expect_agrees(text);
  }
  EXPECT_EQ(plain("-0").events, "i\"0 ");
  EXPECT_EQ(plain("0").events, "u\"0 ");
  EXPECT_EQ(plain("{\"a\" : 1} ,").end, 9U);
  EXPECT_EQ(plain("00000").end, 1U);
}

TEST(JsonPlain, LeavesToTheLibraryWhatItCannotBeSureOf) {
  const std::string_view texts[] = {
      // Not plain: escapes, bytes outside printable ASCII, a byte-order mark.
      "\"a\\nb\"", "\"\\u0041\"", "{\"k\\\"\":1}", "\"caf\xc3\xa9\"", "\"tab\there\"", "\"\x01\"",
      "\xef\xbb\xbf{}", std::string_view("\"a\0b\"", 5),
      // Numbers the library reads as doubles, or not at all.
      "18446744073709551616", "-9223372036854775809", "1e400", "-1e400",
      // Broken text.
      "", "   ", "-", "+1", "1.", ".5", "1e", "1e+", "tru", "nul", "True", "[1,]", "[,1]", "{,}", "{\"a\"}",
      "{\"a\" 1}", "{\"a\":}", "{1:2}", "[1 2]", "{\"a\":1", "[", "\"open", "[}", "{]", "[1}", "{\"a\":1]", "/**/1"};
  for (const std::string_view text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(plain(text).end.has_value());
  }
  // Doubles at the edge of the subnormal range: read exactly, or left alone.
  for (const std::string_view text : {"4.9e-324", "2.5e-324", "1e-400", "2.2250738585072011e-308"}) {
    expect_agrees(text);
  }
}

TEST(JsonPlain, StopsWhenTheHandlerSaysSo) {
  for (int stop = 0; stop < 6; ++stop) {
    tessal_fixtures::JsonEvents recorder;
    recorder.stop_after = stop;
    EXPECT_FALSE(tessal_json::json_plain::read_value("{\"a\":[1,2],\"b\":null}", recorder).has_value()) << stop;
  }
}

// A handler that reads nothing: the strings it is given are only checked.
struct Ignoring : tessal_fixtures::JsonEvents {
  [[nodiscard]] bool ignores_values() const { return true; }
  [[nodiscard]] bool ignores_keys() const { return true; }
};

// Strings nobody reads are checked, not copied, whatever they hold: the plain
// reading takes exactly the strings the library takes, escapes and UTF-8
// included, and leaves the others to the library to report.
TEST(JsonPlain, StringsNobodyReadsAreCheckedAsTheLibraryChecksThem) {
  const std::string_view bodies[] = {
      "plain", "", R"(\n\t\"\\\/\b\f\r)", R"(\u00e9)", R"(\ud83d\ude00)", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf",
      // Refused by the library:
      R"(\ud83d)", R"(\ude00)", R"(\ud83dx)", R"(\ud83d\u0041)", R"(\u12)", R"(\u12g4)", R"(\x)", R"(\)",
      "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x80\x80\x80", "\xf4\x90\x80\x80",
      "\xf5\x80\x80\x80", "\xff", "\x80", "\xe2\x82", "\xc3", "tab\there", std::string_view("nul\0", 4)};
  for (const std::string_view body : bodies) {
    std::string quoted = "\"";
    quoted += body;
    quoted += '"';
    for (const std::string& text : {quoted, "{" + quoted + ": [" + quoted + "]}"}) {
      Ignoring handler;
      const bool read = tessal_json::json_plain::read_value(text, handler).has_value();
      EXPECT_EQ(read, Json::accept(text)) << testing::PrintToString(text);
    }
  }
  // Unterminated.
  Ignoring handler;
  EXPECT_FALSE(tessal_json::json_plain::read_value("\"abc", handler).has_value());
}

// Plain values, and now and then a byte dropped, doubled or changed into one
// that breaks the text or makes it less plain.
class Texts : tessal_fixtures::RandomText {
 public:
  using RandomText::RandomText;

  std::string next(bool changed) {
    std::string text;
    value(text, 0);
    if (chance(4)) text += chance(2) ? " , \"next\": 1}" : " ";
    if (changed) mutate(text, "{}[],:\"\\ -.e0x\x80\x01");
    return text;
  }

 private:
  void space(std::string& text) {
    if (chance(4)) text += " \n\t\r"[pick(4)];
  }

  void value(std::string& text, int depth) {
    space(text);
    switch (depth > 4 ? 2 + pick(5) : pick(7)) {
      case 0:
      case 1: {
        const bool object = pick(2) == 0;
        text += object ? '{' : '[';
        const int members = pick(5);
        for (int index = 0; index < members; ++index) {
          if (index > 0) text += ',';
          if (object) {
            space(text);
            text += "\"k" + std::to_string(pick(3)) + "\"";
            space(text);
            text += ':';
          }
          value(text, depth + 1);
        }
        space(text);
        text += object ? '}' : ']';
        break;
      }
      case 2: text += std::to_string(word() >> pick(64)); break;
      case 3: text += "-" + std::to_string(word() >> (1 + pick(63))); break;
      case 4: text += std::to_string(pick(1000)) + "." + std::to_string(pick(1000)) + (chance(2) ? "e-7" : ""); break;
      case 5: text += "\"" + std::string("abc xyz_0123", static_cast<std::size_t>(pick(12))) + "\""; break;
      default: text += std::array{"true", "false", "null"}[static_cast<std::size_t>(pick(3))]; break;
    }
    space(text);
  }
};

TEST(JsonPlain, GeneratedTextsReadAsTheLibraryReadsThem) {
  Texts texts(20261212);
  for (int round = 0; round < 20000; ++round) {
    const bool mutate = round % 2 == 1;
    const std::string text = texts.next(mutate);
    SCOPED_TRACE(testing::PrintToString(text));
    if (!mutate) {
      ASSERT_TRUE(plain(text).end.has_value());
    }
    expect_agrees(text);
    if (::testing::Test::HasFailure()) return;
  }
}

// A document the plain reading is unsure of is read again whole by the
// library, with the same result as the plain reading of its plain form.
TEST(JsonPlain, DocumentsWithEscapesReadTheSame) {
  const auto graph = tessal_compiler::encoder_stack_graph(tessal_compiler::EncoderConfig{}, 1);
  ASSERT_TRUE(graph.has_value());
  const auto schedule = tessal_compiler::compile(*graph, tessal_compiler::CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  const std::string text = tessal_json::json_text(*schedule);
  const std::string document = "{\"graph\": null, \"schedule\": " + text + "}";
  std::string escaped = text;
  const std::size_t name = escaped.find("\"matmul\"");
  ASSERT_NE(name, std::string::npos);
  escaped.replace(name, 8, "\"mat\\u006dul\"");
  for (const std::string& variant : {text, escaped, document, "{\"graph\": null, \"schedule\": " + escaped + "}"}) {
    EXPECT_EQ(tessal_json::read_schedule(variant), *schedule) << variant.substr(0, 200);
  }
}

}  // namespace

