#pragma once

// Where an object or array written as JSON ends, when nothing but its
// brackets and strings is checked: brackets closed in order, each by its own
// kind, and strings ended. The members of a whole document that its file
// kind does not read are checked this way only.

#include <cstddef>
#include <string_view>

namespace tessal_json {

// Past the bracket that closes the object or array opening at `at`
// (text[at] is '{' or '['); npos when the text ends first or a bracket
// closes one of the other kind. Inside a string a backslash escapes the next
// byte, whatever it is; outside, it is a byte like any other.
[[nodiscard]] std::size_t balanced_end(std::string_view text, std::size_t at);

}  // namespace tessal_json
