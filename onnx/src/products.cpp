/*
 * Finds matrix products by a constant weight in an ONNX graph and rewrites each into one
 * rewrite-domain node; masked_fill-style Where nodes become an Add of a constant mask. A Pass
 * builds a GraphLookup over the unchanged graph and scans the nodes once, in order. It queues
 * every decision: replacement nodes by position, nodes to retire, and derived constants with their
 * records. Only when no node raised a problem does run write the queued changes into the graph and
 * return the Rewrites; on any problem the graph stays as it was.
 */
#include "products.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "attributes.hpp"
#include "broadcast.hpp"
#include "constants.hpp"

namespace tessal_onnx::detail {

namespace {

// A half-open column range [begin, end) on a weight's last axis, as one Slice or Split output
// takes it.
struct Columns {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// A constant to add to the graph and what it is made from.
struct Made {
  onnx::TensorProto tensor;
  DerivedWeight record;
};

// Gives the shortest text that reads back as the same float, for use in derived names: 0.5F gives
// "0.5", and infinities give "inf" or "-inf".
[[nodiscard]] std::string number_text(float value) {
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// Reads the attribute's float field without checking its type; an absent attribute gives
// `otherwise`.
[[nodiscard]] float float_attribute(const onnx::NodeProto& node, std::string_view name, float otherwise) {
  const onnx::AttributeProto* found = attribute(node, name);
  return found == nullptr ? otherwise : found->f();
}

[[nodiscard]] onnx::TensorProto float_tensor(const std::string& name, const Extents& dims,
                                             const std::vector<float>& values) {
  onnx::TensorProto tensor;
  tensor.set_name(name);
  tensor.set_data_type(onnx::TensorProto_DataType_FLOAT);
  for (const std::int64_t extent : dims) tensor.add_dims(extent);
  // The floats are copied byte for byte into raw_data, so callers pass dims whose product is
  // values.size().
  tensor.set_raw_data(values.data(), values.size() * sizeof(float));
  return tensor;
}

// A null pointer gives false, so the result of a failed lookup can be passed straight in.
[[nodiscard]] bool float_matrix(const onnx::TensorProto* tensor) {
  return tensor != nullptr && tensor->data_type() == onnx::TensorProto_DataType_FLOAT && tensor->dims_size() == 2 &&
         tensor->dims(0) > 0 && tensor->dims(1) > 0;
}

// One rewrite pass over a graph. All the member containers only collect decisions, and graph_ is
// written at the end of run. Until then, node positions and the pointers held by lookup_ describe
// the graph as it was passed in.
class Pass {
 public:
  explicit Pass(onnx::GraphProto& graph) : graph_(graph), lookup_(graph) {
    // Every name already in the graph, so that fresh_name never returns the name of an
    // initializer, an input or a node output.
    for (const onnx::TensorProto& initializer : graph.initializer()) names_.insert(initializer.name());
    for (const onnx::ValueInfoProto& value : graph.input()) names_.insert(value.name());
    for (const onnx::NodeProto& node : graph.node()) names_.insert(node.output().begin(), node.output().end());
  }

  [[nodiscard]] std::expected<Rewrites, ImportError> run() {
    for (std::size_t position = 0; position < static_cast<std::size_t>(graph_.node_size()); ++position) {
      const onnx::NodeProto& node = graph_.node(static_cast<int>(position));
      if (!in_default_domain(node)) continue;
      if (node.op_type() == "Gemm") {
        gemm(position);
      } else if (node.op_type() == "Where") {
        mask(position);
      } else if ((node.op_type() == "Slice" || node.op_type() == "Split") && node.input_size() > 0 &&
                 !packed_done_.contains(node.input(0))) {
        packed_done_.insert(node.input(0));
        packed(node.input(0));
      }
    }
    // Any problem rejects the whole pass before anything in the graph has changed.
    if (!problems_.empty()) return std::unexpected(ImportError{ImportError::Kind::Graph, std::move(problems_)});
    // Every decision is taken before the graph changes: the lookups point into it.
    for (auto& [position, rewritten] : rewritten_nodes_) *graph_.mutable_node(static_cast<int>(position)) = std::move(rewritten);
    // Retired nodes stay in the node list as empty Constant nodes, so the positions recorded in
    // rewrites_ still name the same nodes.
    for (const std::size_t position : retired_) retire(*graph_.mutable_node(static_cast<int>(position)));
    for (Made& made : made_) {
      *graph_.add_initializer() = std::move(made.tensor);
      rewrites_.weights.push_back(std::move(made.record));
    }
    // Records are pushed per rewrite as it is found; sorting puts them in graph order.
    std::sort(rewrites_.nodes.begin(), rewrites_.nodes.end(),
              [](const RewrittenNode& a, const RewrittenNode& b) { return a.node < b.node; });
    return std::move(rewrites_);
  }

 private:
  [[nodiscard]] const onnx::NodeProto& node(std::size_t position) const {
    return graph_.node(static_cast<int>(position));
  }

  void problem(std::size_t position, std::string message) {
    const onnx::NodeProto& found = node(position);
    problems_.push_back(ImportProblem{
        .node = position, .node_name = found.name(), .op_type = found.op_type(), .message = std::move(message)});
  }

  [[nodiscard]] std::string fresh_name(const std::string& wanted) {
    std::string name = wanted;
    // Example: if "W^T" is taken, the next tries are "W^T#2", then "W^T#3", and so on.
    for (int suffix = 2; names_.contains(name); ++suffix) name = wanted + "#" + std::to_string(suffix);
    // The chosen name is reserved, so a later call cannot return it again.
    names_.insert(name);
    return name;
  }

  // Adds the constant and returns its name.
  std::string make(const std::string& wanted, const std::string& source, std::string how, const Extents& dims,
                   const std::vector<float>& values) {
    // The tensor is only queued here. run adds it and its DerivedWeight record (the source tensor,
    // how it was derived, and the shape) once all decisions are made.
    const std::string name = fresh_name(wanted);
    std::vector<std::uint64_t> shape(dims.begin(), dims.end());
    made_.push_back(Made{float_tensor(name, dims, values), DerivedWeight{name, source, std::move(how), shape}});
    return name;
  }

  // Only the name and op type are taken; callers add the inputs, outputs and attributes.
  [[nodiscard]] static onnx::NodeProto product_node(const onnx::NodeProto& from) {
    onnx::NodeProto product;
    product.set_name(from.name());
    product.set_domain(std::string(rewrite_domain));
    product.set_op_type(from.op_type());
    return product;
  }

  // ---- Gemm ----

  void gemm(std::size_t position) {
    const onnx::NodeProto& gemm = node(position);
    // Gemm nodes of the wrong form are skipped here, not reported.
    if (gemm.input_size() < 2 || gemm.output_size() != 1) return;  // the checker's business
    const std::string& b_name = gemm.input(1);
    const onnx::TensorProto* b = lookup_.constant(b_name);
    if (b == nullptr) {
      return problem(position, "Gemm multiplies by a non-constant B; only a constant B can be imported (a MatMul of two "
                               "activations can)");
    }
    if (!float_matrix(b)) return problem(position, "Gemm's B '" + b_name + "' is not a float32 matrix");
    // Gemm computes alpha * A' * B' + beta * C. So alpha can be folded into B and beta into C,
    // while A's transpose stays with the node.
    const bool trans_b = int_attribute(gemm, "transB", 0) != 0;
    const float alpha = float_attribute(gemm, "alpha", 1.0F);
    const float beta = float_attribute(gemm, "beta", 1.0F);
    const bool has_c = gemm.input_size() > 2 && !gemm.input(2).empty();
    const onnx::TensorProto* c = has_c ? lookup_.constant(gemm.input(2)) : nullptr;
    if (has_c && c == nullptr) {
      return problem(position, "Gemm adds a non-constant C; only a constant C can be imported");
    }
    if (c != nullptr && c->data_type() != onnx::TensorProto_DataType_FLOAT) {
      return problem(position, "Gemm's C '" + gemm.input(2) + "' is not float32");
    }

    std::string weight = b_name;
    // B is copied only when it must change; otherwise the node reads B itself.
    if (trans_b || alpha != 1.0F) {
      const std::optional<std::vector<float>> values = float_values(*b);
      if (!values) return problem(position, "the values of Gemm's B '" + b_name + "' cannot be read");
      const std::int64_t rows = b->dims(0);
      const std::int64_t columns = b->dims(1);
      std::vector<float> derived(values->size());
      for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t col = 0; col < columns; ++col) {
          const float value = alpha * (*values)[static_cast<std::size_t>(r * columns + col)];
          // With transB, element (r, col) of the rows x columns B lands at (col, r) of a columns x
          // rows matrix. Example: for a 2x3 B, B[0][2] at index 2 goes to index 2*2+0 = 4, which
          // is row 2, column 0 of the 3x2 result.
          const std::int64_t at = trans_b ? col * rows + r : r * columns + col;
          derived[static_cast<std::size_t>(at)] = value;
        }
      }
      std::string suffix;
      std::string how;
      if (trans_b) {
        suffix += "^T";
        how = "transposed";
      }
      if (alpha != 1.0F) {
        suffix += "*" + number_text(alpha);
        // Example: transB with alpha 0.5 names the weight "B^T*0.5" and describes it as
        // "transposed, times 0.5".
        how += std::string(how.empty() ? "" : ", ") + "times " + number_text(alpha);
      }
      const Extents dims = trans_b ? Extents{columns, rows} : Extents{rows, columns};
      weight = make(b_name + suffix, b_name, how, dims, derived);
    }

    std::string bias;
    // With no C, or with beta 0, bias stays empty and the node gets "" as its bias input. With
    // beta 1, the node reads C unchanged.
    if (c != nullptr && beta != 0.0F) {
      bias = gemm.input(2);
      if (beta != 1.0F) {
        std::optional<std::vector<float>> values = float_values(*c);
        if (!values) return problem(position, "the values of Gemm's C '" + bias + "' cannot be read");
        for (float& value : *values) value *= beta;
        // The scaled C keeps C's shape.
        bias = make(bias + "*" + number_text(beta), bias, "times " + number_text(beta),
                    Extents(c->dims().begin(), c->dims().end()), *values);
      }
    }

    onnx::NodeProto product = product_node(gemm);
    product.add_input(gemm.input(0));
    product.add_input(weight);
    product.add_input(bias);
    product.add_output(gemm.output(0));
    onnx::AttributeProto& transpose = *product.add_attribute();
    transpose.set_name("transpose_input");
    transpose.set_type(onnx::AttributeProto_AttributeType_INT);
    // transA travels with the node as transpose_input, 1 or 0, because A is an activation and
    // cannot be transposed here.
    transpose.set_i(int_attribute(gemm, "transA", 0) != 0 ? 1 : 0);
    // The node replaces the Gemm at its own position and keeps its output name, so the Gemm's
    // readers are unchanged.
    rewritten_nodes_.emplace_back(position, std::move(product));
    // An empty `into` marks the node as rewritten, not folded into another node.
    rewrites_.nodes.push_back(RewrittenNode{position, "Gemm", std::nullopt});
  }

  // ---- masks ----

  // masked_fill(mask, -inf) as exporters write it: Where(mask, fill, x) with
  // a constant condition and a constant fill of infinities, or with the
  // branches the other way round. It becomes x plus a constant that holds the
  // fill where the Where takes it and 0 elsewhere: for a finite x, x + inf is
  // inf and x + 0 is x, as the Where gives. Any other Where is left to the
  // folding, or refused.
  void mask(std::size_t position) {
    const onnx::NodeProto& where = node(position);
    if (where.input_size() != 3 || where.output_size() != 1) return;
    const onnx::TensorProto* condition = lookup_.constant(where.input(0));
    const onnx::TensorProto* when_true = lookup_.constant(where.input(1));
    const onnx::TensorProto* when_false = lookup_.constant(where.input(2));
    // Exactly one branch must be constant; a Where whose branches are both constant or both
    // non-constant is left alone.
    if (condition == nullptr || (when_true == nullptr) == (when_false == nullptr)) return;
    const bool fill_when_true = when_true != nullptr;
    const onnx::TensorProto& fill = fill_when_true ? *when_true : *when_false;
    const std::optional<std::vector<std::uint8_t>> holds = bool_values(*condition);
    const std::optional<std::vector<float>> fills = float_values(fill);
    // The fill must be non-empty and made only of infinities, of either sign; otherwise the Where
    // is left alone.
    if (!holds || !fills || fills->empty() ||
        !std::ranges::all_of(*fills, [](float value) { return std::isinf(value); })) {
      return;
    }
    const Extents condition_shape(condition->dims().begin(), condition->dims().end());
    const Extents fill_shape(fill.dims().begin(), fill.dims().end());
    // The mask takes its shape from the condition and the fill only; the Add broadcasts it against
    // x. Shapes that do not broadcast leave the Where alone.
    const std::optional<Extents> shape = broadcast_shape({&condition_shape, &fill_shape});
    if (!shape) return;
    // A mask too large to compute is reported rather than skipped.
    if (!element_count(*shape)) {
      return problem(position, "Where's mask would hold more than " + std::to_string(max_computed_elements) +
                                   " elements");
    }
    const std::vector<std::size_t> from_condition = broadcast_indices(condition_shape, *shape);
    const std::vector<std::size_t> from_fill = broadcast_indices(fill_shape, *shape);
    std::vector<float> values(from_condition.size());
    for (std::size_t element = 0; element < values.size(); ++element) {
      // Example: Where(m, -inf, x) with m = [1, 0] sets fill_when_true. Element 0 takes -inf and
      // element 1 takes 0, so x + [-inf, 0] gives what the Where gives.
      const bool takes_fill = ((*holds)[from_condition[element]] != 0) == fill_when_true;
      values[element] = takes_fill ? (*fills)[from_fill[element]] : 0.0F;
    }

    const std::string& condition_name = where.input(0);
    const bool one_fill = std::ranges::all_of(*fills, [&](float value) { return value == fills->front(); });
    // A fill that repeats one value is named by that value; any other fill is named by its
    // tensor's name.
    const std::string fill_text = one_fill ? number_text(fills->front()) : fill.name();
    // Example: the Where above gives the name "m?-inf:0", while Where(m, x, -inf) gives
    // "m?0:-inf".
    const std::string mask = make(condition_name + (fill_when_true ? "?" + fill_text + ":0" : "?0:" + fill_text),
                                  condition_name,
                                  fill_text + " where " + condition_name + (fill_when_true ? " holds" : " does not hold") +
                                      ", 0 elsewhere",
                                  *shape, values);
    onnx::NodeProto sum;
    sum.set_name(where.name());
    sum.set_op_type("Add");
    // The Add, in the default domain, reads the non-constant branch and keeps the Where's name and
    // output, so the Where's readers are unchanged.
    sum.add_input(where.input(fill_when_true ? 2 : 1));
    sum.add_input(mask);
    sum.add_output(where.output(0));
    rewritten_nodes_.emplace_back(position, std::move(sum));
    rewrites_.nodes.push_back(RewrittenNode{position, "Where", std::nullopt});
  }

  // ---- packed products ----

  struct Packed {
    std::size_t matmul = 0;
    // Position of the Add of the bias, when there is one.
    std::optional<std::size_t> add;
    std::string activation;
    std::string weight;
    std::string bias;  // empty when none
  };

  // The product `value` is, when it is a MatMul by a constant weight, with or
  // without an Add of a constant bias over its last axis.
  [[nodiscard]] std::optional<Packed> packed_product(const std::string& value) const {
    // A graph output is read outside the graph, so it is never taken apart.
    if (lookup_.graph_output(value)) return std::nullopt;
    const std::optional<std::size_t> producer = lookup_.producer(value);
    if (!producer) return std::nullopt;
    Packed packed;
    std::string product = value;
    const onnx::NodeProto* made = &node(*producer);
    if (in_default_domain(*made) && made->op_type() == "Add" && made->input_size() == 2) {
      // The bias is input 0 when that input is constant, and input 1 otherwise. A non-constant
      // input 1 is caught below, when the bias is checked.
      const bool bias_first = lookup_.constant(made->input(0)) != nullptr;
      packed.bias = made->input(bias_first ? 0 : 1);
      product = made->input(bias_first ? 1 : 0);
      packed.add = *producer;
      if (lookup_.constant(product) != nullptr || lookup_.graph_output(product)) return std::nullopt;
      // The MatMul's result must be a non-constant, non-output tensor read only by this Add,
      // because both nodes are retired once the product is split.
      if (lookup_.consumers(product) != std::vector<std::size_t>{*producer}) return std::nullopt;
      const std::optional<std::size_t> matmul = lookup_.producer(product);
      if (!matmul) return std::nullopt;
      made = &node(*matmul);
      packed.matmul = *matmul;
    } else {
      packed.matmul = *producer;
    }
    if (!in_default_domain(*made) || made->op_type() != "MatMul" || made->input_size() != 2) return std::nullopt;
    packed.activation = made->input(0);
    packed.weight = made->input(1);
    // A constant activation, or a weight that is not a float matrix, rules the product out.
    if (lookup_.constant(packed.activation) != nullptr || !float_matrix(lookup_.constant(packed.weight))) {
      return std::nullopt;
    }
    if (packed.add) {
      const onnx::TensorProto* bias = lookup_.constant(packed.bias);
      const std::int64_t columns = lookup_.constant(packed.weight)->dims(1);
      // The bias must be float32 and vary along the last axis only: its last extent equals the
      // weight's columns and every other extent is 1. Example: a 512x1536 weight accepts a bias of
      // shape [1536] or [1, 1536].
      if (bias == nullptr || bias->data_type() != onnx::TensorProto_DataType_FLOAT || bias->dims_size() == 0 ||
          bias->dims(bias->dims_size() - 1) != columns) {
        return std::nullopt;
      }
      for (int axis = 0; axis + 1 < bias->dims_size(); ++axis) {
        if (bias->dims(axis) != 1) return std::nullopt;
      }
    }
    return packed;
  }

  // An axis that is the last of a rank-`rank` tensor.
  [[nodiscard]] static bool last_axis(std::int64_t axis, std::size_t rank) {
    const auto signed_rank = static_cast<std::int64_t>(rank);
    // -1 is the only negative axis accepted, so for rank 3 the axis must be 2 or -1.
    return axis == -1 || axis == signed_rank - 1;
  }

  // The columns a Slice of the value takes, when it slices the last axis with step 1.
  [[nodiscard]] std::optional<Columns> slice_columns(const onnx::NodeProto& slice, std::size_t rank,
                                                     std::int64_t columns) const {
    if (slice.input_size() < 3 || slice.output_size() != 1) return std::nullopt;
    // Reads one Slice input as a constant one-element int list; an absent, empty or non-constant
    // input gives nothing.
    const auto single = [this, &slice](int input) -> std::optional<std::int64_t> {
      if (input >= slice.input_size() || slice.input(input).empty()) return std::nullopt;
      const std::optional<std::vector<std::int64_t>> values = lookup_.ints(slice.input(input));
      if (!values || values->size() != 1) return std::nullopt;
      return values->front();
    };
    const std::optional<std::int64_t> begin = single(1);
    const std::optional<std::int64_t> end = single(2);
    // Absent axes default to 0 and absent steps to 1. An axes or steps input that is present but
    // not a readable single value rules the Slice out.
    const std::optional<std::int64_t> axis = slice.input_size() > 3 && !slice.input(3).empty() ? single(3) : 0;
    const std::optional<std::int64_t> step = slice.input_size() > 4 && !slice.input(4).empty() ? single(4) : 1;
    if (!begin || !end || !axis || !step || *step != 1 || !last_axis(*axis, rank)) return std::nullopt;
    const auto clamp = [columns](std::int64_t at) {
      // Negative positions count from the end; below -columns they clamp to 0, and past columns
      // they clamp to columns. Example: with 1536 columns, begin -512 and end INT64_MAX give
      // columns 1024 to 1536.
      if (at < 0) at = at < -columns ? 0 : at + columns;
      return std::min(at, columns);
    };
    const Columns taken{clamp(*begin), clamp(*end)};
    // An empty range cannot be a part, so such a Slice rules the rewrite out.
    if (taken.begin >= taken.end) return std::nullopt;
    return taken;
  }

  // The columns of each output of a Split along the last axis.
  [[nodiscard]] std::optional<std::vector<Columns>> split_columns(const onnx::NodeProto& split, std::size_t rank,
                                                                  std::int64_t columns) const {
    // The axis attribute defaults to 0, which is the last axis only for a rank-1 tensor.
    if (!last_axis(int_attribute(split, "axis", 0), rank) || split.output_size() == 0) return std::nullopt;
    std::vector<std::int64_t> sizes;
    // The sizes come from the split input, else from the split attribute, else from an even
    // division among the outputs.
    if (split.input_size() > 1 && !split.input(1).empty()) {
      const std::optional<std::vector<std::int64_t>> given = lookup_.ints(split.input(1));
      if (!given) return std::nullopt;
      sizes = *given;
    } else if (const onnx::AttributeProto* given = attribute(split, "split")) {
      sizes.assign(given->ints().begin(), given->ints().end());
    } else {
      const std::int64_t parts = split.output_size();
      // Example: 1536 columns over 3 outputs give 512 each, while 1536 over 5 does not divide
      // evenly and rules the Split out.
      if (columns % parts != 0) return std::nullopt;
      sizes.assign(static_cast<std::size_t>(parts), columns / parts);
    }
    if (sizes.size() != static_cast<std::size_t>(split.output_size())) return std::nullopt;
    std::vector<Columns> taken;
    std::int64_t begin = 0;
    for (const std::int64_t size : sizes) {
      // Comparing size with what is left avoids overflowing begin + size. Example: sizes [512,
      // 512, 512] over 1536 columns give 0 to 512, 512 to 1024 and 1024 to 1536.
      if (size <= 0 || size > columns - begin) return std::nullopt;
      taken.push_back(Columns{begin, begin + size});
      begin += size;
    }
    // The parts must cover every column.
    if (begin != columns) return std::nullopt;
    return taken;
  }

  void packed(const std::string& value) {
    const std::optional<Packed> found = packed_product(value);
    if (!found) return;
    const onnx::TensorProto& weight = *lookup_.constant(found->weight);
    const std::int64_t rows = weight.dims(0);
    const std::int64_t columns = weight.dims(1);
    const std::optional<Extents> shape = lookup_.shape(value);
    // The value's shape must be fully known, with the weight's columns as its last extent, so each
    // reader's axis and ranges can be resolved.
    if (!shape || shape->empty() || shape->back() != columns) return;

    // Every reader must take columns apart, or the packed product stays.
    std::vector<std::pair<std::size_t, std::vector<Columns>>> parts;
    for (const std::size_t reader : lookup_.consumers(value)) {
      const onnx::NodeProto& taking = node(reader);
      // Each reader must read the value as its data input and nowhere else; any other use keeps
      // the packed product whole.
      if (!in_default_domain(taking) || taking.input(0) != value) return;
      for (int input = 1; input < taking.input_size(); ++input) {
        if (taking.input(input) == value) return;
      }
      std::optional<std::vector<Columns>> columns_taken;
      if (taking.op_type() == "Slice") {
        if (const std::optional<Columns> one = slice_columns(taking, shape->size(), columns)) {
          columns_taken = std::vector<Columns>{*one};
        }
      } else if (taking.op_type() == "Split") {
        columns_taken = split_columns(taking, shape->size(), columns);
      }
      // One reader that is not a resolvable Slice or Split stops the whole rewrite, and nothing
      // has been queued yet.
      if (!columns_taken) return;
      parts.emplace_back(reader, std::move(*columns_taken));
    }
    if (parts.empty()) return;

    const std::optional<std::vector<float>> weights = float_values(weight);
    std::optional<std::vector<float>> biases;
    const onnx::TensorProto* bias = found->add ? lookup_.constant(found->bias) : nullptr;
    if (bias != nullptr) biases = float_values(*bias);
    // Values that cannot be read drop the rewrite quietly, still before anything is queued.
    if (!weights || (bias != nullptr && !biases)) return;

    for (const auto& [reader, taken] : parts) {
      const onnx::NodeProto& taking = node(reader);
      onnx::NodeProto product = product_node(taking);
      product.add_input(found->activation);
      // Each reader becomes one product node: the activation, then, for every output, a weight
      // slice followed by a bias slice or "".
      for (std::size_t part = 0; part < taken.size(); ++part) {
        const auto [begin, end] = taken[part];
        const std::string range = std::to_string(begin) + ":" + std::to_string(end);
        const std::string how = "columns " + std::to_string(begin) + " to " + std::to_string(end);
        std::vector<float> values;
        values.reserve(static_cast<std::size_t>(rows * (end - begin)));
        for (std::int64_t r = 0; r < rows; ++r) {
          const auto row = weights->begin() + static_cast<std::ptrdiff_t>(r * columns);
          // Copies columns begin to end of each row, giving a rows x (end - begin) weight.
          // Example: a 512x1536 weight W with part 512:1024 gives "W[:, 512:1024]", a 512x512
          // matrix.
          values.insert(values.end(), row + begin, row + end);
        }
        // If two readers take the same columns, each gets its own constant; fresh_name gives the
        // second a #2 suffix.
        product.add_input(make(found->weight + "[:, " + range + "]", found->weight, how, {rows, end - begin}, values));
        if (bias != nullptr) {
          Extents dims(bias->dims().begin(), bias->dims().end());
          // The bias slice keeps the bias's leading extents of 1 and narrows only the last one:
          // [1, 1536] becomes [1, 512].
          dims.back() = end - begin;
          const std::vector<float> part_bias(biases->begin() + begin, biases->begin() + end);
          product.add_input(make(found->bias + "[" + range + "]", found->bias, how, dims, part_bias));
        } else {
          product.add_input("");
        }
        // Part i feeds the reader's output i, so the output names stay the same.
        product.add_output(taking.output(static_cast<int>(part)));
      }
      rewritten_nodes_.emplace_back(reader, std::move(product));
      rewrites_.nodes.push_back(RewrittenNode{reader, taking.op_type(), std::nullopt});
    }
    // The MatMul and Add are retired and recorded as folded into the first reader; record_rewrites
    // later copies that reader's ops to them.
    const std::size_t first = parts.front().first;
    retired_.push_back(found->matmul);
    rewrites_.nodes.push_back(RewrittenNode{found->matmul, "MatMul", first});
    if (found->add) {
      retired_.push_back(*found->add);
      rewrites_.nodes.push_back(RewrittenNode{*found->add, "Add", first});
    }
  }

  // Written only by run, after every decision has been taken.
  onnx::GraphProto& graph_;
  // Built once from the graph as passed in, so it never sees the pass's own rewrites.
  const GraphLookup lookup_;
  std::unordered_set<std::string> names_;
  // Tensors already tried as packed products.
  std::unordered_set<std::string> packed_done_;
  // Replacement nodes, paired with the positions they overwrite in run.
  std::vector<std::pair<std::size_t, onnx::NodeProto>> rewritten_nodes_;
  // Positions of MatMul and Add nodes to empty once their product has been split.
  std::vector<std::size_t> retired_;
  std::vector<Made> made_;
  std::vector<ImportProblem> problems_;
  Rewrites rewrites_;
};

}  // namespace

// A new Pass is built for each call, so its names and lookups come from the graph as it is at that
// moment.
std::expected<Rewrites, ImportError> rewrite_products(onnx::ModelProto& model) {
  return Pass(*model.mutable_graph()).run();
}

}  // namespace tessal_onnx::detail
