// The memory section: SRAM live per tile and phase as a heatmap, beside each
// tile's peak as a bar of its parts; and the per-profile sums the page shares.

// Per profile: bytes live in each phase (home and staging), from running sums.
function liveBytes(profile) {
  if (profile.bytes) return profile.bytes;
  const total = new Float64Array(phaseCount + 1);
  const staging = new Float64Array(phaseCount + 1);
  for (let index = 0; index < profile.size.length; index++) {
    const from = Math.min(profile.from[index], phaseCount - 1);
    const until = Math.min(profile.until[index], phaseCount - 1);
    if (from < 0) continue;
    const size = profile.size[index];
    total[from] += size;
    total[until + 1] -= size;
    if (profile.staging[index]) {
      staging[from] += size;
      staging[until + 1] -= size;
    }
  }
  for (let phase = 1; phase <= phaseCount; phase++) {
    total[phase] += total[phase - 1];
    staging[phase] += staging[phase - 1];
  }
  profile.bytes = total;
  profile.stagingBytes = staging;
  return total;
}
// The allocations of a profile live in `phase`, largest first.
function liveAt(profile, phase) {
  const found = [];
  for (let index = 0; index < profile.size.length; index++) {
    if (profile.from[index] <= phase && phase <= profile.until[index]) found.push(index);
  }
  return found.sort(function (a, b) { return profile.size[b] - profile.size[a] || profile.address[a] - profile.address[b]; });
}
// The profile of `tile`, or null for a tile without allocations.
function profileOf(tile) {
  const index = memory.tile_profile[tile];
  return index === undefined || index < 0 ? null : memory.profiles[index];
}
// The bytes below the home window: what every tile reaching it pays.
function stagingWindow() { return memory.home_base - memory.base; }

function renderMemory() {
  if (!memory || memory.summary.tiles === 0 || phaseCount === 0) return;
  const section = el('section', { class: 'panel', id: 'memory' },
    el('h2', { text: 'SRAM live per tile and phase' }),
    el('div', { class: 'lead', text: 'Each row is a tile, each column a phase; the colour is the bytes of every ' +
      'allocation live in that phase (home and staging). Right: each tile\'s peak SRAM and its parts. ' +
      'Point at a cell for its tensors; click a tile to see its allocations below.' }));
  root.appendChild(section);

  const maxBytes = mostBytesLive();
  section.appendChild(heatmapLegend(maxBytes));
  const map = heatmapLayout(section);
  drawPhaseKinds(map);
  drawCells(map, maxBytes);
  drawHeatmapAxes(map);
  drawPeakBars(map);
  const markSelected = selectionMarker(map);
  listenToHeatmap(map);

  const holder = el('div', { class: 'figure' }, map.figure.canvas);
  section.appendChild(holder);
  // Where the tests find the drawn map in a screenshot: CSS pixels from the page's top left.
  const box = map.figure.canvas.getBoundingClientRect();
  map.figure.canvas.setAttribute('data-plot', [Math.round(box.left + window.scrollX + map.left),
    Math.round(box.top + window.scrollY + map.top), Math.round(map.plotWidth), Math.round(map.plotHeight)].join(','));
  renderMemory.markSelected = markSelected;
}

// The most bytes live on any tile in any phase (at least 1), the top of the colour scale.
function mostBytesLive() {
  let maxBytes = 1;
  memory.profiles.forEach(function (profile) {
    const bytes = liveBytes(profile);
    for (let phase = 0; phase < phaseCount; phase++) maxBytes = Math.max(maxBytes, bytes[phase]);
  });
  return maxBytes;
}

function heatmapLegend(maxBytes) {
  return el('div', { class: 'legend' },
    el('span', {}, '0 B', el('span', { class: 'gradient', style: 'background:' + gradientCss() }),
      el('span', { id: 'heatmap-max', text: fmt(maxBytes) }), ' B live'),
    el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.empty + ';border:1px solid ' + COLORS.line }), 'nothing live'),
    el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.compute }), 'compute phase'),
    el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.exchange }), 'exchange phase'),
    el('span', { style: 'margin-left:12px' }, 'peak bars:'),
    el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.staging }), 'staging window'),
    el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.live }), 'live data'),
    el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.gaps }), 'gaps'));
}

// The figure's geometry: a row per tile (or per `perRow` tiles on a large
// board), a column per phase, the peak bars to the right; and its canvas.
function heatmapLayout(section) {
  const tiles = memory.tile_profile.length;
  const maxPlotHeight = 736;
  const perRow = tiles > maxPlotHeight ? Math.ceil(tiles / maxPlotHeight) : 1;
  const rows = Math.ceil(tiles / perRow);
  const rowHeight = perRow > 1 ? 1 : Math.max(1, Math.min(8, Math.floor(maxPlotHeight / tiles)));
  const plotHeight = rows * rowHeight;
  const width = Math.max(720, Math.min(1270, section.clientWidth - 38));
  const left = 58;
  const top = 24;
  const bottom = 40;
  const barsWidth = 230;
  const gap = 34;
  const right = 34;
  const plotWidth = width - left - gap - barsWidth - right;
  const figure = makeCanvas(width, top + plotHeight + bottom, 'SRAM live per tile and phase, and each tile\'s peak');
  figure.canvas.id = 'heatmap';
  return {
    tiles: tiles, perRow: perRow, rows: rows, rowHeight: rowHeight, plotHeight: plotHeight, left: left, top: top,
    barsWidth: barsWidth, plotWidth: plotWidth, barsLeft: left + plotWidth + gap, cellWidth: plotWidth / phaseCount,
    maxPeak: Math.max(1, memory.summary.peak), figure: figure, c: figure.context, rowCache: new Array(rows),
  };
}

// The tiles of a row, first and last.
function rowTiles(map, row) { return [row * map.perRow, Math.min(map.tiles, (row + 1) * map.perRow) - 1]; }
// The most bytes live on any tile of a row, per phase; computed once per row.
function rowBytes(map, row) {
  if (map.rowCache[row]) return map.rowCache[row];
  const values = new Float64Array(phaseCount);
  const range = rowTiles(map, row);
  for (let tile = range[0]; tile <= range[1]; tile++) {
    const profile = profileOf(tile);
    if (!profile) continue;
    for (let phase = 0; phase < phaseCount; phase++) values[phase] = Math.max(values[phase], profile.bytes[phase]);
  }
  map.rowCache[row] = values;
  return values;
}
// The most bytes of a row's tiles in a phase, and the tile holding them.
function rowValue(map, row, phase) {
  const range = rowTiles(map, row);
  let best = 0;
  let bestTile = range[0];
  for (let tile = range[0]; tile <= range[1]; tile++) {
    const profile = profileOf(tile);
    const value = profile ? profile.bytes[phase] : 0;
    if (value > best) { best = value; bestTile = tile; }
  }
  return [best, bestTile];
}
// The tile of a row with the highest peak.
function rowPeakTile(map, row) {
  const range = rowTiles(map, row);
  let best = -1;
  let bestTile = range[0];
  for (let tile = range[0]; tile <= range[1]; tile++) {
    const profile = profileOf(tile);
    const value = profile ? profile.peak : 0;
    if (value > best) { best = value; bestTile = tile; }
  }
  return bestTile;
}

// Phase kinds along the top.
function drawPhaseKinds(map) {
  const c = map.c;
  for (let phase = 0; phase < phaseCount; phase++) {
    c.fillStyle = data.phases.exchange[phase] ? COLORS.exchange : COLORS.compute;
    const x0 = map.left + phase * map.cellWidth;
    c.fillRect(x0, map.top - 12, Math.max(1, map.cellWidth - (map.cellWidth > 3 ? 1 : 0)), 7);
  }
}

// The colour scale as 256 steps of [r, g, b] after the colour of nothing live.
function heatmapPalette() {
  const palette = new Uint8Array(3 * 257);
  for (let step = 0; step < 256; step++) {
    const rgb = scaleColor(step / 255).match(/\d+/g).map(Number);
    palette.set(rgb, 3 * (step + 1));
  }
  palette.set(hexRgb(COLORS.empty), 0);
  return palette;
}

// Cells, straight into the pixels: one colour per device pixel from the row's
// bytes in the pixel's phase; exchange phases also get a faint outline.
function drawCells(map, maxBytes) {
  const c = map.c;
  const ratio = window.devicePixelRatio || 1;
  const pixelsWide = Math.round(map.plotWidth * ratio);
  const pixelsHigh = Math.round(map.plotHeight * ratio);
  const image = c.createImageData(pixelsWide, pixelsHigh);
  const palette = heatmapPalette();
  const phaseOfPixel = new Int32Array(pixelsWide);
  for (let x = 0; x < pixelsWide; x++) phaseOfPixel[x] = Math.min(phaseCount - 1, Math.floor(x * phaseCount / pixelsWide));
  for (let y = 0; y < pixelsHigh; y++) {
    const values = rowBytes(map, Math.min(map.rows - 1, Math.floor(y * map.rows / pixelsHigh)));
    let at = y * pixelsWide * 4;
    for (let x = 0; x < pixelsWide; x++, at += 4) {
      const value = values[phaseOfPixel[x]];
      const color = value > 0 ? 3 * (1 + Math.min(255, Math.round(value * 255 / maxBytes))) : 0;
      image.data[at] = palette[color];
      image.data[at + 1] = palette[color + 1];
      image.data[at + 2] = palette[color + 2];
      image.data[at + 3] = 255;
    }
  }
  c.putImageData(image, Math.round(map.left * ratio), Math.round(map.top * ratio));
  c.strokeStyle = 'rgba(147, 51, 234, 0.55)';
  c.lineWidth = 1;
  for (let phase = 0; phase < phaseCount; phase++) {
    if (!data.phases.exchange[phase] || map.cellWidth < 4) continue;
    c.strokeRect(Math.round(map.left + phase * map.cellWidth) + 0.5, map.top + 0.5, Math.round(map.cellWidth) - 1,
      map.plotHeight - 1);
  }
}

function drawHeatmapAxes(map) {
  const c = map.c;
  c.fillStyle = COLORS.ink;
  c.strokeStyle = COLORS.muted;
  c.textAlign = 'right';
  ticks(map.tiles - 1, map.plotHeight * (map.tiles - 1) / map.tiles, 16, true).forEach(function (tile) {
    const y = map.top + (Math.floor(tile / map.perRow) + 0.5) * map.rowHeight;
    c.fillText(String(tile), map.left - 7, y);
    c.beginPath(); c.moveTo(map.left - 4, y); c.lineTo(map.left, y); c.stroke();
  });
  verticalTitle(c, 14, map.top + map.plotHeight / 2,
    map.perRow > 1 ? 'tile (' + map.perRow + ' tiles a row, highest shown)' : 'tile');
  phaseAxis(c, map.left, map.top + map.plotHeight, map.cellWidth, phaseCount, map.plotWidth);
}

// Each row's highest peak as its parts, with a byte axis below.
function drawPeakBars(map) {
  const c = map.c;
  for (let row = 0; row < map.rows; row++) {
    const profile = profileOf(rowPeakTile(map, row));
    if (!profile) continue;
    let x = map.barsLeft;
    [['staging', profile.parts[0]], ['live', profile.parts[1]], ['gaps', profile.parts[2]]].forEach(function (part) {
      const w = part[1] * map.barsWidth / map.maxPeak;
      c.fillStyle = COLORS[part[0]];
      c.fillRect(x, map.top + row * map.rowHeight, w, Math.max(1, map.rowHeight - (map.rowHeight > 3 ? 1 : 0)));
      x += w;
    });
  }
  const bottom = map.top + map.plotHeight;
  c.strokeStyle = COLORS.muted;
  c.fillStyle = COLORS.ink;
  c.textAlign = 'center';
  byteTicks(map.maxPeak, map.barsWidth, 56).forEach(function (value) {
    const x = map.barsLeft + value * map.barsWidth / map.maxPeak;
    c.fillText(byteTick(value), x, bottom + 11);
    c.beginPath(); c.moveTo(x, bottom); c.lineTo(x, bottom + 4); c.stroke();
  });
  c.fillStyle = COLORS.muted;
  c.fillText('peak SRAM per tile', map.barsLeft + map.barsWidth / 2, bottom + 29);
  c.textAlign = 'left';
  c.fillText('phase kind', map.left, map.top - 19 + 1);
}

// A function that outlines a tile's row (or nothing, for null) over the drawn map.
function selectionMarker(map) {
  const c = map.c;
  const base = c.getImageData(0, 0, map.figure.canvas.width, map.figure.canvas.height);
  return function (tile) {
    c.putImageData(base, 0, 0);
    if (tile === null) return;
    const y = map.top + Math.floor(tile / map.perRow) * map.rowHeight;
    const barsRight = map.barsLeft + map.barsWidth;
    c.strokeStyle = COLORS.selected;
    c.lineWidth = 1.5;
    c.strokeRect(map.left - 0.75, y - 0.75, map.plotWidth + 1.5, map.rowHeight + 1.5);
    c.fillStyle = COLORS.selected;
    c.beginPath();
    c.moveTo(barsRight + 3, y + map.rowHeight / 2);
    c.lineTo(barsRight + 10, y + map.rowHeight / 2 - 4);
    c.lineTo(barsRight + 10, y + map.rowHeight / 2 + 4);
    c.fill();
  };
}

// What the pointer is over: a cell (row and phase) or a row's peak bar, or null.
function heatmapHit(map, event) {
  const box = map.figure.canvas.getBoundingClientRect();
  const x = event.clientX - box.left;
  const y = event.clientY - box.top;
  const row = Math.floor((y - map.top) / map.rowHeight);
  if (row < 0 || row >= map.rows) return null;
  if (x >= map.left && x < map.left + map.plotWidth) {
    const phase = Math.min(phaseCount - 1, Math.floor((x - map.left) / map.cellWidth));
    const value = rowValue(map, row, phase);
    return { kind: 'cell', row: row, phase: phase, bytes: value[0], tile: value[1] };
  }
  if (x >= map.barsLeft && x <= map.barsLeft + map.barsWidth + 12) {
    return { kind: 'bar', row: row, tile: rowPeakTile(map, row) };
  }
  return null;
}

// The tooltip's lines for a cell: the bytes live and the largest allocations.
function cellTooltip(found, profile, rangeText) {
  const lines = ['Tile ' + found.tile + ', ' + phaseText(found.phase) + rangeText,
    fmt(found.bytes) + ' B live' + (profile && profile.stagingBytes[found.phase] > 0
      ? ' (' + fmt(profile.stagingBytes[found.phase]) + ' B staging)' : '')];
  if (profile) {
    const live = liveAt(profile, found.phase);
    live.slice(0, 5).forEach(function (index) {
      lines.push({ text: tensorName(profile.tensor[index]) + (profile.staging[index] ? ' (staging)' : '') + ': ' +
        fmt(profile.size[index]) + ' B', dim: true });
    });
    if (live.length > 5) lines.push({ text: '… and ' + plural(live.length - 5, 'more allocation'), dim: true });
  }
  return lines;
}

// The tooltip's lines for a peak bar: the peak and its parts.
function barTooltip(found, profile, rangeText) {
  if (!profile) return ['Tile ' + found.tile + ': no allocations'];
  return ['Tile ' + found.tile + ': peak ' + fmt(profile.peak) + ' B' + rangeText,
    { text: 'staging window ' + fmt(profile.parts[0]) + ' B', dim: true },
    { text: 'live data ' + fmt(profile.parts[1]) + ' B', dim: true },
    { text: 'gaps ' + fmt(profile.parts[2]) + ' B', dim: true },
    { text: 'at ' + phaseText(profile.peak_phase), dim: true }];
}

function listenToHeatmap(map) {
  const canvas = map.figure.canvas;
  canvas.addEventListener('mousemove', function (event) {
    const found = heatmapHit(map, event);
    if (!found) { hideTooltip(); canvas.style.cursor = 'default'; return; }
    canvas.style.cursor = 'pointer';
    const range = rowTiles(map, found.row);
    const rangeText = range[0] === range[1] ? '' : ' (row of tiles ' + range[0] + '–' + range[1] + ', highest shown)';
    const profile = profileOf(found.tile);
    showTooltip(event, found.kind === 'cell' ? cellTooltip(found, profile, rangeText) : barTooltip(found, profile, rangeText));
  });
  canvas.addEventListener('mouseleave', hideTooltip);
  canvas.addEventListener('click', function (event) {
    const found = heatmapHit(map, event);
    if (found) selectTile(found.tile, true);
  });
}
