'use strict';
// Draws the compile report from the JSON block #report-data. Every section is
// built on its own: a section that fails is reported in #script-errors and the
// others are still drawn.
(function () {
  const started = performance.now();
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const root = document.getElementById('report');
  const tooltip = document.getElementById('tooltip');
  const memory = data.memory;
  const phaseCount = data.phases.exchange.length;

  const COLORS = {
    staging: '#94a3b8',
    live: '#2563eb',
    gaps: '#f59e0b',
    exchange: '#9333ea',
    compute: '#cbd5e1',
    empty: '#f1f5f9',
    ink: '#1e293b',
    muted: '#64748b',
    line: '#e2e8f0',
    selected: '#dc2626',
  };
  // Perceptually even, readable in grey: dark (few bytes) to yellow (many).
  const SCALE = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];
  const TENSOR_COLORS = ['#3b82f6', '#10b981', '#8b5cf6', '#ef4444', '#0ea5e9', '#84cc16', '#ec4899', '#14b8a6',
    '#6366f1', '#f97316', '#22c55e', '#a855f7'];

  // ---- Formatting ----------------------------------------------------------

  function fmt(n) {
    const text = String(Math.round(Math.abs(n))).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return n < 0 ? '−' + text : text;
  }
  function human(n) {
    if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MiB';
    if (n >= 1024) return (n / 1024).toFixed(1) + ' KiB';
    return fmt(n) + ' B';
  }
  function hex(n) { return '0x' + n.toString(16); }
  function plural(n, word, many) { return fmt(n) + ' ' + (n === 1 ? word : (many || word + 's')); }
  function tileRuns(runs) {
    return runs.map(function (run) { return run[0] === run[1] ? String(run[0]) : run[0] + '–' + run[1]; }).join(', ');
  }
  function tilesText(runs) {
    const count = runs.reduce(function (sum, run) { return sum + run[1] - run[0] + 1; }, 0);
    return (count === 1 ? 'tile ' : 'tiles ') + tileRuns(runs);
  }
  function ms(value) { return value < 10 ? value.toFixed(3) : value < 1000 ? value.toFixed(1) : fmt(value); }
  function tensorName(id) { return data.tensors.name[id] !== undefined ? data.tensors.name[id] : 'tensor ' + id; }
  function phaseText(phase) {
    if (phase >= phaseCount) return 'after the last phase';
    if (data.phases.exchange[phase]) return 'phase ' + phase + ' (exchange)';
    const kernel = data.phases.kernel[phase];
    return 'phase ' + phase + ' (' + data.phases.op[phase] + (kernel ? ', ' + kernel : '') + ')';
  }
  function lifetimeText(from, until) {
    // Past the last phase means "to the end"; a failed run has no phase list to say where that is.
    if (phaseCount > 0 && until >= phaseCount) return 'phases ' + from + '–end';
    return from === until ? 'phase ' + from : 'phases ' + from + '–' + until;
  }

  // el('div', {class: 'x', id: 'y'}, child, 'text', ...)
  function el(tag, attributes) {
    const node = document.createElement(tag);
    for (const name in attributes || {}) {
      const value = attributes[name];
      if (value === undefined || value === null || value === false) continue;
      if (name === 'text') node.textContent = value;
      else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value === true ? '' : value);
    }
    for (let index = 2; index < arguments.length; index++) {
      const child = arguments[index];
      if (child === undefined || child === null || child === false) continue;
      node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }
  // A number the page states, with an id where the tests and readers find it.
  function num(value, id, extra) {
    return el('span', { class: 'num' + (extra ? ' ' + extra : ''), id: id, text: fmt(value) });
  }

  function guard(name, build) {
    try {
      build();
    } catch (error) {
      window.reportError(name + ': ' + (error && error.stack ? error.stack.split('\n')[0] : error));
    }
  }

  // ---- Canvas helpers --------------------------------------------------------

  // A canvas of `width` x `height` CSS pixels, sharp on high-density screens.
  // The text, cut with an ellipsis to at most `width` pixels of the context's font.
  function fitText(c, text, width) {
    if (c.measureText(text).width <= width) return text;
    while (text.length > 1 && c.measureText(text + '…').width > width) text = text.slice(0, -1);
    return text + '…';
  }

  function makeCanvas(width, height, label) {
    const ratio = window.devicePixelRatio || 1;
    const canvas = el('canvas', { role: 'img', 'aria-label': label });
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    canvas.style.width = width + 'px';
    canvas.style.height = height + 'px';
    const context = canvas.getContext('2d');
    context.scale(ratio, ratio);
    context.font = '12px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif';
    context.textBaseline = 'middle';
    return { canvas: canvas, context: context, width: width, height: height };
  }

  function scaleColor(fraction) {
    const f = Math.max(0, Math.min(1, fraction)) * (SCALE.length - 1);
    const index = Math.min(SCALE.length - 2, Math.floor(f));
    const t = f - index;
    const a = SCALE[index];
    const b = SCALE[index + 1];
    return 'rgb(' + Math.round(a[0] + (b[0] - a[0]) * t) + ',' + Math.round(a[1] + (b[1] - a[1]) * t) + ',' +
      Math.round(a[2] + (b[2] - a[2]) * t) + ')';
  }
  function hexRgb(color) {
    return [1, 3, 5].map(function (at) { return parseInt(color.slice(at, at + 2), 16); });
  }
  function gradientCss() {
    const stops = SCALE.map(function (c, i) {
      return 'rgb(' + c.join(',') + ') ' + Math.round(100 * i / (SCALE.length - 1)) + '%';
    });
    return 'linear-gradient(to right, ' + stops.join(', ') + ')';
  }

  // Tick values 0, step, 2 step, ... up to `max`, with `step` a 1-2-5 multiple
  // that leaves at least `minPixels` between neighbouring ticks.
  function ticks(max, pixels, minPixels, integral) {
    if (max <= 0 || pixels <= 0) return [0];
    let step = 1;
    const bases = [1, 2, 5];
    for (let power = integral ? 1 : 1e-6; ; power *= 10) {
      const found = bases.find(function (base) { return base * power * pixels / max >= minPixels; });
      if (found !== undefined) { step = found * power; break; }
      if (power > 1e15) { step = max; break; }
    }
    const values = [];
    for (let value = 0; value <= max + 1e-9; value += step) values.push(value);
    return values;
  }
  // A vertical axis's title, written upwards and centred on `middle`.
  function verticalTitle(c, x, middle, text) {
    c.save();
    c.translate(x, middle);
    c.rotate(-Math.PI / 2);
    c.textAlign = 'center';
    c.fillStyle = COLORS.muted;
    c.fillText(text, 0, 0);
    c.restore();
  }
  // The phase axis under a plot whose phases are columns `cellWidth` wide from `left`.
  function phaseAxis(c, left, bottom, cellWidth, phaseCount, plotWidth) {
    c.textAlign = 'center';
    c.fillStyle = COLORS.ink;
    ticks(phaseCount - 1, cellWidth * (phaseCount - 1), 34, true).forEach(function (phase) {
      const x = left + (phase + 0.5) * cellWidth;
      c.fillText(String(phase), x, bottom + 11);
      c.beginPath(); c.moveTo(x, bottom); c.lineTo(x, bottom + 4); c.stroke();
    });
    c.fillStyle = COLORS.muted;
    c.fillText('phase', left + plotWidth / 2, bottom + 29);
  }
  // Byte ticks on binary steps (1 KiB, 2 KiB, 4 KiB, ...), labelled in KiB or MiB.
  function byteTicks(max, pixels, minPixels) {
    let step = 256;
    while (step * pixels / Math.max(max, 1) < minPixels) step *= 2;
    const values = [];
    for (let value = 0; value <= max; value += step) values.push(value);
    return values;
  }
  function byteTick(value) {
    if (value === 0) return '0';
    if (value >= 1048576 && value % 1048576 === 0) return value / 1048576 + ' MiB';
    if (value >= 1048576) return (value / 1048576).toFixed(1) + ' MiB';
    return value % 1024 === 0 ? value / 1024 + ' KiB' : (value / 1024).toFixed(1) + ' KiB';
  }

  function showTooltip(event, lines) {
    tooltip.textContent = '';
    lines.forEach(function (line, index) {
      const row = el('div', index === 0 ? {} : { class: line.dim ? 'dim' : '' });
      if (index === 0) row.appendChild(el('b', { text: line.text || line }));
      else row.textContent = line.text || line;
      tooltip.appendChild(row);
    });
    tooltip.hidden = false;
    const margin = 14;
    const box = tooltip.getBoundingClientRect();
    let x = event.clientX + margin;
    let y = event.clientY + margin;
    if (x + box.width > window.innerWidth - 4) x = event.clientX - box.width - margin;
    if (y + box.height > window.innerHeight - 4) y = event.clientY - box.height - margin;
    tooltip.style.left = Math.max(4, x) + 'px';
    tooltip.style.top = Math.max(4, y) + 'px';
  }
  function hideTooltip() { tooltip.hidden = true; }

  // ---- Memory: bytes live per profile and phase -------------------------------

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
  function liveAt(profile, phase) {
    const found = [];
    for (let index = 0; index < profile.size.length; index++) {
      if (profile.from[index] <= phase && phase <= profile.until[index]) found.push(index);
    }
    return found.sort(function (a, b) { return profile.size[b] - profile.size[a] || profile.address[a] - profile.address[b]; });
  }
  function profileOf(tile) {
    const index = memory.tile_profile[tile];
    return index === undefined || index < 0 ? null : memory.profiles[index];
  }
  function stagingWindow() { return memory.home_base - memory.base; }

  // ---- Header and summary -----------------------------------------------------

  function renderHeader() {
    const failed = data.failure !== null;
    root.appendChild(el('header', { class: 'top' },
      el('h1', {}, 'Compile report: ', el('span', { id: 'title', text: data.title || 'untitled' })),
      el('span', { class: 'badge ' + (failed ? 'failed' : 'ok'), id: 'status',
        text: failed ? 'failed in ' + data.failure.stage : 'compiled' }),
      el('div', { class: 'meta' }, el('span', { id: 'producer', text: data.producer }),
        data.command ? ' · ' : '', data.command ? el('code', { text: data.command }) : null)));
  }

  function partBar(parts, total) {
    const bar = el('div', { class: 'partbar', role: 'img', 'aria-label': 'peak parts' });
    [['staging', parts[0]], ['live', parts[1]], ['gaps', parts[2]]].forEach(function (part) {
      if (part[1] > 0) {
        bar.appendChild(el('span', { style: 'width:' + (100 * part[1] / total) + '%;background:' + COLORS[part[0]],
          title: part[0] }));
      }
    });
    return bar;
  }
  function partLegend(parts, ids) {
    const names = ['staging window', 'live data', 'gaps'];
    const keys = ['staging', 'live', 'gaps'];
    return el('div', { class: 'legend' }, ...keys.map(function (key, index) {
      return el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS[key] }),
        names[index] + ' ', ids ? num(parts[index], ids[index]) : fmt(parts[index]), ' B');
    }));
  }

  function renderSummary() {
    const cards = el('div', { class: 'cards' });
    const graph = data.graph;
    if (graph) {
      cards.appendChild(el('div', { class: 'card' },
        el('div', { class: 'label', text: graph.source === 'graph' ? 'Graph' : 'Graph (from the schedule)' }),
        el('div', { class: 'value' }, num(graph.tensors, 'graph-tensors'), el('small', { text: ' tensors' })),
        el('div', {}, num(graph.operations, 'graph-operations'), ' operations',
          graph.layers !== null ? ', ' : '', graph.layers !== null ? num(graph.layers, 'graph-layers') : null,
          graph.layers !== null ? (graph.layers === 1 ? ' layer' : ' layers') : '')));
    }
    if (phaseCount > 0 || memory) {
      const exchanges = data.phases.exchange.filter(function (x) { return x; }).length;
      cards.appendChild(el('div', { class: 'card' },
        el('div', { class: 'label', text: 'Schedule' }),
        el('div', { class: 'value' }, num(phaseCount, 'phase-count'), el('small', { text: ' phases' })),
        el('div', {}, num(phaseCount - exchanges, 'compute-phase-count'), ' compute, ',
          num(exchanges, 'exchange-phase-count'), ' exchange'),
        memory ? el('div', {}, num(memory.summary.tiles, 'tile-count'), ' of ', num(data.options.tile_count, 'tile-total'),
          ' tiles hold data, ', num(memory.summary.allocations, 'allocation-count'), ' allocations') : null));
    }
    if (memory && memory.summary.tiles > 0) {
      const summary = memory.summary;
      const first = summary.peak_tiles[0][0];
      const profile = profileOf(first);
      const least = profile.parts[1] + profile.parts[2] > 0 ? stagingWindow() + profile.max_live : profile.peak;
      cards.appendChild(el('div', { class: 'card wide' },
        el('div', { class: 'label', text: 'Peak SRAM' }),
        el('div', { class: 'value' }, num(summary.peak, 'peak-bytes'), el('small', {}, ' bytes (' + human(summary.peak) + ') on ',
          el('span', { id: 'peak-tiles', text: tilesText(summary.peak_tiles) }))),
        partBar(profile.parts, profile.peak),
        partLegend(profile.parts, ['peak-staging', 'peak-live', 'peak-gaps']),
        el('div', { style: 'margin-top:6px', id: 'tiles-by-peak' }, 'Tiles by peak: ' +
          summary.tiles_by_peak.slice(0, 4).map(function (entry) {
            return fmt(entry[0]) + ' B on ' + plural(entry[1], 'tile');
          }).join(' · ') + (summary.tiles_by_peak.length > 4
            ? ' · ' + plural(summary.tiles_by_peak.length - 4, 'other peak') : '')),
        el('div', { class: 'muted', style: 'margin-top:6px' },
          'Parts on tile ', el('span', { id: 'peak-tile', text: String(first) }), ' at ', phaseText(profile.peak_phase),
          '. No placement can go below ', num(least, 'peak-least'), ' B there (the most bytes live at one phase, ',
          fmt(profile.max_live), ' B at phase ', String(profile.max_live_phase), ', above the staging window).')));
    }
    if (data.exchanges.length > 0) {
      let launches = 0;
      let cycles = 0;
      let words = 0;
      data.exchanges.forEach(function (x) { launches += x.launches; cycles += x.cycles; words += x.payload_words; });
      cards.appendChild(el('div', { class: 'card' },
        el('div', { class: 'label', text: 'Exchange' }),
        el('div', { class: 'value' }, num(cycles, 'exchange-cycles'), el('small', { text: ' cycles (estimated)' })),
        el('div', {}, num(launches, 'exchange-launches'), launches === 1 ? ' launch, ' : ' launches, ',
          num(words, 'exchange-words'), ' payload words (' + human(words * 4) + ')')));
    }
    root.appendChild(cards);

    const options = data.options;
    const optionRows = [
      ['tiles', fmt(options.tile_count)],
      ['staging window', hex(options.exchange_base) + ' – ' + hex(options.exchange_limit) + '  (' +
        human(options.exchange_limit - options.exchange_base) + ')'],
      ['home window', hex(options.data_base) + ' – ' + hex(options.data_limit) + '  (' +
        human(options.data_limit - options.data_base) + ')'],
    ];
    const optionTable = el('table', { id: 'options' },
      el('tbody', {}, ...optionRows.map(function (row) {
        return el('tr', {}, el('th', { text: row[0] }), el('td', { class: 'mono', text: row[1] }));
      })));

    const stages = data.stages;
    const longest = Math.max.apply(null, stages.ms.concat([1e-9]));
    const total = stages.ms.reduce(function (a, b) { return a + b; }, 0);
    const stageTable = el('table', { id: 'stages' },
      el('thead', {}, el('tr', {}, el('th', { text: 'stage' }), el('th', { class: 'r', text: 'wall time (ms)' }),
        el('th', { text: '' }))),
      el('tbody', {}, ...stages.name.map(function (name, index) {
        return el('tr', {}, el('td', { class: 'mono', text: name }),
          el('td', { class: 'r num', text: ms(stages.ms[index]) }),
          el('td', { style: 'width:45%' }, el('span', { class: 'timebar',
            style: 'width:' + Math.max(1, 100 * stages.ms[index] / longest) + '%' })));
      }), el('tr', {}, el('td', { text: 'total' }), el('td', { class: 'r num', text: ms(total) }), el('td', {}))));

    root.appendChild(el('section', { class: 'panel two-columns' },
      el('div', {}, el('h2', { text: 'Options' }), optionTable),
      el('div', {}, el('h2', { text: 'Stage times' }), stageTable)));
  }

  // ---- Failure ----------------------------------------------------------------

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
    const window = diagnosis.window === 'Staging' ? 'staging' : 'home';
    const option = diagnosis.window === 'Staging' ? '--exchange-limit' : '--data-limit';
    const section = el('section', { class: 'panel', id: 'diagnosis' },
      el('h2', {}, 'Tile ', num(diagnosis.tile, 'failing-tile'), ' has no room in its ' + window + ' window for ',
        el('span', { id: 'failing-tensor', text: diagnosis.tensor_name })),
      el('div', { class: 'lead', text: diagnosis.tensor_name + ' (tensor ' + diagnosis.tensor + ') needs ' +
        fmt(diagnosis.size) + ' B on this tile in ' + lifetimeText(diagnosis.live_from, diagnosis.live_until) +
        '; first fit would end it ' + fmt(diagnosis.bytes_short) + ' B past the window\'s end.' }));
    root.appendChild(section);

    const stat = function (label, value, id, unit) {
      return el('div', {}, el('div', { class: 'label', text: label }),
        el('div', { class: 'value' }, id ? num(value, id) : fmt(value), unit === undefined ? ' B' : unit));
    };
    section.appendChild(el('div', { class: 'stats' },
      el('div', {}, el('div', { class: 'label', text: window + ' window' }),
        el('div', { class: 'value mono', text: hex(diagnosis.window_base) + '–' + hex(diagnosis.window_limit) })),
      stat('window size', diagnosis.window_bytes, 'failing-window-bytes'),
      stat('held by ' + plural(diagnosis.live.size.length, 'live allocation'), diagnosis.live_bytes, 'failing-live'),
      stat('free then', diagnosis.free_bytes, 'failing-free'),
      stat('largest free block', diagnosis.largest_free_block, 'failing-largest-free'),
      stat('needed', diagnosis.size, 'failing-size'),
      el('div', {}, el('div', { class: 'label', text: 'verdict' }),
        el('div', { class: 'value', id: 'failing-verdict', text: diagnosis.fragmentation
          ? 'fragmentation: enough free bytes, no block large enough'
          : 'shortage: ' + fmt(diagnosis.size - diagnosis.free_bytes) + ' B more than are free' }))));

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
    section.appendChild(el('h3', { text: 'What would make it fit' }));
    section.appendChild(el('ul', { id: 'diagnosis-hints' }, ...hints));

    guard('diagnosis picture', function () { drawDiagnosis(section, diagnosis); });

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
      section.appendChild(el('p', { class: 'muted', text: 'None: nothing else held the ' + window +
        ' window in those phases.' }));
    }
    section.appendChild(el('table', { id: 'failing-allocations', hidden: live.size.length === 0 },
      el('thead', {}, el('tr', {}, el('th', { text: 'tensor' }), el('th', { text: 'kind' }),
        el('th', { text: 'address' }), el('th', { class: 'r', text: 'size (B)' }), el('th', { text: 'lifetime' }))),
      rows));
    section.appendChild(el('h3', { style: 'margin-top:12px', text: 'As tessalc prints it' }));
    section.appendChild(el('pre', { class: 'mono', text: diagnosis.text }));
  }

  // The window over the phases: what was live, where the window ends, and
  // where the region that did not fit would have gone.
  function drawDiagnosis(section, diagnosis) {
    const live = diagnosis.live;
    let lastPhase = diagnosis.live_until;
    for (let index = 0; index < live.size.length; index++) lastPhase = Math.max(lastPhase, live.until[index]);
    const phases = lastPhase + 1;
    const width = Math.max(720, Math.min(1270, section.clientWidth - 38));
    const left = 84;
    const right = 150;
    const top = 14;
    const bottom = 40;
    const plotHeight = 300;
    const plotWidth = width - left - right;
    const cellWidth = plotWidth / phases;
    const low = diagnosis.window_base;
    const wanted = diagnosis.window_limit + diagnosis.bytes_short;
    // A region far larger than the window is cut off at twice the window.
    const high = Math.min(Math.max(diagnosis.window_limit, wanted), low + 2 * diagnosis.window_bytes) +
      Math.max(16, diagnosis.window_bytes * 0.05);
    const figure = makeCanvas(width, top + plotHeight + bottom, 'the failing tile\'s window over the phases');
    figure.canvas.id = 'diagnosis-canvas';
    const c = figure.context;
    const y = function (address) {
      const clamped = Math.max(low, Math.min(high, address));
      return top + plotHeight - (clamped - low) * plotHeight / (high - low);
    };
    c.fillStyle = '#fbfdff';
    c.fillRect(left, top, plotWidth, plotHeight);
    c.fillStyle = 'rgba(220, 38, 38, 0.06)';
    c.fillRect(left, top, plotWidth, y(diagnosis.window_limit) - top);
    for (let index = 0; index < live.size.length; index++) {
      const x0 = left + live.from[index] * cellWidth;
      const x1 = left + (live.until[index] + 1) * cellWidth;
      const y0 = y(live.address[index] + live.size[index]);
      const y1 = y(live.address[index]);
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
    // The region that did not fit, where first fit would have put it.
    const x0 = left + diagnosis.live_from * cellWidth;
    const x1 = left + (diagnosis.live_until + 1) * cellWidth;
    const y0 = y(wanted);
    const y1 = y(wanted - diagnosis.size);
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
    if (wanted > high && y1 - y0 >= 30) {
      c.textAlign = 'center';
      c.fillText('▲ up to ' + hex(wanted), (x0 + x1) / 2, y0 + 10);
      c.textAlign = 'left';
    }
    // The window's end, labelled below its line, and the region's label
    // above it, so that the two never overlap; both cut to the margin.
    const limitY = Math.round(y(diagnosis.window_limit)) + 0.5;
    const labelWidth = right - 12;
    c.strokeStyle = COLORS.selected;
    c.beginPath(); c.moveTo(left, limitY); c.lineTo(left + plotWidth + 6, limitY); c.stroke();
    c.fillText(fitText(c, 'window end ' + hex(diagnosis.window_limit), labelWidth), left + plotWidth + 8,
      Math.min(top + plotHeight - 6, limitY + 10));
    c.fillText(fitText(c, named ? 'did not fit' : diagnosis.tensor_name + ' (did not fit)', labelWidth),
      left + plotWidth + 8, Math.max(top + 6, Math.min(limitY - 12, (y0 + y1) / 2)));

    c.fillStyle = COLORS.ink;
    c.strokeStyle = COLORS.muted;
    c.textAlign = 'right';
    byteTicks(high - low, plotHeight, 20).forEach(function (offset) {
      const yy = y(low + offset);
      c.fillText(hex(low + offset), left - 8, yy);
      c.beginPath(); c.moveTo(left - 4, yy); c.lineTo(left, yy); c.stroke();
    });
    verticalTitle(c, 12, top + plotHeight / 2, 'SRAM address');
    phaseAxis(c, left, top + plotHeight, cellWidth, phases, plotWidth);
    section.appendChild(el('div', { class: 'figure' }, figure.canvas));
  }

  // ---- Heatmap and peak bars --------------------------------------------------

  let selectTile = function () {};

  function renderMemory() {
    if (!memory || memory.summary.tiles === 0 || phaseCount === 0) return;
    const section = el('section', { class: 'panel', id: 'memory' },
      el('h2', { text: 'SRAM live per tile and phase' }),
      el('div', { class: 'lead', text: 'Each row is a tile, each column a phase; the colour is the bytes of every ' +
        'allocation live in that phase (home and staging). Right: each tile\'s peak SRAM and its parts. ' +
        'Point at a cell for its tensors; click a tile to see its allocations below.' }));
    root.appendChild(section);

    const tiles = memory.tile_profile.length;
    let maxBytes = 1;
    memory.profiles.forEach(function (profile) {
      const bytes = liveBytes(profile);
      for (let phase = 0; phase < phaseCount; phase++) maxBytes = Math.max(maxBytes, bytes[phase]);
    });
    const maxPeak = Math.max(1, memory.summary.peak);

    section.appendChild(el('div', { class: 'legend' },
      el('span', {}, '0 B', el('span', { class: 'gradient', style: 'background:' + gradientCss() }),
        el('span', { id: 'heatmap-max', text: fmt(maxBytes) }), ' B live'),
      el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.empty + ';border:1px solid ' + COLORS.line }), 'nothing live'),
      el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.compute }), 'compute phase'),
      el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.exchange }), 'exchange phase'),
      el('span', { style: 'margin-left:12px' }, 'peak bars:'),
      el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.staging }), 'staging window'),
      el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.live }), 'live data'),
      el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS.gaps }), 'gaps')));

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
    const barsLeft = left + plotWidth + gap;
    const cellWidth = plotWidth / phaseCount;
    const figure = makeCanvas(width, top + plotHeight + bottom, 'SRAM live per tile and phase, and each tile\'s peak');
    const c = figure.context;
    figure.canvas.id = 'heatmap';

    // The tiles of row r, and the one with the most bytes in a phase (or at its peak).
    function rowTiles(row) { return [row * perRow, Math.min(tiles, (row + 1) * perRow) - 1]; }
    // The most bytes live on any tile of row r, per phase; computed once per row.
    const rowCache = new Array(rows);
    function rowBytes(row) {
      if (rowCache[row]) return rowCache[row];
      const values = new Float64Array(phaseCount);
      const range = rowTiles(row);
      for (let tile = range[0]; tile <= range[1]; tile++) {
        const profile = profileOf(tile);
        if (!profile) continue;
        for (let phase = 0; phase < phaseCount; phase++) values[phase] = Math.max(values[phase], profile.bytes[phase]);
      }
      rowCache[row] = values;
      return values;
    }
    function rowValue(row, phase) {
      const range = rowTiles(row);
      let best = 0;
      let bestTile = range[0];
      for (let tile = range[0]; tile <= range[1]; tile++) {
        const profile = profileOf(tile);
        const value = profile ? profile.bytes[phase] : 0;
        if (value > best) { best = value; bestTile = tile; }
      }
      return [best, bestTile];
    }
    function rowPeakTile(row) {
      const range = rowTiles(row);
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
    for (let phase = 0; phase < phaseCount; phase++) {
      c.fillStyle = data.phases.exchange[phase] ? COLORS.exchange : COLORS.compute;
      const x0 = left + phase * cellWidth;
      c.fillRect(x0, top - 12, Math.max(1, cellWidth - (cellWidth > 3 ? 1 : 0)), 7);
    }
    // Cells, straight into the pixels: one colour per device pixel from the
    // row's bytes in the pixel's phase, through a 256-step palette.
    const ratio = window.devicePixelRatio || 1;
    const pixelsWide = Math.round(plotWidth * ratio);
    const pixelsHigh = Math.round(plotHeight * ratio);
    const image = c.createImageData(pixelsWide, pixelsHigh);
    const palette = new Uint8Array(3 * 257);
    for (let step = 0; step < 256; step++) {
      const rgb = scaleColor(step / 255).match(/\d+/g).map(Number);
      palette.set(rgb, 3 * (step + 1));
    }
    palette.set(hexRgb(COLORS.empty), 0);
    const phaseOfPixel = new Int32Array(pixelsWide);
    for (let x = 0; x < pixelsWide; x++) phaseOfPixel[x] = Math.min(phaseCount - 1, Math.floor(x * phaseCount / pixelsWide));
    for (let y = 0; y < pixelsHigh; y++) {
      const values = rowBytes(Math.min(rows - 1, Math.floor(y * rows / pixelsHigh)));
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
    c.putImageData(image, Math.round(left * ratio), Math.round(top * ratio));
    // Exchange phases also get a faint outline through the map.
    c.strokeStyle = 'rgba(147, 51, 234, 0.55)';
    c.lineWidth = 1;
    for (let phase = 0; phase < phaseCount; phase++) {
      if (!data.phases.exchange[phase] || cellWidth < 4) continue;
      c.strokeRect(Math.round(left + phase * cellWidth) + 0.5, top + 0.5, Math.round(cellWidth) - 1, plotHeight - 1);
    }

    // Axes.
    c.fillStyle = COLORS.ink;
    c.strokeStyle = COLORS.muted;
    c.textAlign = 'right';
    ticks(tiles - 1, plotHeight * (tiles - 1) / tiles, 16, true).forEach(function (tile) {
      const y = top + (Math.floor(tile / perRow) + 0.5) * rowHeight;
      c.fillText(String(tile), left - 7, y);
      c.beginPath(); c.moveTo(left - 4, y); c.lineTo(left, y); c.stroke();
    });
    verticalTitle(c, 14, top + plotHeight / 2,
      perRow > 1 ? 'tile (' + perRow + ' tiles a row, highest shown)' : 'tile');
    phaseAxis(c, left, top + plotHeight, cellWidth, phaseCount, plotWidth);

    // Peak bars.
    for (let row = 0; row < rows; row++) {
      const profile = profileOf(rowPeakTile(row));
      if (!profile) continue;
      let x = barsLeft;
      [['staging', profile.parts[0]], ['live', profile.parts[1]], ['gaps', profile.parts[2]]].forEach(function (part) {
        const w = part[1] * barsWidth / maxPeak;
        c.fillStyle = COLORS[part[0]];
        c.fillRect(x, top + row * rowHeight, w, Math.max(1, rowHeight - (rowHeight > 3 ? 1 : 0)));
        x += w;
      });
    }
    c.strokeStyle = COLORS.muted;
    c.fillStyle = COLORS.ink;
    c.textAlign = 'center';
    byteTicks(maxPeak, barsWidth, 56).forEach(function (value) {
      const x = barsLeft + value * barsWidth / maxPeak;
      c.fillText(byteTick(value), x, top + plotHeight + 11);
      c.beginPath(); c.moveTo(x, top + plotHeight); c.lineTo(x, top + plotHeight + 4); c.stroke();
    });
    c.fillStyle = COLORS.muted;
    c.fillText('peak SRAM per tile', barsLeft + barsWidth / 2, top + plotHeight + 29);
    c.textAlign = 'left';
    c.fillText('phase kind', left, top - 19 + 1);

    const base = c.getImageData(0, 0, figure.canvas.width, figure.canvas.height);
    let selected = null;
    function markSelected(tile) {
      c.putImageData(base, 0, 0);
      selected = tile;
      if (tile === null) return;
      const y = top + Math.floor(tile / perRow) * rowHeight;
      c.strokeStyle = COLORS.selected;
      c.lineWidth = 1.5;
      c.strokeRect(left - 0.75, y - 0.75, plotWidth + 1.5, rowHeight + 1.5);
      c.fillStyle = COLORS.selected;
      c.beginPath();
      c.moveTo(barsLeft + barsWidth + 3, y + rowHeight / 2);
      c.lineTo(barsLeft + barsWidth + 10, y + rowHeight / 2 - 4);
      c.lineTo(barsLeft + barsWidth + 10, y + rowHeight / 2 + 4);
      c.fill();
    }

    function hit(event) {
      const box = figure.canvas.getBoundingClientRect();
      const x = event.clientX - box.left;
      const y = event.clientY - box.top;
      const row = Math.floor((y - top) / rowHeight);
      if (row < 0 || row >= rows) return null;
      if (x >= left && x < left + plotWidth) {
        const phase = Math.min(phaseCount - 1, Math.floor((x - left) / cellWidth));
        const value = rowValue(row, phase);
        return { kind: 'cell', row: row, phase: phase, bytes: value[0], tile: value[1] };
      }
      if (x >= barsLeft && x <= barsLeft + barsWidth + 12) return { kind: 'bar', row: row, tile: rowPeakTile(row) };
      return null;
    }
    figure.canvas.addEventListener('mousemove', function (event) {
      const found = hit(event);
      if (!found) { hideTooltip(); figure.canvas.style.cursor = 'default'; return; }
      figure.canvas.style.cursor = 'pointer';
      const range = rowTiles(found.row);
      const rangeText = range[0] === range[1] ? '' : ' (row of tiles ' + range[0] + '–' + range[1] + ', highest shown)';
      const profile = profileOf(found.tile);
      if (found.kind === 'cell') {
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
        showTooltip(event, lines);
      } else if (profile) {
        showTooltip(event, ['Tile ' + found.tile + ': peak ' + fmt(profile.peak) + ' B' + rangeText,
          { text: 'staging window ' + fmt(profile.parts[0]) + ' B', dim: true },
          { text: 'live data ' + fmt(profile.parts[1]) + ' B', dim: true },
          { text: 'gaps ' + fmt(profile.parts[2]) + ' B', dim: true },
          { text: 'at ' + phaseText(profile.peak_phase), dim: true }]);
      } else {
        showTooltip(event, ['Tile ' + found.tile + ': no allocations']);
      }
    });
    figure.canvas.addEventListener('mouseleave', hideTooltip);
    figure.canvas.addEventListener('click', function (event) {
      const found = hit(event);
      if (found) selectTile(found.tile, true);
    });

    const holder = el('div', { class: 'figure' }, figure.canvas);
    section.appendChild(holder);
    // Where the tests find the drawn map in a screenshot: CSS pixels from the page's top left.
    const box = figure.canvas.getBoundingClientRect();
    figure.canvas.setAttribute('data-plot', [Math.round(box.left + window.scrollX + left), Math.round(box.top + window.scrollY + top),
      Math.round(plotWidth), Math.round(plotHeight)].join(','));
    renderMemory.markSelected = markSelected;
  }

  // ---- One tile ---------------------------------------------------------------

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
    const stat = function (label, value, id, unit) {
      return el('div', {}, el('div', { class: 'label', text: label }),
        el('div', { class: 'value' }, id ? num(value, id) : fmt(value), unit === undefined ? ' B' : unit));
    };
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
    const width = Math.max(720, Math.min(1270, body.clientWidth || 1270));
    const left = 84;
    const right = 130;
    const top = 14;
    const bottom = 40;
    const plotWidth = width - left - right;
    const cellWidth = plotWidth / Math.max(1, phaseCount);
    const highest = memory.base + profile.peak;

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
    const gap = 16;
    home.top = top;
    staging.top = top + home.height + gap;
    const plotBottom = staging.top + staging.height;
    const figure = makeCanvas(width, plotBottom + bottom, 'allocations of the tile over time');
    figure.canvas.id = 'tile-canvas';
    const c = figure.context;
    const panelOf = function (address) { return address < memory.home_base ? staging : home; };
    const y = function (address) {
      const p = panelOf(address);
      const clamped = Math.max(p.low, Math.min(p.high, address));
      return p.top + p.height - (clamped - p.low) * p.height / (p.high - p.low);
    };

    [home, staging].forEach(function (p) {
      c.fillStyle = p === home ? '#fbfdff' : 'rgba(148, 163, 184, 0.14)';
      c.fillRect(left, p.top, plotWidth, p.height);
      c.strokeStyle = COLORS.line;
      c.strokeRect(left + 0.5, p.top + 0.5, plotWidth - 1, p.height - 1);
      c.fillStyle = 'rgba(220, 38, 38, 0.07)';
      c.fillRect(left + profile.peak_phase * cellWidth, p.top, cellWidth, p.height);
      c.fillStyle = COLORS.muted;
      c.textAlign = 'left';
      if (p.empty) {
        c.fillText(p.empty, left + 8, p.top + p.height / 2);
      } else {
        c.fillText(p.name, left + plotWidth + 8, p.top + p.height - 8);
      }
    });
    // The break between the panels: the two windows are not drawn to one scale.
    c.fillStyle = COLORS.muted;
    c.textAlign = 'center';
    c.fillText('≈', left, home.top + home.height + gap / 2);

    const boxes = [];
    for (let index = 0; index < profile.size.length; index++) {
      const from = profile.from[index];
      const until = Math.min(profile.until[index], phaseCount - 1);
      const x0 = left + from * cellWidth;
      const x1 = left + (until + 1) * cellWidth;
      const y0 = y(profile.address[index] + profile.size[index]);
      const y1 = y(profile.address[index]);
      const color = TENSOR_COLORS[profile.tensor[index] % TENSOR_COLORS.length];
      c.globalAlpha = profile.staging[index] ? 0.55 : 0.8;
      c.fillStyle = color;
      c.fillRect(x0 + 0.5, y0, Math.max(1, x1 - x0 - 1), Math.max(1, y1 - y0));
      c.globalAlpha = 1;
      c.strokeStyle = 'rgba(255,255,255,0.9)';
      c.lineWidth = 1;
      c.strokeRect(x0 + 0.5, y0, Math.max(1, x1 - x0 - 1), Math.max(1, y1 - y0));
      boxes.push([x0, y0, x1, y1, index]);
    }
    // Labels only where they fit inside their rectangle.
    c.fillStyle = '#ffffff';
    c.textAlign = 'left';
    boxes.forEach(function (box) {
      const name = tensorName(profile.tensor[box[4]]);
      const w = box[2] - box[0] - 6;
      const h = box[3] - box[1];
      if (h < 13 || w < 12) return;
      let text = name;
      if (c.measureText(text).width > w) {
        while (text.length > 1 && c.measureText(text + '…').width > w) text = text.slice(0, -1);
        if (text.length < 3) return;
        text += '…';
      }
      c.fillText(text, box[0] + 4, (box[1] + box[3]) / 2);
    });

    // The peak: the highest end address of the tile.
    const peakY = Math.round(y(highest)) + 0.5;
    c.setLineDash([5, 4]);
    c.strokeStyle = COLORS.selected;
    c.beginPath(); c.moveTo(left, peakY); c.lineTo(left + plotWidth + 6, peakY); c.stroke();
    c.setLineDash([]);
    c.fillStyle = COLORS.selected;
    c.textAlign = 'left';
    c.fillText('peak ' + fmt(profile.peak) + ' B', left + plotWidth + 8, peakY);

    // Address ticks, per panel, on binary steps.
    c.fillStyle = COLORS.ink;
    c.strokeStyle = COLORS.muted;
    c.textAlign = 'right';
    [home, staging].forEach(function (p) {
      if (p.empty) return;
      byteTicks(p.high - p.low, p.height, 20).forEach(function (offset) {
        const address = p.low + offset;
        const yy = y(address);
        c.fillText(hex(address), left - 8, yy);
        c.beginPath(); c.moveTo(left - 4, yy); c.lineTo(left, yy); c.stroke();
      });
    });
    verticalTitle(c, 12, top + (plotBottom - top) / 2, 'SRAM address');
    phaseAxis(c, left, plotBottom, cellWidth, phaseCount, plotWidth);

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
    body.appendChild(el('div', { class: 'figure' }, figure.canvas));
  }

  // ---- Exchange phases -------------------------------------------------------

  function renderExchanges() {
    if (data.exchanges.length === 0) return;
    const section = el('section', { class: 'panel', id: 'exchanges' },
      el('h2', { text: 'Exchange phases' }),
      el('div', { class: 'lead', text: 'Each exchange phase runs as one launch. Its slots run one after another; ' +
        'the groups of a slot share no tile and start together. Times are in cycles from the start of the launch.' }));
    root.appendChild(section);
    data.exchanges.forEach(function (exchange, index) {
      const groups = exchange.slots.reduce(function (sum, slot) { return sum + slot.source.length; }, 0);
      const next = exchange.phase + 1 < phaseCount && !data.phases.exchange[exchange.phase + 1]
        ? ' before ' + data.phases.op[exchange.phase + 1] : '';
      const details = el('details', { class: 'exchange', 'data-phase': exchange.phase, open: index < 4 },
        el('summary', {}, el('h3', { text: 'Phase ' + exchange.phase + next }),
          el('span', { class: 'facts' }, el('span', { class: 'num slot-count', text: fmt(exchange.slots.length) }),
            exchange.slots.length === 1 ? ' slot · ' : ' slots · ', el('span', { class: 'num group-count', text: fmt(groups) }),
            groups === 1 ? ' group · ' : ' groups · ', el('span', { class: 'num cycle-count', text: fmt(exchange.cycles) }),
            ' cycles estimated · ', fmt(exchange.payload_words), ' payload words')));
      section.appendChild(details);
      let drawn = false;
      const draw = function () {
        if (drawn) return;
        drawn = true;
        guard('exchange phase ' + exchange.phase, function () { drawExchange(details, exchange); });
      };
      if (details.open) draw();
      details.addEventListener('toggle', function () { if (details.open) draw(); });
    });
  }

  function groupText(slot, index) {
    const destinations = slot.destinations[index];
    let receivers;
    if (destinations.length <= 6) receivers = (destinations.length === 1 ? 'tile ' : 'tiles ') + destinations.join(', ');
    else receivers = destinations.length + ' tiles (' + destinations.slice(0, 4).join(', ') + ', …, ' + destinations[destinations.length - 1] + ')';
    return 'tile ' + slot.source[index] + ' → ' + receivers + ': ' + fmt(slot.bytes[index]) + ' B of ' +
      tensorName(slot.tensor[index]) + ', until cycle ' + fmt(slot.group_end[index]);
  }

  function drawExchange(details, exchange) {
    if (exchange.slots.length === 0) {
      details.appendChild(el('p', { class: 'muted', text: 'No transfers: the phase needs no launch.' }));
      return;
    }
    const width = Math.max(720, Math.min(1270, details.clientWidth || 1270));
    const left = 84;
    const right = 24;
    const top = 8;
    const rowHeight = 20;
    const shown = Math.min(exchange.slots.length, 40);
    const plotHeight = shown * rowHeight;
    const bottom = 38;
    const plotWidth = width - left - right;
    const figure = makeCanvas(width, top + plotHeight + bottom, 'slots of exchange phase ' + exchange.phase + ' over cycles');
    const c = figure.context;
    const total = Math.max(1, exchange.cycles);
    const x = function (cycle) { return left + cycle * plotWidth / total; };
    c.textAlign = 'right';
    for (let index = 0; index < shown; index++) {
      const slot = exchange.slots[index];
      const yy = top + index * rowHeight;
      c.fillStyle = COLORS.ink;
      c.fillText('slot ' + index, left - 8, yy + rowHeight / 2);
      c.fillStyle = COLORS.exchange;
      c.globalAlpha = 0.8;
      c.fillRect(x(slot.start), yy + 3, Math.max(1, x(slot.end) - x(slot.start)), rowHeight - 6);
      c.globalAlpha = 1;
      const label = slot.source.length + (slot.source.length === 1 ? ' group, ' : ' groups, ') + fmt(slot.end - slot.start) + ' cycles';
      c.textAlign = 'left';
      const labelWidth = c.measureText(label).width;
      if (labelWidth + 10 < x(slot.end) - x(slot.start)) {
        c.fillStyle = '#ffffff';
        c.fillText(label, x(slot.start) + 5, yy + rowHeight / 2);
      } else if (x(slot.end) + 6 + labelWidth < left + plotWidth) {
        c.fillStyle = COLORS.muted;
        c.fillText(label, x(slot.end) + 6, yy + rowHeight / 2);
      }
      c.textAlign = 'right';
    }
    c.strokeStyle = COLORS.muted;
    c.fillStyle = COLORS.ink;
    c.textAlign = 'center';
    ticks(total, plotWidth, 60, true).forEach(function (cycle) {
      c.fillText(fmt(cycle), x(cycle), top + plotHeight + 11);
      c.beginPath(); c.moveTo(x(cycle), top + plotHeight); c.lineTo(x(cycle), top + plotHeight + 4); c.stroke();
    });
    c.fillStyle = COLORS.muted;
    c.fillText('cycle (from the start of the launch)', left + plotWidth / 2, top + plotHeight + 29);
    details.appendChild(el('div', { class: 'figure' }, figure.canvas));
    if (shown < exchange.slots.length) {
      details.appendChild(el('p', { class: 'muted', text: 'The first ' + shown + ' of ' + exchange.slots.length + ' slots are drawn; the table lists them all.' }));
    }

    const rows = el('tbody', {});
    exchange.slots.forEach(function (slot, index) {
      const list = el('ul', { class: 'groups' });
      const limit = 6;
      slot.source.slice(0, limit).forEach(function (_, group) { list.appendChild(el('li', { text: groupText(slot, group) })); });
      if (slot.source.length > limit) {
        const more = el('button', { type: 'button', class: 'more', text: '+ ' + plural(slot.source.length - limit, 'more group') });
        more.addEventListener('click', function () {
          more.parentNode.remove();
          for (let group = limit; group < slot.source.length; group++) list.appendChild(el('li', { text: groupText(slot, group) }));
        });
        list.appendChild(el('li', {}, more));
      }
      rows.appendChild(el('tr', {}, el('td', { class: 'num', text: String(index) }),
        el('td', { class: 'r num', text: fmt(slot.start) }), el('td', { class: 'r num', text: fmt(slot.end - slot.start) }),
        el('td', {}, list)));
    });
    details.appendChild(el('table', { class: 'slots' },
      el('thead', {}, el('tr', {}, el('th', { text: 'slot' }), el('th', { class: 'r', text: 'start (cycle)' }),
        el('th', { class: 'r', text: 'length (cycles)' }), el('th', { text: 'groups: source → destinations, bytes per receiver' }))),
      rows));
  }

  // ---- The page, top to bottom ------------------------------------------------

  guard('header', renderHeader);
  guard('failure', renderFailure);
  guard('summary', renderSummary);
  guard('memory', renderMemory);
  guard('tile', renderTileSection);
  guard('exchanges', renderExchanges);
  document.body.setAttribute('data-rendered', 'true');
  // How long parsing the data and drawing took, for bench/report_render.py.
  document.body.setAttribute('data-render-ms', (performance.now() - started).toFixed(1));
})();
