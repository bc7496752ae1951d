'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon } = require('./load.js');

function assertThrowsCode(fn, code) {
  assert.throws(fn, (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.code, code);
    return true;
  });
}

test('rounding and division answer through the addon', () => {
  assert.equal(addon.roundCurrency(1.005), 1.01);
  assert.ok(Object.is(addon.roundCurrency(-0.004), 0));
  assert.equal(addon.roundPercentage(12.25), 12.3);
  assert.equal(addon.safeDiv(1, 4), 0.25);
  assert.equal(addon.safeDiv(1, 0, 5), 5);
  assert.ok(Number.isNaN(addon.safeDiv(1, 0, NaN)));
  assert.ok(Math.abs(addon.wilsonLowerBound(5, 10) - 0.2365896) < 1e-6);
});

test('numbers are not coerced and missing numbers are refused', () => {
  assertThrowsCode(() => addon.roundCurrency('1.5'), 'NumberExpected');
  assertThrowsCode(() => addon.roundCurrency(), 'NumberExpected');
  // The denominator is required even though the fallback is optional.
  assertThrowsCode(() => addon.safeDiv(1), 'NumberExpected');
  assertThrowsCode(() => addon.safeDiv(1, 2, '3'), 'NumberExpected');
});

test('optional arguments: null and undefined are absent, extras ignored', () => {
  assert.equal(addon.safeDiv(1, 0, null), 0);
  assert.equal(addon.safeDiv(1, 0, undefined), 0);
  assert.equal(addon.roundCurrency(1.234, 'ignored'), 1.23);
  assert.equal(addon.roundCurrency(NaN), 0);
});
