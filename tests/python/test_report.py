"""CompileResult.report_html and write_report, the HTML compile report, and
trace_json and write_trace, the trace, rendered by the report library."""

import json
import os

import pytest

import tessal

DATA_OPEN = '<script type="application/json" id="report-data">'


def report_data(page):
    """The data block the page draws."""
    begin = page.index(DATA_OPEN) + len(DATA_OPEN)
    return json.loads(page[begin:page.index("</script>", begin)])


@pytest.fixture(scope="module")
def encoder():
    return tessal.compile(tessal.encoder_graph())


def test_report_shows_the_results_figures(encoder):
    page = encoder.report_html(title="default encoder")
    assert page.startswith("<!DOCTYPE html>")
    assert "<title>default encoder" in page
    data = report_data(page)
    attribution = encoder.memory_attribution()
    assert data["title"] == "default encoder"
    assert data["producer"] == "tessal " + tessal.__version__
    assert data["memory"]["summary"]["peak"] == max(encoder.peaks) == attribution.summary.peak_sram
    assert data["options"]["tile_count"] == 64
    assert data["stages"]["name"] == ["compile", "lower_exchanges", "lower_tile_programs", "tile_commands"]
    assert len(data["phases"]["exchange"]) == len(encoder.schedule.phases)
    assert [e["phase"] for e in data["exchanges"]] == [p.phase for p in encoder.lowered_exchanges]
    # Nothing is fetched: no URL a browser would load.
    assert "http://" not in page and "https://" not in page


def test_report_of_a_lowered_schedule_names_its_windows():
    result = tessal.compile(tessal.encoder_graph(), exchange_base=0x50100, data_base=0x60000)
    lowered = tessal.lower_schedule(result.schedule)
    with pytest.raises(tessal.CompileError) as raised:
        lowered.report_html()  # the default windows do not fit this schedule
    assert raised.value.kind == "Graph"
    data = report_data(lowered.report_html(exchange_base=0x50100, data_base=0x60000))
    assert data["graph"]["source"] == "schedule"
    assert data["memory"]["summary"]["peak"] == max(result.peaks)


def test_files_are_written_whole_or_not_at_all(encoder, tmp_path):
    encoder.write_report(tmp_path / "report.html", title="encoder")
    encoder.write_trace(os.fspath(tmp_path / "trace.json"))
    assert (tmp_path / "report.html").read_text(encoding="utf-8") == encoder.report_html(title="encoder")
    assert json.loads((tmp_path / "trace.json").read_text())["otherData"]["producer"] == "tessal " + tessal.__version__

    # A report that cannot be made leaves the file there as it was, and no temporary file.
    lowered = tessal.lower_schedule(
        tessal.compile(tessal.encoder_graph(), exchange_base=0x50100, data_base=0x60000).schedule)
    (tmp_path / "kept.html").write_text("before")
    with pytest.raises(tessal.CompileError):
        lowered.write_report(tmp_path / "kept.html")
    with pytest.raises(tessal.CompileError):
        lowered.write_report(tmp_path / "absent.html")
    assert (tmp_path / "kept.html").read_text() == "before"
    assert sorted(os.listdir(tmp_path)) == ["kept.html", "report.html", "trace.json"]
    with pytest.raises(FileNotFoundError):
        encoder.write_report(tmp_path / "no such directory" / "report.html")


def test_trace_spans_of_one_track_never_overlap(encoder):
    trace = json.loads(encoder.trace_json(title="encoder"))
    spans = {}
    for event in trace["traceEvents"]:
        assert {"name", "ph", "pid", "tid"} <= event.keys()
        if event["ph"] == "X":
            # Times are written to the nanosecond; compared as floats, 12.345 + 0.678
            # may come out above 13.023 though the text meets exactly.
            start, length = round(event["ts"] * 1000), round(event["dur"] * 1000)
            spans.setdefault((event["pid"], event["tid"]), []).append((start, start + length))
    assert spans
    for track in spans.values():
        track.sort()
        assert all(end <= start for (_, end), (start, _) in zip(track, track[1:]))


def test_report_arguments_are_checked(encoder):
    with pytest.raises(ValueError, match="data_limit"):
        encoder.report_html(data_limit=1 << 32)
    with pytest.raises(TypeError):
        encoder.report_html(title=3)
    with pytest.raises(TypeError):
        encoder.report_html("title")  # keywords only
