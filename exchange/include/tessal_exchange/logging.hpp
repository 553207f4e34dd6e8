#pragma once

// Moved to the support library; this name stays for code that includes it.

#include "tessal_support/logging.hpp"

namespace tessal_exchange {
namespace logging = tessal_support::logging;
}  // namespace tessal_exchange
