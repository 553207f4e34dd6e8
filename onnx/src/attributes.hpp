#pragma once

// Reading a node's attributes and resolving axes, as every translation and
// rewrite of the importer does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <onnx/onnx_pb.h>

namespace tessal_onnx::detail {

// The node's attribute of that name, or null.
[[nodiscard]] inline const onnx::AttributeProto* attribute(const onnx::NodeProto& node, std::string_view name) {
  for (const onnx::AttributeProto& entry : node.attribute()) {
    if (entry.name() == name) return &entry;
  }
  return nullptr;
}

[[nodiscard]] inline std::int64_t int_attribute(const onnx::NodeProto& node, std::string_view name,
                                                std::int64_t otherwise) {
  const onnx::AttributeProto* found = attribute(node, name);
  return found == nullptr ? otherwise : found->i();
}

// An axis resolved against the rank (negative counts from the end); nothing when out of range.
[[nodiscard]] inline std::optional<std::size_t> resolve_axis(std::int64_t axis, std::size_t rank) {
  const auto signed_rank = static_cast<std::int64_t>(rank);
  if (axis < -signed_rank || axis >= signed_rank) return std::nullopt;
  return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

}  // namespace tessal_onnx::detail
