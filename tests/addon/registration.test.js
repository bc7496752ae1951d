'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { addon } = require('./load.js');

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
