'use strict';
// The admin endpoint's steady changes (/churn) as a watch sees them: only the chosen objects
// change, one after another, never ahead of the requested rate, and nothing changes once it
// is stopped.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const https = require('https');
const { startSim, api, waitUntil } = require('../support/helpers');

const pod = (namespace) => ({ apiVersion: 'v1', kind: 'Pod', metadata: { namespace, labels: { app: 'churn' } },
  spec: { containers: [{ name: 'c', image: 'busybox' }], nodeName: 'node-1' }, status: { phase: 'Running' } });

// A watch whose events are collected as they come; close() ends it.
function openWatch(sim, p) {
  const watch = { events: [] };
  const req = https.request(`${sim.url}${p}`, { ca: sim.ca, cert: sim.cert, key: sim.key }, (res) => {
    let buf = '';
    res.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        watch.events.push(JSON.parse(buf.slice(0, i)));
        buf = buf.slice(i + 1);
      }
    });
    res.on('error', () => {});
  });
  req.on('error', () => {});
  req.end();
  watch.close = () => req.destroy();
  return watch;
}

const churned = (events) => events.filter((e) => e.type === 'MODIFIED');

describe('steady changes', () => {
  let sim;
  before(async () => {
    sim = await startSim(['--no-auto-run']);
    await sim.admin('POST', '/bulk', { template: pod('churn-a'), count: 5, prefix: 'p' });
    await sim.admin('POST', '/bulk', { template: pod('churn-b'), count: 5, prefix: 'q' });
  });
  after(() => sim.stop());

  test('change the objects of one namespace in turn at no more than the rate asked', async () => {
    const all = openWatch(sim, '/api/v1/pods?watch=true&resourceVersion=0');
    await waitUntil(() => all.events.filter((e) => e.type === 'ADDED').length === 10);
    const started = Date.now();
    const answer = await sim.admin('POST', '/churn', { apiVersion: 'v1', kind: 'Pod', namespace: 'churn-a', perSecond: 200 });
    assert.equal(answer.objects, 5);
    assert.equal(answer.running, true);
    await waitUntil(() => churned(all.events).length >= 12);
    const stopped = await sim.admin('DELETE', '/churn');
    const elapsed = Date.now() - started;
    assert.equal(stopped.running, false);
    assert.ok(stopped.changes <= Math.floor((elapsed * 200) / 1000), `${stopped.changes} changes in ${elapsed} ms`);

    // Every change reaches the watch, in turn over the five pods, each with a new value.
    await waitUntil(() => churned(all.events).length === stopped.changes);
    const changes = churned(all.events);
    assert.ok(changes.every((e) => e.object.metadata.namespace === 'churn-a'));
    assert.deepEqual(changes.slice(0, 7).map((e) => e.object.metadata.name), ['p-0', 'p-1', 'p-2', 'p-3', 'p-4', 'p-0', 'p-1']);
    assert.deepEqual(changes.map((e) => e.object.metadata.annotations['sim.velor.dev/churn']),
      changes.map((_, i) => String(i + 1)));
    assert.ok(changes.every((e) => e.object.metadata.labels.app === 'churn'), 'the rest of the object is kept');

    await new Promise((r) => setTimeout(r, 100));
    assert.equal(churned(all.events).length, stopped.changes, 'no change after the stop');
    assert.deepEqual(await sim.admin('GET', '/churn'), stopped);
    all.close();
  });

  test('passes over deleted objects and ends when none is left', async () => {
    await sim.admin('POST', '/churn', { apiVersion: 'v1', kind: 'Pod', namespace: 'churn-b', perSecond: 500 });
    for (let i = 0; i < 5; i++) {
      const gone = await api(sim, 'DELETE', `/api/v1/namespaces/churn-b/pods/q-${i}?gracePeriodSeconds=0`);
      assert.equal(gone.status, 200);
    }
    await waitUntil(async () => !(await sim.admin('GET', '/churn')).running);
  });

  test('refuses a request it cannot carry out', async () => {
    const cases = [
      [{ apiVersion: 'v1', kind: 'Pod', namespace: 'churn-a' }, /perSecond/],
      [{ apiVersion: 'v1', kind: 'Pod', namespace: 'churn-a', perSecond: 0 }, /perSecond/],
      [{ apiVersion: 'v1', kind: 'Nothing', perSecond: 10 }, /no resource/],
      [{ apiVersion: 'v1', kind: 'Pod', namespace: 'empty', perSecond: 10 }, /no pods/],
    ];
    for (const [body, message] of cases) {
      await assert.rejects(sim.admin('POST', '/churn', body), message, JSON.stringify(body));
    }
    assert.equal((await sim.admin('GET', '/churn')).running, false);
  });
});
