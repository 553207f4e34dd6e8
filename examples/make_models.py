#!/usr/bin/python3
"""Writes the sample ONNX models next to this script.

    /usr/bin/python3 examples/make_models.py

Uses only Debian's python3-onnx (its helper API); the weights come from a fixed
integer hash, so every run writes the same bytes.

- encoder.onnx: one transformer encoder layer shaped like tessalc's built-in
  encoder (sequence 32, hidden 64, 4 heads, feed-forward 256) in the form model
  exporters write: linear layers with biases, per-head reshape and transpose,
  scaled attention, LayerNormalization with scale and bias, GELU spelled out
  with Erf.
- encoder_2_layers.onnx: two such layers with a symbolic batch and sequence
  ([batch, sequence, 64]); import it with --dim batch=1 --dim sequence=32
  --squeeze-batch.
- encoder_mirror.onnx: the built-in encoder graph operation for operation,
  with the same names and shapes; it imports to exactly that graph.
"""

import os
import sys

from onnx import TensorProto, checker, helper

OPSET = 17
HERE = os.path.dirname(os.path.abspath(__file__))

SEQUENCE = 32
HIDDEN = 64
HEADS = 4
FEED_FORWARD = 256
HEAD_WIDTH = HIDDEN // HEADS
EPSILON = 1e-5
SQRT2 = 1.4142135623730951


def values(count, seed, centre=0.0, spread=0.1):
    """Deterministic values in centre +- spread/2 from a multiplicative hash."""
    result = []
    for index in range(count):
        hashed = ((index + 1) * 2654435761 + seed * 40503) % 4294967296
        result.append(centre + (hashed / 4294967296.0 - 0.5) * spread)
    return result


def floats(name, dims, seed, centre=0.0):
    count = 1
    for extent in dims:
        count *= extent
    return helper.make_tensor(name, TensorProto.FLOAT, dims, values(count, seed, centre))


def scalar(name, value):
    return helper.make_tensor(name, TensorProto.FLOAT, [], [value])


def int64s(name, vals):
    return helper.make_tensor(name, TensorProto.INT64, [len(vals)], vals)


class Builder:
    """Collects nodes and initializers; every tensor name carries the layer prefix."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.seed = 0

    def node(self, op_type, inputs, output, **attributes):
        self.nodes.append(helper.make_node(op_type, inputs, [output], name=output, **attributes))
        return output

    def weight(self, name, dims, centre=0.0):
        self.seed += 1
        self.initializers.append(floats(name, dims, self.seed, centre))
        return name

    def constant_node(self, name, value):
        """A scalar Constant node, as exporters write for literals in the code."""
        self.nodes.append(helper.make_node("Constant", [], [name], name=name, value=scalar(name, value)))
        return name

    def linear(self, prefix, x, rows_in, rows_out):
        w = self.weight(prefix + ".weight", [rows_in, rows_out])
        b = self.weight(prefix + ".bias", [rows_out])
        product = self.node("MatMul", [x, w], prefix + "/MatMul")
        return self.node("Add", [product, b], prefix + "/Add")

    def layer_norm(self, prefix, x):
        scale = self.weight(prefix + ".weight", [HIDDEN], centre=1.0)
        bias = self.weight(prefix + ".bias", [HIDDEN])
        return self.node("LayerNormalization", [x, scale, bias], prefix + "/LayerNormalization",
                         axis=-1, epsilon=EPSILON)

    def gelu(self, prefix, x):
        # x * 0.5 computed first, then times (1 + erf(x / sqrt(2))): one of the
        # orderings exporters write.
        half = self.constant_node(prefix + "/half", 0.5)
        halved = self.node("Mul", [x, half], prefix + "/Mul")
        root = self.constant_node(prefix + "/sqrt2", SQRT2)
        scaled = self.node("Div", [x, root], prefix + "/Div")
        erf = self.node("Erf", [scaled], prefix + "/Erf")
        one = self.constant_node(prefix + "/one", 1.0)
        shifted = self.node("Add", [erf, one], prefix + "/Add")
        return self.node("Mul", [halved, shifted], prefix + "/Mul_1")

    def encoder_layer(self, prefix, x, batched):
        """One encoder layer. `batched` activations are [batch, sequence, hidden]."""
        lead = [0] if batched else []
        offset = len(lead)
        heads_shape = self.shape(prefix + "/heads_shape", lead + [0 if batched else SEQUENCE, HEADS, HEAD_WIDTH])
        merged_shape = self.shape(prefix + "/merged_shape", lead + [0, -1])

        def axes(*order):
            return list(range(offset)) + [axis + offset for axis in order]

        norm1 = self.layer_norm(prefix + "/ln1", x)
        q = self.linear(prefix + "/attention/query", norm1, HIDDEN, HIDDEN)
        k = self.linear(prefix + "/attention/key", norm1, HIDDEN, HIDDEN)
        v = self.linear(prefix + "/attention/value", norm1, HIDDEN, HIDDEN)
        q = self.node("Reshape", [q, heads_shape], prefix + "/attention/query/Reshape")
        q = self.node("Transpose", [q], prefix + "/attention/query/Transpose", perm=axes(1, 0, 2))
        k = self.node("Reshape", [k, heads_shape], prefix + "/attention/key/Reshape")
        k = self.node("Transpose", [k], prefix + "/attention/key/Transpose", perm=axes(1, 2, 0))
        v = self.node("Reshape", [v, heads_shape], prefix + "/attention/value/Reshape")
        v = self.node("Transpose", [v], prefix + "/attention/value/Transpose", perm=axes(1, 0, 2))
        scores = self.node("MatMul", [q, k], prefix + "/attention/MatMul")
        divisor = prefix + "/attention/scale"
        self.initializers.append(scalar(divisor, float(HEAD_WIDTH) ** 0.5))
        scores = self.node("Div", [scores, divisor], prefix + "/attention/Div")
        probs = self.node("Softmax", [scores], prefix + "/attention/Softmax", axis=-1)
        context = self.node("MatMul", [probs, v], prefix + "/attention/MatMul_1")
        context = self.node("Transpose", [context], prefix + "/attention/Transpose", perm=axes(1, 0, 2))
        context = self.node("Reshape", [context, merged_shape], prefix + "/attention/Reshape")
        projected = self.linear(prefix + "/attention/output", context, HIDDEN, HIDDEN)
        residual = self.node("Add", [x, projected], prefix + "/Add")
        norm2 = self.layer_norm(prefix + "/ln2", residual)
        up = self.linear(prefix + "/ffn/up", norm2, HIDDEN, FEED_FORWARD)
        activated = self.gelu(prefix + "/ffn/gelu", up)
        down = self.linear(prefix + "/ffn/down", activated, FEED_FORWARD, HIDDEN)
        return self.node("Add", [residual, down], prefix + "/Add_1")

    def shape(self, name, vals):
        self.initializers.append(int64s(name, vals))
        return name


def model(builder, name, inputs, outputs):
    graph = helper.make_graph(builder.nodes, name, inputs, outputs, builder.initializers)
    result = helper.make_model(graph, producer_name="tessal examples", opset_imports=[helper.make_opsetid("", OPSET)])
    checker.check_model(result)
    return result


def encoder():
    builder = Builder()
    result = builder.encoder_layer("layer0", "input", batched=False)
    builder.node("Identity", [result], "output")
    return model(builder, "encoder",
                 [helper.make_tensor_value_info("input", TensorProto.FLOAT, [SEQUENCE, HIDDEN])],
                 [helper.make_tensor_value_info("output", TensorProto.FLOAT, [SEQUENCE, HIDDEN])])


def encoder_2_layers():
    builder = Builder()
    x = "input"
    for layer in range(2):
        x = builder.encoder_layer("layer%d" % layer, x, batched=True)
    builder.node("Identity", [x], "output")
    shape = ["batch", "sequence", HIDDEN]
    return model(builder, "encoder_2_layers",
                 [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                 [helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)])


def encoder_mirror():
    """Operation for operation, name for name, the built-in encoder graph."""
    builder = Builder()
    # A LayerNormalization scale of ones and no bias: the operation alone.
    builder.initializers.append(helper.make_tensor("ones", TensorProto.FLOAT, [HIDDEN], [1.0] * HIDDEN))
    for name, dims in (("wq", [HIDDEN, HIDDEN]), ("wk", [HIDDEN, HIDDEN]), ("wv", [HIDDEN, HIDDEN]),
                       ("wo", [HIDDEN, HIDDEN]), ("w1", [HIDDEN, FEED_FORWARD]), ("w2", [FEED_FORWARD, HIDDEN])):
        builder.weight(name, dims)
    # The built-in encoder's GELU is the tanh approximation with these constants.
    for name, value in (("gelu_scale", 0.7978846), ("gelu_cubic", 0.044715), ("one", 1.0), ("half", 0.5)):
        builder.initializers.append(scalar(name, value))
    node = builder.node
    node("LayerNormalization", ["input", "ones"], "norm1", axis=-1, epsilon=EPSILON)
    node("MatMul", ["norm1", "wq"], "q")
    node("MatMul", ["norm1", "wk"], "k")
    node("MatMul", ["norm1", "wv"], "v")
    node("Transpose", ["k"], "k_transpose", perm=[1, 0])
    node("MatMul", ["q", "k_transpose"], "attention_scores")
    node("Softmax", ["attention_scores"], "attention_softmax", axis=1)
    node("MatMul", ["attention_softmax", "v"], "attention_context")
    node("MatMul", ["attention_context", "wo"], "attention_projection")
    node("Add", ["input", "attention_projection"], "attention_residual")
    node("LayerNormalization", ["attention_residual", "ones"], "norm2", axis=-1, epsilon=EPSILON)
    node("MatMul", ["norm2", "w1"], "ffn_up")
    # (x * 0.5) * (1 + tanh(0.7978846 * (x + 0.044715 * (x * (x * x))))), as the reference computes it.
    node("Mul", ["ffn_up", "half"], "ffn_gelu/Half")
    node("Mul", ["ffn_up", "ffn_up"], "ffn_gelu/Square")
    node("Mul", ["ffn_up", "ffn_gelu/Square"], "ffn_gelu/Cube")
    node("Mul", ["gelu_cubic", "ffn_gelu/Cube"], "ffn_gelu/Term")
    node("Add", ["ffn_up", "ffn_gelu/Term"], "ffn_gelu/Inner")
    node("Mul", ["gelu_scale", "ffn_gelu/Inner"], "ffn_gelu/Scaled")
    node("Tanh", ["ffn_gelu/Scaled"], "ffn_gelu/Tanh")
    node("Add", ["one", "ffn_gelu/Tanh"], "ffn_gelu/Add")
    node("Mul", ["ffn_gelu/Half", "ffn_gelu/Add"], "ffn_gelu")
    node("MatMul", ["ffn_gelu", "w2"], "ffn_down")
    node("Add", ["attention_residual", "ffn_down"], "ffn_residual")
    return model(builder, "encoder_mirror",
                 [helper.make_tensor_value_info("input", TensorProto.FLOAT, [SEQUENCE, HIDDEN])],
                 [helper.make_tensor_value_info("ffn_residual", TensorProto.FLOAT, [SEQUENCE, HIDDEN])])


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else HERE
    for name, make in (("encoder.onnx", encoder), ("encoder_2_layers.onnx", encoder_2_layers),
                       ("encoder_mirror.onnx", encoder_mirror)):
        path = os.path.join(target, name)
        with open(path, "wb") as out:
            out.write(make().SerializeToString())
        print("wrote %s (%d bytes)" % (path, os.path.getsize(path)))


if __name__ == "__main__":
    main()
