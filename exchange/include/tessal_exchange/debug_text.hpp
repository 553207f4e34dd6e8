#pragma once

// Moved to the support library; this name stays for code that includes it.

#include "tessal_support/debug_text.hpp"

namespace tessal_exchange {
namespace debug_text = tessal_support::debug_text;
}  // namespace tessal_exchange
