#pragma once

// Constant folding: the shape arithmetic exporters write (Shape, Gather,
// Unsqueeze, Concat, Cast, Add, Div, ...) computed at import wherever its
// operands are constants or shapes that are known, so that a model whose
// symbolic dimensions are all fixed imports as its static twin.
//
// Each folded node is rewritten in place into a Constant of its value that
// keeps the node's name and output; the translation then reads it like any
// other constant. Folding runs in rounds: after a round that folded something,
// shapes are inferred again, which can make more Shape nodes foldable.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "tessal_onnx/import_error.hpp"
#include "tessal_onnx/import_record.hpp"

namespace tessal_onnx::detail {

struct FoldedNode {
  std::size_t node = 0;  // position in the graph
  std::string op_type;   // as the model wrote it
};

// Folds every node that can be folded and returns them in node order; a node
// whose fold is malformed (an index out of range, a Range of step 0, a
// division by zero, ...) is reported, one problem per node, and the model is
// then not to be imported.
[[nodiscard]] std::expected<std::vector<FoldedNode>, ImportError> fold_constants(onnx::ModelProto& model);

// Gives the folded nodes of `record` their own op types and the fate Folded.
void record_folds(const std::vector<FoldedNode>& folded, ImportRecord& record);

}  // namespace tessal_onnx::detail
