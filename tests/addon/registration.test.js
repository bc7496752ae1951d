'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, addonPath } = require('./load.js');

test('the module carries exactly the 19 functions', () => {
  assert.deepEqual(Object.keys(addon).sort(), [
    'analyzeBsrMomentumBatchJson', 'analyzeBsrMomentumJson', 'buildRoyaltyGroupIntelligenceJson',
    'cleanProductType', 'computeImportIdentity', 'computeParetoAndReturnSpikesJson',
    'detectBestDelimiter', 'estimateUnitRoyaltyFast', 'extractCleanNiche', 'normalizeAsin',
    'normalizeMoneyFast', 'normalizeText', 'parseDelimitedFast', 'plenkDesignId', 'roundCurrency',
    'roundPercentage', 'safeDiv', 'stableId', 'wilsonLowerBound',
  ]);
  for (const fn of Object.values(addon)) assert.equal(typeof fn, 'function');
});

test('a refused export is reported once, after every other function is registered', () => {
  // An exports object that refuses two names, the way a host refuses to
  // set a property.
  const refused = new Set(['safeDiv', 'stableId']);
  const target = {};
  const exports = new Proxy(target, {
    set(object, key, value) {
      if (refused.has(key)) throw new Error(`no ${key}`);
      object[key] = value;
      return true;
    },
  });
  const module = { exports };
  assert.throws(() => process.dlopen(module, addonPath), {
    message: 'Failed to register export `safeDiv`; Failed to register export `stableId`',
  });
  assert.equal(Object.keys(target).length, 17);
  assert.equal(target.roundCurrency(1.005), 1.01);
});
