/*
 * Writes JSON text straight to a stream. write_json_string quotes and escapes one string. Each
 * JsonWriter call emits one token, and separate() places commas using a stack with one flag per
 * open container. key() sets after_key_ so that the value which follows takes no comma. The begin
 * and end calls push and pop that stack, so the caller has to keep them balanced.
 */
#include "json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "tessal_support/utf8.hpp"

namespace tessal_report {

void write_json_string(std::ostream& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out << '"';
  for (std::size_t index = 0; index < text.size(); ++index) {
    const auto byte = static_cast<unsigned char>(text[index]);
    if (byte >= 0x80) {
      // A length of 0 means the bytes at index start no valid UTF-8 sequence: that one byte
      // becomes one U+FFFD escape, and the loop moves on by a single byte.
      const std::size_t length = tessal_support::decode_utf8(text.substr(index)).length;
      if (length == 0) {
        out << "\\ufffd";
        continue;
      }
      // E2 80 A8 and E2 80 A9 encode U+2028 and U+2029; masking the third byte with FE matches
      // both in one test.
      if (length == 3 && byte == 0xE2 && static_cast<unsigned char>(text[index + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[index + 2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end a line in a script, though JSON allows them.
        out << (static_cast<unsigned char>(text[index + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out << text.substr(index, length);
      }
      // Skips the rest of the sequence, with the loop's ++index taking the last step: a 3-byte
      // sequence at index 5 resumes at 8.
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
  // A value right after its key takes no comma, and the container's flag stays as key() already
  // set it.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level there is no container, so no comma is written.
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
  // 24 chars hold the 20 digits of the largest uint64 or the sign and 19 digits of the smallest
  // int64, so the conversion always fits.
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
  // JSON has no NaN or infinity, so these become null. A to_chars failure also gives null: 1e100
  // at 3 decimals needs over 100 chars, more than the 64 here.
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
