'use strict';
// The report page's pure helpers, run in Node without a browser:
//   node --test tests/report/page/helpers_test.js
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const h = require(path.join(__dirname, '..', '..', '..', 'report', 'page', 'js', 'helpers.js'));

// Each row: [argument(s), expected text].
function table(name, fn, rows) {
  test(name, function () {
    for (const [args, expected] of rows) {
      assert.equal(fn(...[].concat(args)), expected, name + '(' + JSON.stringify(args) + ')');
    }
  });
}

table('fmt groups thousands, rounds, and marks negatives', h.fmt, [
  [0, '0'], [999, '999'], [1000, '1,000'], [1234567, '1,234,567'], [1.5, '2'], [-4096, '−4,096'],
]);

table('human picks the unit from the rounded text', h.human, [
  [0, '0 B'],
  [1023, '1,023 B'],
  [1024, '1.0 KiB'],
  [1536, '1.5 KiB'],
  [1048524, '1023.9 KiB'],
  // Would round to 1024.0 KiB: shown in the next unit instead.
  [1048575, '1.00 MiB'],
  [1048576, '1.00 MiB'],
  [5 * 1048576 + 524288, '5.50 MiB'],
]);

table('hex', h.hex, [[0, '0x0'], [255, '0xff'], [0x5a000, '0x5a000'], [0x80000, '0x80000']]);

table('plural', h.plural, [
  [[0, 'tile'], '0 tiles'], [[1, 'tile'], '1 tile'], [[2, 'tile'], '2 tiles'],
  [[1234, 'tile'], '1,234 tiles'], [[1, 'copy', 'copies'], '1 copy'], [[3, 'copy', 'copies'], '3 copies'],
]);

table('ms keeps three decimals below 10, one below 1000, none above', h.ms, [
  [0, '0.000'], [0.1234, '0.123'], [9.9994, '9.999'], [9.9996, '10.0'], [12.34, '12.3'],
  [999.94, '999.9'], [999.96, '1,000'], [12345.6, '12,346'],
]);

table('tilesText names one tile or runs of tiles', h.tilesText, [
  [[[[3, 3]]], 'tile 3'], [[[[0, 2]]], 'tiles 0–2'], [[[[0, 2], [5, 5], [7, 8]]], 'tiles 0–2, 5, 7–8'],
]);

test('ticks: 0 and nothing else for an empty range', function () {
  assert.deepEqual(h.ticks(0, 100, 34, true), [0]);
  assert.deepEqual(h.ticks(-3, 100, 34, true), [0]);
  assert.deepEqual(h.ticks(10, 0, 34, true), [0]);
});

test('ticks: a 1-2-5 step with room between labels, never past the maximum', function () {
  const cases = [
    // [max, pixels, minPixels, integral, expected step]
    [1, 100, 34, true, 1],
    [10, 1000, 34, true, 1],  // integral: no step below 1
    [15, 600, 34, true, 1],
    [15, 300, 34, true, 2],
    [1471, 736, 16, true, 50],
    [1000003, 800, 60, true, 100000],
    [1, 100, 20, false, 0.2],
  ];
  for (const [max, pixels, minPixels, integral, step] of cases) {
    const values = h.ticks(max, pixels, minPixels, integral);
    const label = 'ticks(' + [max, pixels, minPixels, integral].join(', ') + ')';
    assert.equal(values[0], 0, label);
    assert.equal(values[1], step, label);
    for (let i = 1; i < values.length; i++) {
      assert.equal(values[i], Number((i * step).toPrecision(12)), label + ' value ' + i);
      assert.ok((values[i] - values[i - 1]) * pixels / max >= minPixels - 1e-9, label + ' spacing');
    }
    const last = values[values.length - 1];
    assert.ok(last <= max + 1e-9 && max - last < step, label + ' ends at ' + last);
  }
});

test('ticks: fractional steps are exact multiples', function () {
  assert.deepEqual(h.ticks(0.3, 100, 20, false), [0, 0.1, 0.2, 0.3]);
  assert.deepEqual(h.ticks(1, 100, 20, false), [0, 0.2, 0.4, 0.6, 0.8, 1]);
});

test('byteTicks: binary steps from 256 B with room between labels', function () {
  const cases = [
    [0, 100, 20, [0]],
    [1000, 100, 20, [0, 256, 512, 768]],
    [5000, 100, 20, [0, 1024, 2048, 3072, 4096]],
    [1048576, 230, 56, [0, 262144, 524288, 786432, 1048576]],
  ];
  for (const [max, pixels, minPixels, expected] of cases) {
    assert.deepEqual(h.byteTicks(max, pixels, minPixels), expected, 'byteTicks(' + [max, pixels, minPixels] + ')');
  }
});

table('byteTick labels in KiB below 1 MiB, else MiB', h.byteTick, [
  [0, '0'], [256, '0.3 KiB'], [512, '0.5 KiB'], [1024, '1 KiB'], [1536, '1.5 KiB'], [786432, '768 KiB'],
  [1048576, '1 MiB'], [1572864, '1.5 MiB'], [3 * 1048576, '3 MiB'],
]);

table('scaleColor: the scale\'s ends, its stops, between them, and clamped outside', h.scaleColor, [
  [0, 'rgb(68,1,84)'], [1, 'rgb(253,231,37)'],
  [0.25, 'rgb(59,82,139)'], [0.5, 'rgb(33,145,140)'], [0.75, 'rgb(94,201,98)'],
  [0.125, 'rgb(64,42,112)'],
  [-0.5, 'rgb(68,1,84)'], [7, 'rgb(253,231,37)'], [NaN, 'rgb(68,1,84)'],
]);

test('hexRgb reads #rrggbb, and every colour the page names parses', function () {
  assert.deepEqual(h.hexRgb('#000000'), [0, 0, 0]);
  assert.deepEqual(h.hexRgb('#f1f5f9'), [241, 245, 249]);
  assert.deepEqual(h.hexRgb('#FFFFFF'), [255, 255, 255]);
  for (const color of Object.values(h.COLORS).concat(h.TENSOR_COLORS)) {
    const rgb = h.hexRgb(color);
    assert.ok(rgb.every(function (v) { return Number.isInteger(v) && v >= 0 && v <= 255; }), color);
  }
});

test('gradientCss runs through the scale\'s stops from 0% to 100%', function () {
  assert.equal(h.gradientCss(), 'linear-gradient(to right, rgb(68,1,84) 0%, rgb(59,82,139) 25%, ' +
    'rgb(33,145,140) 50%, rgb(94,201,98) 75%, rgb(253,231,37) 100%)');
});

test('fitText cuts with an ellipsis to the width', function () {
  const oneEach = { measureText: function (text) { return { width: text.length }; } };
  assert.equal(h.fitText(oneEach, 'window end', 10), 'window end');
  assert.equal(h.fitText(oneEach, 'window end 0x5a000', 10), 'window en…');
  // No room even for one letter and the ellipsis: one letter is kept.
  assert.equal(h.fitText(oneEach, 'window', 1), 'w…');
});
