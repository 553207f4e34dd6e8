#!/usr/bin/python3
"""Browser tests of the compile report: tessalc writes a report, headless
Chromium draws it, and the numbers the page shows must equal those of the
libraries (report_facts) and of tessalc's JSON document.

    report_browser_test.py TESSALC REPORT_FACTS WORK_DIR CASE

CASE is "encoder" (the default encoder), "failing" (the encoder with a home
window too small for it) or "screenshot" (the heatmap is drawn). Exits 77 when
Chromium is missing, which ctest reports as skipped.
"""

import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_page  # noqa: E402

FAILS = []


def expect_equal(what, shown, expected):
    if shown != expected:
        FAILS.append("%s: the page shows %r, expected %r" % (what, shown, expected))


def check_rendered(page):
    if page.script_errors():
        FAILS.append("script errors: %s" % page.script_errors())
    if not page.rendered():
        FAILS.append("the page's script did not run to its end")


def encoder_case(tessalc, facts_tool, work):
    report = os.path.join(work, "report.html")
    document = os.path.join(work, "result.json")
    report_page.run([tessalc, "compile", "--encoder", "--report", report, "--json", document], 0)
    facts = json.loads(report_page.run([facts_tool], 0))
    schedule = json.load(open(document))["schedule"]
    page = report_page.load_page(report)
    check_rendered(page)

    peaks = schedule["peak_sram"]
    # Against the JSON document.
    expect_equal("peak", page.number("peak-bytes"), max(peaks.values()))
    expect_equal("tiles with data", page.number("tile-count"), len(peaks))
    expect_equal("tile count", page.number("tile-total"), schedule["tile_count"])
    expect_equal("phases", page.number("phase-count"), len(schedule["phases"]))
    expect_equal("exchange phases", page.number("exchange-phase-count"),
                 sum(1 for phase in schedule["phases"] if phase["kind"] == "Exchange"))
    expect_equal("allocations", page.number("allocation-count"), len(schedule["allocations"]))
    # Against the libraries.
    expect_equal("peak (library)", page.number("peak-bytes"), facts["peak"])
    expect_equal("peak tile", page.number("peak-tile"), facts["peak_tile"])
    parts = [page.number("peak-staging"), page.number("peak-live"), page.number("peak-gaps")]
    expect_equal("peak parts", parts, facts["parts"])
    expect_equal("parts add up", sum(parts), facts["peak"])
    expect_equal("tiles with data (library)", page.number("tile-count"), facts["tiles"])
    expect_equal("phases (library)", page.number("phase-count"), facts["phases"])
    # The drill-down opens on the peak tile.
    expect_equal("drill-down tile", page.number("tile-number"), facts["peak_tile"])
    expect_equal("drill-down peak", page.number("tile-peak"), facts["peak"])
    expect_equal("drill-down parts", [page.number("tile-staging"), page.number("tile-live"),
                                      page.number("tile-gaps")], facts["parts"])

    shown = page.exchange_phases()
    expect_equal("exchange phases listed", sorted(shown), sorted(int(phase) for phase in facts["slots"]))
    for phase, slots in facts["slots"].items():
        expect_equal("slots of phase %s" % phase, shown.get(int(phase), {}).get("slot-count"), slots)


def failing_case(tessalc, facts_tool, work):
    report = os.path.join(work, "report.html")
    document = os.path.join(work, "error.json")
    limit = "0x5a000"
    report_page.run([tessalc, "compile", "--encoder", "--data-limit", limit, "--report", report,
                     "--json", document], 1)
    facts = json.loads(report_page.run([facts_tool, "--data-limit", limit], 0))
    written = json.load(open(document))
    error = written["error"]
    page = report_page.load_page(report)
    check_rendered(page)
    expect_equal("failed stage", page.by_id("failure-stage").text(), error["stage"])
    expect_equal("failed stage (library)", page.by_id("failure-stage").text(), facts["failure"]["stage"])
    expect_equal("failure", page.by_id("failure-message").text(), error["message"])
    expect_equal("failure (library)", page.by_id("failure-message").text(), facts["failure"]["message"])
    # The diagnosis, against the error document's and the library's.
    diagnosis = written["diagnosis"]
    library = facts["failure"]["diagnosis"]
    expect_equal("failing tile", page.number("failing-tile"), diagnosis["tile"])
    expect_equal("failing tensor", page.by_id("failing-tensor").text(), diagnosis["tensor_name"])
    for field, shown in (("tile", "failing-tile"), ("size", "failing-size"), ("window_bytes", "failing-window-bytes"),
                         ("live_bytes", "failing-live"), ("free_bytes", "failing-free"),
                         ("largest_free_block", "failing-largest-free")):
        expect_equal(field + " (library)", page.number(shown), library[field])
        expect_equal(field, page.number(shown), diagnosis[field])
    expect_equal("allocations listed", len(page.by_id("failing-allocations").find_all(lambda node: node.tag == "tr")) - 1, library["live"])
    expect_equal("hinted limit", page.by_id("fitting-limit").text(), "--data-limit %#x" % library["fitting_limit"])
    for absent in ("heatmap", "peak-bytes"):
        if page.has_id(absent):
            FAILS.append("a failed run's page shows #%s" % absent)


def screenshot_case(tessalc, facts_tool, work):
    from PIL import Image  # python3-pil, installed by scripts/setup.sh --tests

    report = os.path.join(work, "report.html")
    screenshot = os.path.join(work, "report.png")
    report_page.run([tessalc, "compile", "--encoder", "--report", report], 0)
    page = report_page.load_page(report)
    check_rendered(page)
    # Where the page drew the map, in CSS pixels of a window of the same size.
    left, top, width, height = (int(value) for value in page.by_id("heatmap").attributes["data-plot"].split(","))
    report_page.run_chromium(report, "--screenshot=" + screenshot)
    image = Image.open(screenshot).convert("RGB")
    if top + height > image.height or left + width > image.width:
        FAILS.append("the heatmap (%d,%d %dx%d) lies outside the %dx%d screenshot" % (
            left, top, width, height, image.width, image.height))
        return
    plot = image.crop((left, top, left + width, top + height))
    colors = plot.getcolors(maxcolors=1 << 20) or []
    background = image.getpixel((5, 5))
    painted = sum(count for count, color in colors if color != background and color != (255, 255, 255))
    if len(colors) < 8:
        FAILS.append("the heatmap shows %d colours; it is not drawn" % len(colors))
    if painted < 0.9 * width * height:
        FAILS.append("only %d of %d heatmap pixels are painted" % (painted, width * height))


def main():
    tessalc, facts_tool, work, case = sys.argv[1:5]
    report_page.require_chromium()
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        {"encoder": encoder_case, "failing": failing_case, "screenshot": screenshot_case}[case](tessalc, facts_tool, work)
    except AssertionError as error:
        FAILS.append(str(error))
    if FAILS:
        print("\n".join(FAILS))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
