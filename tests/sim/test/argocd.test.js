'use strict';
// The Argo CD simulator as a client of its REST API and event stream meets it: sign-in and
// tokens, applications and their sub-resources, changes, the event stream and its faults.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');

async function startArgo() {
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'argocd.js'), '--token', 'tok=admin', '--account', 'alice=s3cret'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const info = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const i = buf.indexOf('\n');
      if (i >= 0) resolve(JSON.parse(buf.slice(0, i)));
    });
    child.on('exit', (code) => reject(new Error(`argocd sim exited ${code}`)));
  });
  const call = (base, method, p, body, token) => new Promise((resolve, reject) => {
    const req = http.request(`${base}${p}`, { method, headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) } }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, text, json: text && text.trim().startsWith('{') ? JSON.parse(text) : null }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(JSON.stringify(body));
    req.end();
  });
  return {
    ...info,
    child,
    api: (method, p, body, token = 'tok') => call(info.url, method, p, body, token),
    admin: async (method, p, body) => (await call(info.adminUrl, method, p, body)).json,
    stop: () => child.kill('SIGTERM'),
  };
}

function app(name, extra = {}) {
  return { metadata: { name, namespace: 'argocd' }, spec: { project: 'default', destination: { server: 'https://kubernetes.default.svc' }, ...extra }, status: { sync: { status: 'Synced' }, health: { status: 'Healthy' } } };
}

// Opens the event stream and collects its data lines until `until` says enough.
function streamEvents(sim, until, token = 'tok') {
  return new Promise((resolve, reject) => {
    const events = [];
    const req = http.get(`${sim.url}/api/v1/stream/applications`, { headers: { Authorization: `Bearer ${token}` } }, (res) => {
      let buf = '';
      res.on('data', (d) => {
        buf += d;
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, i).trim();
          buf = buf.slice(i + 1);
          if (line.startsWith('data:')) events.push(JSON.parse(line.slice(5)).result);
          if (until(events, res)) {
            req.destroy();
            resolve({ status: res.statusCode, events });
          }
        }
      });
      res.on('end', () => resolve({ status: res.statusCode, events, ended: true }));
      res.on('error', () => resolve({ status: res.statusCode, events, ended: true }));
    });
    req.on('error', () => resolve({ events, ended: true }));
  });
}

describe('Argo CD simulator', () => {
  let sim;
  before(async () => {
    sim = await startArgo();
    await sim.admin('POST', '/apps', [app('guestbook'), app('billing')]);
  });
  after(() => sim.stop());

  test('answers only known tokens and signs local accounts in', async () => {
    assert.equal((await sim.api('GET', '/api/v1/applications', undefined, 'wrong')).status, 401);
    assert.equal((await sim.api('GET', '/api/version', undefined, null)).json.Version, 'v2.11.3+sim');
    assert.equal((await sim.api('POST', '/api/v1/session', { username: 'alice', password: 'nope' }, null)).status, 401);
    const session = await sim.api('POST', '/api/v1/session', { username: 'alice', password: 's3cret' }, null);
    assert.equal(session.status, 200);
    const info = await sim.api('GET', '/api/v1/session/userinfo', undefined, session.json.token);
    assert.deepEqual([info.json.loggedIn, info.json.username], [true, 'alice']);
    assert.equal((await sim.api('GET', '/api/v1/account/can-i/applications/sync/*%2F*')).json.value, 'yes');
  });

  test('lists, reads and changes applications and logs each request', async () => {
    await sim.admin('DELETE', '/requests');
    const list = await sim.api('GET', '/api/v1/applications');
    assert.deepEqual(list.json.items.map((a) => a.metadata.name).sort(), ['billing', 'guestbook']);
    assert.equal((await sim.api('GET', '/api/v1/applications/nope?appNamespace=argocd')).status, 404);
    const synced = await sim.api('POST', '/api/v1/applications/guestbook/sync', { name: 'guestbook', appNamespace: 'argocd', dryRun: false, prune: false });
    assert.equal(synced.json.status.operationState.phase, 'Running');
    assert.equal((await sim.api('DELETE', '/api/v1/applications/guestbook/operation?appNamespace=argocd')).status, 200);
    const patched = await sim.api('PATCH', '/api/v1/applications/billing', { name: 'billing', appNamespace: 'argocd', patchType: 'merge', patch: '{"spec":{"syncPolicy":{"automated":{"enabled":true}}}}' });
    assert.equal(patched.json.spec.syncPolicy.automated.enabled, true);
    const refused = await sim.api('POST', '/api/v1/applications/billing/rollback', { name: 'billing', appNamespace: 'argocd', id: 1 });
    assert.equal(refused.status, 400);
    assert.match(refused.json.message, /auto-sync/);
    const logs = (await sim.api('GET', '/api/v1/applications/guestbook/logs?appNamespace=argocd&namespace=argocd&tailLines=5&follow=false')).text;
    assert.equal(JSON.parse(logs.trim().split('\n').pop()).result.last, true);
    const ops = (await sim.admin('GET', '/operations')).items.map((o) => o.kind);
    assert.deepEqual(ops, ['sync', 'terminate', 'patch']); // the refused rollback is not one
    const logged = (await sim.admin('GET', '/requests')).items;
    assert.equal(logged[0].path, '/api/v1/applications');
    assert.equal(logged[0].authorization, 'Bearer tok');
  });

  test('streams current applications, then changes and deletions', async () => {
    const done = streamEvents(sim, (events) => events.some((e) => e.type === 'DELETED'));
    await new Promise((r) => setTimeout(r, 200));
    await sim.admin('POST', '/apps', app('newcomer'));
    await sim.admin('DELETE', '/apps/argocd/newcomer');
    const { events } = await done;
    assert.ok(events.filter((e) => e.type === 'ADDED').length >= 2);
    assert.ok(events.some((e) => e.type === 'ADDED' && e.application.metadata.name === 'newcomer'));
    assert.equal(events.at(-1).application.metadata.name, 'newcomer');
  });

  test('injects error statuses, a broken stream and a stalled stream', async () => {
    await sim.admin('POST', '/faults', { path: '/api/v1/applications', method: 'GET', status: 503, times: 1 });
    assert.equal((await sim.api('GET', '/api/v1/applications')).status, 503);
    assert.equal((await sim.api('GET', '/api/v1/applications')).status, 200);
    await sim.admin('POST', '/faults', { path: '/api/v1/stream/applications', break: true, times: 1 });
    const broken = await streamEvents(sim, () => false);
    assert.equal(broken.ended, true);
    await sim.admin('POST', '/faults', { path: '/api/v1/stream/applications', stall: true, times: 1 });
    const stalled = await Promise.race([streamEvents(sim, (e) => e.length > 0), new Promise((r) => setTimeout(() => r('quiet'), 500))]);
    assert.equal(stalled, 'quiet');
    await sim.admin('POST', '/faults', { path: '/api/v1/applications/*', status: 403, times: 1 });
    assert.equal((await sim.api('GET', '/api/v1/applications/guestbook?appNamespace=argocd')).status, 403);
  });
});
