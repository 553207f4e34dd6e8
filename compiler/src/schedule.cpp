#include "tessal_compiler/schedule.hpp"

#include "tessal_compiler/dense_keys.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace {

namespace debug_text = tessal_support::debug_text;

// A tensor region on one destination tile; at most one send may fill it per phase.
struct DestinationRegion {
  std::uint16_t tile = 0;
  TensorId tensor;
  friend bool operator==(const DestinationRegion&, const DestinationRegion&) = default;
};

struct DestinationRegionHash {
  [[nodiscard]] std::uint64_t operator()(const DestinationRegion& region) const noexcept {
    return region.tensor.index * 0x10000 + region.tile;
  }
};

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
  detail::DenseKeys<DestinationRegion, DestinationRegionHash> destinations(transfers.size());
  for (const Transfer& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      return std::unexpected(CompileError::graph("invalid exchange transfer"));
    }
    if (!destinations.insert(DestinationRegion{transfer.destination_tile, transfer.tensor}).second) {
      return std::unexpected(CompileError::graph("multiple sends target one tensor region in an epoch"));
    }
  }
  return {};
}

}  // namespace tessal_compiler
