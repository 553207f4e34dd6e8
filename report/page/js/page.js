// What every section shares: the data block (see report/DATA-BLOCK.md), the
// page's elements, the texts of tensors, phases and lifetimes, and building DOM.

const started = performance.now();
const data = JSON.parse(document.getElementById('report-data').textContent);
const root = document.getElementById('report');
const tooltip = document.getElementById('tooltip');
const memory = data.memory;
const phaseCount = data.phases.exchange.length;

// Shows a tile in the drill-down (and marks it on the heatmap); the tile section sets it.
let selectTile = function () {};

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

// A labelled figure in a row of stats: `value` in bytes unless `unit` says otherwise.
function stat(label, value, id, unit) {
  return el('div', {}, el('div', { class: 'label', text: label }),
    el('div', { class: 'value' }, id ? num(value, id) : fmt(value), unit === undefined ? ' B' : unit));
}

// Runs one part of the page; an error is listed in #script-errors and the rest is still drawn.
function guard(name, build) {
  try {
    build();
  } catch (error) {
    window.reportError(name + ': ' + (error && error.stack ? error.stack.split('\n')[0] : error));
  }
}
