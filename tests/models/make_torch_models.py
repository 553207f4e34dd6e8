#!/usr/bin/python3
"""Writes the corpus of models as PyTorch exports them, next to this script.

    /usr/bin/python3 tests/models/make_torch_models.py [OUT_DIR]

Needs Debian's python3-torch (1.13) and python3-onnx; it is run by hand on a
developer's machine when the corpus changes, never in CI, and the files it
writes are committed. Every run writes the same bytes: the weights and inputs
come from fixed seeds, and the exporter is given nothing that varies.

Each model is exported with torch.onnx.export at its defaults (eval mode,
constant folding on, but for encoder_layer_unfolded), input "x" and output "y":

- encoder_layer_{bf,sf}_b{1,2}_{post,pre}_{relu,gelu}: nn.TransformerEncoderLayer
  (d_model 32, 2 heads, feed-forward 64, sequence 8), batch-first ([B, 8, 32])
  or sequence-first ([8, B, 32]), batch B of 1 or 2, norm_first false (post)
  or true (pre), ReLU or GELU, at opsets 14 and 17.
- encoder_2_layers: nn.TransformerEncoder of two batch-first layers (d_model
  64, 4 heads, feed-forward 128, sequence 16, batch 1), at opsets 14 and 17.
- encoder_layer_dynamic: encoder_layer_bf_b1_post_relu's weights exported with
  dynamic axes "batch" and "sequence" on x and y, at opsets 14 and 17; fix them
  with --dim batch=1 --dim sequence=8 to import its static twin.
- encoder_layer_unfolded: encoder_layer_bf_b1_post_relu's weights exported
  with do_constant_folding=False, at opsets 14 and 17: each weight reaches its
  product through a Transpose, and the shape arithmetic is left as written.
- bert_layer: a BERT layer written by hand (nn.Linear, view/permute, matmul,
  softmax, nn.LayerNorm, GELU; d_model 64, 4 heads, feed-forward 128,
  sequence 16, batch 1), at opsets 14 and 17.
- causal_self_attention: causal self-attention as GPT-style code writes it
  (one packed nn.Linear split three ways, scores masked with masked_fill of
  -inf under a lower-triangular buffer; d_model 32, 2 heads, sequence 8,
  batch 1), at opsets 14 and 17.
- pre_norm_block_fresh: a pre-norm attention block (nn.LayerNorm,
  nn.MultiheadAttention, two nn.Linear; d_model 32, 2 heads, feed-forward
  64, batch-first [1, 8, 32]) with the parameters PyTorch initialises it
  with, not drawn afresh: its equal parameters (zero biases) reach their
  operators through Identity nodes of one stored tensor, as in any model
  whose parameters repeat one another, at opsets 14 and 17.

Every opset-14 export is also re-stamped as opset 18 and every opset-17 export
as opset 21 (see restamp()), so that each operator whose form changed after 17
appears in both forms: at 18 the reductions take their axes as an input (the
spelled-out layer norm of opset 14 has ReduceMean), and from 18 to 21 no
operator these models use changed its meaning.

Beside the models: NAME.x.npy (the input) and NAME.y.npy (PyTorch's output),
shared by every opset of one NAME, and MANIFEST.json listing each model file
with its opset, inputs, outputs and the dimensions to fix with --dim.
"""

import io
import json
import math
import os
import sys

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))

# IR version each written opset goes with.
IR_VERSIONS = {14: 7, 17: 8, 18: 8, 21: 10}
RESTAMPED = {14: 18, 17: 21}
# Exported with constant folding off: the exporter leaves the weights' transposes to run.
UNFOLDED = {"encoder_layer_unfolded"}
REDUCTIONS_WITH_AXES_INPUT_FROM_18 = {
    "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp", "ReduceMax", "ReduceMean", "ReduceMin",
    "ReduceProd", "ReduceSumSquare",
}


def randomize(module, seed):
    """Every parameter drawn afresh, so no bias is zero and no norm the identity."""
    generator = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, parameter in module.named_parameters():
            fan_in = parameter.shape[-1] if parameter.dim() > 1 else 1
            values = torch.randn(parameter.shape, generator=generator) / math.sqrt(fan_in)
            if name.endswith("norm1.weight") or name.endswith("norm2.weight") or name.endswith("LayerNorm.weight"):
                values = 1.0 + 0.1 * values
            parameter.copy_(values)
    module.eval()
    return module


class BertLayer(nn.Module):
    """One BERT encoder layer as people write it by hand."""

    def __init__(self, hidden, heads, feed_forward):
        super().__init__()
        self.heads = heads
        self.head_width = hidden // heads
        self.query = nn.Linear(hidden, hidden)
        self.key = nn.Linear(hidden, hidden)
        self.value = nn.Linear(hidden, hidden)
        self.attention_output = nn.Linear(hidden, hidden)
        self.attention_norm = nn.LayerNorm(hidden, eps=1e-12)
        self.intermediate = nn.Linear(hidden, feed_forward)
        self.output = nn.Linear(feed_forward, hidden)
        self.output_norm = nn.LayerNorm(hidden, eps=1e-12)

    def split_heads(self, x):
        batch, sequence, _ = x.shape
        return x.view(batch, sequence, self.heads, self.head_width).permute(0, 2, 1, 3)

    def forward(self, x):
        batch, sequence, hidden = x.shape
        q = self.split_heads(self.query(x))
        k = self.split_heads(self.key(x))
        v = self.split_heads(self.value(x))
        scores = torch.matmul(q, k.permute(0, 1, 3, 2)) / math.sqrt(self.head_width)
        context = torch.matmul(torch.softmax(scores, dim=-1), v)
        context = context.permute(0, 2, 1, 3).reshape(batch, sequence, hidden)
        attended = self.attention_norm(x + self.attention_output(context))
        expanded = nn.functional.gelu(self.intermediate(attended))
        return self.output_norm(attended + self.output(expanded))


class CausalSelfAttention(nn.Module):
    """Causal self-attention as GPT-style code writes it: one packed
    projection split three ways, and the scores masked with masked_fill of
    -inf where a lower-triangular buffer is 0."""

    def __init__(self, hidden, heads, sequence):
        super().__init__()
        self.heads = heads
        self.attention = nn.Linear(hidden, 3 * hidden)
        self.projection = nn.Linear(hidden, hidden)
        self.register_buffer("bias", torch.tril(torch.ones(sequence, sequence)).view(1, 1, sequence, sequence))

    def forward(self, x):
        batch, sequence, hidden = x.size()
        q, k, v = self.attention(x).split(hidden, dim=2)
        shape = (batch, sequence, self.heads, hidden // self.heads)
        q, k, v = (part.view(shape).transpose(1, 2) for part in (q, k, v))
        scores = (q @ k.transpose(-2, -1)) * (1.0 / math.sqrt(k.size(-1)))
        scores = scores.masked_fill(self.bias[:, :, :sequence, :sequence] == 0, float("-inf"))
        attended = (scores.softmax(dim=-1) @ v).transpose(1, 2).contiguous().view(batch, sequence, hidden)
        return self.projection(attended)


class PreNormBlock(nn.Module):
    """A pre-norm attention block whose norm is declared before the attention:
    at PyTorch's own initialisation the exporter stores the norm's zero bias
    and hands it to the attention's output projection (a Gemm's C) through
    Identity."""

    def __init__(self, hidden, heads, feed_forward):
        super().__init__()
        self.norm = nn.LayerNorm(hidden)
        self.attention = nn.MultiheadAttention(hidden, heads, batch_first=True)
        self.expand = nn.Linear(hidden, feed_forward)
        self.contract = nn.Linear(feed_forward, hidden)

    def forward(self, x):
        normed = self.norm(x)
        attended, _ = self.attention(normed, normed, normed, need_weights=False)
        x = x + attended
        return x + self.contract(torch.relu(self.expand(self.norm(x))))


def encoder_layer(batch_first, norm_first, activation, seed, hidden=32, heads=2, feed_forward=64):
    layer = nn.TransformerEncoderLayer(hidden, heads, dim_feedforward=feed_forward, dropout=0.1,
                                       activation=activation, batch_first=batch_first, norm_first=norm_first)
    return randomize(layer, seed)


def corpus():
    """(name, module, input shape, dynamic axes or None, {dimension: extent}) of every exported model."""
    models = []
    seed = 100
    for batch_first in (True, False):
        for batch in (1, 2):
            for norm_first in (False, True):
                for activation in ("relu", "gelu"):
                    seed += 1
                    name = "encoder_layer_{}_b{}_{}_{}".format("bf" if batch_first else "sf", batch,
                                                             "pre" if norm_first else "post", activation)
                    shape = [batch, 8, 32] if batch_first else [8, batch, 32]
                    models.append((name, encoder_layer(batch_first, norm_first, activation, seed), shape, None, {}))
    layer = nn.TransformerEncoderLayer(64, 4, dim_feedforward=128, batch_first=True)
    stack = randomize(nn.TransformerEncoder(layer, num_layers=2, enable_nested_tensor=False), 200)
    models.append(("encoder_2_layers", stack, [1, 16, 64], None, {}))
    dynamic = {"x": {0: "batch", 1: "sequence"}, "y": {0: "batch", 1: "sequence"}}
    models.append(("encoder_layer_dynamic", encoder_layer(True, False, "relu", 101), [1, 8, 32], dynamic,
                   {"batch": 1, "sequence": 8}))
    models.append(("encoder_layer_unfolded", encoder_layer(True, False, "relu", 101), [1, 8, 32], None, {}))
    models.append(("bert_layer", randomize(BertLayer(64, 4, 128), 300), [1, 16, 64], None, {}))
    models.append(("causal_self_attention", randomize(CausalSelfAttention(32, 2, 8), 500), [1, 8, 32], None, {}))
    # Left at PyTorch's own initialisation, the layer's zero biases are equal
    # tensors and so are its unit norm scales: the exporter stores each value
    # once and hands it to the other parameters through Identity nodes.
    torch.manual_seed(400)
    models.append(("pre_norm_block_fresh", PreNormBlock(32, 2, 64).eval(), [1, 8, 32], None, {}))
    return models


def export(module, example, opset, dynamic_axes, fold):
    buffer = io.BytesIO()
    torch.onnx.export(module, (example,), buffer, opset_version=opset, input_names=["x"], output_names=["y"],
                      dynamic_axes=dynamic_axes, do_constant_folding=fold)
    model = onnx.load_from_string(buffer.getvalue())
    model.ir_version = IR_VERSIONS[opset]
    return model


def restamp(model, opset):
    """The model as opset `opset` (18 or later) writes it: the reductions' axes
    as an int64 input rather than an attribute, and Split given num_outputs
    where it has no split input. The other operators of these models kept
    their meaning from 17 to 21."""
    restamped = onnx.ModelProto()
    restamped.CopyFrom(model)
    restamped.ir_version = IR_VERSIONS[opset]
    for entry in restamped.opset_import:
        if entry.domain in ("", "ai.onnx"):
            entry.version = opset
    graph = restamped.graph
    for node in graph.node:
        if node.domain not in ("", "ai.onnx"):
            raise ValueError("node {} of domain {} cannot be re-stamped".format(node.name, node.domain))
        if node.op_type in REDUCTIONS_WITH_AXES_INPUT_FROM_18:
            axes = [attribute for attribute in node.attribute if attribute.name == "axes"]
            if axes:
                name = node.output[0] + "_axes"
                graph.initializer.append(helper.make_tensor(name, onnx.TensorProto.INT64, [len(axes[0].ints)],
                                                            list(axes[0].ints)))
                node.attribute.remove(axes[0])
                node.input.append(name)
        elif node.op_type == "Split" and (len(node.input) < 2 or not node.input[1]):
            node.attribute.append(helper.make_attribute("num_outputs", len(node.output)))
    return restamped


def op_histogram(model):
    counts = {}
    for node in model.graph.node:
        counts[node.op_type] = counts.get(node.op_type, 0) + 1
    return dict(sorted(counts.items()))


def value_entries(values, npy, dimensions):
    entries = []
    for value in values:
        dims = []
        for dim in value.type.tensor_type.shape.dim:
            dims.append(dim.dim_value if dim.HasField("dim_value") else dim.dim_param)
        entries.append({"name": value.name, "shape": dims, "npy": npy})
    return entries


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else HERE
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    manifest = []
    for name, module, shape, dynamic_axes, dimensions in corpus():
        example = torch.randn(shape, generator=torch.Generator().manual_seed(hash_name(name)))
        # With gradients on, the layers run the same composite path the
        # exporter traces rather than their fused inference kernels.
        with torch.enable_grad():
            expected = module(example).detach()
        np.save(os.path.join(out, name + ".x.npy"), example.numpy())
        np.save(os.path.join(out, name + ".y.npy"), expected.numpy())
        for opset in (14, 17):
            exported = export(module, example, opset, dynamic_axes, name not in UNFOLDED)
            for model, written_opset in ((exported, opset), (restamp(exported, RESTAMPED[opset]), RESTAMPED[opset])):
                file = "{}.op{}.onnx".format(name, written_opset)
                data = model.SerializeToString()
                with open(os.path.join(out, file), "wb") as stream:
                    stream.write(data)
                manifest.append({
                    "file": file,
                    "opset": written_opset,
                    "exported_at": opset,
                    "bytes": len(data),
                    "nodes": len(model.graph.node),
                    "operators": op_histogram(model),
                    "inputs": value_entries(model.graph.input, name + ".x.npy", dimensions),
                    "outputs": value_entries(model.graph.output, name + ".y.npy", dimensions),
                    "dimensions": dimensions,
                })
    with open(os.path.join(out, "MANIFEST.json"), "w") as stream:
        json.dump({"generator": "tests/models/make_torch_models.py", "torch": torch.__version__.split("a")[0],
                   "models": manifest}, stream, indent=1, sort_keys=True)
        stream.write("\n")


def hash_name(name):
    """A seed from the name that does not depend on Python's string hashing."""
    seed = 0
    for character in name.encode():
        seed = (seed * 131 + character) % 2147483647
    return seed


if __name__ == "__main__":
    main()
