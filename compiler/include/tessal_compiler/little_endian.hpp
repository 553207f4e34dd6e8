#pragma once

// Moved to the support library; these names stay for code that includes them.

#include "tessal_support/little_endian.hpp"

namespace tessal_compiler {
using tessal_support::float_from_le_bytes;
using tessal_support::float_le_bytes;
using tessal_support::word_from_le_bytes;
using tessal_support::word_le_bytes;
}  // namespace tessal_compiler
