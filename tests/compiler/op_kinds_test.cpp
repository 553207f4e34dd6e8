#include "tessal_compiler/op_kinds.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "tessal_compiler/graph.hpp"
#include "tessal_compiler/reference.hpp"
#include "tessal_support/debug_text.hpp"

namespace {

using tessal_compiler::CompileError;
using tessal_compiler::OperandValue;
using tessal_compiler::OpKind;
using tessal_compiler::Shape;
using tessal_compiler::ShapeFailure;
using Reason = ShapeFailure::Reason;
using tessal_support::debug_text::to_string;

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

std::expected<Shape, ShapeFailure> infer(const OpKind& kind, const std::vector<Shape>& operands) {
  const std::vector<std::reference_wrapper<const Shape>> shapes(operands.begin(), operands.end());
  return tessal_compiler::infer(kind, shapes);
}

std::uint64_t elements(const Shape& shape) {
  return std::accumulate(shape.begin(), shape.end(), std::uint64_t{1}, std::multiplies<>());
}

std::vector<float> random_values(std::mt19937& random, std::size_t count) {
  std::uniform_real_distribution<float> distribution(-2.0F, 2.0F);
  std::vector<float> values(count);
  for (float& value : values) value = distribution(random);
  return values;
}

std::vector<std::uint32_t> bits(std::span<const float> values) {
  std::vector<std::uint32_t> result;
  result.reserve(values.size());
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

// One operation of `kind` evaluated on the given operands; fails the test when it cannot be.
std::vector<float> evaluated(const OpKind& kind, const std::vector<Shape>& shapes,
                             const std::vector<std::vector<float>>& values) {
  const auto output_shape = infer(kind, shapes);
  EXPECT_TRUE(output_shape.has_value());
  if (!output_shape) return {};
  std::vector<OperandValue> operands;
  for (std::size_t i = 0; i < shapes.size(); ++i) operands.push_back({shapes[i], values[i]});
  std::vector<float> output(elements(*output_shape));
  const auto result = tessal_compiler::evaluate_kind(kind, operands, output);
  EXPECT_TRUE(result.has_value()) << result.error();
  return output;
}

TEST(ShapeRuleTest, EveryKindGivesItsOutputShapeAtAnyRank) {
  struct Case {
    OpKind kind;
    std::vector<Shape> operands;
    Shape output;
  };
  const Case cases[] = {
      {{OpKind::MatMul{}}, {{2, 3}, {3, 7}}, {2, 7}},
      {{OpKind::MatMul{}}, {{4, 2, 3}, {4, 3, 5}}, {4, 2, 5}},
      {{OpKind::MatMul{}}, {{2, 4, 8, 16}, {2, 4, 16, 3}}, {2, 4, 8, 3}},
      {{OpKind::Add{}}, {{2, 3, 4}, {2, 3, 4}}, {2, 3, 4}},
      {{OpKind::Mul{}}, {{5}, {5}}, {5}},
      {{OpKind::Reshape{{6, 4}}}, {{2, 3, 4}}, {6, 4}},
      {{OpKind::Transpose{{2, 0, 1}}}, {{2, 3, 4}}, {4, 2, 3}},
      {{OpKind::Transpose{{}}}, {{}}, {}},
      {{OpKind::LayerNorm{1e-5F}}, {{2, 3, 4}}, {2, 3, 4}},
      {{OpKind::LayerNorm{std::numeric_limits<float>::denorm_min()}}, {{3}}, {3}},
      {{OpKind::LayerNorm{std::numeric_limits<float>::max()}}, {{3}}, {3}},
      {{OpKind::Softmax{0}}, {{2, 3, 4}}, {2, 3, 4}},
      {{OpKind::Gelu{}}, {{7}}, {7}},
      {{OpKind::Relu{}}, {{2, 7}}, {2, 7}},
      {{OpKind::GeluErf{}}, {{2, 3, 4}}, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.kind));
    const auto shape = infer(c.kind, c.operands);
    ASSERT_TRUE(shape.has_value()) << shape.error().detail;
    EXPECT_EQ(*shape, c.output);
  }
}

TEST(ShapeRuleTest, EveryRefusalSaysWhy) {
  struct Case {
    OpKind kind;
    std::vector<Shape> operands;
    ShapeFailure failure;
  };
  const Case cases[] = {
      {{OpKind::MatMul{}}, {{2, 3}}, {Reason::OperandCount, "takes 2 inputs, found 1"}},
      {{OpKind::Gelu{}}, {{2}, {2}}, {Reason::OperandCount, "takes 1 input, found 2"}},
      {{OpKind::Relu{}}, {}, {Reason::OperandCount, "takes 1 input, found 0"}},
      {{OpKind::GeluErf{}}, {}, {Reason::OperandCount, "takes 1 input, found 0"}},
      {{OpKind::Softmax{9}}, {}, {Reason::OperandCount, "takes 1 input, found 0"}},
      {{OpKind::MatMul{}}, {{3}, {3, 7}}, {Reason::MatMulOperands, "needs operands of rank 2 or more, found [3] x [3, 7]"}},
      {{OpKind::MatMul{}}, {{4, 2, 3}, {3, 7}}, {Reason::MatMulOperands, "operand ranks differ: [4, 2, 3] x [3, 7]"}},
      {{OpKind::MatMul{}}, {{4, 2, 3}, {5, 3, 7}},
       {Reason::MatMulOperands, "batch extents differ: [4, 2, 3] x [5, 3, 7]"}},
      {{OpKind::MatMul{}}, {{2, 3}, {5, 7}}, {Reason::MatMulOperands, "inner extents differ: [2, 3] x [5, 7]"}},
      {{OpKind::Add{}}, {{2, 3}, {3, 2}}, {Reason::ShapesDiffer, "input shapes differ: [2, 3] and [3, 2]"}},
      {{OpKind::Mul{}}, {{1, 3}, {2, 3}}, {Reason::ShapesDiffer, "input shapes differ: [1, 3] and [2, 3]"}},
      {{OpKind::Reshape{{4, 2}}}, {{2, 3}}, {Reason::ElementCount, "reshape of [2, 3] to [4, 2] changes the element count"}},
      {{OpKind::Reshape{Shape(40, 2)}}, {{2, 3}},
       {Reason::ElementCount, "reshape of [2, 3] to of 40 entries changes the element count"}},
      {{OpKind::Transpose{{0, 0}}}, {{2, 3}}, {Reason::Permutation, "invalid transpose permutation [0, 0] for input [2, 3]"}},
      {{OpKind::Transpose{{0, 2}}}, {{2, 3}}, {Reason::Permutation, "invalid transpose permutation [0, 2] for input [2, 3]"}},
      {{OpKind::Transpose{{1}}}, {{2, 3}}, {Reason::Permutation, "invalid transpose permutation [1] for input [2, 3]"}},
      {{OpKind::Softmax{3}}, {{2, 3, 4}}, {Reason::Axis, "softmax axis 3 out of range for input [2, 3, 4]"}},
      {{OpKind::LayerNorm{nan}}, {{2}}, {Reason::Epsilon, "epsilon nan must be finite and positive"}},
      {{OpKind::LayerNorm{infinity}}, {{2}}, {Reason::Epsilon, "epsilon inf must be finite and positive"}},
      {{OpKind::LayerNorm{-infinity}}, {{2}}, {Reason::Epsilon, "epsilon -inf must be finite and positive"}},
      {{OpKind::LayerNorm{0.0F}}, {{2}}, {Reason::Epsilon, "epsilon 0 must be finite and positive"}},
      {{OpKind::LayerNorm{-0.0F}}, {{2}}, {Reason::Epsilon, "epsilon -0 must be finite and positive"}},
      {{OpKind::LayerNorm{-1e-5F}}, {{2}}, {Reason::Epsilon, "epsilon -1e-05 must be finite and positive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.kind));
    const auto shape = infer(c.kind, c.operands);
    ASSERT_FALSE(shape.has_value());
    EXPECT_EQ(shape.error(), c.failure);
  }
}

// ---- Each kind against a float64 evaluation of what it means ----

// Row-major strides of a shape.
std::vector<std::size_t> strides_of(const Shape& shape) {
  std::vector<std::size_t> strides(shape.size(), 1);
  for (std::size_t axis = shape.size(); axis-- > 1;) strides[axis - 1] = strides[axis] * shape[axis];
  return strides;
}

// The multi-index of a flat row-major position.
std::vector<std::size_t> index_of(std::size_t flat, const Shape& shape) {
  std::vector<std::size_t> index(shape.size());
  for (std::size_t axis = shape.size(); axis-- > 0;) {
    index[axis] = flat % shape[axis];
    flat /= shape[axis];
  }
  return index;
}

using Doubles = std::vector<double>;

// Written from the definitions, element by element, in double precision.
struct Meaning {
  const std::vector<Shape>& shapes;
  const std::vector<Doubles>& x;
  const Shape& out;

  Doubles operator()(const OpKind::MatMul&) const {
    const Shape& a = shapes[0];
    const std::size_t rank = a.size();
    const std::size_t rows = a[rank - 2], inner = a[rank - 1], columns = shapes[1][rank - 1];
    Doubles result(elements(out));
    for (std::size_t flat = 0; flat < result.size(); ++flat) {
      const std::vector<std::size_t> index = index_of(flat, out);
      const std::size_t batch = flat / (rows * columns);
      const std::size_t r = index[rank - 2], c = index[rank - 1];
      double sum = 0;
      for (std::size_t k = 0; k < inner; ++k) {
        sum += x[0][batch * rows * inner + r * inner + k] * x[1][batch * inner * columns + k * columns + c];
      }
      result[flat] = sum;
    }
    return result;
  }
  Doubles operator()(const OpKind::Add&) const {
    Doubles result(x[0].size());
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = x[0][i] + x[1][i];
    return result;
  }
  Doubles operator()(const OpKind::Mul&) const {
    Doubles result(x[0].size());
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = x[0][i] * x[1][i];
    return result;
  }
  Doubles operator()(const OpKind::Reshape&) const { return x[0]; }
  // Output axis a is input axis permutation[a].
  Doubles operator()(const OpKind::Transpose& transpose) const {
    const std::vector<std::size_t> in_strides = strides_of(shapes[0]);
    Doubles result(elements(out));
    for (std::size_t flat = 0; flat < result.size(); ++flat) {
      const std::vector<std::size_t> index = index_of(flat, out);
      std::size_t from = 0;
      for (std::size_t a = 0; a < index.size(); ++a) from += index[a] * in_strides[transpose.permutation[a]];
      result[flat] = x[0][from];
    }
    return result;
  }
  Doubles operator()(const OpKind::LayerNorm& layer_norm) const {
    const std::size_t columns = shapes[0].back();
    Doubles result(x[0].size());
    for (std::size_t start = 0; start < result.size(); start += columns) {
      double mean = 0, variance = 0;
      for (std::size_t j = 0; j < columns; ++j) mean += x[0][start + j] / static_cast<double>(columns);
      for (std::size_t j = 0; j < columns; ++j) {
        variance += (x[0][start + j] - mean) * (x[0][start + j] - mean) / static_cast<double>(columns);
      }
      for (std::size_t j = 0; j < columns; ++j) {
        result[start + j] = (x[0][start + j] - mean) / std::sqrt(variance + layer_norm.epsilon);
      }
    }
    return result;
  }
  // exp(x_i) / sum_j exp(x_j) along the axis, for every position of the other axes.
  Doubles operator()(const OpKind::Softmax& softmax) const {
    const std::vector<std::size_t> strides = strides_of(out);
    const std::size_t stride = strides[softmax.axis];
    const std::size_t length = out[softmax.axis];
    Doubles result(x[0].size());
    for (std::size_t flat = 0; flat < result.size(); ++flat) {
      const std::size_t first = flat - index_of(flat, out)[softmax.axis] * stride;
      double sum = 0;
      for (std::size_t j = 0; j < length; ++j) sum += std::exp(x[0][first + j * stride]);
      result[flat] = std::exp(x[0][flat]) / sum;
    }
    return result;
  }
  Doubles operator()(const OpKind::Gelu&) const {
    Doubles result(x[0].size());
    const double scale = std::sqrt(2.0 / std::acos(-1.0));
    for (std::size_t i = 0; i < result.size(); ++i) {
      const double v = x[0][i];
      result[i] = 0.5 * v * (1.0 + std::tanh(scale * (v + 0.044715 * v * v * v)));
    }
    return result;
  }
  Doubles operator()(const OpKind::Relu&) const {
    Doubles result(x[0].size());
    for (std::size_t i = 0; i < result.size(); ++i) result[i] = std::max(x[0][i], 0.0);
    return result;
  }

  Doubles operator()(const OpKind::GeluErf&) const {
    Doubles result(x[0].size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      const double v = x[0][i];
      result[i] = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    }
    return result;
  }
};

TEST(KindEvaluationTest, EveryKindMeansWhatItsDefinitionSays) {
  struct Case {
    OpKind kind;
    std::vector<Shape> operands;
  };
  std::vector<Case> cases = {
      {{OpKind::MatMul{}}, {{3, 5}, {5, 4}}},
      {{OpKind::MatMul{}}, {{1, 1}, {1, 1}}},
      {{OpKind::MatMul{}}, {{7, 9}, {9, 261}}},  // past one column tile and one block of rows
      {{OpKind::MatMul{}}, {{3, 2, 5}, {3, 5, 4}}},
      {{OpKind::MatMul{}}, {{2, 3, 5, 6}, {2, 3, 6, 2}}},
      {{OpKind::Add{}}, {{2, 3, 4}, {2, 3, 4}}},
      {{OpKind::Mul{}}, {{6, 5}, {6, 5}}},
      {{OpKind::Reshape{{4, 6}}}, {{2, 3, 4}}},
      {{OpKind::Transpose{{1, 0}}}, {{5, 7}}},
      {{OpKind::Transpose{{3, 1, 0, 2}}}, {{2, 3, 4, 5}}},
      {{OpKind::LayerNorm{1e-5F}}, {{4, 9}}},
      {{OpKind::LayerNorm{0.5F}}, {{2, 3, 5}}},
      {{OpKind::Softmax{1}}, {{4, 6}}},
      {{OpKind::Softmax{0}}, {{4, 6}}},
      {{OpKind::Gelu{}}, {{3, 11}}},
      {{OpKind::Relu{}}, {{3, 11}}},
      {{OpKind::GeluErf{}}, {{3, 11}}},
      {{OpKind::GeluErf{}}, {{2, 2, 40}}},
  };
  // Every permutation of rank 3, and softmax along every axis of rank 3.
  Shape permutation{0, 1, 2};
  do {
    cases.push_back({{OpKind::Transpose{permutation}}, {{2, 3, 4}}});
  } while (std::ranges::next_permutation(permutation).found);
  for (const std::uint64_t axis : {0, 1, 2}) cases.push_back({{OpKind::Softmax{axis}}, {{3, 4, 5}}});

  std::mt19937 random(25);
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.kind) + " of " + to_string(c.operands));
    std::vector<std::vector<float>> values;
    std::vector<Doubles> doubles;
    for (const Shape& shape : c.operands) {
      values.push_back(random_values(random, elements(shape)));
      doubles.emplace_back(values.back().begin(), values.back().end());
    }
    const Shape out = *infer(c.kind, c.operands);
    const std::vector<float> got = evaluated(c.kind, c.operands, values);
    const Doubles expected = std::visit(Meaning{c.operands, doubles, out}, c.kind.value);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_NEAR(got[i], expected[i], 1e-5 + 1e-5 * std::abs(expected[i])) << "element " << i;
    }
  }
}

// ---- Each kind against the reference's building block, bit for bit ----

TEST(KindEvaluationTest, MatMulGivesTheBitsOfTheReferenceMatMulInEveryBatch) {
  struct Case {
    Shape left;
    Shape right;
  };
  const Case cases[] = {
      {{1, 1}, {1, 1}}, {{5, 7}, {7, 3}}, {{4, 8}, {8, 300}}, {{9, 13}, {13, 260}}, {{3, 4, 5}, {3, 5, 6}},
      {{2, 2, 6, 3}, {2, 2, 3, 5}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(to_string(c.left) + " x " + to_string(c.right));
    const std::vector<std::vector<float>> values{random_values(random, elements(c.left)),
                                                 random_values(random, elements(c.right))};
    const std::vector<float> got = evaluated({OpKind::MatMul{}}, {c.left, c.right}, values);
    const std::size_t rank = c.left.size();
    const std::uint64_t rows = c.left[rank - 2], inner = c.left[rank - 1], columns = c.right[rank - 1];
    std::vector<float> expected;
    for (std::size_t batch = 0; batch < elements(c.left) / (rows * inner); ++batch) {
      const auto product = tessal_compiler::matmul(std::span(values[0]).subspan(batch * rows * inner, rows * inner),
                                                   std::span(values[1]).subspan(batch * inner * columns, inner * columns),
                                                   rows, inner, columns);
      ASSERT_TRUE(product.has_value());
      expected.insert(expected.end(), product->begin(), product->end());
    }
    EXPECT_EQ(bits(got), bits(expected));
  }
}

TEST(KindEvaluationTest, LayerNormSoftmaxAndGeluGiveTheBitsOfTheReference) {
  std::mt19937 random(11);
  // Layer norm over the last axis of a rank-3 tensor: 6 rows of 7.
  {
    const Shape shape{2, 3, 7};
    const std::vector<float> x = random_values(random, elements(shape));
    const auto expected = tessal_compiler::layer_norm(x, 6, 7, 1e-5F);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(bits(evaluated({OpKind::LayerNorm{1e-5F}}, {shape}, {x})), bits(*expected));
  }
  // Softmax along the last axis, with an infinity and a NaN among the values.
  {
    const Shape shape{4, 6};
    std::vector<float> x = random_values(random, elements(shape));
    x[3] = infinity;
    x[8] = -infinity;
    x[20] = nan;
    std::vector<float> expected = x;
    ASSERT_TRUE(tessal_compiler::softmax_rows(expected, 4, 6).has_value());
    EXPECT_EQ(bits(evaluated({OpKind::Softmax{1}}, {shape}, {x})), bits(expected));
  }
  // Softmax along the first axis: the reference's rows of the transposed values.
  {
    const Shape shape{5, 3};
    const std::vector<float> x = random_values(random, elements(shape));
    std::vector<float> transposed(x.size());
    for (std::size_t r = 0; r < 5; ++r) {
      for (std::size_t c = 0; c < 3; ++c) transposed[c * 5 + r] = x[r * 3 + c];
    }
    ASSERT_TRUE(tessal_compiler::softmax_rows(transposed, 3, 5).has_value());
    std::vector<float> expected(x.size());
    for (std::size_t r = 0; r < 5; ++r) {
      for (std::size_t c = 0; c < 3; ++c) expected[r * 3 + c] = transposed[c * 5 + r];
    }
    EXPECT_EQ(bits(evaluated({OpKind::Softmax{0}}, {shape}, {x})), bits(expected));
  }
  // GELU element by element, special values included.
  {
    std::vector<float> x = random_values(random, 12);
    x.insert(x.end(), {0.0F, -0.0F, infinity, -infinity, nan, 30.0F, -30.0F, 1e-30F});
    std::vector<float> expected;
    for (const float value : x) expected.push_back(tessal_compiler::gelu(value));
    EXPECT_EQ(bits(evaluated({OpKind::Gelu{}}, {{x.size()}}, {x})), bits(expected));
  }
  // ReLU of the special values: negatives to 0, zeros, infinities and NaN kept.
  {
    const std::vector<float> x{-2.5F, -0.0F, 0.0F, 3.0F, infinity, -infinity, nan, -1e-30F};
    const std::vector<float> expected{0.0F, -0.0F, 0.0F, 3.0F, infinity, 0.0F, nan, 0.0F};
    EXPECT_EQ(bits(evaluated({OpKind::Relu{}}, {{x.size()}}, {x})), bits(expected));
  }
}

// The exact GELU gives the bits PyTorch's gelu (approximate='none') gives on
// the CPU for one element, and near x = -2.7, where the tanh approximation is
// furthest off, it is not the tanh GELU.
TEST(KindEvaluationTest, GeluErfGivesTheBitsOfTheExactGelu) {
  struct Case {
    float x;
    std::uint32_t bits;
  };
  const Case cases[] = {{-2.7F, 0xbc195e0d}, {-1.0F, 0xbe227686}, {0.5F, 0x3eb103af},
                        {3.0F, 0x403fbda6},  {-6.0F, 0x80000000}, {1e-30F, 0x0d224260}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const std::vector<float> got = evaluated({OpKind::GeluErf{}}, {{1}}, {{c.x}});
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[0]), c.bits);
  }
  const float tanh_form = evaluated({OpKind::Gelu{}}, {{1}}, {{-2.7F}}).at(0);
  EXPECT_GT(std::abs(evaluated({OpKind::GeluErf{}}, {{1}}, {{-2.7F}}).at(0) - tanh_form), 4e-4F);
  // Infinities and NaN as the formula gives them: -inf * 0 is NaN.
  const std::vector<float> special = evaluated({OpKind::GeluErf{}}, {{3}}, {{infinity, -infinity, nan}});
  EXPECT_EQ(special.at(0), infinity);
  EXPECT_TRUE(std::isnan(special.at(1)));
  EXPECT_TRUE(std::isnan(special.at(2)));
}

TEST(KindEvaluationTest, RefusesOperandsAndOutputsOfTheWrongSize) {
  const Shape matrix{2, 3};
  const Shape other{3, 2};
  const std::vector<float> six(6, 1.0F);
  const std::vector<float> five(5, 1.0F);
  std::vector<float> output(6);
  std::vector<float> short_output(4);
  struct Case {
    OpKind kind;
    std::vector<OperandValue> operands;
    std::span<float> output;
    std::string error;
  };
  const Case cases[] = {
      {{OpKind::Add{}}, {{matrix, six}, {other, six}}, output, "add: input shapes differ: [2, 3] and [3, 2]"},
      {{OpKind::Gelu{}}, {{matrix, five}}, output, "gelu: input 0 has 5 elements, its shape [2, 3] holds 6"},
      {{OpKind::Gelu{}}, {{matrix, six}}, short_output, "gelu: output has 4 elements, its shape [2, 3] holds 6"},
      {{OpKind::LayerNorm{nan}}, {{matrix, six}}, output, "layer_norm: epsilon nan must be finite and positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::vector<float> before(c.output.begin(), c.output.end());
    const auto result = tessal_compiler::evaluate_kind(c.kind, c.operands, c.output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.error));
    EXPECT_EQ(std::vector<float>(c.output.begin(), c.output.end()), before) << "a refused evaluation wrote";
  }
}

}  // namespace
