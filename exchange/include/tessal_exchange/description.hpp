#pragma once

// Moved to the support library; this name stays for code that includes it.

#include "tessal_support/description.hpp"

namespace tessal_exchange {
namespace description = tessal_support::description;
}  // namespace tessal_exchange
