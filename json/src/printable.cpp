/*
 * Makes text safe to show in messages. Well-formed UTF-8 characters are kept unless they are
 * controls or line or paragraph separators, and each byte that fails to decode appears as \xHH.
 * in_quotes also escapes quotes and backslashes, while well_formed_utf8 only swaps bad bytes for
 * U+FFFD.
 */
#include "tessal_json/printable.hpp"

#include <cstdint>

#include "tessal_support/utf8.hpp"

namespace tessal_json {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_code_point_escape(std::string& out, std::uint32_t code_point) {
  switch (code_point) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(code_point >> shift) & 0xF];
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  // For example, byte 0xFF gives \xff.
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0xF];
}

bool is_control(std::uint32_t code_point) {
  // Covers C0 controls, DEL, C1 controls, and U+2028 and U+2029.
  return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0) || code_point == 0x2028 ||
         code_point == 0x2029;
}

std::string escaped(std::string_view text, bool escape_quotes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [length, code_point] = tessal_support::decode_utf8(text.substr(at));
    // A byte that starts no valid sequence is escaped alone, and decoding resumes at the next
    // byte.
    if (length == 0) {
      append_byte_escape(out, static_cast<unsigned char>(text[at]));
      ++at;
      continue;
    }
    if (is_control(code_point)) {
      append_code_point_escape(out, code_point);
    } else if (escape_quotes && (code_point == '"' || code_point == '\\')) {
      out += '\\';
      out += static_cast<char>(code_point);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace

std::string printable(std::string_view text) { return escaped(text, false); }

std::string well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = tessal_support::decode_utf8(text.substr(at)).length;
    if (length == 0) {
      // Each byte that does not decode becomes its own U+FFFD, so two stray bytes give two
      // replacement characters.
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string in_quotes(std::string_view text) { return '"' + escaped(text, true) + '"'; }

}  // namespace tessal_json
