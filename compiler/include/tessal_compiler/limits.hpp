#pragma once

// Bounds on what one call will build. Each is far above what any real model
// needs; an input beyond one is refused with an error naming the limit before
// the work starts, instead of exhausting memory or time: a small file must not
// be able to ask for gigabytes.

#include <cstdint>
#include <string_view>

namespace tessal_compiler {

// Dimensions of one tensor. Every kernel command carries its output's shape,
// so the rank is multiplied by the number of tiles and operations.
inline constexpr std::uint64_t max_tensor_rank = 32;

// The slots of one exchange launch start one after another, each at least a
// cycle after the one before, and the multicast planner starts nothing after
// cycle 4095: a phase needing more slots than this can never be timed. Groups
// that share a tile need a slot each, so a tile taking part in more groups of
// one phase than this is refused before colouring.
inline constexpr std::uint64_t max_exchange_slots = 4096;

// Every tile program holds one exchange step per launch, whether or not the
// tile takes part, so launches x tiles steps are built. Twelve full-board
// encoder layers need 24 x 1472 = 35,328.
inline constexpr std::uint64_t max_exchange_steps = std::uint64_t{1} << 20;

// Input files: graph files, schedules, dumps and ONNX models, read whole. Far
// larger than any model or dump the tools make; without a bound, an endless
// device such as /dev/zero would be read until memory runs out.
inline constexpr std::uint64_t max_input_bytes = std::uint64_t{1} << 30;
inline constexpr std::string_view max_input_text = "1 GiB";

}  // namespace tessal_compiler
