/*
 * Prints a CompileError as its kind followed by parentheses holding the exchange detail for
 * Exchange errors, or otherwise the quoted message.
 */
#include "tessal_compiler/error.hpp"

#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

std::ostream& operator<<(std::ostream& out, CompileError::Kind kind) {
  return tessal_support::debug_text::print(out, kind);
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  out << error.kind << '(';
  if (error.kind == CompileError::Kind::Exchange) {
    out << error.exchange;
  } else {
    tessal_support::debug_text::write_quoted(out, error.message);
  }
  return out << ')';
}

}  // namespace tessal_compiler
