"""CompileResult.memory_attribution: every tile's peak SRAM taken apart."""

import pytest

import tessal

if not hasattr(tessal.CompileResult, "memory_attribution"):
    pytest.skip("the compiler library of this build has no memory attribution", allow_module_level=True)


@pytest.fixture(scope="module")
def encoder():
    return tessal.compile(tessal.encoder_graph())


def test_parts_add_up_to_every_tiles_peak(encoder):
    attribution = encoder.memory_attribution()
    assert [tile.tile for tile in attribution.tiles] == list(range(64))
    for tile in attribution.tiles:
        parts = tile.parts
        assert parts.staging_window + parts.live + parts.gaps == tile.peak_sram == encoder.peaks[tile.tile]
        assert sum(a.size for a in tile.live_allocations) >= parts.live
    summary = attribution.summary
    assert (summary.peak_sram, summary.peak_tiles, summary.tiles, summary.allocations) == (
        41984, list(range(8)), 64, 388)
    assert summary.total_staging_window + summary.total_live + summary.total_gaps == summary.total_peak_sram
    assert sum(summary.tiles_by_peak.values()) == 64


def test_live_allocations_carry_the_tensor_names(encoder):
    live = encoder.memory_attribution().tiles[0].live_allocations
    assert [a.size for a in live] == sorted((a.size for a in live), reverse=True)
    assert {"input", "wq"} <= {a.tensor_name for a in live}
    assert all(a.kind.is_home for a in live)
    lowered = tessal.lower_schedule(encoder.schedule).memory_attribution()
    assert lowered.tiles[0].live_allocations[0].tensor_name == ""


def test_windows_of_a_schedule_lowered_as_it_stands():
    result = tessal.compile(tessal.encoder_graph(), exchange_base=0x50100, data_base=0x60000)
    lowered = tessal.lower_schedule(result.schedule)
    with pytest.raises(tessal.CompileError) as raised:
        lowered.memory_attribution()  # the default windows do not fit this schedule
    assert raised.value.kind == "Graph"
    expected = result.memory_attribution()
    given = lowered.memory_attribution(exchange_base=0x50100, data_base=0x60000)
    assert [t.parts for t in given.tiles] == [t.parts for t in expected.tiles]
    assert given.summary == expected.summary
    with pytest.raises(ValueError, match="data_limit"):
        result.memory_attribution(data_limit=-1)
