#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/inline_vector.hpp"
#include "tessal_compiler/kernel_name.hpp"
#include "tessal_compiler/shared_vector.hpp"

namespace tessal_compiler {

// How a tensor is split; a label only, it changes neither tiles nor bytes.
enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

constexpr auto describe(std::type_identity<Sharding>) {
  return tessal_support::description::enumeration<Sharding>("Sharding", "sharding",
                                                             {"Replicated", "Rows", "Columns", "Heads"});
}

std::ostream& operator<<(std::ostream& out, Sharding sharding);

struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 16;

  friend bool operator==(const Layout&, const Layout&) = default;
};

constexpr auto describe(std::type_identity<Layout>) {
  namespace d = tessal_support::description;
  return d::record("Layout", d::field("tensor", &Layout::tensor), d::field("tiles", &Layout::tiles),
                   d::field("sharding", &Layout::sharding), d::field("alignment", &Layout::alignment));
}

std::ostream& operator<<(std::ostream& out, const Layout& layout);

// Names the kernel variant that a tile runs.
struct SpecializationKey {
  KernelName operation;
  SharedVector<std::uint64_t> shape;  // the output's, shared by every command of the operation
  std::uint8_t worker_count = 1;
  KernelName role;  // one of kernel_roles
  std::uint32_t alignment = 16;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

constexpr auto describe(std::type_identity<SpecializationKey>) {
  namespace d = tessal_support::description;
  return d::record("SpecializationKey", d::field("operation", &SpecializationKey::operation),
                   d::field("shape", &SpecializationKey::shape),
                   d::field("worker_count", &SpecializationKey::worker_count),
                   d::field("role", &SpecializationKey::role, kernel_roles),
                   d::field("alignment", &SpecializationKey::alignment));
}

std::ostream& operator<<(std::ostream& out, const SpecializationKey& key);

struct KernelCommand {
  std::uint16_t tile = 0;
  TensorId output;
  InlineVector<TensorId, 2> inputs;  // inline up to two, the most any kind of operation takes
  SpecializationKey specialization;

  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};

constexpr auto describe(std::type_identity<KernelCommand>) {
  namespace d = tessal_support::description;
  return d::record("KernelCommand", d::field("tile", &KernelCommand::tile), d::field("output", &KernelCommand::output),
                   d::field("inputs", &KernelCommand::inputs),
                   d::field("specialization", &KernelCommand::specialization));
}

std::ostream& operator<<(std::ostream& out, const KernelCommand& command);

// Tiles 0..n-1 with n = ceil(bytes / 1024) limited to 1..tile_count.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);
// Bytes of the tensor held by each tile of the layout: its elements divided
// by the tile count, rounded up, in bytes.
[[nodiscard]] std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);
// Workers for an operation whose output is `tensor`: 6 from 96 elements on, else 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);
// One command per tile of the output layout, in the layout's tile order.
[[nodiscard]] std::vector<KernelCommand> kernel_commands(const Op& op, const Graph& graph,
                                                         const Layout& output_layout);

}  // namespace tessal_compiler
