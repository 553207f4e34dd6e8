#pragma once

// Text from input files made safe for a one-line message: names and tokens
// are echoed back, and a control character or a byte that is no UTF-8 must
// neither break the line nor reach the terminal as it is.

#include <string>
#include <string_view>

namespace tessal_json {

// The text with what is not printable UTF-8 escaped: control characters
// (C0, DEL, C1, the line and paragraph separators) as \n, \t or \u001b, and
// each byte of an ill-formed sequence as \xff. Everything else, including
// quotes and backslashes, is kept.
[[nodiscard]] std::string printable(std::string_view text);

// The text with each byte of an ill-formed UTF-8 sequence replaced by U+FFFD,
// as the JSON writers replace it; everything else, control characters
// included, is kept. For names that must become text of a language that
// holds only Unicode (Python's str).
[[nodiscard]] std::string well_formed_utf8(std::string_view text);

// The text in double quotes, escaped as printable() does, with quotes and
// backslashes escaped too: "a\"b".
[[nodiscard]] std::string in_quotes(std::string_view text);

}  // namespace tessal_json
