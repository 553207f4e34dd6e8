#pragma once

// The arithmetic of the host reference's building blocks, on raw rows, shared
// by the reference (reference.cpp) and the evaluation of operation kinds
// (op_kinds.cpp) so that both give the same bits. Every value is a float
// rounded after each single operation, every sum runs in ascending index order
// from zero, and nothing is fused (the build turns contraction off). Callers
// have checked that every pointer holds what the dimensions say.

#include <cstddef>

namespace tessal_compiler::detail {

// output[r][c] = sum over k, ascending, of left[r][k] * right[k][c]: rows x
// inner times inner x columns, all row-major; output is overwritten.
void matmul_rows(const float* left, const float* right, std::size_t rows, std::size_t inner, std::size_t columns,
                 float* output);

// Each row normalised to mean 0 and variance 1: (x - mean) / sqrt(variance + epsilon).
void layer_norm_rows(const float* input, std::size_t rows, std::size_t columns, float epsilon, float* output);

// Each row in place: exp(x - largest) / sum of them.
void softmax_rows_in_place(float* values, std::size_t rows, std::size_t columns);

// Softmax along the middle axis of an outer x length x inner block, in place:
// each of the `inner` interleaved vectors gets exactly the arithmetic of one row.
void softmax_strided_in_place(float* values, std::size_t outer, std::size_t length, std::size_t inner);

}  // namespace tessal_compiler::detail
