/*
 * Prints the schedule types as debug text and checks one exchange phase's transfers. A transfer is
 * rejected if it stays on one tile or moves zero bytes, or if it repeats the tensor and
 * destination tile of an earlier transfer, as found by find_repeated_transfers. An empty list
 * passes.
 */
#include "tessal_compiler/schedule.hpp"

#include <vector>

#include "repeated_transfers.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace {

namespace debug_text = tessal_support::debug_text;

}  // namespace

std::ostream& operator<<(std::ostream& out, const CompilerOptions& options) {
  return debug_text::print(out, options);
}
std::ostream& operator<<(std::ostream& out, const Transfer& transfer) { return debug_text::print(out, transfer); }
std::ostream& operator<<(std::ostream& out, const Phase& phase) { return debug_text::print(out, phase); }
std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) { return debug_text::print(out, kind); }
std::ostream& operator<<(std::ostream& out, const Allocation& allocation) {
  return debug_text::print(out, allocation);
}
std::ostream& operator<<(std::ostream& out, const Schedule& schedule) { return debug_text::print(out, schedule); }

std::expected<void, CompileError> validate_transfers(std::span<const Transfer> transfers) {
  // At most one send may fill a tensor's region on a destination tile per phase.
  std::vector<std::size_t> repeated;
  detail::find_repeated_transfers(transfers, repeated);
  // The loop returns at the first repeat, so only the first listed position is ever compared and
  // the iterator never needs to advance.
  auto next_repeat = repeated.begin();
  for (std::size_t position = 0; position < transfers.size(); ++position) {
    const Transfer& transfer = transfers[position];
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    // Example: tensor t sent 1→2 and then 3→2 gives repeated = {1}, so position 1 fails here. An
    // invalid transfer earlier in the list is reported first.
    if (next_repeat != repeated.end() && *next_repeat == position) {
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

}  // namespace tessal_compiler
