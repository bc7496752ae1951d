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
