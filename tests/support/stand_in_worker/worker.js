'use strict';
// A stand-in for the product's script worker, for tests only. It keeps the
// promises the programs rely on (listen on PORT at 127.0.0.1, answer
// GET /api/health below 500, the scanner queue) and adds routes that let a
// test see what arrived and script how the worker misbehaves. README.md
// beside this file documents every route and variable.

const http = require('http');
const fs = require('fs');
const crypto = require('crypto');
const zlib = require('zlib');

const runtimeFlag = '--stand-in-runtime=';
const rawArgs = process.argv.slice(2);
const runtimePath = rawArgs.length && rawArgs[0].startsWith(runtimeFlag)
  ? rawArgs.shift().slice(runtimeFlag.length)
  : process.argv[0];
// The arguments the runtime was started with, as the caller passed them.
const argv = rawArgs;

// Look like "<runtime> <arguments>" in process listings, as the real worker
// would, so that stray-process rules matching the command line can be tested.
try {
  process.title = [runtimePath, ...argv].join(' ');
} catch (_) { /* a longer title than the kernel allows: keep the old one */ }

const port = Number.parseInt(process.env.PORT || '', 10);
if (!Number.isInteger(port) || port <= 0 || port > 65535) {
  process.stderr.write(`stand-in worker: PORT is not a port: ${process.env.PORT}\n`);
  process.exit(2);
}

function envNumber(name, fallback) {
  const value = Number.parseInt(process.env[name] || '', 10);
  return Number.isInteger(value) ? value : fallback;
}

const health = {
  status: envNumber('QUORVEX_STAND_IN_HEALTH_STATUS', 200),
  delayMs: envNumber('QUORVEX_STAND_IN_HEALTH_DELAY_MS', 0),
  // Answers below 500 sent so far: a test waits for a prober to have seen
  // the worker healthy.
  healthyAnswers: 0,
};
const seen = [];
// Benchmarks turn the request log off: it would grow with every request.
const keepRequests = process.env.QUORVEX_STAND_IN_KEEP_REQUESTS !== '0';
const scannerJobs = [];
const scannerResults = [];
if (process.env.QUORVEX_STAND_IN_SCANNER_JOBS) {
  scannerJobs.push(...JSON.parse(process.env.QUORVEX_STAND_IN_SCANNER_JOBS));
}

function record() {
  const file = process.env.QUORVEX_STAND_IN_RECORD;
  if (!file) return;
  const line = JSON.stringify({
    pid: process.pid,
    ppid: process.ppid,
    runtime: runtimePath,
    argv,
    cwd: process.cwd(),
    env: process.env,
    port,
    startedAt: new Date().toISOString(),
  });
  fs.appendFileSync(file, line + '\n');
}

function sendJson(res, status, value, extraHeaders = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': body.length,
    ...extraHeaders,
  });
  res.end(body);
}

function headerPairs(req) {
  const pairs = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  return pairs;
}

function describe(req, body) {
  const target = req.url;
  const mark = target.indexOf('?');
  const shown = body.length <= 1024 * 1024;
  return {
    method: req.method,
    target,
    path: mark < 0 ? target : target.slice(0, mark),
    query: mark < 0 ? null : target.slice(mark + 1),
    httpVersion: req.httpVersion,
    headers: headerPairs(req),
    bodyLength: body.length,
    bodySha256: crypto.createHash('sha256').update(body).digest('hex'),
    body: shown ? body.toString('utf8') : null,
    bodyBase64: shown ? body.toString('base64') : null,
    pid: process.pid,
    remotePort: req.socket.remotePort,
  };
}

function echo(res, req, body, status = 200) {
  sendJson(res, status, describe(req, body));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function handle(req, res, body, url) {
  const q = url.searchParams;
  const path = url.pathname;

  if (path === '/api/health' && req.method === 'GET') {
    if (health.delayMs > 0) await sleep(health.delayMs);
    if (health.status < 500) health.healthyAnswers += 1;
    return sendJson(res, health.status, { status: health.status < 500 ? 'ok' : 'failing', pid: process.pid });
  }
  if (path === '/' && req.method === 'GET') {
    const pageFile = process.env.QUORVEX_STAND_IN_DASHBOARD;
    const page = pageFile
      ? fs.readFileSync(pageFile)
      : '<!doctype html><title>Stand-in dashboard</title><h1>Stand-in dashboard</h1>';
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    return res.end(page);
  }
  const pagesFolder = process.env.QUORVEX_STAND_IN_PAGES;
  if (pagesFolder && path.startsWith('/pages/')) {
    const name = path.slice('/pages/'.length);
    if (/^[A-Za-z0-9_-]+\.html$/.test(name) && fs.existsSync(`${pagesFolder}/${name}`)) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(fs.readFileSync(`${pagesFolder}/${name}`));
    }
  }
  if (path === '/api/platforms/desktop/scanner/jobs' && req.method === 'GET') {
    return sendJson(res, 200, { job: scannerJobs.length ? scannerJobs.shift() : null });
  }
  if (path === '/api/platforms/desktop/scanner/results' && req.method === 'POST') {
    let result;
    try {
      result = JSON.parse(body.toString('utf8'));
    } catch (e) {
      return sendJson(res, 400, { error: `invalid JSON: ${e.message}` });
    }
    scannerResults.push({ result, headers: headerPairs(req) });
    return sendJson(res, 200, { ok: true });
  }

  if (!path.startsWith('/__stand-in/')) return echo(res, req, body);

  switch (path.slice('/__stand-in/'.length)) {
    case 'delay':
      await sleep(Number(q.get('ms') || 0));
      return echo(res, req, body);
    case 'status':
      return echo(res, req, body, Number(q.get('code') || 200));
    case 'redirect':
      res.writeHead(Number(q.get('code') || 302), { location: q.get('to') || '/', 'content-length': 0 });
      return res.end();
    case 'hang':
      return; // never answers; the socket stays open until the client gives up
    case 'reset':
      return req.socket.destroy();
    case 'headers': {
      // Every query pair becomes a response header, repeated names kept in order.
      const raw = [];
      for (const [name, value] of q) raw.push(name, value);
      raw.push('content-type', 'text/plain');
      res.writeHead(200, raw);
      return res.end('headers set');
    }
    case 'stream': {
      const chunks = Number(q.get('chunks') || 3);
      const interval = Number(q.get('interval') || 50);
      const size = Number(q.get('size') || 16);
      res.writeHead(200, { 'content-type': q.get('type') || 'text/plain' });
      for (let i = 0; i < chunks; i += 1) {
        if (i > 0) await sleep(interval);
        const head = `chunk ${i} `;
        res.write(head + 'x'.repeat(Math.max(0, size - head.length - 1)) + '\n');
      }
      if (q.get('cut') === '1') return req.socket.destroy();
      return res.end();
    }
    case 'sse': {
      const events = Number(q.get('events') || 3);
      const interval = Number(q.get('interval') || 50);
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      for (let i = 0; i < events; i += 1) {
        if (i > 0) await sleep(interval);
        res.write(`id: ${i}\ndata: event ${i}\n\n`);
      }
      if (q.get('hold') === '1') return; // stays open until the client leaves
      return res.end();
    }
    case 'gzip': {
      const text = q.get('text') || 'compressed by the worker';
      const packed = zlib.gzipSync(Buffer.from(text));
      res.writeHead(200, { 'content-type': 'text/plain', 'content-encoding': 'gzip', 'content-length': packed.length });
      return res.end(packed);
    }
    case 'requests':
      return sendJson(res, 200, seen);
    case 'health':
      if (q.has('status')) health.status = Number(q.get('status'));
      if (q.has('delayMs')) health.delayMs = Number(q.get('delayMs'));
      return sendJson(res, 200, health);
    case 'stop-listening':
      sendJson(res, 200, { stopped: true }, { connection: 'close' });
      server.close();
      server.closeAllConnections();
      return;
    case 'exit':
      sendJson(res, 200, { exiting: true }, { connection: 'close' });
      return res.on('finish', () => process.exit(Number(q.get('code') || 0)));
    case 'scanner/jobs':
      if (req.method !== 'POST') return sendJson(res, 405, { error: 'POST a job' });
      scannerJobs.push(JSON.parse(body.toString('utf8')));
      return sendJson(res, 200, { queued: scannerJobs.length });
    case 'scanner/results':
      return sendJson(res, 200, scannerResults);
    default:
      return sendJson(res, 404, { error: `no stand-in route ${path}` });
  }
}

const server = http.createServer({ requestTimeout: 0 }, (req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'http://stand-in.invalid');
    if (keepRequests && url.pathname !== '/__stand-in/requests') {
      seen.push({ method: req.method, target: req.url, bodyLength: body.length });
    }
    handle(req, res, body, url).catch((e) => {
      if (!res.headersSent) sendJson(res, 500, { error: String(e && e.message) });
      else res.destroy();
    });
  });
});

server.keepAliveTimeout = envNumber('QUORVEX_STAND_IN_KEEP_ALIVE_MS', 60000);
const listenDelay = envNumber('QUORVEX_STAND_IN_LISTEN_DELAY_MS', 0);
record();
setTimeout(() => {
  server.listen(port, '127.0.0.1', () => {
    process.stdout.write(`stand-in worker ${process.pid} listening on 127.0.0.1:${port}\n`);
  });
}, listenDelay);
server.on('error', (e) => {
  process.stderr.write(`stand-in worker: ${e.message}\n`);
  process.exit(1);
});
