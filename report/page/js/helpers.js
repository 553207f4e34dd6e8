'use strict';
// The page's pure helpers: formatting, colour maps and scales. Nothing here
// touches the page, so that the same file runs in Node for its tests
// (tests/report/page/helpers_test.js) and, joined with the others, in the page.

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

// ---- Formatting ----

function fmt(n) {
  const text = String(Math.round(Math.abs(n))).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return n < 0 ? '−' + text : text;
}
// Bytes in the largest unit that leaves at least 1 of it, judged on the
// rounded text: 1048575 B is "1.00 MiB", not "1024.0 KiB".
function human(n) {
  const kib = n / 1024;
  if (Number(kib.toFixed(1)) >= 1024) return (n / 1048576).toFixed(2) + ' MiB';
  if (Math.round(n) >= 1024) return kib.toFixed(1) + ' KiB';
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
// Milliseconds with three decimals below 10, one below 1000, none above; the
// ranges judged on the rounded text, so that 9.9996 is "10.0", not "10.000".
function ms(value) {
  const fine = value.toFixed(3);
  if (Number(fine) < 10) return fine;
  const coarse = value.toFixed(1);
  return Number(coarse) < 1000 ? coarse : fmt(value);
}

// The text, cut with an ellipsis to at most `width` pixels of the context's font.
function fitText(c, text, width) {
  if (c.measureText(text).width <= width) return text;
  while (text.length > 1 && c.measureText(text + '…').width > width) text = text.slice(0, -1);
  return text + '…';
}

// ---- Colour maps ----

// The colour of `fraction` (0 to 1, clamped; NaN as 0) on SCALE.
function scaleColor(fraction) {
  const f = (fraction > 0 ? Math.min(1, fraction) : 0) * (SCALE.length - 1);
  const index = Math.min(SCALE.length - 2, Math.floor(f));
  const t = f - index;
  const a = SCALE[index];
  const b = SCALE[index + 1];
  return 'rgb(' + Math.round(a[0] + (b[0] - a[0]) * t) + ',' + Math.round(a[1] + (b[1] - a[1]) * t) + ',' +
    Math.round(a[2] + (b[2] - a[2]) * t) + ')';
}
// '#rrggbb' as [r, g, b].
function hexRgb(color) {
  return [1, 3, 5].map(function (at) { return parseInt(color.slice(at, at + 2), 16); });
}
// SCALE as a CSS gradient from left to right, for the legend.
function gradientCss() {
  const stops = SCALE.map(function (c, i) {
    return 'rgb(' + c.join(',') + ') ' + Math.round(100 * i / (SCALE.length - 1)) + '%';
  });
  return 'linear-gradient(to right, ' + stops.join(', ') + ')';
}

// ---- Scales ----

// Tick values 0, step, 2 step, ... up to `max`, with `step` a 1-2-5 multiple
// that leaves at least `minPixels` between neighbouring ticks.
function ticks(max, pixels, minPixels, integral) {
  if (max <= 0 || pixels <= 0) return [0];
  let step = 1;
  const bases = [1, 2, 5];
  for (let exponent = integral ? 0 : -6; ; exponent++) {
    const power = Math.pow(10, exponent);
    const found = bases.find(function (base) { return base * power * pixels / max >= minPixels; });
    if (found !== undefined) { step = found * power; break; }
    if (exponent > 15) { step = max; break; }
  }
  // Each value as a multiple of the step, rounded to 12 digits: 0.3, not 0.30000000000000004.
  const values = [];
  for (let index = 0; index * step <= max + 1e-9; index++) values.push(Number((index * step).toPrecision(12)));
  return values;
}
// Byte ticks on binary steps (1 KiB, 2 KiB, 4 KiB, ...), labelled in KiB or MiB.
function byteTicks(max, pixels, minPixels) {
  let step = 256;
  while (step * pixels / Math.max(max, 1) < minPixels) step *= 2;
  const values = [];
  for (let value = 0; value <= max; value += step) values.push(value);
  return values;
}
// A byte tick's label: 0, KiB below 1 MiB, else MiB.
function byteTick(value) {
  if (value === 0) return '0';
  if (value >= 1048576 && value % 1048576 === 0) return value / 1048576 + ' MiB';
  if (value >= 1048576) return (value / 1048576).toFixed(1) + ' MiB';
  return value % 1024 === 0 ? value / 1024 + ' KiB' : (value / 1024).toFixed(1) + ' KiB';
}


if (typeof module !== 'undefined') {
  module.exports = { COLORS, SCALE, TENSOR_COLORS, fmt, human, hex, plural, tileRuns, tilesText, ms, fitText,
    scaleColor, hexRgb, gradientCss, ticks, byteTicks, byteTick };
}
