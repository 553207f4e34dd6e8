"""Pictures of a compiled result's SRAM, drawn with matplotlib.

``sram_heatmap`` shows how many bytes every tile holds in every phase;
``peak_tile_allocations`` shows the regions of the tile with the highest peak as
rectangles of address over lifetime; ``memory_figure`` puts both side by side
and ``save_memory_png`` writes that figure to a file. The functions draw on a
given matplotlib ``Axes`` or make their own figure; they never open a window.
"""

import numpy as np
from matplotlib.colors import ListedColormap
from matplotlib.figure import Figure
from matplotlib.patches import Patch, Rectangle
from matplotlib.collections import PatchCollection

from tessal._tessal import AllocationKind

_KIB = 1024.0
_HOME_COLOUR = "#4878a8"
_STAGING_COLOUR = "#e08a3c"
# Tensor names are written into the rectangles only when there are few of them.
_NAMED_REGIONS = 40


def _live_span(allocations, phases):
    """First phase and one past the last phase of every allocation, cut to the schedule.

    A region is in use from live_from to live_until, both included, as the
    planner places it; one that ends before it starts is in use in its first
    phase only.
    """
    start = np.minimum(allocations["live_from"], phases).astype(np.int64)
    end = np.minimum(allocations["live_until"], phases - 1).astype(np.int64) + 1
    return start, np.maximum(end, np.minimum(start + 1, phases))


def sram_in_use(result):
    """Bytes in use on every tile in every phase: an int64 array (tile_count, phases)."""
    phases = len(result.schedule.phases)
    allocations = result.allocations
    allocations = allocations[allocations["tile"] < result.tile_count]
    start, end = _live_span(allocations, phases)
    size = allocations["size"].astype(np.int64)
    change = np.zeros((result.tile_count, phases + 1), dtype=np.int64)
    np.add.at(change, (allocations["tile"], start), size)
    np.add.at(change, (allocations["tile"], end), -size)
    return np.cumsum(change, axis=1)[:, :phases]


def peak_tile(result):
    """The tile with the highest peak SRAM (the lowest such tile), or None without allocations."""
    peaks = result.peaks
    if peaks.size == 0 or peaks.max() == 0:
        return None
    return int(np.argmax(peaks))


def _axes(ax, size):
    if ax is not None:
        return ax
    return Figure(figsize=size, layout="constrained").add_subplot()


def sram_heatmap(result, ax=None):
    """Draws KiB in use per tile (rows) and phase (columns); returns the Axes."""
    ax = _axes(ax, (8, 5))
    usage = sram_in_use(result) / _KIB
    phases = usage.shape[1]
    image = ax.imshow(usage, aspect="auto", origin="lower", interpolation="nearest", cmap="viridis",
                      extent=(-0.5, phases - 0.5, -0.5, result.tile_count - 0.5))
    exchange = [index for index, phase in enumerate(result.schedule.phases) if phase.exchange is not None]
    if exchange:
        # Triangles on the lower edge mark the exchange phases.
        ax.scatter(exchange, np.zeros(len(exchange)), marker="^", s=28, color=_STAGING_COLOUR, clip_on=False,
                   zorder=3, transform=ax.get_xaxis_transform(), label="exchange phase")
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.11), frameon=False, fontsize=8)
    ax.set_title(f"SRAM in use per tile and phase ({result.tile_count} tiles, {phases} phases)")
    ax.set_xlabel("phase")
    ax.set_ylabel("tile")
    ax.figure.colorbar(image, ax=ax, label="KiB in use")
    return ax


def peak_tile_allocations(result, tile=None, ax=None):
    """Draws one tile's SRAM regions as rectangles of address (KiB) over lifetime (phases).

    The tile defaults to the one with the highest peak. Home regions and
    exchange staging buffers have their own colours; the dashed lines mark the
    staging and home windows. Returns the Axes.
    """
    ax = _axes(ax, (8, 5))
    if tile is None:
        tile = peak_tile(result)
    if tile is None:
        ax.set_title("no allocations")
        return ax
    if not 0 <= tile < result.tile_count:
        raise IndexError(f"tile {tile} out of range for {result.tile_count} tiles")
    phases = len(result.schedule.phases)
    allocations = result.allocations
    regions = allocations[allocations["tile"] == tile]
    if len(regions) == 0:
        ax.set_title(f"tile {tile}: no regions")
        return ax
    start, end = _live_span(regions, phases)
    staging = regions["kind"] == AllocationKind.EXCHANGE_STAGING
    rectangles = [Rectangle((first - 0.5, address / _KIB), last - first, size / _KIB)
                  for first, last, address, size in zip(start, end, regions["address"], regions["size"])]
    colours = ListedColormap([_HOME_COLOUR, _STAGING_COLOUR])
    collection = PatchCollection(rectangles, cmap=colours, edgecolor="white", linewidth=0.6)
    collection.set_array(staging.astype(float))
    collection.set_clim(0, 1)
    ax.add_collection(collection)

    if len(regions) <= _NAMED_REGIONS and result.graph is not None:
        names = [tensor.name for tensor in result.graph.tensors]
        for rectangle, tensor in zip(rectangles, regions["tensor"]):
            if tensor < len(names):
                x, y = rectangle.get_xy()
                label = ax.text(x + rectangle.get_width() / 2, y + rectangle.get_height() / 2, names[tensor],
                                ha="center", va="center", fontsize=6, color="white")
                # A name longer than its region is cut at the region's edge.
                label.set_clip_path(Rectangle((x, y), rectangle.get_width(), rectangle.get_height(),
                                              transform=ax.transData))

    low = int(regions["address"].min())
    high = int((regions["address"].astype(np.int64) + regions["size"]).max())
    margin = max((high - low) * 0.04, 64)
    options = result.options
    if options is not None:
        for address, label in ((options.exchange_base, "staging window"), (options.data_base, "home window")):
            if low - margin <= address <= high + margin:
                ax.axhline(address / _KIB, color="#555555", linestyle="--", linewidth=0.8)
                ax.annotate(label, (1.0, address / _KIB), xycoords=("axes fraction", "data"), xytext=(-4, -9),
                            textcoords="offset points", ha="right", fontsize=7, color="#555555")
    ax.set_xlim(-0.5, phases - 0.5)
    ax.set_ylim((low - margin) / _KIB, (high + margin) / _KIB)
    ax.set_title(f"regions of tile {tile}: {len(regions)}, peak SRAM {result.peaks[tile] / _KIB:g} KiB")
    ax.set_xlabel("phase (each region spans the phases it is live in)")
    ax.set_ylabel("SRAM address (KiB)")
    ax.legend(handles=[Patch(color=_HOME_COLOUR, label="home region"),
                       Patch(color=_STAGING_COLOUR, label="exchange staging buffer")],
              loc="upper center", bbox_to_anchor=(0.5, -0.11), ncols=2, frameon=False, fontsize=8)
    return ax


def memory_figure(result, tile=None, title=None):
    """A figure with the heatmap on the left and the peak tile's regions on the right."""
    figure = Figure(figsize=(15, 5.5), layout="constrained")
    heatmap_axes, tile_axes = figure.subplots(1, 2, width_ratios=(1.1, 1))
    sram_heatmap(result, ax=heatmap_axes)
    peak_tile_allocations(result, tile=tile, ax=tile_axes)
    if title:
        figure.suptitle(title)
    return figure


def save_memory_png(result, path, tile=None, title=None, dpi=120):
    """Writes memory_figure(result) to `path` as PNG."""
    memory_figure(result, tile=tile, title=title).savefig(path, format="png", dpi=dpi)
