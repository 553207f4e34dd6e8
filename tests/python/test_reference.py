"""The reference evaluator on NumPy arrays, bit for bit the library's."""

import numpy as np
import pytest

import tessal
from documents import run_tessalc

CHECK = tessal.EncoderConfig(sequence=4, hidden=8, heads=2, feed_forward=16)


def ramp(config):
    """The end-to-end check's input: element i is (i - 9) / 16."""
    count = config.sequence * config.hidden
    return ((np.arange(count, dtype=np.float32) - np.float32(9)) / np.float32(16)).reshape(config.sequence,
                                                                                             config.hidden)


def f32_sum(values):
    """The C++ checksum's sum: one f32 addition at a time, in order."""
    total = np.float32(0)
    for value in values.ravel():
        total = np.float32(total + value)
    return total


def test_checksum_of_the_end_to_end_check():
    output = tessal.encoder_reference(ramp(CHECK), CHECK)
    assert output.dtype == np.float32 and output.shape == (4, 8)
    assert float(f32_sum(output)) == 107.4642333984375


@pytest.mark.parametrize("config", [CHECK, tessal.EncoderConfig(sequence=16, hidden=24, heads=3, feed_forward=40),
                                    tessal.EncoderConfig(sequence=5, hidden=10, heads=4, feed_forward=7)],
                         ids=["check", "three heads", "heads not dividing hidden"])
def test_outputs_equal_tessalc_reference_bit_for_bit(config, tessalc, tmp_path):
    run_tessalc(tessalc, "reference", "--sequence", str(config.sequence), "--hidden", str(config.hidden), "--heads",
                str(config.heads), "--feed-forward", str(config.feed_forward), "--input", "ramp", "--output",
                "out.bin", cwd=tmp_path)
    expected = (tmp_path / "out.bin").read_bytes()
    assert tessal.encoder_reference(ramp(config), config).astype("<f4").tobytes() == expected


def test_weights_as_arrays():
    weights = tessal.EncoderWeights.deterministic(CHECK)
    assert weights.wq[0, :4].tolist() == np.array([-0.95, -0.1, 0.75, 1.6], dtype=np.float32).tolist()
    assert [getattr(weights, name).shape for name in ("wq", "wk", "wv", "wo", "w1", "w2")] == [(8, 8)] * 4 + [
        (8, 16), (16, 8)]
    assert not weights.w1.flags.writeable
    arrays = {name: getattr(weights, name) for name in ("wq", "wk", "wv", "wo", "w1", "w2")}
    rebuilt = tessal.EncoderWeights(**arrays)
    assert rebuilt == weights
    x = ramp(CHECK)
    assert tessal.encoder_reference(x, CHECK, rebuilt).tobytes() == tessal.encoder_reference(x, CHECK).tobytes()
    changed = dict(arrays, w2=arrays["w2"] * 2)
    assert not np.array_equal(tessal.encoder_reference(x, CHECK, tessal.EncoderWeights(**changed)),
                              tessal.encoder_reference(x, CHECK))


def test_input_forms():
    x = ramp(CHECK)
    expected = tessal.encoder_reference(x, CHECK).tobytes()
    for form in (x.ravel(), x.astype(np.float64), x.tolist(), np.asfortranarray(x)):
        assert tessal.encoder_reference(form, CHECK).tobytes() == expected
    output = tessal.encoder_reference(x, CHECK)
    output[0, 0] = 5  # the output is the caller's own array
    assert tessal.encoder_reference(x, CHECK).tobytes() == expected


REJECTED = [
    ("input one row short", lambda: tessal.encoder_reference(np.zeros((3, 8), np.float32), CHECK), ValueError,
     r"input must have shape \(4, 8\), got \(3, 8\)"),
    ("input one element long", lambda: tessal.encoder_reference(np.zeros(33, np.float32), CHECK), ValueError,
     r"got \(33,\)"),
    ("no heads", lambda: tessal.encoder_reference(
        ramp(CHECK), tessal.EncoderConfig(sequence=4, hidden=8, heads=0, feed_forward=16)), tessal.CompileError,
     "encoder heads must be at least 1"),
    ("weights of another configuration", lambda: tessal.encoder_reference(
        ramp(CHECK), CHECK, tessal.EncoderWeights.deterministic(tessal.EncoderConfig(hidden=8, heads=2,
                                                                                     feed_forward=32))),
     tessal.CompileError, "encoder weight w1 size mismatch: 256 elements, expected 8 x 16"),
    ("weights past 64 bits", lambda: tessal.EncoderWeights.deterministic(
        tessal.EncoderConfig(hidden=2**40, heads=1)), ValueError, "do not fit in memory"),
    ("input past 64 bits", lambda: tessal.encoder_reference(
        ramp(CHECK), tessal.EncoderConfig(sequence=2**40, hidden=2**40, heads=1)), ValueError,
     "do not fit in memory"),
    ("negative dimension", lambda: tessal.EncoderConfig(hidden=-8), ValueError, "hidden must be an integer"),
    ("w2 transposed", lambda: tessal.EncoderWeights(
        wq=np.zeros((8, 8)), wk=np.zeros((8, 8)), wv=np.zeros((8, 8)), wo=np.zeros((8, 8)), w1=np.zeros((8, 16)),
        w2=np.zeros((8, 16))), ValueError, r"w2 must have shape \(16, 8\), got \(8, 16\)"),
    ("input of text", lambda: tessal.encoder_reference(np.array(["a"] * 32), CHECK), (TypeError, ValueError), None),
]


@pytest.mark.parametrize("call, error, match", [case[1:] for case in REJECTED], ids=[case[0] for case in REJECTED])
def test_rejected_evaluations(call, error, match):
    with pytest.raises(error, match=match):
        call()
