#include "tessal_compiler/reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host_kernels.hpp"
#include "tessal_support/debug_text.hpp"

// Every result here must be reproducible bit for bit: each value is a float
// rounded after every single operation, sums run in ascending index order from
// zero, and nothing is fused or reassociated (the build turns contraction off).
// Loops may be reordered only where each individual sum keeps its own order.

namespace tessal_compiler {

namespace {

constexpr float gelu_cubic = 0.044715F;
constexpr float gelu_scale = 0.7978846F;

// a * b, or nothing when the product does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// Element count of a rows x columns matrix that a float list can actually hold.
[[nodiscard]] std::optional<std::size_t> matrix_elements(std::uint64_t rows, std::uint64_t columns) {
  const std::optional<std::uint64_t> product = checked_product(rows, columns);
  if (!product || *product > std::vector<float>().max_size()) return std::nullopt;
  return static_cast<std::size_t>(*product);
}

[[nodiscard]] CompileError too_short(std::string_view function, std::string_view operand, std::size_t holds,
                                     std::size_t needs) {
  return CompileError::graph(std::string(function) + ": " + std::string(operand) + " holds " +
                             std::to_string(holds) + " elements, needs " + std::to_string(needs));
}

[[nodiscard]] CompileError too_large(std::string_view function) {
  return CompileError::graph(std::string(function) + ": dimensions overflow 64 bits");
}

// One matrix of the deterministic weights; the denominator depends on the row count.
// A matrix no float list can hold comes back empty rather than sized by a
// wrapped product, so the evaluator reports it as a weight of the wrong size.
[[nodiscard]] std::vector<float> generated_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t salt) {
  const std::optional<std::size_t> count = matrix_elements(rows, columns);
  if (!count) return {};
  const float denominator = std::sqrt(50.0F * static_cast<float>(rows));
  std::vector<float> matrix(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t v = (17 * i + 31 * salt) % 101;
    const float numerator = static_cast<float>(v) - 50.0F;
    matrix[static_cast<std::size_t>(i)] = numerator / denominator;
  }
  return matrix;
}

// Prints a float list in full when short, otherwise its head and its length,
// so that a failed comparison of whole weight sets stays readable.
struct FloatListSummary {
  const std::vector<float>& values;

  friend std::ostream& operator<<(std::ostream& out, const FloatListSummary& summary) {
    constexpr std::size_t shown_in_full = 16;
    constexpr std::size_t head = 4;
    const std::vector<float>& values = summary.values;
    if (values.size() <= shown_in_full) {
      tessal_support::debug_text::write_list(out, values);
      return out;
    }
    out << '[';
    for (std::size_t i = 0; i < head; ++i) {
      tessal_support::debug_text::write_float(out, values[i]);
      out << ", ";
    }
    return out << "... (" << values.size() << " elements)]";
  }
};

struct WeightShape {
  std::string_view name;
  const std::vector<float>& values;
  std::uint64_t rows;
  std::uint64_t columns;
};

[[nodiscard]] std::expected<void, CompileError> check_weight(const WeightShape& weight) {
  const std::optional<std::uint64_t> expected = checked_product(weight.rows, weight.columns);
  if (expected && *expected == weight.values.size()) return {};
  return std::unexpected(CompileError::graph("encoder weight " + std::string(weight.name) + " size mismatch: " +
                                             std::to_string(weight.values.size()) + " elements, expected " +
                                             std::to_string(weight.rows) + " x " + std::to_string(weight.columns)));
}

// Scaled dot-product attention of every head; columns past heads * head_size stay 0.
[[nodiscard]] std::expected<std::vector<float>, CompileError> attention_context(
    const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v, std::size_t sequence,
    std::size_t hidden, std::size_t heads) {
  const std::size_t head_size = hidden / heads;
  const float score_divisor = std::sqrt(static_cast<float>(head_size));
  std::vector<float> context(sequence * hidden, 0.0F);
  // With more heads than columns every head is empty and writes nothing.
  if (head_size == 0) return context;
  std::vector<float> scores(sequence * sequence);
  for (std::size_t h = 0; h < heads; ++h) {
    const std::size_t offset = h * head_size;
    for (std::size_t r = 0; r < sequence; ++r) {
      const float* query = q.data() + r * hidden + offset;
      for (std::size_t c = 0; c < sequence; ++c) {
        const float* key = k.data() + c * hidden + offset;
        float dot = 0.0F;
        for (std::size_t o = 0; o < head_size; ++o) dot = query[o] * key[o] + dot;
        scores[r * sequence + c] = dot / score_divisor;
      }
    }
    if (auto softmax = softmax_rows(scores, sequence, sequence); !softmax) return std::unexpected(softmax.error());
    // Row by row, each context column keeps its own sum in ascending c.
    for (std::size_t r = 0; r < sequence; ++r) {
      float* row = context.data() + r * hidden + offset;
      for (std::size_t c = 0; c < sequence; ++c) {
        const float weight = scores[r * sequence + c];
        const float* value = v.data() + c * hidden + offset;
        for (std::size_t o = 0; o < head_size; ++o) row[o] = weight * value[o] + row[o];
      }
    }
  }
  return context;
}

}  // namespace

// ---- The arithmetic shared with the evaluation of operation kinds ----

namespace detail {

namespace {

// Four floats side by side (GCC's vector extension): each lane is its own
// single-precision sum, rounded exactly as a lone float.
using Lanes = float __attribute__((vector_size(16)));

[[nodiscard]] Lanes load_lanes(const float* from) {
  Lanes lanes;
  std::memcpy(&lanes, from, sizeof lanes);
  return lanes;
}

void store_lanes(float* to, Lanes lanes) { std::memcpy(to, &lanes, sizeof lanes); }

[[nodiscard]] Lanes broadcast(float value) { return Lanes{value, value, value, value}; }

// Columns of the output written per pass: the tile of the right matrix this
// wide (every row of it) stays in the caches while all rows pass over it.
constexpr std::size_t matmul_column_tile = 64;
// Output columns one block sums at once: two lanes' worth.
constexpr std::size_t matmul_block_columns = 8;

// Rows x 8 output elements at [first, first + 8), their sums held in
// registers while k ascends over the whole inner extent: each element still
// adds its products one at a time in ascending k from 0, and the rows share
// each load of the right matrix.
template <std::size_t Rows>
void matmul_block(const float* left, const float* right, std::size_t inner, std::size_t columns, std::size_t first,
                  float* output) {
  Lanes low[Rows];
  Lanes high[Rows];
  for (std::size_t r = 0; r < Rows; ++r) low[r] = high[r] = broadcast(0.0F);
  const float* line = right + first;
  for (std::size_t k = 0; k < inner; ++k, line += columns) {
    const Lanes right_low = load_lanes(line);
    const Lanes right_high = load_lanes(line + 4);
    for (std::size_t r = 0; r < Rows; ++r) {
      const Lanes factor = broadcast(left[r * inner + k]);
      low[r] = factor * right_low + low[r];
      high[r] = factor * right_high + high[r];
    }
  }
  for (std::size_t r = 0; r < Rows; ++r) {
    store_lanes(output + r * columns + first, low[r]);
    store_lanes(output + r * columns + first + 4, high[r]);
  }
}

// The same sums one element at a time, for the columns past the last whole block.
void matmul_element(const float* left, const float* right, std::size_t inner, std::size_t columns, std::size_t column,
                    float* output) {
  float sum = 0.0F;
  for (std::size_t k = 0; k < inner; ++k) sum = left[k] * right[k * columns + column] + sum;
  output[column] = sum;
}

}  // namespace

void matmul_rows(const float* left, const float* right, std::size_t rows, std::size_t inner, std::size_t columns,
                 float* output) {
  constexpr std::size_t block_rows = 4;
  const std::size_t blocked = columns - columns % matmul_block_columns;
  for (std::size_t first = 0; first < blocked; first += matmul_column_tile) {
    const std::size_t last = std::min(blocked, first + matmul_column_tile);
    std::size_t r = 0;
    for (; r + block_rows <= rows; r += block_rows) {
      for (std::size_t c = first; c < last; c += matmul_block_columns) {
        matmul_block<block_rows>(left + r * inner, right, inner, columns, c, output + r * columns);
      }
    }
    for (; r < rows; ++r) {
      for (std::size_t c = first; c < last; c += matmul_block_columns) {
        matmul_block<1>(left + r * inner, right, inner, columns, c, output + r * columns);
      }
    }
  }
  for (std::size_t r = 0; r < rows && blocked < columns; ++r) {
    for (std::size_t c = blocked; c < columns; ++c) {
      matmul_element(left + r * inner, right, inner, columns, c, output + r * columns);
    }
  }
}

void layer_norm_rows(const float* input, std::size_t rows, std::size_t columns, float epsilon, float* output) {
  // Empty rows write nothing, however many there are.
  if (columns == 0) return;
  const float count = static_cast<float>(columns);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = input + r * columns;
    float sum = 0.0F;
    for (std::size_t j = 0; j < columns; ++j) sum = x[j] + sum;
    const float mean = sum / count;
    float squares = 0.0F;
    for (std::size_t j = 0; j < columns; ++j) {
      const float deviation = x[j] - mean;
      squares = deviation * deviation + squares;
    }
    const float variance = squares / count;
    const float scale = 1.0F / std::sqrt(variance + epsilon);
    float* out = output + r * columns;
    for (std::size_t j = 0; j < columns; ++j) out[j] = (x[j] - mean) * scale;
  }
}

void softmax_rows_in_place(float* values, std::size_t rows, std::size_t columns) {
  // Empty rows change nothing, however many there are.
  if (columns == 0) return;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = values + r * columns;
    // fmax ignores a not-a-number operand.
    float largest = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < columns; ++j) largest = std::fmax(largest, row[j]);
    float sum = 0.0F;
    for (std::size_t j = 0; j < columns; ++j) {
      row[j] = std::exp(row[j] - largest);
      sum = row[j] + sum;
    }
    for (std::size_t j = 0; j < columns; ++j) row[j] = row[j] / sum;
  }
}

void softmax_strided_in_place(float* values, std::size_t outer, std::size_t length, std::size_t inner) {
  if (length == 0 || inner == 0) return;
  std::vector<float> largest(inner);
  std::vector<float> sums(inner);
  for (std::size_t o = 0; o < outer; ++o) {
    float* block = values + o * length * inner;
    std::fill(largest.begin(), largest.end(), -std::numeric_limits<float>::infinity());
    std::fill(sums.begin(), sums.end(), 0.0F);
    for (std::size_t j = 0; j < length; ++j) {
      const float* line = block + j * inner;
      for (std::size_t i = 0; i < inner; ++i) largest[i] = std::fmax(largest[i], line[i]);
    }
    for (std::size_t j = 0; j < length; ++j) {
      float* line = block + j * inner;
      for (std::size_t i = 0; i < inner; ++i) {
        line[i] = std::exp(line[i] - largest[i]);
        sums[i] = line[i] + sums[i];
      }
    }
    for (std::size_t j = 0; j < length; ++j) {
      float* line = block + j * inner;
      for (std::size_t i = 0; i < inner; ++i) line[i] = line[i] / sums[i];
    }
  }
}

}  // namespace detail

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  return EncoderWeights{
      .wq = generated_matrix(h, h, 1),
      .wk = generated_matrix(h, h, 2),
      .wv = generated_matrix(h, h, 3),
      .wo = generated_matrix(h, h, 4),
      .w1 = generated_matrix(h, f, 5),
      .w2 = generated_matrix(f, h, 6),
  };
}

std::ostream& operator<<(std::ostream& out, const EncoderWeights& weights) {
  tessal_support::debug_text::StructWriter(out, "EncoderWeights")
      .field("wq", FloatListSummary{weights.wq})
      .field("wk", FloatListSummary{weights.wk})
      .field("wv", FloatListSummary{weights.wv})
      .field("wo", FloatListSummary{weights.wo})
      .field("w1", FloatListSummary{weights.w1})
      .field("w2", FloatListSummary{weights.w2});
  return out;
}

std::vector<EncoderStackWeight> encoder_stack_weights(const EncoderWeights& weights, std::uint64_t layers) {
  // In the order the stack's layers create them.
  const std::pair<std::string_view, const std::vector<float>*> matrices[] = {
      {"wq", &weights.wq}, {"wk", &weights.wk}, {"wv", &weights.wv},
      {"wo", &weights.wo}, {"w1", &weights.w1}, {"w2", &weights.w2},
  };
  std::vector<EncoderStackWeight> stack;
  stack.reserve(static_cast<std::size_t>(layers) * std::size(matrices));
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    for (const auto& [name, values] : matrices) {
      stack.push_back(EncoderStackWeight{encoder_layer_name(name, layer, layers), *values});
    }
  }
  return stack;
}

std::expected<std::vector<float>, CompileError> encoder_reference(const EncoderConfig& config,
                                                                  std::span<const float> input,
                                                                  const EncoderWeights& weights) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;

  // A product beyond 64 bits cannot equal any length, so it is a mismatch too.
  const std::optional<std::uint64_t> input_size = checked_product(s, h);
  if (!input_size || *input_size != input.size()) {
    return std::unexpected(CompileError::graph("encoder input size mismatch"));
  }
  if (config.heads == 0) return std::unexpected(CompileError::graph("encoder heads must be at least 1"));
  const WeightShape shapes[] = {
      {"wq", weights.wq, h, h}, {"wk", weights.wk, h, h}, {"wv", weights.wv, h, h},
      {"wo", weights.wo, h, h}, {"w1", weights.w1, h, f}, {"w2", weights.w2, f, h},
  };
  for (const WeightShape& shape : shapes) {
    if (auto checked = check_weight(shape); !checked) return std::unexpected(checked.error());
  }
  // The attention scores and the feed-forward activations must fit as well.
  if (!matrix_elements(s, s) || !matrix_elements(s, f)) {
    return std::unexpected(CompileError::graph("encoder dimensions overflow 64 bits"));
  }

  // From here on every size is known to fit, so the steps below cannot fail;
  // their results are still checked rather than assumed.
  auto normed1 = layer_norm(input, s, h, layer_norm_epsilon);
  if (!normed1) return std::unexpected(normed1.error());
  auto q = matmul(*normed1, weights.wq, s, h, h);
  if (!q) return std::unexpected(q.error());
  auto k = matmul(*normed1, weights.wk, s, h, h);
  if (!k) return std::unexpected(k.error());
  auto v = matmul(*normed1, weights.wv, s, h, h);
  if (!v) return std::unexpected(v.error());

  auto context = attention_context(*q, *k, *v, static_cast<std::size_t>(s), static_cast<std::size_t>(h),
                                   static_cast<std::size_t>(config.heads));
  if (!context) return std::unexpected(context.error());
  auto attended = matmul(*context, weights.wo, s, h, h);
  if (!attended) return std::unexpected(attended.error());

  std::vector<float> residual(input.size());
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + (*attended)[i];

  auto normed2 = layer_norm(residual, s, h, layer_norm_epsilon);
  if (!normed2) return std::unexpected(normed2.error());
  auto expanded = matmul(*normed2, weights.w1, s, h, f);
  if (!expanded) return std::unexpected(expanded.error());
  for (float& value : *expanded) value = gelu(value);
  auto projected = matmul(*expanded, weights.w2, s, f, h);
  if (!projected) return std::unexpected(projected.error());

  std::vector<float> output(residual.size());
  for (std::size_t i = 0; i < output.size(); ++i) output[i] = residual[i] + (*projected)[i];
  return output;
}

std::expected<std::vector<float>, CompileError> matmul(std::span<const float> left, std::span<const float> right,
                                                       std::uint64_t rows, std::uint64_t inner,
                                                       std::uint64_t columns) {
  const std::optional<std::uint64_t> left_needs = checked_product(rows, inner);
  const std::optional<std::uint64_t> right_needs = checked_product(inner, columns);
  const std::optional<std::size_t> output_size = matrix_elements(rows, columns);
  if (!left_needs || !right_needs || !output_size) return std::unexpected(too_large("matmul"));
  if (left.size() < *left_needs) return std::unexpected(too_short("matmul", "left", left.size(), *left_needs));
  if (right.size() < *right_needs) {
    return std::unexpected(too_short("matmul", "right", right.size(), *right_needs));
  }

  std::vector<float> output(*output_size, 0.0F);
  detail::matmul_rows(left.data(), right.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(inner),
                      static_cast<std::size_t>(columns), output.data());
  return output;
}

std::expected<std::vector<float>, CompileError> layer_norm(std::span<const float> input, std::uint64_t rows,
                                                           std::uint64_t columns, float epsilon) {
  const std::optional<std::uint64_t> needs = checked_product(rows, columns);
  if (!needs) return std::unexpected(too_large("layer_norm"));
  if (input.size() < *needs) return std::unexpected(too_short("layer_norm", "input", input.size(), *needs));

  std::vector<float> output(input.size(), 0.0F);
  detail::layer_norm_rows(input.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(columns), epsilon,
                          output.data());
  return output;
}

std::expected<void, CompileError> softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
  const std::optional<std::uint64_t> needs = checked_product(rows, columns);
  if (!needs) return std::unexpected(too_large("softmax_rows"));
  if (values.size() < *needs) return std::unexpected(too_short("softmax_rows", "values", values.size(), *needs));

  detail::softmax_rows_in_place(values.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(columns));
  return {};
}

float gelu(float x) {
  const float half = 0.5F * x;
  const float cube = x * (x * x);
  const float inner = x + gelu_cubic * cube;
  const float t = std::tanh(gelu_scale * inner);
  return half * (1.0F + t);
}

}  // namespace tessal_compiler
