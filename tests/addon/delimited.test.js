'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon } = require('./load.js');

const csv = 'a,b\n"x, y",2\n\n3,4\n';

test('rows come back as arrays of strings', () => {
  assert.deepEqual(addon.parseDelimitedFast(csv, ','), [['a', 'b'], ['x, y', '2'], ['3', '4']]);
  assert.deepEqual(addon.parseDelimitedFast('', ','), []);
});

test('row limit follows ToUint32', () => {
  const cases = [
    [undefined, 3], [null, 3], [2.9, 2], [-1, 3], [1, 1], [2 ** 32 + 1, 1],
    // NaN gives a limit of 0, which stops after the first line: one row here.
    [NaN, 1],
  ];
  for (const [limit, rows] of cases) {
    assert.equal(addon.parseDelimitedFast(csv, ',', limit).length, rows, `limit ${limit}`);
  }
  assert.throws(() => addon.parseDelimitedFast(csv, ',', '2'), { code: 'NumberExpected' });
});

test('an unclosed quote throws the computation text unchanged', () => {
  assert.throws(() => addon.parseDelimitedFast('a,"b\n', ','), {
    code: 'GenericFailure',
    message: 'The file contains an unclosed quoted field.',
  });
});

test('texts are not coerced', () => {
  assert.throws(() => addon.parseDelimitedFast(5, ','), { code: 'StringExpected' });
  assert.throws(() => addon.detectBestDelimiter(), { code: 'StringExpected' });
  assert.throws(() => addon.normalizeMoneyFast(null), { code: 'StringExpected' });
});

test('delimiter detection and money text', () => {
  assert.equal(addon.detectBestDelimiter('a;b;c\n1;2;3\n'), ';');
  assert.equal(typeof addon.normalizeMoneyFast('$1,234.50'), 'string');
  assert.throws(() => addon.normalizeMoneyFast(''), { code: 'GenericFailure', message: 'Amount is required.' });
});

// A plain reading of the rules, one character at a time, with the
// White_Space characters that occur in the texts below.
function parseReference(text, delimiter) {
  const blank = /^[\t\n\v\f\r \u00a0\u3000]*$/;
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  const d = delimiter === '' ? ',' : String.fromCodePoint(delimiter.codePointAt(0));
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  const endRow = () => {
    row.push(field);
    if (row.some((f) => !blank.test(f))) rows.push(row);
    row = [];
    field = '';
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') { field += '"'; i++; } else quoted = false;
      } else field += c;
    } else if (c === '"' && field === '') quoted = true;
    else if (text.startsWith(d, i)) { row.push(field); field = ''; i += d.length - 1; }
    else if (c === '\n') endRow();
    else if (c === '\r') { endRow(); if (text[i + 1] === '\n') i++; }
    else field += c;
  }
  if (quoted) return 'unclosed';
  if (field !== '' || row.length) endRow();
  return rows;
}

test('random texts read as the character-by-character parser reads them', () => {
  const pieces = ['a', 'bc', ' ', '\t', '"', '""', ',', ';', '\n', '\r', '\r\n', 'é', '\u00a0', '\u3000', '😀', '\ufeff'];
  const delimiters = [',', ';', '"', '\n', 'é', '😀', '', ';,'];
  let seed = 1;
  const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
  for (let i = 0; i < 20000; i++) {
    let text = '';
    for (let j = next(40); j > 0; j--) text += pieces[next(pieces.length)];
    const delimiter = delimiters[next(delimiters.length)];
    const expected = parseReference(text, delimiter);
    const context = JSON.stringify([text, delimiter]);
    if (expected === 'unclosed') {
      assert.throws(() => addon.parseDelimitedFast(text, delimiter), { code: 'GenericFailure' }, context);
    } else {
      assert.deepEqual(addon.parseDelimitedFast(text, delimiter), expected, context);
    }
  }
});

test('a large file reads whole, wide characters and all', () => {
  const line = '"Tee ""Cat"", 😀",naïve,\u4e2d\u6587,"multi\nline"x,plain\r\n';
  const text = '\ufeffid,a,b,c,d\n' + line.repeat(50000);
  const rows = addon.parseDelimitedFast(text, ',');
  assert.equal(rows.length, 50001);
  assert.deepEqual(rows[0], ['id', 'a', 'b', 'c', 'd']);
  assert.deepEqual(rows[50000], ['Tee "Cat", 😀', 'naïve', '\u4e2d\u6587', 'multi\nlinex', 'plain']);
  assert.deepEqual(addon.parseDelimitedFast(text, ',', 3), rows.slice(0, 3));
});

test('lone surrogates read as U+FFFD, in the text and in the delimiter', () => {
  assert.deepEqual(addon.parseDelimitedFast('a\ud800b,\udc00\n', ','), [['a\ufffdb', '\ufffd']]);
  assert.deepEqual(addon.parseDelimitedFast('a\ufffdb', '\ud800'), [['a', 'b']]);
});

test('changed built-ins do not change the rows', () => {
  const slice = String.prototype.slice;
  const call = Function.prototype.call;
  try {
    String.prototype.slice = () => 'patched';
    Function.prototype.call = () => 'patched';
    assert.deepEqual(addon.parseDelimitedFast('a,"b""c"\nd', ','), [['a', 'b"c'], ['d']]);
  } finally {
    String.prototype.slice = slice;
    Function.prototype.call = call;
  }
});
