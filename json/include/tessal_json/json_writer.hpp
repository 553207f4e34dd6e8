#pragma once

// Compact JSON text of described values (tessal_support/description.hpp),
// written straight to a stream: members in description order, numbers with
// std::to_chars, no JSON value built per entry.
//
// The rules of the document format follow from the descriptions: a record is
// an object of its fields; an enumeration is its enumerator's name; a variant
// is {"kind": <alternative>, <the alternative's fields>...}; a wrapper (an
// id) is its member alone; an optional is its value or null; an ordered map
// is an object keyed by the decimal key or by the text key; a list is an
// array. A float is the JSON number of its exact double, and text is escaped
// as nlohmann escapes it, so the bytes are those nlohmann would write. The
// reader (json_reader.hpp) reads what graph and schedule files hold; signed
// numbers and text keys, which only the import record has, are written only.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tessal_support/description.hpp"

namespace tessal_json {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter() { flush(); }

  // Punctuation and layout, written as given.
  JsonWriter& raw(std::string_view text) {
    if (text.size() > capacity - used_) {
      flush();
      if (text.size() > capacity) {
        out_.write(text.data(), static_cast<std::streamsize>(text.size()));
        return *this;
      }
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
    return *this;
  }

  JsonWriter& raw(char c) {
    if (used_ == capacity) flush();
    buffer_[used_++] = c;
    return *this;
  }

  // "name": the key of an object member: a field name or a decimal number,
  // which need no escapes.
  JsonWriter& key(std::string_view name) {
    if (name.size() + 3 > capacity - used_) return string(name).raw(':');
    buffer_[used_++] = '"';
    std::memcpy(buffer_ + used_, name.data(), name.size());
    used_ += name.size();
    buffer_[used_++] = '"';
    buffer_[used_++] = ':';
    return *this;
  }

  template <class T>
  JsonWriter& value(const T& value);

  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::uint64_t value) {
    reserve(20);
    used_ = static_cast<std::size_t>(std::to_chars(buffer_ + used_, buffer_ + capacity, value).ptr - buffer_);
    return *this;
  }
  JsonWriter& number(std::int64_t value) {
    reserve(20);
    used_ = static_cast<std::size_t>(std::to_chars(buffer_ + used_, buffer_ + capacity, value).ptr - buffer_);
    return *this;
  }
  JsonWriter& number(float value);

  void flush() {
    out_.write(buffer_, static_cast<std::streamsize>(used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t capacity = std::size_t{1} << 16;

  void reserve(std::size_t bytes) {
    if (bytes > capacity - used_) flush();
  }

  template <class Record>
  void fields(const Record& record, bool first) {
    tessal_support::description::for_each_field(record, [&](const auto& field, const auto& member) {
      if (!first) raw(',');
      first = false;
      key(field.name).value(member);
    });
  }

  std::ostream& out_;
  char buffer_[capacity];
  std::size_t used_ = 0;
};

template <class T>
JsonWriter& JsonWriter::value(const T& value) {
  namespace description = tessal_support::description;
  if constexpr (description::DescribedRecord<T>) {
    raw('{');
    fields(value, true);
    raw('}');
  } else if constexpr (description::DescribedEnumeration<T>) {
    string(description::name_of(value));
  } else if constexpr (description::DescribedVariant<T>) {
    raw('{');
    key("kind").string(description::alternative_name(value));
    std::visit([this](const auto& alternative) { this->fields(alternative, false); },
               value.*description::description_of<T>.member);
    raw('}');
  } else if constexpr (description::DescribedWrapper<T>) {
    this->value(value.*description::description_of<T>.member);
  } else if constexpr (std::is_same_v<T, bool>) {
    raw(value ? "true" : "false");
  } else if constexpr (std::unsigned_integral<T>) {
    number(static_cast<std::uint64_t>(value));
  } else if constexpr (std::signed_integral<T>) {
    number(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_same_v<T, float>) {
    number(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    string(value);
  } else if constexpr (requires { value.has_value(); *value; }) {
    if (value.has_value()) {
      this->value(*value);
    } else {
      raw("null");
    }
  } else if constexpr (requires { typename T::key_type; typename T::mapped_type; }) {
    using Key = typename T::key_type;
    static_assert(std::unsigned_integral<Key> || std::is_convertible_v<const Key&, std::string_view>,
                  "maps are keyed by numbers or by text");
    raw('{');
    bool first = true;
    for (const auto& [map_key, mapped] : value) {
      if (!first) raw(',');
      first = false;
      if constexpr (std::unsigned_integral<Key>) {
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), map_key).ptr;
        key(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      } else {
        // A text key may need escapes, as any string.
        string(map_key).raw(':');
      }
      this->value(mapped);
    }
    raw('}');
  } else {
    raw('[');
    bool first = true;
    for (const auto& entry : value) {
      if (!first) raw(',');
      first = false;
      this->value(entry);
    }
    raw(']');
  }
  return *this;
}

// The compact JSON text of one described value.
template <class T>
std::string json_text(const T& value) {
  std::ostringstream out;
  {
    JsonWriter writer(out);
    writer.value(value);
  }
  return out.str();
}

}  // namespace tessal_json
