// The summary: cards for the graph, the schedule, the peak SRAM and the
// exchange, then the options and the stage times.

// The peak parts (staging window, live data, gaps) as one bar.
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
// The parts' colours and bytes, with ids where `ids` names them.
function partLegend(parts, ids) {
  const names = ['staging window', 'live data', 'gaps'];
  const keys = ['staging', 'live', 'gaps'];
  return el('div', { class: 'legend' }, ...keys.map(function (key, index) {
    return el('span', {}, el('span', { class: 'swatch', style: 'background:' + COLORS[key] }),
      names[index] + ' ', ids ? num(parts[index], ids[index]) : fmt(parts[index]), ' B');
  }));
}

function renderSummary() {
  const cards = el('div', { class: 'cards' },
    graphCard(data.graph), scheduleCard(), peakCard(), exchangeCard());
  root.appendChild(cards);
  root.appendChild(el('section', { class: 'panel two-columns' },
    el('div', {}, el('h2', { text: 'Options' }), optionTable()),
    el('div', {}, el('h2', { text: 'Stage times' }), stageTable())));
}

function graphCard(graph) {
  if (!graph) return null;
  return el('div', { class: 'card' },
    el('div', { class: 'label', text: graph.source === 'graph' ? 'Graph' : 'Graph (from the schedule)' }),
    el('div', { class: 'value' }, num(graph.tensors, 'graph-tensors'), el('small', { text: ' tensors' })),
    el('div', {}, num(graph.operations, 'graph-operations'), ' operations',
      graph.layers !== null ? ', ' : '', graph.layers !== null ? num(graph.layers, 'graph-layers') : null,
      graph.layers !== null ? (graph.layers === 1 ? ' layer' : ' layers') : ''));
}

function scheduleCard() {
  if (phaseCount === 0 && !memory) return null;
  const exchanges = data.phases.exchange.filter(function (x) { return x; }).length;
  return el('div', { class: 'card' },
    el('div', { class: 'label', text: 'Schedule' }),
    el('div', { class: 'value' }, num(phaseCount, 'phase-count'), el('small', { text: ' phases' })),
    el('div', {}, num(phaseCount - exchanges, 'compute-phase-count'), ' compute, ',
      num(exchanges, 'exchange-phase-count'), ' exchange'),
    memory ? el('div', {}, num(memory.summary.tiles, 'tile-count'), ' of ', num(data.options.tile_count, 'tile-total'),
      ' tiles hold data, ', num(memory.summary.allocations, 'allocation-count'), ' allocations') : null);
}

function peakCard() {
  if (!memory || memory.summary.tiles === 0) return null;
  const summary = memory.summary;
  const first = summary.peak_tiles[0][0];
  const profile = profileOf(first);
  const least = profile.parts[1] + profile.parts[2] > 0 ? stagingWindow() + profile.max_live : profile.peak;
  return el('div', { class: 'card wide' },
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
      fmt(profile.max_live), ' B at phase ', String(profile.max_live_phase), ', above the staging window).'));
}

function exchangeCard() {
  if (data.exchanges.length === 0) return null;
  let launches = 0;
  let cycles = 0;
  let words = 0;
  data.exchanges.forEach(function (x) { launches += x.launches; cycles += x.cycles; words += x.payload_words; });
  return el('div', { class: 'card' },
    el('div', { class: 'label', text: 'Exchange' }),
    el('div', { class: 'value' }, num(cycles, 'exchange-cycles'), el('small', { text: ' cycles (estimated)' })),
    el('div', {}, num(launches, 'exchange-launches'), launches === 1 ? ' launch, ' : ' launches, ',
      num(words, 'exchange-words'), ' payload words (' + human(words * 4) + ')'));
}

function optionTable() {
  const options = data.options;
  const optionRows = [
    ['tiles', fmt(options.tile_count)],
    ['staging window', hex(options.exchange_base) + ' – ' + hex(options.exchange_limit) + '  (' +
      human(options.exchange_limit - options.exchange_base) + ')'],
    ['home window', hex(options.data_base) + ' – ' + hex(options.data_limit) + '  (' +
      human(options.data_limit - options.data_base) + ')'],
  ];
  return el('table', { id: 'options' },
    el('tbody', {}, ...optionRows.map(function (row) {
      return el('tr', {}, el('th', { text: row[0] }), el('td', { class: 'mono', text: row[1] }));
    })));
}

function stageTable() {
  const stages = data.stages;
  const longest = Math.max.apply(null, stages.ms.concat([1e-9]));
  const total = stages.ms.reduce(function (a, b) { return a + b; }, 0);
  return el('table', { id: 'stages' },
    el('thead', {}, el('tr', {}, el('th', { text: 'stage' }), el('th', { class: 'r', text: 'wall time (ms)' }),
      el('th', { text: '' }))),
    el('tbody', {}, ...stages.name.map(function (name, index) {
      return el('tr', {}, el('td', { class: 'mono', text: name }),
        el('td', { class: 'r num', text: ms(stages.ms[index]) }),
        el('td', { style: 'width:45%' }, el('span', { class: 'timebar',
          style: 'width:' + Math.max(1, 100 * stages.ms[index] / longest) + '%' })));
    }), el('tr', {}, el('td', { text: 'total' }), el('td', { class: 'r num', text: ms(total) }), el('td', {}))));
}
