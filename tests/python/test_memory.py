"""CompileResult.memory_attribution, every tile's peak SRAM taken apart, and
tessal.diagnose_memory, why a graph does not fit."""

import pytest

import tessal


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


# Each window's limit lowered until the default encoder fails: the option, its
# value, compile's message and the window the diagnosis names.
OUT_OF_MEMORY = [
    ("data_limit", 0x5A000, "tile 0 exceeds data limit allocating q", tessal.MemoryWindow.Home),
    ("exchange_limit", 0x50100, "tile 4 exceeds data limit allocating tensor 13 exchange staging",
     tessal.MemoryWindow.Staging),
]


@pytest.mark.parametrize("option, limit, message, window", OUT_OF_MEMORY)
def test_a_graph_that_does_not_fit_is_diagnosed_and_the_hint_compiles(option, limit, message, window):
    graph = tessal.encoder_graph()
    with pytest.raises(tessal.CompileError) as raised:
        tessal.compile(graph, **{option: limit})
    assert (raised.value.kind, raised.value.message) == ("Memory", message)

    diagnosis = tessal.diagnose_memory(graph, **{option: limit})
    # compile's error carries the same diagnosis, and its time among the stages'.
    assert raised.value.diagnosis == diagnosis
    assert message.startswith(f"tile {diagnosis.tile} exceeds data limit")
    assert (diagnosis.window, diagnosis.window_limit) == (window, limit)
    assert diagnosis.window_bytes == diagnosis.live_bytes + diagnosis.free_bytes
    assert [a.size for a in diagnosis.live] == sorted((a.size for a in diagnosis.live), reverse=True)
    assert diagnosis.fragmentation == (diagnosis.free_bytes >= diagnosis.size)
    assert str(diagnosis).startswith(f"tile {diagnosis.tile} has no room in its ")
    assert diagnosis.debug_text().startswith("MemoryDiagnosis { tile: ")
    assert diagnosis == tessal.diagnose_memory(graph, **{option: limit})

    assert diagnosis.fitting_limit_compiles
    tessal.compile(graph, **{option: diagnosis.fitting_limit})
    with pytest.raises(tessal.CompileError):
        tessal.compile(graph, **{option: diagnosis.fitting_limit - 1})


def test_the_diagnosis_lists_the_allocations_that_held_the_window():
    diagnosis = tessal.diagnose_memory(tessal.encoder_graph(), data_limit=0x5A000)
    live = diagnosis.live
    assert len(live) == 8
    assert live[0].name == "input" and live[0].kind.is_home
    assert sum(a.size for a in live) == diagnosis.live_bytes
    del diagnosis  # the list keeps its record alive
    assert [a.name for a in live][:2] == ["input", "wq"]


@pytest.mark.parametrize("options", [{}, {"data_limit": 0xE0000}, {"tile_count": 0}],
                         ids=["fits", "fits with a limit", "fails for another reason"])
def test_no_diagnosis_unless_memory_ran_out(options):
    assert tessal.diagnose_memory(tessal.encoder_graph(), **options) is None


def test_a_compile_error_of_another_kind_carries_no_diagnosis():
    with pytest.raises(tessal.CompileError) as raised:
        tessal.compile(tessal.encoder_graph(), tile_count=0)
    assert raised.value.kind == "Graph" and raised.value.diagnosis is None


def test_diagnosis_arguments_are_checked():
    graph = tessal.encoder_graph()
    with pytest.raises(ValueError, match="data_limit"):
        tessal.diagnose_memory(graph, data_limit=-1)
    with pytest.raises(ValueError, match="tile_count"):
        tessal.diagnose_memory(graph, tile_count=1 << 16)
    with pytest.raises(TypeError):
        tessal.diagnose_memory("graph")
    with pytest.raises(TypeError):
        tessal.diagnose_memory(graph, 64)  # options are keywords only
