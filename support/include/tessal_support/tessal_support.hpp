#pragma once

// Umbrella header of the support library, the base of every other.

#include "tessal_support/debug_text.hpp"
#include "tessal_support/description.hpp"
#include "tessal_support/little_endian.hpp"
#include "tessal_support/logging.hpp"
#include "tessal_support/utf8.hpp"
