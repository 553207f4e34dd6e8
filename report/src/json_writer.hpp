#pragma once

// A small streaming JSON writer for the report's data block and the trace:
// members and elements are written as they come, with commas and nesting
// tracked here. Strings are escaped so that the text can also sit inside an
// HTML <script> element: '<', '>' and '&' become \u escapes, so no "</script>"
// or comment opener can appear in it.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

namespace tessal_report {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next value is this member's.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(std::uint32_t number) { return value(std::uint64_t{number}); }
  JsonWriter& value(std::uint16_t number) { return value(std::uint64_t{number}); }
  JsonWriter& value(bool flag);
  // A fixed-point number with `decimals` digits after the point.
  JsonWriter& fixed(double number, int decimals);
  JsonWriter& null();

  template <class T>
  JsonWriter& member(std::string_view name, const T& item) {
    key(name);
    return value(item);
  }

  // An array of numbers.
  template <class Range>
  JsonWriter& numbers(const Range& range) {
    begin_array();
    for (const auto& number : range) value(number);
    return end_array();
  }

 private:
  void separate();

  std::ostream& out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// `text` as a quoted, escaped JSON string. Bytes that are no UTF-8 (names from
// an ONNX model may hold any) become replacement characters, U+FFFD, so that
// the text stays valid JSON.
void write_json_string(std::ostream& out, std::string_view text);

}  // namespace tessal_report
