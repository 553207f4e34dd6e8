"""Compiles the default encoder layer for 64 tiles and draws its SRAM use.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/memory_plot.py encoder_memory.png

The picture has two halves: on the left how many KiB every tile holds in
every phase, on the right the regions of the tile with the highest peak, each
a rectangle spanning its addresses and the phases it is live in.
"""

import argparse

import tessal
import tessal.plot


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", default="encoder_memory.png", help="PNG file to write")
    parser.add_argument("--tiles", type=int, default=64, help="tiles to compile for (default 64)")
    arguments = parser.parse_args()

    graph = tessal.encoder_graph()
    result = tessal.compile(graph, tile_count=arguments.tiles)
    title = (f"default encoder layer (sequence 32, hidden 64, 4 heads, feed-forward 256) on {result.tile_count} "
             f"tiles: {len(result.schedule.phases)} phases, {len(result.allocations)} allocations")
    tessal.plot.save_memory_png(result, arguments.output, title=title)
    print(f"wrote {arguments.output}")


if __name__ == "__main__":
    main()
