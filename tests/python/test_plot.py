"""tessal.plot: the memory pictures and the numbers under them."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tessal

pytest.importorskip("matplotlib")
import tessal.plot  # noqa: E402

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "memory_plot.py")


@pytest.fixture(scope="module")
def encoder():
    return tessal.compile(tessal.encoder_graph())


def test_import_does_not_load_matplotlib():
    code = "import sys, tessal; assert 'matplotlib' not in sys.modules; tessal.plot; assert 'matplotlib' in sys.modules"
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ)


def brute_force_in_use(result):
    phases = len(result.schedule.phases)
    usage = np.zeros((result.tile_count, phases), dtype=np.int64)
    for a in result.schedule.allocations:
        for phase in range(a.live_from, min(a.live_until, phases - 1) + 1):
            usage[a.tile, phase] += a.size
    return usage


@pytest.mark.parametrize("make", [tessal.encoder_graph,
                                  lambda: tessal.encoder_graph(sequence=16, hidden=32, heads=2, feed_forward=64,
                                                               layers=3)],
                         ids=["encoder", "three layers"])
def test_sram_in_use_counts_every_live_region(make):
    result = tessal.compile(make(), tile_count=40)
    np.testing.assert_array_equal(tessal.plot.sram_in_use(result), brute_force_in_use(result))


def test_peak_tile_is_the_lowest_tile_with_the_highest_peak(encoder):
    assert tessal.plot.peak_tile(encoder) == 0
    assert encoder.peaks[0] == encoder.peaks.max() == encoder.peaks[7] > encoder.peaks[8]


def test_heatmap_and_regions_are_labelled(encoder):
    figure = tessal.plot.memory_figure(encoder, title="encoder")
    heatmap, tile, colour_bar = figure.axes
    assert (heatmap.get_xlabel(), heatmap.get_ylabel()) == ("phase", "tile")
    assert "64 tiles, 17 phases" in heatmap.get_title()
    assert colour_bar.get_ylabel() == "KiB in use"
    assert tile.get_ylabel() == "SRAM address (KiB)" and "regions of tile 0: 22" in tile.get_title()
    names = {text.get_text() for text in tile.texts}
    assert {"input", "wq", "ffn_residual"} <= names


def test_staging_tile_and_bad_tiles(encoder):
    ax = tessal.plot.peak_tile_allocations(encoder, tile=4)
    assert "regions of tile 4" in ax.get_title()
    with pytest.raises(IndexError):
        tessal.plot.peak_tile_allocations(encoder, tile=64)


def test_save_memory_png_writes_a_png(encoder, tmp_path):
    path = tmp_path / "memory.png"
    tessal.plot.save_memory_png(encoder, path)
    assert path.read_bytes().startswith(PNG_SIGNATURE)


def test_example_script_writes_the_picture(tmp_path):
    path = tmp_path / "encoder_memory.png"
    process = subprocess.run([sys.executable, EXAMPLE, str(path)], capture_output=True, text=True, env=os.environ)
    assert process.returncode == 0, process.stderr
    assert path.read_bytes().startswith(PNG_SIGNATURE)
