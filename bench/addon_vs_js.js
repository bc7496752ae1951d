#!/usr/bin/env node
// Compares two addon functions with straightforward pure-JavaScript versions
// of the same work on the same input, and prints the ratios.
//   node bench/addon_vs_js.js [path/to/libquorvex_core.node] [--smoke] [--rounds N]
//
// parseDelimitedFast runs on two files: a plain one (no quotes) and a heavily
// quoted one (every field quoted, doubled quotes, delimiters and line breaks
// inside fields); the target is at least 2x the JavaScript parser on both.
// Before timing, the addon's rows are checked against the JavaScript ones.
//
// Fair to both sides: each is warmed the same way, the heap is collected
// before every timed run, the order of the sides turns from round to round,
// and the figures are medians over the rounds with their spread (min-max).
// Each comparison also prints a table row for bench/run_all.sh:
//   figure:<TAB>row<TAB>figure<TAB>anchor<TAB>target<TAB>met|not met
'use strict';
const assert = require('node:assert/strict');
const path = require('node:path');
const v8 = require('node:v8');
const vm = require('node:vm');

const args = process.argv.slice(2);
const smoke = args.includes('--smoke');
const roundsArg = args.indexOf('--rounds');
const rounds = roundsArg >= 0 ? Number(args[roundsArg + 1]) : smoke ? 1 : 7;
const addonPath = args.find((a, i) => !a.startsWith('--') && args[i - 1] !== '--rounds') ||
  path.join(__dirname, '..', 'build', 'release', 'lib', 'libquorvex_core.node');
const addon = require(path.resolve(addonPath));

// A full collection between runs, so that no side pays for another's garbage.
v8.setFlagsFromString('--expose-gc');
const collectGarbage = vm.runInNewContext('gc');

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

function makePlainCsv(rows) {
  const lines = ['asin,title,units,royalty,notes'];
  for (let i = 0; i < rows; i++) {
    lines.push(`B0${String(i).padStart(8, '0')},Funny Cat Tee size ${i % 5},${i % 7},${(i % 13) * 1.25},plain`);
  }
  return lines.join('\n') + '\n';
}

function makeQuotedCsv(rows) {
  const lines = ['"asin","title","units","royalty","notes"'];
  for (let i = 0; i < rows; i++) {
    lines.push(`"B0${String(i).padStart(8, '0')}","Funny ""Cat"" Tee, size ${i % 5}","${i % 7}",` +
      `"${(i % 13) * 1.25}","two ""quoted"" words, a comma\r\nand a line"`);
  }
  return lines.join('\r\n') + '\r\n';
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
// Milliseconds of each timed run of each side: two warm-up runs each, then
// `rounds` rounds, the first side of a round moving one place each round.
function compare(sides) {
  const names = Object.keys(sides);
  const times = Object.fromEntries(names.map((name) => [name, []]));
  for (const name of names) for (let i = 0; i < 2; i++) sides[name]();
  for (let round = 0; round < rounds; round++) {
    const shift = round % names.length;
    for (const name of [...names.slice(shift), ...names.slice(0, shift)]) {
      collectGarbage();
      const start = process.hrtime.bigint();
      sides[name]();
      times[name].push(Number(process.hrtime.bigint() - start) / 1e6);
    }
  }
  return times;
}

function spread(values) {
  return `${median(values).toFixed(1)} ms [${Math.min(...values).toFixed(1)}-${Math.max(...values).toFixed(1)}]`;
}

// Prints the human line and the run_all.sh row of one comparison.
function report(label, times, note, target) {
  const ratio = median(times.js) / median(times.addon);
  console.log(`${label.padEnd(34)} addon ${spread(times.addon)}   js ${spread(times.js)}   ` +
    `addon is ${ratio.toFixed(2)}x faster (${note})`);
  const met = target === undefined ? '-' : ratio >= target ? 'met' : 'not met';
  console.log(['figure:', `addon ${label}`, `${ratio.toFixed(2)}x js (addon ${median(times.addon).toFixed(1)} ms)`,
    `js ${median(times.js).toFixed(1)} ms`, target === undefined ? '-' : `>= ${target}x`, met].join('\t'));
}

const now = Date.UTC(2026, 11, 1);
const csvRows = smoke ? 1000 : 300000;
const csvInputs = { plain: makePlainCsv(csvRows), 'heavily quoted': makeQuotedCsv(csvRows) };
const products = makeProducts(smoke ? 50 : 5000, 90, now);

for (const [name, csv] of Object.entries(csvInputs)) {
  assert.deepEqual(addon.parseDelimitedFast(csv, ','), parseDelimitedJs(csv, ','), `rows of the ${name} file`);
  const times = compare({
    addon: () => addon.parseDelimitedFast(csv, ','),
    js: () => parseDelimitedJs(csv, ','),
  });
  report(`parseDelimitedFast ${name}`, times, `${(csv.length / 1e6).toFixed(1)} MB, ${rounds} rounds`, 2);
}

report('analyzeBsrMomentumBatch', compare({
  addon: () => addon.analyzeBsrMomentumBatchJson(products, now),
  js: () => analyzeBatchJs(products, now),
}), `${rounds} rounds`);
