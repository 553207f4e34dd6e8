'use strict';
// The report page's scripts, joined as report/embed_page.cmake joins them,
// checked without a browser: they compile, and no two files declare one name
// (the joined function would keep only the last of two functions of a name).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const reportDir = path.join(__dirname, '..', '..', '..', 'report');
const scriptDir = path.join(reportDir, 'page', 'js');

function listedScripts() {
  const cmake = fs.readFileSync(path.join(reportDir, 'embed_page.cmake'), 'utf8');
  const found = /^set\(scripts ([^)]*)\)/m.exec(cmake);
  assert.ok(found, 'embed_page.cmake lists no scripts');
  return found[1].trim().split(/\s+/);
}

test('every script in page/js is listed once', function () {
  const listed = listedScripts();
  assert.deepEqual([...new Set(listed)].sort(), fs.readdirSync(scriptDir).filter((f) => f.endsWith('.js')).sort());
  assert.equal(new Set(listed).size, listed.length);
});

test('each script and the joined page script compile', function () {
  const joined = listedScripts().map(function (file) {
    const text = fs.readFileSync(path.join(scriptDir, file), 'utf8');
    assert.doesNotThrow(function () { new vm.Script('(function () {\n' + text + '\n})', { filename: file }); }, file);
    return text;
  }).join('\n');
  assert.doesNotThrow(function () { new vm.Script("'use strict';\n(function () {\n" + joined + '\n})', { filename: 'joined' }); });
});

test('no top-level name is declared in two scripts', function () {
  const owner = new Map();
  for (const file of listedScripts()) {
    const text = fs.readFileSync(path.join(scriptDir, file), 'utf8');
    for (const match of text.matchAll(/^(?:function|const|let|var)\s+([A-Za-z_$][\w$]*)/gm)) {
      assert.ok(!owner.has(match[1]), match[1] + ' is declared in ' + owner.get(match[1]) + ' and ' + file);
      owner.set(match[1], file);
    }
  }
});
