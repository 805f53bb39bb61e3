'use strict';
// The feed server of the news tests: routes, date markers, the request log with its timings,
// redirects, length limits and a feed that never answers.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const https = require('https');
const { spawn } = require('child_process');
const { CertificateAuthority } = require('../lib/certs');

function adminCall(port, method, target, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target,
      headers: { 'content-type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(text ? JSON.parse(text) : null));
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

function get(server, target, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port: server.port, path: target, ca: server.ca,
      headers: { 'user-agent': 'Velor' }, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => { req.destroy(); resolve({ timedOut: true }); });
    req.on('error', reject);
  });
}

describe('feed server', () => {
  let child;
  const server = {};
  before(async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velor-feeds-test-'));
    const ca = new CertificateAuthority(dir);
    ca.server();
    server.ca = ca.ca.cert;
    const options = { key: path.join(dir, 'server.key'), cert: path.join(dir, 'server.crt'),
      dir: path.join(__dirname, '..', '..', 'fixtures', 'news') };
    child = spawn(process.execPath, [path.join(__dirname, '..', 'feeds.js'), JSON.stringify(options)],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    const info = await new Promise((resolve) => {
      let buf = '';
      child.stdout.on('data', (d) => {
        buf += d;
        const i = buf.indexOf('\n');
        if (i >= 0) resolve(JSON.parse(buf.slice(0, i)));
      });
    });
    server.port = info.port;
    server.admin = (method, target, body) => adminCall(info.adminPort, method, target, body);
  });
  after(() => child.kill('SIGTERM'));

  test('serves fixtures with their date markers filled in and logs each request', async () => {
    await server.admin('PUT', '/routes', { '/blog.rss': { file: 'kubernetes-blog.rss' } });
    await server.admin('DELETE', '/requests');
    const answer = await get(server, '/blog.rss');
    assert.equal(answer.status, 200);
    const text = answer.body.toString('utf8');
    assert.ok(!text.includes('@RFC822'), 'markers are replaced');
    assert.match(text, /<pubDate>\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT<\/pubDate>/);
    assert.equal(Number(answer.headers['content-length']), answer.body.length);
    const missing = await get(server, '/nothing-here');
    assert.equal(missing.status, 404);
    const log = await server.admin('GET', '/requests');
    assert.deepEqual(log.items.map((r) => [r.path, r.userAgent]),
      [['/blog.rss', 'Velor'], ['/nothing-here', 'Velor']]);
    assert.ok(log.items[0].endedMs >= log.items[0].startedMs);
  });

  test('redirects, filler bodies, statuses and a route that never answers', async () => {
    await server.admin('POST', '/routes', {
      '/moved': { redirect: 'http://127.0.0.1:1/x' },
      '/filler': { bytes: 100000, withLength: true },
      '/down': { status: 503, body: 'down' },
      '/hang': { hang: true },
    });
    const moved = await get(server, '/moved');
    assert.equal(moved.status, 301);
    assert.equal(moved.headers.location, 'http://127.0.0.1:1/x');
    const filler = await get(server, '/filler');
    assert.equal(filler.body.length, 100000);
    assert.equal(filler.headers['content-length'], '100000');
    assert.equal((await get(server, '/down')).status, 503);
    assert.deepEqual(await get(server, '/hang', 300), { timedOut: true });
  });
});
