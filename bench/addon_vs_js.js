#!/usr/bin/env node
// Compares two addon functions with straightforward pure-JavaScript versions
// of the same work on the same input, and prints the ratios.
//   node bench/addon_vs_js.js [path/to/libquorvex_core.node] [--smoke]
// Figures are read by hand; nothing here fails on a target.
'use strict';
const path = require('node:path');

const args = process.argv.slice(2);
const smoke = args.includes('--smoke');
const addonPath = args.find((a) => !a.startsWith('--')) ||
  path.join(__dirname, '..', 'build', 'release', 'lib', 'libquorvex_core.node');
const addon = require(path.resolve(addonPath));

// ---- delimited text -------------------------------------------------------
function parseDelimitedJs(text, delimiter) {
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  const endRow = () => {
    row.push(field);
    if (row.some((f) => f.trim() !== '')) rows.push(row);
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
    else if (c === delimiter) { row.push(field); field = ''; }
    else if (c === '\n') endRow();
    else if (c === '\r') { endRow(); if (text[i + 1] === '\n') i++; }
    else field += c;
  }
  if (quoted) throw new Error('The file contains an unclosed quoted field.');
  if (field !== '' || row.length) endRow();
  return rows;
}

function makeCsv(rows) {
  const lines = ['asin,title,units,royalty,notes'];
  for (let i = 0; i < rows; i++) {
    lines.push(`B0${String(i).padStart(8, '0')},"Funny ""Cat"" Tee, size ${i % 5}",${i % 7},${(i % 13) * 1.25},plain`);
  }
  return lines.join('\n') + '\n';
}

// ---- batch momentum ------------------------------------------------------
function median(values) {
  if (!values.length) return null;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function slope(points) {
  const n = points.length;
  if (n < 2) return 0;
  let sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (const [x, y] of points) { sx += x; sy += y; sxy += x * y; sxx += x * x; }
  const d = n * sxx - sx * sx;
  return d === 0 ? 0 : (n * sxy - sx * sy) / d;
}

function analyzeJs(snapshots, now) {
  const day = 86400000;
  const dated = snapshots
    .map((s) => ({ t: Date.parse(s.date), rank: s.rank }))
    .filter((s) => Number.isFinite(s.t) && s.rank > 0)
    .sort((a, b) => a.t - b.t);
  const windowRanks = (days) => dated.filter((s) => now - s.t <= days * day).map((s) => s.rank);
  const r7 = windowRanks(7), r30 = windowRanks(30), r90 = windowRanks(90);
  const ranks = dated.map((s) => s.rank);
  const points = dated.map((s) => [(s.t - now) / day, Math.log(s.rank)]);
  const mean = ranks.reduce((a, b) => a + b, 0) / (ranks.length || 1);
  const variance = ranks.reduce((a, r) => a + (r - mean) ** 2, 0) / (ranks.length || 1);
  const m7 = median(r7), m30 = median(r30);
  const improvement = m7 !== null && m30 ? ((m30 - m7) / m30) * 100 : null;
  return {
    snapshotCount: snapshots.length,
    medianBsr7: m7, medianBsr30: m30, medianBsr90: median(r90),
    bestBsr: ranks.length ? Math.min(...ranks) : null,
    worstBsr: ranks.length ? Math.max(...ranks) : null,
    percentageImprovement: improvement === null ? null : Math.round(improvement * 100) / 100,
    slope: slope(points),
    volatility: mean ? Math.sqrt(variance) / mean : 0,
    classification: improvement > 20 ? 'rising' : improvement < -20 ? 'falling' : 'stable',
  };
}

function analyzeBatchJs(text, now) {
  const products = JSON.parse(text);
  const out = {};
  for (const key of Object.keys(products).sort()) out[key] = analyzeJs(products[key], now);
  return JSON.stringify(out);
}

function makeProducts(count, perProduct, now) {
  const products = {};
  for (let p = 0; p < count; p++) {
    const list = [];
    for (let i = 0; i < perProduct; i++) {
      list.push({ date: new Date(now - (perProduct - i) * 86400000).toISOString(), rank: 1000 + ((p * 7919 + i * 104729) % 500000) });
    }
    products[`B0${String(p).padStart(8, '0')}`] = list;
  }
  return JSON.stringify(products);
}

// ---- timing ------------------------------------------------------------------
function time(fn, repeat) {
  fn();  // warm-up
  const start = process.hrtime.bigint();
  for (let i = 0; i < repeat; i++) fn();
  return Number(process.hrtime.bigint() - start) / 1e6 / repeat;
}

const now = Date.UTC(2026, 11, 1);
const csv = makeCsv(smoke ? 1000 : 300000);
const products = makeProducts(smoke ? 50 : 5000, 90, now);
const repeat = smoke ? 1 : 3;

const csvAddon = time(() => addon.parseDelimitedFast(csv, ','), repeat);
const csvJs = time(() => parseDelimitedJs(csv, ','), repeat);
const momAddon = time(() => addon.analyzeBsrMomentumBatchJson(products, now), repeat);
const momJs = time(() => analyzeBatchJs(products, now), repeat);

console.log(`parseDelimitedFast      addon ${csvAddon.toFixed(1)} ms   js ${csvJs.toFixed(1)} ms   addon is ${(csvJs / csvAddon).toFixed(2)}x faster (${(csv.length / 1e6).toFixed(1)} MB)`);
console.log(`analyzeBsrMomentumBatch addon ${momAddon.toFixed(1)} ms   js ${momJs.toFixed(1)} ms   addon is ${(momJs / momAddon).toFixed(2)}x faster`);
