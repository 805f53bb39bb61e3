'use strict';
// The simulator driven by the real kubectl: each command must behave as against a cluster.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSim, kubectlLive, waitUntil, NODE, deployment } = require('../support/helpers');

const yamlOf = (obj) => JSON.stringify(obj);

describe('kubectl against the simulator', () => {
  let sim;
  let dir;
  const file = (name, obj) => {
    const p = path.join(dir, name);
    fs.writeFileSync(p, typeof obj === 'string' ? obj : yamlOf(obj));
    return p;
  };
  const podsOf = async (app) => (await sim.kubectl(['get', 'pods', '-l', `app=${app}`, '-o', 'json'])).stdout;
  const podNames = async (app) => JSON.parse(await podsOf(app)).items.map((p) => p.metadata.name);

  before(async () => {
    sim = await startSim();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sim-kubectl-'));
    await sim.admin('POST', '/objects', NODE);
  });
  after(async () => {
    await sim.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('get prints server-side tables and -o json lists', async () => {
    const ns = await sim.kubectl(['get', 'namespaces']);
    assert.equal(ns.code, 0, ns.stderr);
    assert.match(ns.stdout, /^NAME\s+STATUS\s+AGE\n/);
    assert.match(ns.stdout, /\ndefault\s+Active\s+\d+s\n/);
    const nodes = await sim.kubectl(['get', 'nodes', '-o', 'wide']);
    assert.match(nodes.stdout, /NAME\s+STATUS\s+ROLES\s+AGE\s+VERSION\s+INTERNAL-IP/);
    assert.match(nodes.stdout, /node-1\s+Ready\s+<none>\s+\d+s\s+v1\.30\.4/);
    const json = await sim.kubectl(['get', 'namespaces', '-o', 'json']);
    const list = JSON.parse(json.stdout);
    assert.equal(list.kind, 'List');
    assert.deepEqual(list.items.map((i) => i.metadata.name), ['default', 'kube-node-lease', 'kube-public', 'kube-system']);
    const missing = await sim.kubectl(['get', 'pod', 'nope']);
    assert.equal(missing.code, 1);
    assert.equal(missing.stderr.trim(), 'Error from server (NotFound): pods "nope" not found');
  });

  test('api-resources lists the built-in kinds and a CRD once it is created', async () => {
    const before1 = await sim.kubectl(['api-resources']);
    assert.equal(before1.code, 0, before1.stderr);
    assert.match(before1.stdout, /\ndeployments\s+deploy\s+apps\/v1\s+true\s+Deployment\n/);
    assert.match(before1.stdout, /\nnodes\s+no\s+v1\s+false\s+Node\n/);
    const crd = { apiVersion: 'apiextensions.k8s.io/v1', kind: 'CustomResourceDefinition',
      metadata: { name: 'widgets.example.com' },
      spec: { group: 'example.com', scope: 'Namespaced',
        names: { plural: 'widgets', singular: 'widget', kind: 'Widget', shortNames: ['wd'] },
        versions: [{ name: 'v1', served: true, storage: true, schema: { openAPIV3Schema: { type: 'object',
          'x-kubernetes-preserve-unknown-fields': true } },
        additionalPrinterColumns: [{ name: 'Size', type: 'string', jsonPath: '.spec.size' }] }] } };
    const created = await sim.kubectl(['apply', '-f', file('crd.json', crd)]);
    assert.equal(created.code, 0, created.stderr);
    const after1 = await sim.kubectl(['api-resources', '--api-group=example.com']);
    assert.match(after1.stdout, /widgets\s+wd\s+example\.com\/v1\s+true\s+Widget/);
    const w = await sim.kubectl(['apply', '-f', file('w.json', { apiVersion: 'example.com/v1', kind: 'Widget',
      metadata: { name: 'w1' }, spec: { size: 'large' } })]);
    assert.equal(w.code, 0, w.stderr);
    const got = await sim.kubectl(['get', 'wd']);
    assert.match(got.stdout, /^NAME\s+SIZE\nw1\s+large\n$/);
  });

  test('apply creates, reports unchanged, and server-side apply reports a conflict', async () => {
    const cm = { apiVersion: 'v1', kind: 'ConfigMap', metadata: { name: 'settings' }, data: { key: 'one' } };
    const p = file('cm.json', cm);
    assert.equal((await sim.kubectl(['apply', '-f', p])).stdout, 'configmap/settings created\n');
    assert.equal((await sim.kubectl(['apply', '-f', p])).stdout, 'configmap/settings unchanged\n');
    const ssa = file('cm-ssa.json', { ...cm, metadata: { name: 'ssa' } });
    assert.equal((await sim.kubectl(['apply', '--server-side', '-f', ssa])).stdout, 'configmap/ssa serverside-applied\n');
    const other = file('cm-other.json', { ...cm, metadata: { name: 'ssa' }, data: { key: 'two' } });
    const conflict = await sim.kubectl(['apply', '--server-side', '--field-manager=other', '-f', other]);
    assert.equal(conflict.code, 1);
    assert.match(conflict.stderr, /^error: Apply failed with 1 conflict: conflict with "kubectl": \.data\.key\n/);
    const forced = await sim.kubectl(['apply', '--server-side', '--field-manager=other', '--force-conflicts', '-f', other]);
    assert.equal(forced.code, 0, forced.stderr);
    const obj = JSON.parse((await sim.kubectl(['get', 'cm', 'ssa', '-o', 'json', '--show-managed-fields'])).stdout);
    assert.equal(obj.data.key, 'two');
    assert.deepEqual(obj.metadata.managedFields.map((m) => [m.manager, m.operation]), [['other', 'Apply']]);
  });

  test('patch in the strategic, merge and json forms', async () => {
    await sim.kubectl(['apply', '-f', file('d.json', deployment('patched', 1))]);
    assert.equal((await sim.kubectl(['patch', 'deploy', 'patched', '-p', '{"spec":{"replicas":2}}'])).stdout,
      'deployment.apps/patched patched\n');
    await sim.kubectl(['patch', 'deploy', 'patched', '--type=merge', '-p', '{"metadata":{"labels":{"tier":"web"}}}']);
    await sim.kubectl(['patch', 'deploy', 'patched', '--type=json', '-p',
      '[{"op":"add","path":"/spec/template/spec/containers/0/env","value":[{"name":"A","value":"1"}]}]']);
    const d = JSON.parse((await sim.kubectl(['get', 'deploy', 'patched', '-o', 'json'])).stdout);
    assert.equal(d.spec.replicas, 2);
    assert.equal(d.metadata.labels.tier, 'web');
    assert.deepEqual(d.spec.template.spec.containers[0].env, [{ name: 'A', value: '1' }]);
    const noop = await sim.kubectl(['patch', 'deploy', 'patched', '-p', '{"spec":{"replicas":2}}']);
    assert.equal(noop.stdout, 'deployment.apps/patched patched (no change)\n');
    const bad = await sim.kubectl(['patch', 'deploy', 'patched', '--type=json', '-p', '[{"op":"replace","path":"/nope/x","value":1}]']);
    assert.equal(bad.code, 1);
    assert.match(bad.stderr, /^The request is invalid: .*replace operation does not apply/);
  });

  test('scale and rollout restart drive the deployment through new replica sets', async () => {
    await sim.kubectl(['apply', '-f', file('web.json', deployment('web', 2))]);
    await waitUntil(async () => (await podNames('web')).length === 2);
    assert.equal((await sim.kubectl(['scale', 'deploy', 'web', '--replicas=3'])).stdout, 'deployment.apps/web scaled\n');
    await waitUntil(async () => (await podNames('web')).length === 3);
    assert.equal((await sim.kubectl(['rollout', 'restart', 'deploy', 'web'])).stdout, 'deployment.apps/web restarted\n');
    const status = await sim.kubectl(['rollout', 'status', 'deploy', 'web', '--timeout=20s']);
    assert.equal(status.code, 0, status.stderr);
    assert.match(status.stdout, /deployment "web" successfully rolled out/);
    const rs = JSON.parse((await sim.kubectl(['get', 'rs', '-l', 'app=web', '-o', 'json'])).stdout).items;
    assert.equal(rs.length, 2);
    assert.deepEqual(rs.map((r) => r.spec.replicas).sort(), [0, 3]);
    const history = await sim.kubectl(['rollout', 'history', 'deploy', 'web']);
    assert.match(history.stdout, /REVISION\s+CHANGE-CAUSE\n1\s+<none>\n2\s+<none>/);
  });

  test('delete removes a deployment with its replica sets and pods', async () => {
    await sim.kubectl(['apply', '-f', file('gone.json', deployment('gone', 2))]);
    await waitUntil(async () => (await podNames('gone')).length === 2);
    const del = await sim.kubectl(['delete', 'deploy', 'gone']);
    assert.equal(del.stdout, 'deployment.apps "gone" deleted\n');
    await waitUntil(async () => (await podNames('gone')).length === 0);
    const rs = await sim.kubectl(['get', 'rs', '-l', 'app=gone', '-o', 'name']);
    assert.equal(rs.stdout, '');
  });

  test('get -w prints the initial rows and then each change', async () => {
    await sim.kubectl(['create', 'configmap', 'watched', '--from-literal=a=1']);
    const live = kubectlLive(sim, ['get', 'configmaps', 'watched', '-w']);
    await live.waitFor(/watched\s+1\s+\d+s\n/);
    await sim.kubectl(['patch', 'cm', 'watched', '-p', '{"data":{"b":"2"}}']);
    await live.waitFor(/watched\s+2\s+\d+s\n/);
    await live.stop();
    assert.match(live.stdout, /^NAME\s+DATA\s+AGE\n/);
  });

  test('drain evicts pods, and a disruption budget holds one back', async () => {
    await sim.kubectl(['apply', '-f', file('drained.json', deployment('drained', 2))]);
    await waitUntil(async () => (await podNames('drained')).length === 2);
    const pdb = { apiVersion: 'policy/v1', kind: 'PodDisruptionBudget', metadata: { name: 'drained' },
      spec: { minAvailable: 2, selector: { matchLabels: { app: 'drained' } } } };
    await sim.kubectl(['apply', '-f', file('pdb.json', pdb)]);
    const blocked = await sim.kubectl(['drain', 'node-1', '--ignore-daemonsets', '--timeout=2s', '--pod-selector=app=drained']);
    assert.notEqual(blocked.code, 0);
    assert.match(blocked.stdout, /node\/node-1 cordoned/);
    assert.match(blocked.stderr, /Cannot evict pod as it would violate the pod's disruption budget\./);
    await sim.kubectl(['delete', 'pdb', 'drained']);
    const drained = await sim.kubectl(['drain', 'node-1', '--ignore-daemonsets', '--timeout=20s', '--pod-selector=app=drained']);
    assert.equal(drained.code, 0, drained.stderr);
    assert.match(drained.stdout, /pod\/drained-\S+ evicted\n/);
    assert.match(drained.stdout, /node\/node-1 drained\n/);
    assert.match((await sim.kubectl(['get', 'node', 'node-1'])).stdout, /Ready,SchedulingDisabled/);
    assert.equal((await sim.kubectl(['uncordon', 'node-1'])).stdout, 'node/node-1 uncordoned\n');
  });

  test('logs with tail and timestamps, and logs -f until the container ends', async () => {
    await sim.kubectl(['apply', '-f', file('logger.json', deployment('logger', 1))]);
    await waitUntil(async () => (await podNames('logger')).length === 1);
    const [pod] = await podNames('logger');
    await waitUntil(async () => JSON.parse(await podsOf('logger')).items[0].status.phase === 'Running');
    await sim.admin('POST', `/pods/default/${pod}/logs`, { lines: ['one', 'two', 'three'] });
    assert.equal((await sim.kubectl(['logs', pod])).stdout, 'one\ntwo\nthree\n');
    assert.match((await sim.kubectl(['logs', pod, '--tail=1', '--timestamps'])).stdout, /^\d{4}-\d\d-\d\dT\S+Z three\n$/);
    const prev = await sim.kubectl(['logs', pod, '--previous']);
    assert.equal(prev.code, 1);
    assert.match(prev.stderr, /previous terminated container "main" in pod ".*" not found/);
    const live = kubectlLive(sim, ['logs', '-f', pod]);
    await live.waitFor(/three\n/);
    await sim.admin('POST', `/pods/default/${pod}/logs`, { lines: ['four'] });
    await live.waitFor(/four\n/);
    await sim.admin('POST', `/pods/default/${pod}/phase`, { phase: 'Succeeded' });
    assert.equal(await live.exited, 0);
  });

  test('exec runs commands with their exit code and takes standard input', async () => {
    await sim.kubectl(['apply', '-f', file('shell.json', deployment('shell', 1))]);
    await waitUntil(async () => {
      const items = JSON.parse(await podsOf('shell')).items;
      return items.length === 1 && items[0].status.phase === 'Running';
    });
    const [pod] = await podNames('shell');
    const ok = await sim.kubectl(['exec', pod, '--', 'echo', 'hello']);
    assert.deepEqual([ok.code, ok.stdout], [0, 'hello\n']);
    const failed = await sim.kubectl(['exec', pod, '--', 'sh', '-c', 'echo out; exit 3']);
    assert.equal(failed.code, 3);
    assert.equal(failed.stdout, 'out\n');
    assert.match(failed.stderr, /command terminated with exit code 3/);
    const interactive = await sim.kubectl(['exec', '-i', pod, '--', 'sh'], { input: 'echo typed\nhostname\nexit 4\n' });
    assert.equal(interactive.code, 4);
    assert.equal(interactive.stdout, `typed\n${pod}\n`);
    const missing = await sim.kubectl(['exec', pod, '--', 'nosuchprogram']);
    assert.notEqual(missing.code, 0);
    assert.match(missing.stderr, /executable file not found in \$PATH/);
  });

  test('auth can-i answers from RBAC for the admin and for a token user', async () => {
    const admin = await sim.kubectl(['auth', 'can-i', 'delete', 'nodes']);
    assert.deepEqual([admin.code, admin.stdout], [0, 'yes\n']);
    const user = await sim.admin('POST', '/users', { name: 'alice', auth: 'token' });
    const alice = (args) => sim.kubectl(args, { kubeconfig: user.kubeconfig });
    const no = await alice(['auth', 'can-i', 'list', 'pods']);
    assert.deepEqual([no.code, no.stdout], [1, 'no\n']);
    const denied = await alice(['get', 'pods']);
    assert.equal(denied.stderr.trim(), 'Error from server (Forbidden): pods is forbidden: User "alice" cannot list resource "pods" in API group "" in the namespace "default"');
    await sim.kubectl(['create', 'rolebinding', 'alice-view', '--clusterrole=view', '--user=alice']);
    const yes = await alice(['auth', 'can-i', 'list', 'pods']);
    assert.deepEqual([yes.code, yes.stdout], [0, 'yes\n']);
    assert.equal((await alice(['auth', 'can-i', 'list', 'pods', '-n', 'kube-system'])).stdout, 'no\n');
  });

  test('top shows node and pod usage from the metrics API', async () => {
    await sim.kubectl(['apply', '-f', file('busy.json', deployment('busy', 1))]);
    await waitUntil(async () => {
      const items = JSON.parse(await podsOf('busy')).items;
      return items.length === 1 && items[0].status.phase === 'Running';
    });
    const [pod] = await podNames('busy');
    await sim.admin('POST', '/metrics', { nodes: { 'node-1': { cpu: '1500m', memory: '2Gi' } },
      pods: { [`default/${pod}`]: { main: { cpu: '120m', memory: '64Mi' } } } });
    const nodes = await sim.kubectl(['top', 'nodes']);
    assert.equal(nodes.code, 0, nodes.stderr);
    assert.match(nodes.stdout, /node-1\s+1500m\s+37%\s+2048Mi\s+25%/);
    const pods = await sim.kubectl(['top', 'pod', pod]);
    assert.match(pods.stdout, new RegExp(`${pod}\\s+120m\\s+64Mi`));
    await sim.admin('POST', '/metrics', { state: 'absent' });
    const none = await sim.kubectl(['top', 'nodes']);
    assert.equal(none.code, 1);
    assert.match(none.stderr, /Metrics API not available/);
    await sim.admin('POST', '/metrics', { state: 'available' });
  });
});
