#!/usr/bin/env node
'use strict';
// A feed server for the news tests: HTTPS (HTTP/1.1) on 127.0.0.1 serving feed documents by
// path, as project sites and code-hosting services publish them, plus a plain-HTTP admin port
// that sets the routes and reads the request log. Prints {"port", "adminPort"} on one line.
//
// Usage: node feeds.js '{"key": file, "cert": file, "dir": fixtures folder}'
// Each logged request carries startedMs, answeredMs (when its answer began; the client cannot
// have seen it before) and endedMs (null while it runs).
// A route (PUT or POST /routes, {"<path>": route, ...}) is one of:
//   {file}                 a file of `dir` (or an absolute path), served with its length
//   {body}                 the text itself
//   {status, body}         another status
//   {redirect, status}     a redirect to that address
//   {bytes, withLength}    that many filler bytes, chunked unless withLength
//   {hang: true}           never answers
//   {stallAfter: n, file}  sends the head and n bytes, then nothing more
// with optional delayMs before answering and chunked to leave the length out. In served
// texts, @RFC822_DAYS_AGO(n)@ and @RFC3339_DAYS_AGO(n)@ become the time n days ago.
// The server stops on SIGTERM and when its standard input closes.
const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const { performance } = require('perf_hooks');

const options = JSON.parse(process.argv[2] || '{}');
let routes = {};
let requests = [];
let inFlight = 0;
let maxInFlight = 0;

// Dates count back from the moment the server started, so that a feed read twice gives the
// same dates to the second.
const startedAt = Math.floor(Date.now() / 1000) * 1000;

function daysAgo(n) {
  return new Date(startedAt - Number(n) * 86400 * 1000);
}

function expandDates(text) {
  return text
    .replace(/@RFC822_DAYS_AGO\((\d+)\)@/g, (_, n) => daysAgo(n).toUTCString())
    .replace(/@RFC3339_DAYS_AGO\((\d+)\)@/g, (_, n) =>
      daysAgo(n).toISOString().replace(/\.\d{3}Z$/, 'Z'));
}

function routeBody(route) {
  if (route.file) {
    const file = path.isAbsolute(route.file) ? route.file : path.join(options.dir, route.file);
    const data = fs.readFileSync(file);
    return route.raw ? data : Buffer.from(expandDates(data.toString('utf8')));
  }
  return Buffer.from(expandDates(route.body || ''));
}

function sendFiller(res, total, withLength) {
  const headers = { 'content-type': 'application/rss+xml' };
  if (withLength) headers['content-length'] = String(total);
  res.writeHead(200, headers);
  const block = Buffer.alloc(64 * 1024, 'x');
  let sent = 0;
  const pump = () => {
    while (sent < total) {
      const n = Math.min(block.length, total - sent);
      sent += n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    res.end();
  };
  pump();
}

function answer(route, res) {
  if (route.hang) return;
  if (route.redirect) {
    res.writeHead(route.status || 301, { location: route.redirect });
    res.end();
    return;
  }
  if (route.bytes !== undefined) {
    sendFiller(res, route.bytes, !!route.withLength);
    return;
  }
  const body = routeBody(route);
  const headers = { 'content-type': route.type || 'application/xml; charset=utf-8' };
  if (!route.chunked) headers['content-length'] = String(body.length);
  res.writeHead(route.status || 200, headers);
  if (route.stallAfter !== undefined) {
    res.write(body.subarray(0, route.stallAfter));
    return;
  }
  res.end(body);
}

function serve(req, res) {
  const url = new URL(req.url, 'https://feeds.test');
  const entry = { method: req.method, path: url.pathname, userAgent: req.headers['user-agent'] || null,
    startedMs: performance.now(), answeredMs: null, endedMs: null };
  requests.push(entry);
  const route = routes[url.pathname];
  if (!route) {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('no such feed');
    return;
  }
  inFlight++;
  maxInFlight = Math.max(maxInFlight, inFlight);
  let ended = false;
  const finish = () => {
    if (ended) return;
    ended = true;
    inFlight--;
    entry.endedMs = performance.now();
  };
  res.on('finish', finish);
  res.on('close', finish);
  const respond = () => {
    entry.answeredMs = performance.now();
    answer(route, res);
  };
  if (route.delayMs) setTimeout(respond, route.delayMs);
  else respond();
}

function admin(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const reply = (status, value) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(value === undefined ? '' : JSON.stringify(value));
    };
    const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : null;
    if (req.url === '/routes' && req.method === 'PUT') { routes = body || {}; return reply(200, {}); }
    if (req.url === '/routes' && req.method === 'POST') { Object.assign(routes, body || {}); return reply(200, {}); }
    if (req.url === '/requests' && req.method === 'GET') return reply(200, { items: requests, maxInFlight });
    if (req.url === '/requests' && req.method === 'DELETE') {
      requests = [];
      maxInFlight = inFlight;
      return reply(200, {});
    }
    reply(404, { error: 'unknown admin request' });
  });
}

const server = https.createServer({ key: fs.readFileSync(options.key), cert: fs.readFileSync(options.cert) }, serve);
server.keepAliveTimeout = 60000;
server.on('clientError', (err, socket) => { if (socket.writable) socket.destroy(); });
const adminServer = http.createServer(admin);

server.listen(options.port || 0, '127.0.0.1', () => {
  adminServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({ port: server.address().port, adminPort: adminServer.address().port }) + '\n');
  });
});
process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
