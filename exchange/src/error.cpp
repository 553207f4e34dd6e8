/*
 * Prints exchange errors as debug text: the kind's name through the support library's printer,
 * then a parenthesised payload chosen by the kind.
 */
#include "tessal_exchange/error.hpp"

#include "tessal_support/debug_text.hpp"

namespace tessal_exchange {

namespace debug_text = tessal_support::debug_text;

std::ostream& operator<<(std::ostream& out, ExchangeError::Kind kind) { return debug_text::print(out, kind); }

std::ostream& operator<<(std::ostream& out, const ExchangeError& error) {
  out << error.kind;
  switch (error.kind) {
    case ExchangeError::Kind::Tile:
    case ExchangeError::Kind::Count:
    case ExchangeError::Kind::Address:
      return out << '(' << error.value << ')';
    case ExchangeError::Kind::Schedule:
      out << '(';
      debug_text::write_quoted(out, error.message);
      return out << ')';
    // Kinds with no payload, such as DuplicateTile or HostPacket, print their name alone.
    default:
      return out;
  }
}

}  // namespace tessal_exchange
