#pragma once

// Operator sets newer than the ONNX library the importer is built with knows
// (Debian's stops at 17), up to the newest one the importer reads. None of
// the operators the importer takes changed meaning after 17; two changed
// form in 18: ReduceMean takes its axes as an input, and Split may give its
// number of outputs as an attribute. Such a model is read as its opset-17
// twin: those two nodes are written in their opset-17 form, the model is
// stamped with the library's newest opset and IR version, and the ONNX
// checker and shape inference then run on it as on any model.

#include <cstdint>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import_error.hpp"

namespace tessal_onnx::detail {

// The newest opset the importer reads.
inline constexpr std::int64_t newest_read_opset = 21;

// Rewrites the model of opset `opset`, newer than `known`, as described above;
// a node that has no opset-`known` form (a ReduceMean of non-constant axes) is
// reported, one problem per node.
[[nodiscard]] std::vector<ImportProblem> bridge_opset(onnx::ModelProto& model, std::int64_t known);

}  // namespace tessal_onnx::detail
