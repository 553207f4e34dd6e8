#pragma once

// Matrix products as exporters write them, rewritten into one node each that
// the translation imports as a matrix product by a constant weight, plus a
// constant bias where there is one:
// - a Gemm with a constant B (and C): B transposed for transB and scaled by
//   alpha, C scaled by beta, at import (each a derived weight);
// - a packed product, MatMul by a constant weight (and Add of a constant
//   bias), taken apart along its last axis by Slice or Split nodes: one
//   product per part, with the weight's and bias's columns taken apart (each
//   part a derived weight), the packed MatMul and Add folded away.
// The node made is of the rewrite domain, keeping its op type: its inputs are the
// activation, then a weight and a bias (or "") for each output; its attribute
// transpose_input says that the activation is read transposed (Gemm's transA).

#include <expected>

#include <onnx/onnx_pb.h>

#include "rewrites.hpp"
#include "tessal_onnx/import_error.hpp"

namespace tessal_onnx::detail {

// A Gemm whose B or C is not constant is reported, one problem per node.
[[nodiscard]] std::expected<Rewrites, ImportError> rewrite_products(onnx::ModelProto& model);

}  // namespace tessal_onnx::detail
