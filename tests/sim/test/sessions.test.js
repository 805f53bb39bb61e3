'use strict';
// Exec as older kubelets and distroless images answer it: a pod that speaks only the v4
// channel protocol, and a program its image does not have.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { startSim, api, waitUntil, NODE } = require('../support/helpers');

function execSocket(sim, pod, command, protocols) {
  const q = `${command.map((c) => `command=${encodeURIComponent(c)}`).join('&')}&stdin=true&stdout=true&tty=true&container=c`;
  return new WebSocket(`wss://127.0.0.1:${new URL(sim.url).port}/api/v1/namespaces/default/pods/${pod}/exec?${q}`,
    protocols, { ca: sim.ca, cert: sim.cert, key: sim.key });
}

describe('exec sessions', () => {
  let sim;
  before(async () => {
    sim = await startSim();
    await sim.admin('POST', '/objects', NODE);
    await api(sim, 'POST', '/api/v1/namespaces/default/pods', { body: { metadata: { name: 'old',
      annotations: { 'sim.velor.dev/exec-protocols': 'v4.channel.k8s.io',
        'sim.velor.dev/missing-programs': 'bash' } },
    spec: { containers: [{ name: 'c', image: 'busybox' }] } } });
    await waitUntil(async () => (await api(sim, 'GET', '/api/v1/namespaces/default/pods/old')).json.status.phase === 'Running');
  });
  after(async () => sim.stop());

  test('a pod limited to v4 chooses v4 from an offer that starts with v5', async () => {
    const ws = execSocket(sim, 'old', ['sh'], ['v5.channel.k8s.io', 'v4.channel.k8s.io']);
    await new Promise((r) => ws.on('open', r));
    assert.equal(ws.protocol, 'v4.channel.k8s.io');
    ws.close();
  });

  test('a program missing from the image fails with the runtime\'s message on the status channel', async () => {
    const ws = execSocket(sim, 'old', ['bash'], ['v4.channel.k8s.io']);
    let status;
    ws.on('message', (m) => { if (m[0] === 3) status = JSON.parse(m.subarray(1).toString()); });
    await new Promise((r) => ws.on('close', r));
    assert.equal(status.status, 'Failure');
    assert.match(status.message, /executable file not found/);
  });
});
