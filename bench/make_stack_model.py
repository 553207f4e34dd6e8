"""Writes the 12-layer BERT-base sized encoder stack as an ONNX model (about
340 MB), for timing the import of a model of that size:

    /usr/bin/python3 bench/make_stack_model.py /tmp/encoder_12.onnx [LAYERS]

The layers are examples/make_models.py's, at sequence 128, hidden 768, 12
heads and feed-forward 3072; the weights are seeded random values (only their
size matters here). Keep the file out of the repository.
"""

import os
import sys

import numpy
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import make_models  # noqa: E402

make_models.SEQUENCE, make_models.HIDDEN, make_models.HEADS, make_models.FEED_FORWARD = 128, 768, 12, 3072
make_models.HEAD_WIDTH = make_models.HIDDEN // make_models.HEADS


def floats(name, dims, seed, centre=0.0):
    generator = numpy.random.default_rng(seed)
    count = int(numpy.prod(dims, dtype=numpy.int64))
    data = centre + (generator.random(count, dtype=numpy.float32) - 0.5) * 0.1
    return numpy_helper.from_array(data.astype(numpy.float32).reshape(dims), name)


def main():
    target = sys.argv[1]
    layers = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    make_models.floats = floats  # the pure-Python values take minutes at this size
    builder = make_models.Builder()
    x = "input"
    for layer in range(layers):
        x = builder.encoder_layer("layer%d" % layer, x, batched=False)
    builder.node("Identity", [x], "output")
    shape = [make_models.SEQUENCE, make_models.HIDDEN]
    graph = helper.make_graph(builder.nodes, "encoder_%d_layers" % layers,
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("output", TensorProto.FLOAT, shape)],
                              builder.initializers)
    model = helper.make_model(graph, producer_name="tessal bench",
                              opset_imports=[helper.make_opsetid("", make_models.OPSET)])
    with open(target, "wb") as out:
        out.write(model.SerializeToString())
    print("wrote %s (%d bytes)" % (target, os.path.getsize(target)))


if __name__ == "__main__":
    main()
