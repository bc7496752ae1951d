'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon } = require('./load.js');

test('text, ASIN and id normalisation', () => {
  assert.equal(addon.normalizeAsin(' b0abcdefgh '), 'B0ABCDEFGH');
  assert.throws(() => addon.normalizeAsin('B0SHORT'), {
    code: 'GenericFailure',
    message: 'ASIN must contain exactly 10 letters or digits.',
  });
  assert.equal(typeof addon.normalizeText('Café Mode'), 'string');
  assert.match(addon.plenkDesignId('Funny Cat'), /\S/);
  // Ids are stable: the same parts give the same id, other parts another.
  assert.equal(addon.stableId('a', 'b'), addon.stableId('a', 'b'));
  assert.notEqual(addon.stableId('a', 'b'), addon.stableId('b', 'a'));
  assert.throws(() => addon.normalizeText(7), { code: 'StringExpected' });
  assert.throws(() => addon.normalizeText(), { code: 'StringExpected' });
});

test('import identity keys', () => {
  assert.equal(addon.computeImportIdentity('products', '{}'), '|');
  assert.equal(addon.computeImportIdentity('designs', '{"designId":"D1","designName":"Café Mode"}'),
    'D1|cafe mode');
  assert.throws(() => addon.computeImportIdentity('Sales', '{}'), {
    code: 'GenericFailure', message: 'Unsupported import type: Sales',
  });
  // A bad record is reported before the type is looked at.
  assert.throws(() => addon.computeImportIdentity('nope', '{'), (error) => {
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, /^Invalid record JSON: EOF while parsing an object at line 1 column 1$/);
    return true;
  });
});

test('cleaning takes optional texts; absent inputs give the defaults', () => {
  assert.equal(addon.cleanProductType(), addon.cleanProductType(null, undefined));
  assert.equal(typeof addon.cleanProductType('long sleeve tee', null), 'string');
  assert.equal(addon.extractCleanNiche(null, undefined, null),
    addon.extractCleanNiche(undefined, undefined, undefined, undefined));
  assert.throws(() => addon.cleanProductType(5), { code: 'StringExpected' });
});
