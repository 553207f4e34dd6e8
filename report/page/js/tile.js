// The tile drill-down: one tile's figures, its allocations as address x
// lifetime rectangles, and the allocations live at its peak.

function renderTileSection() {
  if (!memory || memory.summary.tiles === 0) return;
  const section = el('section', { class: 'panel', id: 'tile' });
  root.appendChild(section);
  const input = el('input', { type: 'number', min: 0, max: memory.tile_profile.length - 1, id: 'tile-input',
    'aria-label': 'tile number' });
  const body = el('div', {});
  section.appendChild(el('h2', {}, 'Tile ', el('span', { id: 'tile-number' }), el('span', { class: 'muted', id: 'tile-note' })));
  section.appendChild(el('div', { class: 'lead' }, 'Every allocation of the tile as a rectangle: phases across, ' +
    'SRAM addresses up. The dashed line is the tile\'s highest end address (its peak).'));
  section.appendChild(el('div', { class: 'tile-controls' }, 'Show tile ', input,
    el('button', { type: 'button', text: 'Show', onclick: function () { selectTile(Number(input.value), false); } }),
    el('button', { type: 'button', text: 'Peak tile', onclick: function () { selectTile(memory.summary.peak_tiles[0][0], false); } })));
  input.addEventListener('keydown', function (event) { if (event.key === 'Enter') selectTile(Number(input.value), false); });
  section.appendChild(body);

  selectTile = function (tile, scroll) {
    if (!Number.isInteger(tile) || tile < 0 || tile >= memory.tile_profile.length) {
      body.textContent = '';
      body.appendChild(el('p', { text: 'There is no tile ' + tile + ' (tiles 0–' + (memory.tile_profile.length - 1) + ').' }));
      return;
    }
    input.value = tile;
    document.getElementById('tile-number').textContent = String(tile);
    if (renderMemory.markSelected) renderMemory.markSelected(tile);
    body.textContent = '';
    guard('tile ' + tile, function () { drawTile(body, tile); });
    if (scroll) section.scrollIntoView({ behavior: 'smooth', block: 'start' });
  };
  selectTile(memory.summary.peak_tiles[0][0], false);
}

function drawTile(body, tile) {
  const profile = profileOf(tile);
  const note = document.getElementById('tile-note');
  if (!profile) {
    note.textContent = '';
    body.appendChild(el('p', { text: 'Tile ' + tile + ' holds no data.' }));
    return;
  }
  note.textContent = profile.tiles > 1 ? '  · ' + plural(profile.tiles - 1, 'other tile') + ' have the same allocations' : '';
  const reachesHome = profile.parts[1] + profile.parts[2] > 0;
  const least = reachesHome ? stagingWindow() + profile.max_live : profile.peak;
  body.appendChild(el('div', { class: 'stats' },
    stat('peak SRAM', profile.peak, 'tile-peak'),
    stat('staging window', profile.parts[0], 'tile-staging'),
    stat('live data at the peak', profile.parts[1], 'tile-live'),
    stat('gaps at the peak', profile.parts[2], 'tile-gaps'),
    el('div', {}, el('div', { class: 'label', text: 'peak reached at' }),
      el('div', { class: 'value', id: 'tile-peak-phase', text: phaseText(profile.peak_phase) })),
    stat('free in the home window then', profile.free, 'tile-free'),
    stat('largest free block then', profile.largest_free, 'tile-largest-free'),
    stat('least possible peak', least, 'tile-least', ' B (' + fmt(profile.max_live) + ' B live at phase ' +
      profile.max_live_phase + ')')));

  drawAllocations(body, profile);

  const table = el('table', { id: 'tile-allocations' },
    el('thead', {}, el('tr', {}, el('th', { text: 'tensor' }), el('th', { text: 'kind' }),
      el('th', { text: 'address' }), el('th', { class: 'r', text: 'size (B)' }), el('th', { text: 'lifetime' }))));
  const rows = el('tbody', {});
  const addRow = function (index) {
    rows.appendChild(el('tr', {}, el('td', { text: tensorName(profile.tensor[index]) }),
      el('td', { text: profile.staging[index] ? 'staging' : 'home' }),
      el('td', { class: 'mono', text: hex(profile.address[index]) + '–' + hex(profile.address[index] + profile.size[index]) }),
      el('td', { class: 'r num', text: fmt(profile.size[index]) }),
      el('td', { text: lifetimeText(profile.from[index], profile.until[index]) })));
  };
  const limit = 15;
  profile.live.slice(0, limit).forEach(addRow);
  table.appendChild(rows);
  if (profile.live.length > limit) {
    const more = el('button', { type: 'button', class: 'more',
      text: 'show the other ' + plural(profile.live.length - limit, 'allocation') });
    more.addEventListener('click', function () {
      more.remove();
      profile.live.slice(limit).forEach(addRow);
    });
    table.appendChild(el('tfoot', {}, el('tr', {}, el('td', { colspan: 5 }, more))));
  }
  body.appendChild(el('h3', { style: 'margin-top:12px', text: 'Allocations live at ' + phaseText(profile.peak_phase) +
    ', largest first (' + profile.live.length + ')' }));
  body.appendChild(table);
}

// The tile's allocations as address x lifetime rectangles, in two panels with
// their own scales: the home window above, the staging window below.
function drawAllocations(body, profile) {
  const figure = allocationLayout(body, profile);
  drawWindowPanels(figure, profile);
  const boxes = drawAllocationBoxes(figure, profile);
  drawPeakLine(figure, profile);
  drawAddressTicks(figure);
  listenToAllocations(figure, profile, boxes);
  body.appendChild(el('div', { class: 'figure' }, figure.canvas));
}

// The figure's geometry: the two panels, each as tall as what it holds needs,
// and y(address) placing an address in its panel.
function allocationLayout(body, profile) {
  const width = Math.max(720, Math.min(1270, body.clientWidth || 1270));
  const left = 84;
  const right = 130;
  const top = 14;
  const bottom = 40;
  const gap = 16;
  const plotWidth = width - left - right;

  let stagingEnd = memory.staging_base;
  let homeEnd = memory.home_base;
  for (let index = 0; index < profile.size.length; index++) {
    const end = profile.address[index] + profile.size[index];
    if (profile.address[index] < memory.home_base) stagingEnd = Math.max(stagingEnd, end);
    else homeEnd = Math.max(homeEnd, end);
  }
  const panel = function (name, low, end, height, emptyText) {
    const high = end > low ? end + Math.max(16, (end - low) * 0.05) : low + 1;
    return { name: name, low: low, high: high, height: height, empty: end <= low ? emptyText : null };
  };
  const home = panel('home window', memory.home_base, homeEnd, homeEnd > memory.home_base ? 300 : 26,
    'home window: nothing on this tile');
  const staging = panel('staging window', memory.staging_base, stagingEnd, stagingEnd > memory.staging_base ? 90 : 26,
    'staging window: nothing on this tile');
  home.top = top;
  staging.top = top + home.height + gap;
  const plotBottom = staging.top + staging.height;
  const figure = makeCanvas(width, plotBottom + bottom, 'allocations of the tile over time');
  figure.canvas.id = 'tile-canvas';
  figure.c = figure.context;
  figure.left = left;
  figure.top = top;
  figure.gap = gap;
  figure.plotWidth = plotWidth;
  figure.plotBottom = plotBottom;
  figure.cellWidth = plotWidth / Math.max(1, phaseCount);
  figure.home = home;
  figure.staging = staging;
  figure.y = function (address) {
    const p = address < memory.home_base ? staging : home;
    const clamped = Math.max(p.low, Math.min(p.high, address));
    return p.top + p.height - (clamped - p.low) * p.height / (p.high - p.low);
  };
  return figure;
}

// Both panels with the peak phase marked, and the break between them.
function drawWindowPanels(figure, profile) {
  const c = figure.c;
  const left = figure.left;
  [figure.home, figure.staging].forEach(function (p) {
    c.fillStyle = p === figure.home ? '#fbfdff' : 'rgba(148, 163, 184, 0.14)';
    c.fillRect(left, p.top, figure.plotWidth, p.height);
    c.strokeStyle = COLORS.line;
    c.strokeRect(left + 0.5, p.top + 0.5, figure.plotWidth - 1, p.height - 1);
    c.fillStyle = 'rgba(220, 38, 38, 0.07)';
    c.fillRect(left + profile.peak_phase * figure.cellWidth, p.top, figure.cellWidth, p.height);
    c.fillStyle = COLORS.muted;
    c.textAlign = 'left';
    if (p.empty) {
      c.fillText(p.empty, left + 8, p.top + p.height / 2);
    } else {
      c.fillText(p.name, left + figure.plotWidth + 8, p.top + p.height - 8);
    }
  });
  // The break between the panels: the two windows are not drawn to one scale.
  c.fillStyle = COLORS.muted;
  c.textAlign = 'center';
  c.fillText('≈', left, figure.home.top + figure.home.height + figure.gap / 2);
}

// Each allocation as a rectangle, labelled where its name fits; returns the
// rectangles as [x0, y0, x1, y1, allocation] for the tooltip.
function drawAllocationBoxes(figure, profile) {
  const c = figure.c;
  const boxes = [];
  for (let index = 0; index < profile.size.length; index++) {
    const from = profile.from[index];
    const until = Math.min(profile.until[index], phaseCount - 1);
    const x0 = figure.left + from * figure.cellWidth;
    const x1 = figure.left + (until + 1) * figure.cellWidth;
    const y0 = figure.y(profile.address[index] + profile.size[index]);
    const y1 = figure.y(profile.address[index]);
    c.globalAlpha = profile.staging[index] ? 0.55 : 0.8;
    c.fillStyle = TENSOR_COLORS[profile.tensor[index] % TENSOR_COLORS.length];
    c.fillRect(x0 + 0.5, y0, Math.max(1, x1 - x0 - 1), Math.max(1, y1 - y0));
    c.globalAlpha = 1;
    c.strokeStyle = 'rgba(255,255,255,0.9)';
    c.lineWidth = 1;
    c.strokeRect(x0 + 0.5, y0, Math.max(1, x1 - x0 - 1), Math.max(1, y1 - y0));
    boxes.push([x0, y0, x1, y1, index]);
  }
  c.fillStyle = '#ffffff';
  c.textAlign = 'left';
  boxes.forEach(function (box) {
    const w = box[2] - box[0] - 6;
    if (box[3] - box[1] < 13 || w < 12) return;
    let text = tensorName(profile.tensor[box[4]]);
    if (c.measureText(text).width > w) {
      while (text.length > 1 && c.measureText(text + '…').width > w) text = text.slice(0, -1);
      if (text.length < 3) return;
      text += '…';
    }
    c.fillText(text, box[0] + 4, (box[1] + box[3]) / 2);
  });
  return boxes;
}

// The peak: a dashed line at the tile's highest end address.
function drawPeakLine(figure, profile) {
  const c = figure.c;
  const peakY = Math.round(figure.y(memory.base + profile.peak)) + 0.5;
  c.setLineDash([5, 4]);
  c.strokeStyle = COLORS.selected;
  c.beginPath(); c.moveTo(figure.left, peakY); c.lineTo(figure.left + figure.plotWidth + 6, peakY); c.stroke();
  c.setLineDash([]);
  c.fillStyle = COLORS.selected;
  c.textAlign = 'left';
  c.fillText('peak ' + fmt(profile.peak) + ' B', figure.left + figure.plotWidth + 8, peakY);
}

// Address ticks, per panel, on binary steps; and the axes' titles.
function drawAddressTicks(figure) {
  const c = figure.c;
  const left = figure.left;
  c.fillStyle = COLORS.ink;
  c.strokeStyle = COLORS.muted;
  c.textAlign = 'right';
  [figure.home, figure.staging].forEach(function (p) {
    if (p.empty) return;
    byteTicks(p.high - p.low, p.height, 20).forEach(function (offset) {
      const address = p.low + offset;
      const yy = figure.y(address);
      c.fillText(hex(address), left - 8, yy);
      c.beginPath(); c.moveTo(left - 4, yy); c.lineTo(left, yy); c.stroke();
    });
  });
  verticalTitle(c, 12, figure.top + (figure.plotBottom - figure.top) / 2, 'SRAM address');
  phaseAxis(c, left, figure.plotBottom, figure.cellWidth, phaseCount, figure.plotWidth);
}

// The tooltip of the rectangle under the pointer (the last drawn on top).
function listenToAllocations(figure, profile, boxes) {
  figure.canvas.addEventListener('mousemove', function (event) {
    const rect = figure.canvas.getBoundingClientRect();
    const x = event.clientX - rect.left;
    const yy = event.clientY - rect.top;
    for (let i = boxes.length - 1; i >= 0; i--) {
      const box = boxes[i];
      if (x >= box[0] && x < box[2] && yy >= box[1] && yy <= box[3]) {
        const index = box[4];
        showTooltip(event, [tensorName(profile.tensor[index]) + (profile.staging[index] ? ' (staging)' : ' (home)'),
          fmt(profile.size[index]) + ' B at ' + hex(profile.address[index]) + '–' + hex(profile.address[index] + profile.size[index]),
          { text: 'live ' + lifetimeText(profile.from[index], profile.until[index]), dim: true }]);
        return;
      }
    }
    hideTooltip();
  });
  figure.canvas.addEventListener('mouseleave', hideTooltip);
}
