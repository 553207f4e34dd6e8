// A failed run: the stage and error, and for memory that ran out, the
// diagnosis: the tile, the region that did not fit and what would make it fit.

function renderFailure() {
  const failure = data.failure;
  if (failure === null) return;
  const section = el('section', { class: 'panel failure', id: 'failure' },
    el('h2', {}, 'Compilation failed in stage ', el('code', { id: 'failure-stage', text: failure.stage })),
    el('p', {}, el('b', { text: failure.kind + ' error: ' }), el('span', { id: 'failure-message', text: failure.message })),
    el('pre', { class: 'mono muted', text: failure.debug }));
  root.appendChild(section);
  if (failure.diagnosis) renderDiagnosis(failure.diagnosis);
}

// Why the memory ran out: the tile, the region that did not fit, what held
// the window then, and what would make it fit.
function renderDiagnosis(diagnosis) {
  const windowName = diagnosis.window === 'Staging' ? 'staging' : 'home';
  const section = el('section', { class: 'panel', id: 'diagnosis' },
    el('h2', {}, 'Tile ', num(diagnosis.tile, 'failing-tile'), ' has no room in its ' + windowName + ' window for ',
      el('span', { id: 'failing-tensor', text: diagnosis.tensor_name })),
    el('div', { class: 'lead', text: diagnosis.tensor_name + ' (tensor ' + diagnosis.tensor + ') needs ' +
      fmt(diagnosis.size) + ' B on this tile in ' + lifetimeText(diagnosis.live_from, diagnosis.live_until) +
      '; first fit would end it ' + fmt(diagnosis.bytes_short) + ' B past the window\'s end.' }));
  root.appendChild(section);
  section.appendChild(diagnosisStats(diagnosis, windowName));
  section.appendChild(el('h3', { text: 'What would make it fit' }));
  section.appendChild(el('ul', { id: 'diagnosis-hints' }, ...fitHints(diagnosis)));
  guard('diagnosis picture', function () { drawDiagnosis(section, diagnosis); });
  appendLiveAllocations(section, diagnosis, windowName);
  section.appendChild(el('h3', { style: 'margin-top:12px', text: 'As tessalc prints it' }));
  section.appendChild(el('pre', { class: 'mono', text: diagnosis.text }));
}

// The window, what held it, what was free and what was needed, and the verdict.
function diagnosisStats(diagnosis, windowName) {
  return el('div', { class: 'stats' },
    el('div', {}, el('div', { class: 'label', text: windowName + ' window' }),
      el('div', { class: 'value mono', text: hex(diagnosis.window_base) + '–' + hex(diagnosis.window_limit) })),
    stat('window size', diagnosis.window_bytes, 'failing-window-bytes'),
    stat('held by ' + plural(diagnosis.live.size.length, 'live allocation'), diagnosis.live_bytes, 'failing-live'),
    stat('free then', diagnosis.free_bytes, 'failing-free'),
    stat('largest free block', diagnosis.largest_free_block, 'failing-largest-free'),
    stat('needed', diagnosis.size, 'failing-size'),
    el('div', {}, el('div', { class: 'label', text: 'verdict' }),
      el('div', { class: 'value', id: 'failing-verdict', text: diagnosis.fragmentation
        ? 'fragmentation: enough free bytes, no block large enough'
        : 'shortage: ' + fmt(diagnosis.size - diagnosis.free_bytes) + ' B more than are free' })));
}

// The options that would make it fit, as list items: a larger window, other
// options, or that the model exceeds the board.
function fitHints(diagnosis) {
  const option = diagnosis.window === 'Staging' ? '--exchange-limit' : '--data-limit';
  const hints = [];
  if (diagnosis.fitting_limit !== null) {
    hints.push(el('li', {}, el('code', { id: 'fitting-limit', text: option + ' ' + hex(diagnosis.fitting_limit) }),
      ' (' + fmt(diagnosis.fitting_limit - diagnosis.window_limit) + ' B more) ' +
      (diagnosis.fitting_limit_compiles ? 'compiles.' : 'fits this window, but the other window still fails.')));
  } else {
    hints.push(el('li', { text: 'No ' + option + ' the board allows fits.' }));
  }
  const other = diagnosis.fitting_options;
  if (other !== null) {
    hints.push(el('li', {}, el('code', { id: 'fitting-options', text: '--tiles ' + other.tile_count +
      ' --exchange-base ' + hex(other.exchange_base) + ' --exchange-limit ' + hex(other.exchange_limit) +
      ' --data-base ' + hex(other.data_base) + ' --data-limit ' + hex(other.data_limit) }), ' compiles.'));
  } else if (!diagnosis.fitting_limit_compiles) {
    hints.push(el('li', { text: 'The model exceeds the board' + (diagnosis.bytes_past_board > 0
      ? ' by ' + fmt(diagnosis.bytes_past_board) + ' B per tile past the end of its SRAM on all 1472 tiles'
      : ' even on all 1472 tiles') + ': fewer layers or a shorter sequence would shrink what each tile holds.' }));
  }
  return hints;
}

// The allocations live with the region, as a table (or a note that there are none).
function appendLiveAllocations(section, diagnosis, windowName) {
  const live = diagnosis.live;
  const rows = el('tbody', {});
  for (let index = 0; index < live.size.length; index++) {
    rows.appendChild(el('tr', {}, el('td', { text: live.name[index] }),
      el('td', { text: live.staging[index] ? 'staging' : 'home' }),
      el('td', { class: 'mono', text: hex(live.address[index]) + '–' + hex(live.address[index] + live.size[index]) }),
      el('td', { class: 'r num', text: fmt(live.size[index]) }),
      el('td', { text: lifetimeText(live.from[index], live.until[index]) })));
  }
  section.appendChild(el('h3', { style: 'margin-top:12px', text: 'Allocations of tile ' + diagnosis.tile +
    ' live with it, largest first (' + live.size.length + ')' }));
  if (live.size.length === 0) {
    section.appendChild(el('p', { class: 'muted', text: 'None: nothing else held the ' + windowName +
      ' window in those phases.' }));
  }
  section.appendChild(el('table', { id: 'failing-allocations', hidden: live.size.length === 0 },
    el('thead', {}, el('tr', {}, el('th', { text: 'tensor' }), el('th', { text: 'kind' }),
      el('th', { text: 'address' }), el('th', { class: 'r', text: 'size (B)' }), el('th', { text: 'lifetime' }))),
    rows));
}

// The window over the phases: what was live, where the window ends, and
// where the region that did not fit would have gone.
function drawDiagnosis(section, diagnosis) {
  const figure = diagnosisLayout(section, diagnosis);
  const c = figure.c;
  c.fillStyle = '#fbfdff';
  c.fillRect(figure.left, figure.top, figure.plotWidth, figure.plotHeight);
  c.fillStyle = 'rgba(220, 38, 38, 0.06)';
  c.fillRect(figure.left, figure.top, figure.plotWidth, figure.y(diagnosis.window_limit) - figure.top);
  drawLiveWithRegion(figure, diagnosis.live);
  drawMissingRegion(figure, diagnosis);

  c.fillStyle = COLORS.ink;
  c.strokeStyle = COLORS.muted;
  c.textAlign = 'right';
  byteTicks(figure.high - figure.low, figure.plotHeight, 20).forEach(function (offset) {
    const yy = figure.y(figure.low + offset);
    c.fillText(hex(figure.low + offset), figure.left - 8, yy);
    c.beginPath(); c.moveTo(figure.left - 4, yy); c.lineTo(figure.left, yy); c.stroke();
  });
  verticalTitle(c, 12, figure.top + figure.plotHeight / 2, 'SRAM address');
  phaseAxis(c, figure.left, figure.top + figure.plotHeight, figure.cellWidth, figure.phases, figure.plotWidth);
  section.appendChild(el('div', { class: 'figure' }, figure.canvas));
}

// The figure's geometry: the phases up to the last one drawn, the window's
// addresses and where the region would have ended, and y(address).
function diagnosisLayout(section, diagnosis) {
  const live = diagnosis.live;
  let lastPhase = diagnosis.live_until;
  for (let index = 0; index < live.size.length; index++) lastPhase = Math.max(lastPhase, live.until[index]);
  const width = Math.max(720, Math.min(1270, section.clientWidth - 38));
  const top = 14;
  const bottom = 40;
  const plotHeight = 300;
  const figure = makeCanvas(width, top + plotHeight + bottom, 'the failing tile\'s window over the phases');
  figure.canvas.id = 'diagnosis-canvas';
  figure.c = figure.context;
  figure.left = 84;
  figure.right = 150;
  figure.top = top;
  figure.plotHeight = plotHeight;
  figure.plotWidth = width - figure.left - figure.right;
  figure.phases = lastPhase + 1;
  figure.cellWidth = figure.plotWidth / figure.phases;
  figure.low = diagnosis.window_base;
  figure.wanted = diagnosis.window_limit + diagnosis.bytes_short;
  // A region far larger than the window is cut off at twice the window.
  figure.high = Math.min(Math.max(diagnosis.window_limit, figure.wanted), figure.low + 2 * diagnosis.window_bytes) +
    Math.max(16, diagnosis.window_bytes * 0.05);
  figure.y = function (address) {
    const clamped = Math.max(figure.low, Math.min(figure.high, address));
    return top + plotHeight - (clamped - figure.low) * plotHeight / (figure.high - figure.low);
  };
  return figure;
}

// The allocations live with the region, labelled where their names fit.
function drawLiveWithRegion(figure, live) {
  const c = figure.c;
  for (let index = 0; index < live.size.length; index++) {
    const x0 = figure.left + live.from[index] * figure.cellWidth;
    const x1 = figure.left + (live.until[index] + 1) * figure.cellWidth;
    const y0 = figure.y(live.address[index] + live.size[index]);
    const y1 = figure.y(live.address[index]);
    c.fillStyle = TENSOR_COLORS[live.tensor[index] % TENSOR_COLORS.length];
    c.globalAlpha = 0.8;
    c.fillRect(x0 + 0.5, y0, Math.max(1, x1 - x0 - 1), Math.max(1, y1 - y0));
    c.globalAlpha = 1;
    c.strokeStyle = '#ffffff';
    c.strokeRect(x0 + 0.5, y0, Math.max(1, x1 - x0 - 1), Math.max(1, y1 - y0));
    const w = x1 - x0 - 6;
    if (y1 - y0 >= 13 && c.measureText(live.name[index]).width <= w) {
      c.fillStyle = '#ffffff';
      c.textAlign = 'left';
      c.fillText(live.name[index], x0 + 4, (y0 + y1) / 2);
    }
  }
}

// The region that did not fit, where first fit would have put it, and the
// window's end.
function drawMissingRegion(figure, diagnosis) {
  const c = figure.c;
  const x0 = figure.left + diagnosis.live_from * figure.cellWidth;
  const x1 = figure.left + (diagnosis.live_until + 1) * figure.cellWidth;
  const y0 = figure.y(figure.wanted);
  const y1 = figure.y(figure.wanted - diagnosis.size);
  c.fillStyle = 'rgba(220, 38, 38, 0.18)';
  c.fillRect(x0, y0, x1 - x0, y1 - y0);
  c.setLineDash([5, 3]);
  c.strokeStyle = COLORS.selected;
  c.lineWidth = 1.5;
  c.strokeRect(x0 + 0.5, y0 + 0.5, x1 - x0 - 1, y1 - y0 - 1);
  c.setLineDash([]);
  c.lineWidth = 1;
  c.fillStyle = COLORS.selected;
  c.textAlign = 'left';
  const named = y1 - y0 >= 13 && c.measureText(diagnosis.tensor_name).width <= x1 - x0 - 6;
  if (named) c.fillText(diagnosis.tensor_name, x0 + 4, (y0 + y1) / 2);
  // Cut off at the top: say where the region would have ended.
  if (figure.wanted > figure.high && y1 - y0 >= 30) {
    c.textAlign = 'center';
    c.fillText('▲ up to ' + hex(figure.wanted), (x0 + x1) / 2, y0 + 10);
    c.textAlign = 'left';
  }
  // The window's end, labelled below its line, and the region's label
  // above it, so that the two never overlap; both cut to the margin.
  const limitY = Math.round(figure.y(diagnosis.window_limit)) + 0.5;
  const labelWidth = figure.right - 12;
  const labelX = figure.left + figure.plotWidth + 8;
  c.strokeStyle = COLORS.selected;
  c.beginPath(); c.moveTo(figure.left, limitY); c.lineTo(figure.left + figure.plotWidth + 6, limitY); c.stroke();
  c.fillText(fitText(c, 'window end ' + hex(diagnosis.window_limit), labelWidth), labelX,
    Math.min(figure.top + figure.plotHeight - 6, limitY + 10));
  c.fillText(fitText(c, named ? 'did not fit' : diagnosis.tensor_name + ' (did not fit)', labelWidth),
    labelX, Math.max(figure.top + 6, Math.min(limitY - 12, (y0 + y1) / 2)));
}
