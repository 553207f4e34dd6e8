#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "tessal_compiler/encoder.hpp"
#include "tessal_compiler/error.hpp"

namespace tessal_compiler {

// Deterministic synthetic weights of one encoder layer, each matrix row-major.
struct EncoderWeights {
  std::vector<float> wq;  // H x H
  std::vector<float> wk;  // H x H
  std::vector<float> wv;  // H x H
  std::vector<float> wo;  // H x H
  std::vector<float> w1;  // H x F
  std::vector<float> w2;  // F x H

  [[nodiscard]] static EncoderWeights deterministic(const EncoderConfig& config);

  friend bool operator==(const EncoderWeights&, const EncoderWeights&) = default;
};

std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights);

// One weight tensor of an encoder stack and the values it takes, which belong to
// the EncoderWeights it was made from.
struct EncoderStackWeight {
  std::string name;
  std::span<const float> values;
};

// Every weight of encoder_stack_graph(config, layers), in tensor order, under
// the name the stack gives it ("wq" in a single layer, "wq_<layer>" otherwise):
// every layer takes the six matrices of `weights`, so the stack evaluates with
// one layer's memory of weights whatever its depth.
[[nodiscard]] std::vector<EncoderStackWeight> encoder_stack_weights(const EncoderWeights& weights,
                                                                    std::uint64_t layers);

// Host evaluation of one encoder layer in strict single precision: S x H outputs.
[[nodiscard]] std::expected<std::vector<float>, CompileError> encoder_reference(const EncoderConfig& config,
                                                                                std::span<const float> input,
                                                                                const EncoderWeights& weights);

// The building blocks reject sequences shorter than their dimensions say.
[[nodiscard]] std::expected<std::vector<float>, CompileError> matmul(std::span<const float> left,
                                                                     std::span<const float> right,
                                                                     std::uint64_t rows, std::uint64_t inner,
                                                                     std::uint64_t columns);
[[nodiscard]] std::expected<std::vector<float>, CompileError> layer_norm(std::span<const float> input,
                                                                         std::uint64_t rows, std::uint64_t columns,
                                                                         float epsilon);
[[nodiscard]] std::expected<void, CompileError> softmax_rows(std::span<float> values, std::uint64_t rows,
                                                             std::uint64_t columns);
[[nodiscard]] float gelu(float x);

}  // namespace tessal_compiler
