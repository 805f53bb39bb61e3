// A fake audit sink for tests: Loki's push and ready endpoints and Elasticsearch's root and bulk
// endpoints on one server, recording every request it receives. No npm dependencies.
//
// Usage: node server.js '<json options>'; prints {"port": N, "admin": M} on one line once
// listening on 127.0.0.1: the sink's port and a plain-HTTP port for the admin endpoints.
// Options: tls {key, cert} (PEM file paths) to serve the sink over HTTPS.
//
// Stored data behaves like the real stores where the shipper relies on it: Elasticsearch keeps
// one document per (_index, _id), so a batch sent again replaces its documents; Loki drops an
// entry whose stream, time stamp and line it already holds.
//
// Admin endpoints (on the admin port, never recorded):
//   GET  /__admin/requests   every request so far: {method, path, headers, body}
//   GET  /__admin/store      {documents: [{index, id, source}], loki: [{stream, ts, line}],
//                             indexed: number of index operations applied}
//   POST /__admin/script     queues behaviours for the next requests, one each, in order:
//                            {status, body, hang, apply, itemErrors: {<position>: {status, type}}}
//                            status/body: the answer instead of the normal one; apply: store
//                            the data first anyway (an answer lost after the work was done);
//                            hang: accept and never answer; itemErrors: bulk items refused.
//   POST /__admin/reset      forgets requests, data and scripts
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const options = JSON.parse(process.argv[2] || '{}');

let requests = [];
let scripts = [];
let documents = new Map(); // "index\u0000id" -> {index, id, source}
let loki = [];
let lokiSeen = new Set();
let indexed = 0;

function send(res, status, body, type) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': type || 'application/json',
    'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function storeBulk(body, itemErrors) {
  const lines = body.split('\n').filter((l) => l.length > 0);
  const items = [];
  let errors = false;
  for (let i = 0; i + 1 < lines.length; i += 2) {
    const action = JSON.parse(lines[i]).index;
    const position = i / 2;
    const refused = itemErrors && itemErrors[String(position)];
    if (refused) {
      errors = true;
      items.push({ index: { _index: action._index, _id: action._id, status: refused.status,
        error: { type: refused.type || 'mapper_parsing_exception', reason: 'refused by test' } } });
      continue;
    }
    const key = action._index + '\u0000' + action._id;
    const existed = documents.has(key);
    documents.set(key, { index: action._index, id: action._id, source: lines[i + 1] });
    indexed++;
    items.push({ index: { _index: action._index, _id: action._id, status: existed ? 200 : 201,
      result: existed ? 'updated' : 'created' } });
  }
  return { took: 1, errors, items };
}

function storeLoki(body) {
  const push = JSON.parse(body);
  for (const stream of push.streams) {
    for (const [ts, line] of stream.values) {
      const key = JSON.stringify([stream.stream, ts, line]);
      if (lokiSeen.has(key)) continue;
      lokiSeen.add(key);
      loki.push({ stream: stream.stream, ts, line });
    }
  }
}

function admin(req, res, body) {
  if (req.method === 'GET' && req.url === '/__admin/requests') return send(res, 200, requests);
  if (req.method === 'GET' && req.url === '/__admin/store')
    return send(res, 200, { documents: [...documents.values()], loki, indexed });
  if (req.method === 'POST' && req.url === '/__admin/script') {
    scripts.push(...JSON.parse(body));
    return send(res, 200, { queued: scripts.length });
  }
  if (req.method === 'POST' && req.url === '/__admin/reset') {
    requests = []; scripts = []; documents = new Map(); loki = []; lokiSeen = new Set(); indexed = 0;
    return send(res, 200, {});
  }
  return send(res, 404, { error: 'no such admin endpoint' });
}

function handle(req, res, body) {
  requests.push({ method: req.method, path: req.url, headers: req.headers, body });
  const script = scripts.shift() || {};
  if (script.hang) return; // the connection stays open without an answer
  const path = req.url.split('?')[0];
  const bulk = req.method === 'POST' && path.endsWith('/_bulk');
  const push = req.method === 'POST' && path.endsWith('/loki/api/v1/push');
  if (script.status !== undefined) {
    if (script.apply && bulk) storeBulk(body);
    if (script.apply && push) storeLoki(body);
    return send(res, script.status, script.body !== undefined ? script.body : '');
  }
  if (bulk) return send(res, 200, storeBulk(body, script.itemErrors));
  if (push) {
    storeLoki(body);
    res.writeHead(204);
    return res.end();
  }
  if (req.method === 'GET' && path.endsWith('/ready')) return send(res, 200, 'ready\n', 'text/plain');
  if (req.method === 'GET') return send(res, 200, { name: 'fake', version: { number: '8.0.0' } });
  return send(res, 404, { error: 'not found' });
}

function withBody(fn) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => fn(req, res, Buffer.concat(chunks).toString('utf8')));
  };
}

const server = options.tls
  ? https.createServer({ key: fs.readFileSync(options.tls.key), cert: fs.readFileSync(options.tls.cert) },
    withBody(handle))
  : http.createServer(withBody(handle));
const adminServer = http.createServer(withBody(admin));
server.listen(0, '127.0.0.1', () => {
  adminServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port,
      admin: adminServer.address().port }) + '\n');
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
