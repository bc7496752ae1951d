'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, addonPath } = require('./load.js');

const settings = JSON.stringify({ qualifyingPeriodDays: 30, includeUnknownInNonOrganic: false, rules: [] });
const facts = JSON.stringify([
  { importType: 'sales', payload: { asin: 'B0ABCDEFGH', units: 2, royalty: 5.5, date: '2026-06-01' },
    provenance: null, recordedAt: '2026-06-01T00:00:00+00:00', undone: false },
]);

test('unit royalty estimate takes an optional rate', () => {
  const estimate = addon.estimateUnitRoyaltyFast('standard t-shirt', 19.99, 'tier1');
  assert.equal(typeof estimate, 'number');
  assert.equal(addon.estimateUnitRoyaltyFast('standard t-shirt', 19.99, 'tier1', null), estimate);
  assert.throws(() => addon.estimateUnitRoyaltyFast('standard t-shirt', '19.99', 'tier1'),
    { code: 'NumberExpected' });
});

test('royalty-group report and its input errors', () => {
  const report = JSON.parse(addon.buildRoyaltyGroupIntelligenceJson(facts, settings, '2026-06-15T10:00:00+00:00'));
  assert.deepEqual(Object.keys(report).sort(), ['assumptions', 'current', 'history', 'nextThreshold', 'settings']);
  assert.throws(() => addon.buildRoyaltyGroupIntelligenceJson(facts, '{}', '2026-06-15'), {
    code: 'GenericFailure',
    message: 'Invalid settings JSON: missing field `qualifyingPeriodDays` at line 1 column 2',
  });
  assert.throws(() => addon.buildRoyaltyGroupIntelligenceJson('{}', settings, '2026-06-15'), (error) => {
    assert.match(error.message, /^Invalid facts JSON: invalid type: map, expected a sequence at line 1 column \d+$/);
    return true;
  });
});

test('the report is built inside a worker thread as on the main thread', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    parentPort.postMessage(addon.buildRoyaltyGroupIntelligenceJson(workerData.facts, workerData.settings, '2026-06-15'));`;
  const answer = await new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { addonPath, facts, settings } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.equal(answer, addon.buildRoyaltyGroupIntelligenceJson(facts, settings, '2026-06-15'));
});
