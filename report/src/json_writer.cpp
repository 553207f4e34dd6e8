#include "json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace tessal_report {

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong form
    if (lead == 0xED) high = 0x9F;  // no surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong form
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t index = 1; index < length; ++index) {
    const unsigned char next = byte(index);
    if (next < (index == 1 ? low : 0x80) || next > (index == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

void write_json_string(std::ostream& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out << '"';
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text.substr(index));
      if (length == 0) {
        out << "\\ufffd";
        continue;
      }
      if (length == 3 && byte == 0xE2 && static_cast<unsigned char>(text[index + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[index + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end a line in a script, though JSON allows them.
        out << (static_cast<unsigned char>(text[index + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out << text.substr(index, length);
      }
      index += length - 1;
      continue;
    }
    switch (byte) {
      case '"': out << "\\\""; continue;
      case '\\': out << "\\\\"; continue;
      case '\n': out << "\\n"; continue;
      case '\r': out << "\\r"; continue;
      case '\t': out << "\\t"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
      out << "\\u00" << hex[byte >> 4] << hex[byte & 0xF];
    } else {
      out << text[index];
    }
  }
  out << '"';
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ << ',';
  has_items_.back() = true;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_ << '{';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  has_items_.pop_back();
  out_ << '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_ << '[';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  has_items_.pop_back();
  out_ << ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  write_json_string(out_, name);
  out_ << ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  separate();
  write_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  separate();
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out_.write(digits.data(), result.ptr - digits.data());
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  separate();
  std::array<char, 24> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), number);
  out_.write(digits.data(), result.ptr - digits.data());
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  separate();
  out_ << (flag ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::fixed(double number, int decimals) {
  separate();
  if (!std::isfinite(number)) {
    out_ << "null";
    return *this;
  }
  std::array<char, 64> digits{};
  const auto result =
      std::to_chars(digits.data(), digits.data() + digits.size(), number, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) {
    out_ << "null";
  } else {
    out_.write(digits.data(), result.ptr - digits.data());
  }
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_ << "null";
  return *this;
}

}  // namespace tessal_report
