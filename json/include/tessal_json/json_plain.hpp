#pragma once

// A fast reading of JSON written plainly, as the records are written: strings of
// printable ASCII without escapes, and numbers that read exactly. It feeds a
// SAX handler the very events nlohmann's parser would feed it, about five
// times as fast. Anything else (an escape, a byte outside printable ASCII, a
// number out of range, a syntax error) it does not try to read: it says so,
// and the caller, whose handler has then seen some events, starts again with
// a fresh handler and nlohmann's parser, which reads or reports it.
//
// A handler may also say, through `bool ignores_values()` and `bool
// ignores_keys()`, that it ignores the value or the key read next (a member
// nobody reads, a container it skips). Strings there
// are only checked, never copied, whatever they hold: escapes and UTF-8 are
// checked as the library checks them, so that a long string nobody reads
// costs no memory, and the handler is given an empty string and empty keys.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tessal_support/utf8.hpp"

namespace tessal_json::json_plain {

// What nlohmann passes as the element count of a container it starts.
inline constexpr std::size_t unknown_size = static_cast<std::size_t>(-1);

// The bytes JSON allows between its tokens.
[[nodiscard]] constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the spaces from `at` (at most the text's size) on: the first position
// that holds no space, or the text's size.
[[nodiscard]] constexpr std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

namespace detail {

[[nodiscard]] constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A byte that stands for itself inside a plain string.
[[nodiscard]] constexpr bool is_plain(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

template <class Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& handler)
      : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()), handler_(handler) {}

  // Past the value that starts the text (after any spaces); nothing when the
  // text is not plain JSON there or the handler asked to stop.
  std::optional<std::size_t> value() {
    // A byte-order mark is the library's to skip.
    if (at_ != end_ && static_cast<unsigned char>(*at_) == 0xEF) return std::nullopt;
    Step step = Step::Value;
    while (step != Step::Stop) {
      if (step == Step::After && in_object_.empty()) return static_cast<std::size_t>(at_ - begin_);
      step = step == Step::Value ? value_step() : after_step();
    }
    return std::nullopt;
  }

 private:
  // What is read next: a value, or what follows one; or the reading stops.
  enum class Step : std::uint8_t { Value, After, Stop };

  // A scalar, an empty container, or the opening of one and its first key.
  Step value_step() {
    skip_space();
    if (at_ == end_) return Step::Stop;
    const char c = *at_;
    if (c != '{' && c != '[') return scalar() ? Step::After : Step::Stop;
    ++at_;
    const bool object = c == '{';
    if (!(object ? handler_.start_object(unknown_size) : handler_.start_array(unknown_size))) return Step::Stop;
    skip_space();
    if (at_ != end_ && *at_ == (object ? '}' : ']')) {
      ++at_;
      return (object ? handler_.end_object() : handler_.end_array()) ? Step::After : Step::Stop;
    }
    in_object_.push_back(object);
    return !object || key() ? Step::Value : Step::Stop;
  }

  // A comma and the next key in an object, or the innermost container's end.
  Step after_step() {
    skip_space();
    if (at_ == end_) return Step::Stop;
    const char c = *at_++;
    const bool object = in_object_.back();
    if (c == ',') return !object || key() ? Step::Value : Step::Stop;
    if (c != (object ? '}' : ']')) return Step::Stop;
    in_object_.pop_back();
    return (object ? handler_.end_object() : handler_.end_array()) ? Step::After : Step::Stop;
  }

  void skip_space() {
    while (at_ != end_ && is_space(*at_)) ++at_;
  }

  [[nodiscard]] bool ignored() {
    if constexpr (requires { handler_.ignores_values(); }) {
      return handler_.ignores_values();
    } else {
      return false;
    }
  }
  [[nodiscard]] bool ignored_key() {
    if constexpr (requires { handler_.ignores_keys(); }) {
      return handler_.ignores_keys();
    } else {
      return false;
    }
  }

  // A member's name and its colon.
  bool key() {
    skip_space();
    if (at_ == end_ || *at_ != '"' || !(ignored_key() ? checked_string() : string())) return false;
    if (!handler_.key(text_)) return false;
    skip_space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  // The plain string that opens at `at_`, into text_.
  bool string() {
    const char* first = ++at_;
    while (at_ != end_ && is_plain(*at_)) ++at_;
    if (at_ == end_ || *at_ != '"') return false;
    text_.assign(first, at_);
    ++at_;
    return true;
  }

  // The string that opens at `at_`, checked as the library checks it but not
  // kept: text_ is left empty. False for anything the library would refuse.
  bool checked_string() {
    ++at_;
    while (at_ != end_) {
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') {
        ++at_;
        text_.clear();
        return true;
      }
      if (byte < 0x20) return false;
      const bool valid = byte == '\\' ? escape() : (byte < 0x80 ? (++at_, true) : utf8_sequence());
      if (!valid) return false;
    }
    return false;
  }

  // Four hexadecimal digits, or nothing.
  std::optional<std::uint32_t> hex4() {
    if (end_ - at_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(at_, at_ + 4, value, 16);
    if (error != std::errc{} || end != at_ + 4) return std::nullopt;
    at_ += 4;
    return value;
  }

  // An escape at `at_`; a high surrogate must be followed by a low one, and a
  // low one cannot stand alone.
  bool escape() {
    ++at_;
    if (at_ == end_) return false;
    const char c = *at_++;
    if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) return true;
    if (c != 'u') return false;
    const std::optional<std::uint32_t> unit = hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
    if (*unit < 0xD800 || *unit > 0xDBFF) return true;
    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
    at_ += 2;
    const std::optional<std::uint32_t> low = hex4();
    return low && *low >= 0xDC00 && *low <= 0xDFFF;
  }

  // A UTF-8 sequence of two to four bytes at `at_`.
  bool utf8_sequence() {
    const std::size_t length = tessal_support::decode_utf8(std::string_view(at_, end_)).length;
    at_ += length;
    return length != 0;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool scalar() {
    switch (*at_) {
      case '"': return (ignored() ? checked_string() : string()) && handler_.string(text_);
      case 't': return literal("true") && handler_.boolean(true);
      case 'f': return literal("false") && handler_.boolean(false);
      case 'n': return literal("null") && handler_.null();
      default: return number();
    }
  }

  // One digit or more; an integer part is a lone "0" or starts with 1 to 9.
  bool digits(bool integer_part) {
    if (at_ == end_ || !is_digit(*at_)) return false;
    if (integer_part && *at_ == '0') {
      ++at_;
      return true;
    }
    while (at_ != end_ && is_digit(*at_)) ++at_;
    return true;
  }

  // nlohmann reads an integer with a sign as a signed number, one without as
  // an unsigned number, and anything with a fraction or an exponent as a double.
  bool number() {
    const char* first = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (!digits(true)) return false;
    const char* integer_end = at_;
    bool is_float = false;
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (!digits(false)) return false;
      is_float = true;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!digits(false)) return false;
      is_float = true;
    }
    if (is_float) {
      double value = 0;
      const auto [end, error] = std::from_chars(first, at_, value);
      // Out of range is the library's to report, or to round as it does.
      if (error != std::errc{} || end != at_) return false;
      text_.assign(first, at_);
      return handler_.number_float(value, text_);
    }
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(first + (negative ? 1 : 0), integer_end, magnitude);
    // Too large for 64 bits: the library reads it as a double.
    if (error != std::errc{} || end != integer_end) return false;
    if (!negative) return handler_.number_unsigned(magnitude);
    constexpr std::uint64_t lowest_magnitude = std::uint64_t{1} << 63;
    if (magnitude > lowest_magnitude) return false;
    const auto value = magnitude == lowest_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    return handler_.number_integer(value);
  }

  const char* begin_;
  const char* at_;
  const char* end_;
  Handler& handler_;
  std::vector<bool> in_object_;  // for each container not yet closed: whether it is an object
  std::string text_;        // the last string, key or float token read
};

}  // namespace detail

// Reads the value that starts `text` (after any spaces) into `handler`, with
// nlohmann's SAX interface and the events nlohmann would give; where the
// value ends. Nothing when the text there is not plain JSON or a handler call
// returned false: the handler must then be discarded.
template <class Handler>
[[nodiscard]] std::optional<std::size_t> read_value(std::string_view text, Handler& handler) {
  return detail::Scanner<Handler>(text, handler).value();
}

}  // namespace tessal_json::json_plain
