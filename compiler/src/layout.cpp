#include "tessal_compiler/layout.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "prefetch.hpp"
#include "tessal_support/debug_text.hpp"

namespace tessal_compiler {

namespace {

namespace debug_text = tessal_support::debug_text;

constexpr std::uint64_t bytes_per_tile_target = 1024;
constexpr std::uint32_t storage_alignment = 16;
constexpr std::uint64_t parallel_elements = 96;
constexpr std::uint8_t parallel_workers = 6;

// A tensor too large for 64-bit byte counts is rejected by Graph::validate; the
// placement rules still see it as the largest size rather than a wrapped one.
[[nodiscard]] std::uint64_t tensor_bytes(const Tensor& tensor) {
  return tensor.byte_size().value_or(std::numeric_limits<std::uint64_t>::max());
}

[[nodiscard]] std::uint64_t divide_rounding_up(std::uint64_t value, std::uint64_t divisor) {
  return value / divisor + (value % divisor != 0 ? 1 : 0);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, Sharding sharding) { return debug_text::print(out, sharding); }
std::ostream& operator<<(std::ostream& out, const Layout& layout) { return debug_text::print(out, layout); }
std::ostream& operator<<(std::ostream& out, const SpecializationKey& key) { return debug_text::print(out, key); }
std::ostream& operator<<(std::ostream& out, const KernelCommand& command) { return debug_text::print(out, command); }

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  // About one KiB per tile, on consecutive tiles from tile 0. A tile count of 0
  // (rejected by compile) leaves the layout without tiles.
  const std::uint64_t wanted = std::max<std::uint64_t>(divide_rounding_up(tensor_bytes(tensor), bytes_per_tile_target), 1);
  const auto useful = static_cast<std::uint16_t>(std::min<std::uint64_t>(wanted, tile_count));

  Layout layout;
  layout.tensor = tensor.id;
  layout.tiles.resize(useful);
  std::iota(layout.tiles.begin(), layout.tiles.end(), std::uint16_t{0});

  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) {
    layout.sharding = Sharding::Columns;
  } else if (rank >= 3) {
    layout.sharding = Sharding::Heads;
  } else if (rank == 2) {
    layout.sharding = Sharding::Rows;
  } else {
    layout.sharding = Sharding::Replicated;
  }
  layout.alignment = storage_alignment;
  return layout;
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  // Every tile holds the same share of whole elements, rounded up, so that
  // a share is always whole words; a layout without tiles holds nothing.
  if (layout.tiles.empty()) return 0;
  if (!tensor.byte_size()) return divide_rounding_up(tensor_bytes(tensor), layout.tiles.size());
  // At most the tensor's bytes, which fit 64 bits here.
  return divide_rounding_up(tensor.elements(), layout.tiles.size()) * tensor.dtype.size();
}

std::uint8_t worker_count(const Tensor& tensor) {
  return tensor.elements() >= parallel_elements ? parallel_workers : 1;
}

std::vector<KernelCommand> kernel_commands(const Op& op, const Graph& graph, const Layout& output_layout) {
  // The graph is validated before this runs; an output outside it yields no commands.
  if (op.output.index >= graph.tensors.size()) return {};
  const Tensor& output = graph.tensors[op.output.index];
  // One key for the operation, so that every command shares its shape.
  const SpecializationKey body{
      .operation = operation_name(op.kind),
      .shape = output.shape,
      .worker_count = worker_count(output),
      .role = kernel_roles[0],
      .alignment = output_layout.alignment,
  };

  const decltype(KernelCommand::inputs) inputs(op.inputs);

  // Each command is made where it stands from its fields: one built aside and
  // moved in would be written twice, and one made empty and then assigned
  // would be cleared first.
  std::vector<KernelCommand> commands;
  commands.reserve(output_layout.tiles.size());
  for (const std::uint16_t tile : output_layout.tiles) {
    detail::prefetch_for_append(commands, 4);
    commands.emplace_back(tile, op.output, inputs, body);
  }
  if (!commands.empty()) commands.back().specialization.role = kernel_roles[1];
  return commands;
}

}  // namespace tessal_compiler
