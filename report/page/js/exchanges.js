// The exchange phases: per phase, its slots over cycles and their groups.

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

// A group of a slot: source, receivers (a few named), bytes, tensor and end cycle.
function groupText(slot, index) {
  const destinations = slot.destinations[index];
  let receivers;
  if (destinations.length <= 6) receivers = (destinations.length === 1 ? 'tile ' : 'tiles ') + destinations.join(', ');
  else receivers = destinations.length + ' tiles (' + destinations.slice(0, 4).join(', ') + ', …, ' + destinations[destinations.length - 1] + ')';
  return 'tile ' + slot.source[index] + ' → ' + receivers + ': ' + fmt(slot.bytes[index]) + ' B of ' +
    tensorName(slot.tensor[index]) + ', until cycle ' + fmt(slot.group_end[index]);
}

// A phase's slots as bars over cycles (the first 40), then all of them as a table.
function drawExchange(details, exchange) {
  if (exchange.slots.length === 0) {
    details.appendChild(el('p', { class: 'muted', text: 'No transfers: the phase needs no launch.' }));
    return;
  }
  const shown = Math.min(exchange.slots.length, 40);
  details.appendChild(el('div', { class: 'figure' }, slotFigure(details, exchange, shown)));
  if (shown < exchange.slots.length) {
    details.appendChild(el('p', { class: 'muted', text: 'The first ' + shown + ' of ' + exchange.slots.length + ' slots are drawn; the table lists them all.' }));
  }
  details.appendChild(slotTable(exchange));
}

// The canvas of the first `shown` slots, a row each, over the launch's cycles.
function slotFigure(details, exchange, shown) {
  const width = Math.max(720, Math.min(1270, details.clientWidth || 1270));
  const left = 84;
  const right = 24;
  const top = 8;
  const rowHeight = 20;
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
    // The label inside the bar where it fits, else after it where there is room.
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
  return figure.canvas;
}

// Every slot with its groups; a slot's groups past the sixth behind a button.
function slotTable(exchange) {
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
  return el('table', { class: 'slots' },
    el('thead', {}, el('tr', {}, el('th', { text: 'slot' }), el('th', { class: 'r', text: 'start (cycle)' }),
      el('th', { class: 'r', text: 'length (cycles)' }), el('th', { text: 'groups: source → destinations, bytes per receiver' }))),
    rows);
}
