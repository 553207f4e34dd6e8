/*
 * Evaluates a graph numerically on float values. evaluate validates the graph and shapes and
 * checks that the caller supplied values for every tensor without a producer. It then orders the
 * operations by dependency and runs each through evaluate_kind into a zero-filled buffer.
 * Intermediate values are released after their last reader unless kept. The result holds one
 * vector per tensor, and it is empty for every tensor not kept.
 */
#include "tessal_compiler/evaluate.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <string>

namespace tessal_compiler {

namespace {

// "tensor 3 (name)", or "tensor 3" for an unnamed one.
[[nodiscard]] std::string tensor_text(const Tensor& tensor) {
  std::string text = "tensor " + std::to_string(tensor.id.index);
  if (!tensor.name.empty()) text += " (" + tensor.name + ")";
  return text;
}

// The order operations run in: list order, except that an operation waits
// for the operations producing its inputs. Fails on a cycle.
[[nodiscard]] std::expected<std::vector<std::size_t>, CompileError> evaluation_order(const Graph& graph) {
  // waiting counts, per op, the inputs that some op produces. readers lists, per tensor, the ops
  // reading it. An op reading a tensor twice is counted and listed twice, so the decrements still
  // balance.
  std::vector<std::size_t> waiting(graph.ops.size(), 0);
  std::vector<std::vector<std::size_t>> readers(graph.tensors.size());
  for (std::size_t position = 0; position < graph.ops.size(); ++position) {
    for (const TensorId input : graph.ops[position].inputs) {
      if (!graph.tensors[input.index].producer) continue;
      ++waiting[position];
      readers[input.index].push_back(position);
    }
  }
  // The min-heap by position keeps list order among ready ops. Example: if op 0 reads op 2's
  // output, the ready ops are 1 and 2, so the order is 1, 2, 0.
  std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
  for (std::size_t position = 0; position < graph.ops.size(); ++position) {
    if (waiting[position] == 0) ready.push(position);
  }
  std::vector<std::size_t> order;
  order.reserve(graph.ops.size());
  while (!ready.empty()) {
    const std::size_t position = ready.top();
    ready.pop();
    order.push_back(position);
    for (const std::size_t reader : readers[graph.ops[position].output.index]) {
      if (--waiting[reader] == 0) ready.push(reader);
    }
  }
  if (order.size() == graph.ops.size()) return order;
  // Any op still waiting lies on or after a cycle; the first one by position is reported.
  for (std::size_t position = 0; position < graph.ops.size(); ++position) {
    if (waiting[position] != 0) {
      return std::unexpected(CompileError::graph("op " + std::to_string(position) + " (" + graph.ops[position].name +
                                                 ") depends on a cycle of operations"));
    }
  }
  return std::unexpected(CompileError::graph("the operations form a cycle"));
}

// Every tensor without a producer needs a value of its shape's element count;
// every other one is computed by the operation it names.
[[nodiscard]] std::expected<void, CompileError> check_given(const Graph& graph,
                                                            std::span<const std::span<const float>> values) {
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer) {
      const std::uint64_t op = tensor.producer->index;
      // A producer must be an existing op whose output is this very tensor.
      if (op >= graph.ops.size() || graph.ops[op].output != tensor.id) {
        return std::unexpected(CompileError::graph(tensor_text(tensor) + ": names op " + std::to_string(op) +
                                                   " as its producer, which does not produce it"));
      }
      continue;
    }
    const std::uint64_t holds = tensor.elements();
    // A missing index and an empty span both count as no value, even for a shape of zero elements.
    if (tensor.id.index >= values.size() || values[tensor.id.index].empty()) {
      return std::unexpected(CompileError::graph(tensor_text(tensor) + ": no value given; its shape " +
                                                 shape_text(tensor.shape) + " holds " + std::to_string(holds) +
                                                 " elements"));
    }
    if (values[tensor.id.index].size() != holds) {
      return std::unexpected(CompileError::graph(tensor_text(tensor) + ": the value given has " +
                                                 std::to_string(values[tensor.id.index].size()) +
                                                 " elements; its shape " + shape_text(tensor.shape) + " holds " +
                                                 std::to_string(holds)));
    }
  }
  return {};
}

}  // namespace

std::expected<TensorValues, CompileError> evaluate(const Graph& graph, std::span<const std::span<const float>> values,
                                                   const EvaluateOptions& options) {
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  if (auto shapes = graph.check_shapes(); !shapes) return std::unexpected(shapes.error());
  if (auto given = check_given(graph, values); !given) return std::unexpected(given.error());
  const auto order = evaluation_order(graph);
  if (!order) return std::unexpected(order.error());

  // Kept: what the caller asked for. Without all_tensors, a computed value is
  // released once its last reader has run.
  std::vector<bool> kept(graph.tensors.size(), options.all_tensors);
  for (const TensorId output : graph.outputs) kept[output.index] = true;
  constexpr std::size_t never = std::numeric_limits<std::size_t>::max();
  // After the loop each entry holds the last step reading that tensor, or never if no op reads it.
  std::vector<std::size_t> last_reader(graph.tensors.size(), never);
  for (std::size_t step = 0; step < order->size(); ++step) {
    for (const TensorId input : graph.ops[(*order)[step]].inputs) last_reader[input.index] = step;
  }

  TensorValues computed(graph.tensors.size());
  const auto value_of = [&](TensorId id) -> std::span<const float> {
    // Given values are read straight from the caller's spans and are not copied during evaluation.
    if (graph.tensors[id.index].producer) return computed[id.index];
    return values[id.index];
  };
  std::vector<OperandValue> operands;
  for (std::size_t step = 0; step < order->size(); ++step) {
    const Op& op = graph.ops[(*order)[step]];
    operands.clear();
    for (const TensorId input : op.inputs) operands.push_back({graph.tensors[input.index].shape, value_of(input)});
    std::vector<float>& output = computed[op.output.index];
    // The output buffer is sized to its shape's element count and zeroed before evaluate_kind
    // fills it.
    output.assign(static_cast<std::size_t>(graph.tensors[op.output.index].elements()), 0.0F);
    if (auto evaluated = evaluate_kind(op.kind, operands, output); !evaluated) {
      return std::unexpected(evaluated.error());
    }
    for (const TensorId input : op.inputs) {
      // The evaluation order is topological, so no later step reads this value. For given tensors
      // this clears an entry that is already empty.
      if (!kept[input.index] && last_reader[input.index] == step) computed[input.index] = {};
    }
  }

  // Given values are copied only where they are kept.
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.producer && kept[tensor.id.index]) {
      const std::span<const float> given = values[tensor.id.index];
      // Copied last so that given values do not occupy the result while computation runs.
      computed[tensor.id.index].assign(given.begin(), given.end());
    }
  }
  // A computed tensor that nothing reads and nobody asked for.
  for (const Tensor& tensor : graph.tensors) {
    if (!kept[tensor.id.index]) computed[tensor.id.index] = {};
  }
  return computed;
}

}  // namespace tessal_compiler
