#!/usr/bin/python3
"""How fast headless Chromium renders a compile report.

    bench/report_render.py REPORT.html [RUNS]

Loads the report RUNS times (default 7), each in a fresh Chromium, and prints
the minimum and the median of: the time the page's script takes to parse its
data and draw everything (measured by the page itself, data-render-ms), and
the wall time of the whole Chromium run, next to the same run on an empty page.
For example, on the 12-layer stack over the whole board:

    build/release/tools/tessalc compile --encoder --sequence 128 --hidden 768 --heads 12 \\
        --feed-forward 3072 --tiles 1472 --layers 12 --report /tmp/stack.html
    bench/report_render.py /tmp/stack.html
"""

import os
import re
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
import report_page  # noqa: E402


def timed_dump(page):
    start = time.monotonic()
    dom = report_page.run_chromium(page, "--dump-dom")
    return dom, (time.monotonic() - start) * 1000.0


def main():
    report = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    report_page.require_chromium()
    with tempfile.NamedTemporaryFile("w", suffix=".html", delete=False) as empty:
        empty.write("<!DOCTYPE html><html><body>empty</body></html>")
    page_ms, wall_ms, empty_ms = [], [], []
    try:
        for _ in range(runs):
            dom, wall = timed_dump(report)
            found = re.search(r'data-render-ms="([0-9.]+)"', dom)
            if not found:
                sys.exit("the report did not finish drawing")
            page_ms.append(float(found.group(1)))
            wall_ms.append(wall)
            empty_ms.append(timed_dump(empty.name)[1])
    finally:
        os.unlink(empty.name)
    print("%s: %d bytes, %d runs" % (report, os.path.getsize(report), runs))
    for name, values in (("page script (parse + draw)", page_ms), ("chromium run, this page", wall_ms),
                         ("chromium run, empty page", empty_ms)):
        print("  %-28s min %8.1f ms   median %8.1f ms" % (name, min(values), statistics.median(values)))


if __name__ == "__main__":
    main()
