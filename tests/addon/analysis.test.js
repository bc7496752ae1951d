'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { addon, addonPath } = require('./load.js');

const now = Date.UTC(2026, 5, 30);
function snapshots(ranks) {
  return ranks.map((rank, i) => ({ date: new Date(now - (ranks.length - i) * 86400000).toISOString(), rank }));
}

test('momentum of one product and of a batch agree', () => {
  const list = snapshots([90000, 80000, 60000, 40000, 30000, 20000, 15000, 12000]);
  const single = JSON.parse(addon.analyzeBsrMomentumJson(JSON.stringify(list), now));
  assert.equal(single.snapshotCount, 8);
  assert.equal(typeof single.classification, 'string');
  const batch = JSON.parse(addon.analyzeBsrMomentumBatchJson(JSON.stringify({ B0TEST0001: list }), now));
  assert.deepEqual(batch.B0TEST0001, single);
});

test('bad snapshots JSON throws the reader text with its position', () => {
  assert.throws(() => addon.analyzeBsrMomentumJson('[{"date":"2026-01-01"}]', now), (error) => {
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, /^Invalid snapshots JSON: missing field `rank` at line 1 column \d+$/);
    return true;
  });
  assert.throws(() => addon.analyzeBsrMomentumJson('[]', '1'), { code: 'NumberExpected' });
});

test('pareto and return spikes answer JSON text', () => {
  const result = JSON.parse(addon.computeParetoAndReturnSpikesJson('[]', '[]', 0.05));
  assert.equal(typeof result, 'object');
  assert.throws(() => addon.computeParetoAndReturnSpikesJson('[] x', '[]', 0.05), { code: 'GenericFailure' });
});

test('the batch runs inside a worker thread', async () => {
  const list = snapshots([5000, 4000, 3000, 2000]);
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    parentPort.postMessage(addon.analyzeBsrMomentumBatchJson(workerData.input, workerData.now));`;
  const input = JSON.stringify({ A: list, B: list });
  const answer = await new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: { addonPath, input, now } });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const parsed = JSON.parse(answer);
  assert.deepEqual(Object.keys(parsed).sort(), ['A', 'B']);
  assert.equal(answer, addon.analyzeBsrMomentumBatchJson(input, now));
});
