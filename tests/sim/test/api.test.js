'use strict';
// The API as a client library meets it: transport and authentication, discovery, paging,
// metadata-only lists, watches, faults, proxies, streams and a list of 50,000 pods.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('net');
const http = require('http');
const https = require('https');
const WebSocket = require('ws');
const { startSim, api, waitUntil, NODE } = require('../support/helpers');

function watchLines(sim, p, onLine) {
  return new Promise((resolve, reject) => {
    const req = https.request(`${sim.url}${p}`, { ca: sim.ca, cert: sim.cert, key: sim.key }, (res) => {
      let buf = '';
      const lines = [];
      res.on('data', (d) => {
        buf += d;
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          const ev = JSON.parse(buf.slice(0, i));
          buf = buf.slice(i + 1);
          lines.push(ev);
          if (onLine) onLine(ev, lines, req);
        }
      });
      res.on('end', () => resolve({ status: res.statusCode, lines }));
      res.on('error', () => resolve({ status: res.statusCode, lines }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('API behaviour', () => {
  let sim;
  before(async () => {
    sim = await startSim();
    await sim.admin('POST', '/objects', NODE);
  });
  after(() => sim.stop());

  test('HTTP/2 and HTTP/1.1 are chosen by ALPN', async () => {
    const h2 = await api(sim, 'GET', '/version', { protocol: 'http2' });
    assert.equal(h2.status, 200);
    assert.equal(h2.json.gitVersion, 'v1.30.4');
    const h1 = await api(sim, 'GET', '/version');
    assert.equal(h1.alpn, 'http/1.1');
    const log = (await sim.admin('GET', '/requests')).items.filter((r) => r.path === '/version');
    assert.deepEqual(log.map((r) => r.protocol), ['HTTP/2', 'HTTP/1.1']);
  });

  test('authentication failures and refusals answer in the Status shape', async () => {
    const cases = [
      { headers: { Authorization: 'Bearer wrong' }, status: 401, reason: 'Unauthorized', message: 'Unauthorized' },
      { headers: {}, status: 403, reason: 'Forbidden',
        message: 'pods is forbidden: User "system:anonymous" cannot list resource "pods" in API group "" in the namespace "default"' },
    ];
    for (const c of cases) {
      const r = await api(sim, 'GET', '/api/v1/namespaces/default/pods', { headers: c.headers, auth: 'none' });
      assert.equal(r.status, c.status);
      assert.deepEqual([r.json.kind, r.json.status, r.json.reason, r.json.message, r.json.code],
        ['Status', 'Failure', c.reason, c.message, c.status]);
    }
    const basic = await sim.admin('POST', '/users', { name: 'bob', groups: ['system:masters'], auth: 'basic' });
    const auth = `Basic ${Buffer.from(`bob:${basic.password}`).toString('base64')}`;
    assert.equal((await api(sim, 'GET', '/api/v1/nodes', { headers: { Authorization: auth }, auth: 'none' })).status, 200);
    const token = await sim.admin('POST', '/users', { name: 'carol', auth: 'token' });
    const r = await api(sim, 'GET', '/api/v1/nodes/node-1', { headers: { Authorization: `Bearer ${token.token}` }, auth: 'none' });
    assert.equal(r.status, 403);
    assert.deepEqual(r.json.details, { name: 'node-1', kind: 'nodes' });
  });

  test('aggregated discovery answers in the Accept type it was asked for', async () => {
    for (const v of ['v2', 'v2beta1']) {
      const type = `application/json;g=apidiscovery.k8s.io;v=${v};as=APIGroupDiscoveryList`;
      const r = await api(sim, 'GET', '/apis', { headers: { Accept: `${type},application/json` } });
      assert.equal(r.headers['content-type'], type);
      const apps = r.json.items.find((g) => g.metadata.name === 'apps');
      const dep = apps.versions[0].resources.find((x) => x.resource === 'deployments');
      assert.deepEqual(dep.subresources.map((s) => s.subresource), ['scale', 'status']);
    }
    const legacy = await api(sim, 'GET', '/apis');
    assert.equal(legacy.json.kind, 'APIGroupList');
    const core = await api(sim, 'GET', '/api/v1');
    assert.ok(core.json.resources.some((x) => x.name === 'pods/exec'));
  });

  test('a log line appended as unfinished is written without its line end', async () => {
    const pod = { apiVersion: 'v1', kind: 'Pod', metadata: { name: 'half', namespace: 'logs-half' },
      spec: { nodeName: 'node-a', containers: [{ name: 'app', image: 'busybox' }] },
      status: { phase: 'Running', containerStatuses: [{ name: 'app', ready: true, restartCount: 0,
        state: { running: { startedAt: '2024-01-01T00:00:00Z' } } }] } };
    await sim.admin('POST', '/objects', pod);
    await sim.admin('POST', '/pods/logs-half/half/logs', { lines: ['whole', 'half of a li'], unfinished: true });
    const log = await api(sim, 'GET', '/api/v1/namespaces/logs-half/pods/half/log');
    assert.equal(log.text, 'whole\nhalf of a li');
    await sim.admin('POST', '/pods/logs-half/half/logs', { lines: ['next'] });
    const more = await api(sim, 'GET', '/api/v1/namespaces/logs-half/pods/half/log');
    assert.equal(more.text, 'whole\nhalf of a linext\n');
  });

  test('lists page with limit and continue, and metadata-only lists carry no spec', async () => {
    const pods = Array.from({ length: 5 }, (_, i) => ({ apiVersion: 'v1', kind: 'Pod',
      metadata: { name: `page-${i}`, namespace: 'paging', labels: { set: 'a' } }, spec: { containers: [{ name: 'c', image: 'x' }] } }));
    await sim.admin('POST', '/objects', pods);
    const first = await api(sim, 'GET', '/api/v1/namespaces/paging/pods?limit=2');
    assert.deepEqual(first.json.items.map((p) => p.metadata.name), ['page-0', 'page-1']);
    assert.equal(first.json.metadata.remainingItemCount, 3);
    await api(sim, 'DELETE', '/api/v1/namespaces/paging/pods/page-2');
    const second = await api(sim, 'GET', `/api/v1/namespaces/paging/pods?limit=2&continue=${first.json.metadata.continue}`);
    assert.deepEqual(second.json.items.map((p) => p.metadata.name), ['page-2', 'page-3'], 'pages come from one snapshot');
    const filtered = await api(sim, 'GET', '/api/v1/namespaces/paging/pods?limit=1&labelSelector=set%3Da');
    assert.equal(filtered.json.metadata.remainingItemCount, undefined);
    const meta = await api(sim, 'GET', '/api/v1/namespaces/paging/pods', {
      headers: { Accept: 'application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1' } });
    assert.equal(meta.json.kind, 'PartialObjectMetadataList');
    assert.equal(meta.json.items[0].kind, 'PartialObjectMetadata');
    assert.equal(meta.json.items[0].spec, undefined);
    await sim.admin('POST', '/compact', {});
    const expired = await api(sim, 'GET', `/api/v1/namespaces/paging/pods?limit=2&continue=${first.json.metadata.continue}`);
    assert.equal(expired.status, 410);
    assert.equal(expired.json.reason, 'Expired');
    const bad = await api(sim, 'GET', '/api/v1/pods?fieldSelector=spec.colour%3Dred');
    assert.deepEqual([bad.status, bad.json.message], [400, 'field label not supported: spec.colour']);
  });

  test('watches resume from a version, send bookmarks, end on time-out and expire with 410', async () => {
    const list = await api(sim, 'GET', '/api/v1/namespaces/default/configmaps');
    const rv = list.json.metadata.resourceVersion;
    await api(sim, 'POST', '/api/v1/namespaces/default/configmaps', { body: { metadata: { name: 'w1' } } });
    await api(sim, 'PATCH', '/api/v1/namespaces/default/configmaps/w1', { body: { data: { a: 'b' } },
      headers: { 'Content-Type': 'application/merge-patch+json' } });
    await api(sim, 'DELETE', '/api/v1/namespaces/default/configmaps/w1');
    const seen = await watchLines(sim, `/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=${rv}&timeoutSeconds=1&allowWatchBookmarks=true`,
      (ev, lines) => { if (lines.length === 3) sim.admin('POST', '/watches/bookmark', {}); });
    assert.deepEqual(seen.lines.map((e) => e.type), ['ADDED', 'MODIFIED', 'DELETED', 'BOOKMARK']);
    assert.equal(seen.lines[3].object.kind, 'ConfigMap');
    const expired = await watchLines(sim, '/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=1');
    await sim.admin('POST', '/compact', {});
    const gone = await watchLines(sim, '/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=2');
    assert.equal(gone.lines[0].type, 'ERROR');
    assert.deepEqual([gone.lines[0].object.code, gone.lines[0].object.reason], [410, 'Expired']);
    void expired;
  });

  test('faults: an injected status, a dropped connection, and the request log records them', async () => {
    await sim.admin('POST', '/faults', { path: '/api/v1/nodes', status: 500, message: 'boom', times: 1 });
    const r = await api(sim, 'GET', '/api/v1/nodes');
    assert.deepEqual([r.status, r.json.message], [500, 'boom']);
    assert.equal((await api(sim, 'GET', '/api/v1/nodes')).status, 200);
    await sim.admin('POST', '/faults', { path: '/api/v1/namespaces', drop: true, times: 1 });
    await assert.rejects(api(sim, 'GET', '/api/v1/namespaces'));
    await sim.admin('DELETE', '/faults');
    const log = (await sim.admin('GET', '/requests')).items.filter((x) => x.path === '/api/v1/nodes');
    assert.deepEqual(log.slice(-2).map((x) => x.status), [500, 200]);
  });

  test('node and service proxies reach the summary and local servers', async () => {
    const stats = await api(sim, 'GET', '/api/v1/nodes/node-1/proxy/stats/summary');
    assert.equal(stats.json.node.nodeName, 'node-1');
    assert.ok(stats.json.node.fs.capacityBytes > 0);
    const server = http.createServer((req, res) => res.end(`hello ${req.url}`));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    await api(sim, 'POST', '/api/v1/namespaces/default/services', { body: { metadata: { name: 'prom' },
      spec: { ports: [{ name: 'web', port: 9090 }] } } });
    await sim.admin('POST', '/proxy', { kind: 'service', namespace: 'default', name: 'prom', port: 9090,
      target: `http://127.0.0.1:${server.address().port}` });
    const r = await api(sim, 'GET', '/api/v1/namespaces/default/services/prom:9090/proxy/api/v1/query?query=up');
    assert.equal(r.text, 'hello /api/v1/query?query=up');
    server.close();
    const none = await api(sim, 'GET', '/api/v1/namespaces/default/services/kubernetes:443/proxy/');
    assert.deepEqual([none.status, none.json.message], [503, 'no endpoints available for service "kubernetes"']);
  });

  test('exec over the v5 channel protocol echoes, honours resize and exits with a code', async () => {
    await api(sim, 'POST', '/api/v1/namespaces/default/pods', { body: { metadata: { name: 'sh' },
      spec: { containers: [{ name: 'c', image: 'busybox' }] } } });
    await waitUntil(async () => (await api(sim, 'GET', '/api/v1/namespaces/default/pods/sh')).json.status.phase === 'Running');
    const q = 'command=sh&stdin=true&stdout=true&tty=true&container=c';
    const ws = new WebSocket(`wss://127.0.0.1:${new URL(sim.url).port}/api/v1/namespaces/default/pods/sh/exec?${q}`,
      ['v5.channel.k8s.io', 'v4.channel.k8s.io'], { ca: sim.ca, cert: sim.cert, key: sim.key });
    let out = '';
    let status;
    ws.on('message', (m) => {
      if (m[0] === 1) out += m.subarray(1).toString();
      if (m[0] === 3) status = JSON.parse(m.subarray(1).toString());
    });
    await new Promise((r) => ws.on('open', r));
    assert.equal(ws.protocol, 'v5.channel.k8s.io');
    ws.send(Buffer.concat([Buffer.from([4]), Buffer.from(JSON.stringify({ Width: 120, Height: 40 }))]));
    ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('stty size\rexit 7\r')]));
    await new Promise((r) => ws.on('close', r));
    assert.match(out, /stty size\r\n40 120\r\n/);
    assert.equal(status.reason, 'NonZeroExitCode');
    assert.deepEqual(status.details.causes, [{ reason: 'ExitCode', message: '7' }]);
  });

  test('port-forward over WebSocket reaches the TCP address the test names', async () => {
    const echo = net.createServer((s) => s.on('data', (d) => s.write(`echo:${d}`)));
    await new Promise((r) => echo.listen(0, '127.0.0.1', r));
    await sim.admin('POST', '/portforward', { namespace: 'default', pod: 'sh', port: 8080, target: `127.0.0.1:${echo.address().port}` });
    const ws = new WebSocket(`wss://127.0.0.1:${new URL(sim.url).port}/api/v1/namespaces/default/pods/sh/portforward?ports=8080`,
      ['v4.channel.k8s.io'], { ca: sim.ca, cert: sim.cert, key: sim.key });
    const frames = [];
    ws.on('message', (m) => frames.push(Buffer.from(m)));
    await new Promise((r) => ws.on('open', r));
    ws.send(Buffer.concat([Buffer.from([0]), Buffer.from('ping')]));
    await waitUntil(() => frames.some((f) => f[0] === 0 && f.subarray(1).toString() === 'echo:ping'));
    assert.deepEqual(frames.slice(0, 2).map((f) => [f[0], f.readUInt16LE(1)]), [[0, 8080], [1, 8080]]);
    ws.close();
    echo.close();
  });

  test('holds 50,000 pods and streams their list and a paged walk', async () => {
    const template = { apiVersion: 'v1', kind: 'Pod', metadata: { namespace: 'scale', labels: { app: 'bulk' } },
      spec: { containers: [{ name: 'c', image: 'busybox' }], nodeName: 'node-1' }, status: { phase: 'Running' } };
    await sim.admin('POST', '/bulk', { template, count: 50000, prefix: 'bulk' });
    const all = await api(sim, 'GET', '/api/v1/namespaces/scale/pods');
    assert.equal(all.json.items.length, 50000);
    let token = '';
    let seen = 0;
    do {
      const pageRes = await api(sim, 'GET', `/api/v1/namespaces/scale/pods?limit=10000${token ? `&continue=${token}` : ''}`);
      seen += pageRes.json.items.length;
      token = pageRes.json.metadata.continue || '';
    } while (token);
    assert.equal(seen, 50000);
  });
});
