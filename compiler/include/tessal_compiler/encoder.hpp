#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "tessal_compiler/graph.hpp"

namespace tessal_compiler {

struct EncoderConfig {
  std::uint64_t sequence = 32;       // token rows (S)
  std::uint64_t hidden = 64;         // model width (H)
  std::uint64_t heads = 4;           // attention heads
  std::uint64_t feed_forward = 256;  // feed-forward width (F)

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

constexpr auto describe(std::type_identity<EncoderConfig>) {
  namespace d = tessal_support::description;
  return d::record("EncoderConfig", d::field("sequence", &EncoderConfig::sequence),
                   d::field("hidden", &EncoderConfig::hidden), d::field("heads", &EncoderConfig::heads),
                   d::field("feed_forward", &EncoderConfig::feed_forward));
}

std::ostream& operator<<(std::ostream& out, const EncoderConfig& config);

// The epsilon of both layer norms of a layer, in the graph and in the host reference.
inline constexpr float layer_norm_epsilon = 1e-5F;

// One transformer encoder layer: 22 tensors and 15 operations, output "ffn_residual".
[[nodiscard]] std::expected<Graph, CompileError> encoder_graph(const EncoderConfig& config);

// The name a tensor of layer `layer` takes in a stack of `layers` layers: the
// plain name in a single layer, otherwise the name suffixed "_<layer>".
[[nodiscard]] std::string encoder_layer_name(std::string_view base, std::uint64_t layer, std::uint64_t layers);

// `layers` encoder layers in a row, each with its own weights; layer l's names
// carry the suffix "_l" and it reads layer l-1's "ffn_residual" where the first
// layer reads "input". Only the last layer's result is an output. One layer
// gives exactly encoder_graph(config); zero layers are rejected.
[[nodiscard]] std::expected<Graph, CompileError> encoder_stack_graph(const EncoderConfig& config,
                                                                     std::uint64_t layers);

}  // namespace tessal_compiler
