#pragma once

// The ONNX operators the importer takes, one entry each: the one list of what
// imports. The walk translates a node through its operator's entry; the
// model reader lets shape inference through the nodes whose operators are
// listed here. An operator that is not listed is refused.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <onnx/onnx_pb.h>

#include "tessal_compiler/graph.hpp"

namespace tessal_onnx::detail {

class Translation;

// Plans the operations of the node at `position`, or reports why it cannot.
using Translator = void (*)(Translation& translation, std::size_t position, const onnx::NodeProto& node);

// When ONNX shape inference reads the operator's nodes.
enum class Inference {
  Always,        // the operators translated, and those rewritten into them
  BetweenFolds,  // the operators only constant folding computes
};

struct Operator {
  std::string_view op_type;
  // Nothing for an operator that imports only as part of something else: a
  // pattern, a rewrite into products, or constant folding.
  Translator translate = nullptr;
  Inference inference = Inference::Always;
  // The pattern a node of an operator with no translator belongs to, named
  // in the refusal of a node outside it.
  std::string_view pattern = {};
  // The translator looks after poisoned inputs itself (a pass-through carries
  // the poison on); for the others a poisoned input ends the node quietly.
  bool handles_poison = false;
  // Imports only where the ONNX library knows the operator at the model's opset.
  bool needs_schema = false;
};

[[nodiscard]] std::span<const Operator> operators();

// The entry of a default-domain operator; null when the importer does not take it.
[[nodiscard]] const Operator* find_operator(std::string_view op_type);

// The operations of a GELU, written as one node or as a pattern whose value
// the node at `position` produces from `input`.
void translate_gelu(Translation& translation, std::size_t position, const std::string& input,
                    tessal_compiler::OpKind kind);

// The products by constant weights that the rewrites made (rewrite_domain).
void translate_products(Translation& translation, std::size_t position, const onnx::NodeProto& node);

}  // namespace tessal_onnx::detail
