#pragma once

// A small streaming JSON writer for the report's data block and the trace:
// members and elements are written as they come, with commas and nesting
// tracked here. Strings are escaped so that the text can also sit inside an
// HTML <script> element: '<', '>' and '&' become \u escapes, so no "</script>"
// or comment opener can appear in it.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tessal_support/description.hpp"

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

  // A value as its description gives it, by the rules of the JSON library's
  // documents (tessal_json/json_writer.hpp): a record is an object of its
  // fields, an enumerator its name, a variant {"kind": <alternative>, <its
  // fields>...}, an id its number, an optional its value or null, a list an
  // array. The report keeps a writer of its own for the escapes its text needs
  // inside a <script> element, so it walks the descriptions here as well.
  template <class T>
  JsonWriter& described(const T& item);

  // The fields of a described record as members of the open object, in the
  // order of its description, less those whose name `skip` is true of.
  template <class Record, class Skip>
  JsonWriter& fields(const Record& record, Skip skip);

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

template <class Record, class Skip>
JsonWriter& JsonWriter::fields(const Record& record, Skip skip) {
  tessal_support::description::for_each_field(record, [&](const auto& field, const auto& member) {
    if (skip(field.name)) return;
    key(field.name);
    described(member);
  });
  return *this;
}

template <class T>
JsonWriter& JsonWriter::described(const T& item) {
  namespace d = tessal_support::description;
  if constexpr (d::DescribedRecord<T>) {
    begin_object();
    fields(item, [](std::string_view) { return false; });
    end_object();
  } else if constexpr (d::DescribedEnumeration<T>) {
    value(d::name_of(item));
  } else if constexpr (d::DescribedVariant<T>) {
    begin_object().member("kind", d::alternative_name(item));
    std::visit([this](const auto& alternative) { fields(alternative, [](std::string_view) { return false; }); },
               item.*d::description_of<T>.member);
    end_object();
  } else if constexpr (d::DescribedWrapper<T>) {
    described(item.*d::description_of<T>.member);
  } else if constexpr (requires { item.has_value(); *item; }) {
    if (item.has_value()) {
      described(*item);
    } else {
      null();
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    value(std::string_view(item));
  } else if constexpr (requires { item.begin(); item.end(); }) {
    begin_array();
    for (const auto& element : item) described(element);
    end_array();
  } else {
    value(item);
  }
  return *this;
}

}  // namespace tessal_report
