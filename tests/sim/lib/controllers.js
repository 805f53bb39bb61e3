'use strict';
// What a cluster's control plane and kubelets do after a write: scheduling and running pods,
// graceful termination, Deployments, ReplicaSets, StatefulSets, DaemonSets and Jobs, garbage
// collection by owner references, namespace clean-up, and PodDisruptionBudget status.
const crypto = require('crypto');
const { rfc3339, clone, randomSuffix, deepEqual } = require('./util');
const { selectorMatcher } = require('./selectors');

const SAFE = 'bcdfghjklmnpqrstvwxz2456789';

function templateHash(template) {
  const digest = crypto.createHash('sha256').update(JSON.stringify(template || {})).digest();
  let out = '';
  for (let i = 0; i < 10; i++) out += SAFE[digest[i] % SAFE.length];
  return out;
}

function ownerRef(owner, def) {
  return { apiVersion: def.apiVersion, kind: def.kind, name: owner.metadata.name, uid: owner.metadata.uid,
    controller: true, blockOwnerDeletion: true };
}

function podReady(pod) {
  return (pod.status && pod.status.conditions || []).some((c) => c.type === 'Ready' && c.status === 'True');
}

class Controllers {
  constructor(sim) {
    this.sim = sim;
    this.queue = [];
    this.scheduled = false;
    this.timers = new Set();
    this.nodeIndex = 0;
    this.stopped = false;
  }

  def(key) {
    const [group, plural] = key.split('/');
    return this.sim.registry.served().find((d) => d.group === group && d.plural === plural);
  }

  start() {}

  stop() {
    this.stopped = true;
    for (const t of this.timers) clearTimeout(t);
  }

  later(fn, ms = 0) {
    if (this.stopped) return;
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.stopped) fn();
    }, ms);
    this.timers.add(t);
  }

  // Work runs after the write that caused it has been answered, as in a real cluster.
  enqueue(fn) {
    this.queue.push(fn);
    if (!this.scheduled) {
      this.scheduled = true;
      setImmediate(() => this.run());
    }
  }

  run() {
    this.scheduled = false;
    let guard = 0;
    while (this.queue.length && guard++ < 100000 && !this.stopped) {
      const fn = this.queue.shift();
      try { fn(); } catch (e) { process.stderr.write(`sim: controller error: ${e.stack}\n`); }
    }
  }

  observe(def, type, obj, old, extra = {}) {
    const key = def.key;
    if (type === 'DELETED') this.enqueue(() => this.collect(obj, extra.deleting));
    else if (obj.metadata.deletionTimestamp) this.enqueue(() => this.finalize(def, obj));
    if (key === '/pods') this.enqueue(() => this.onPod(obj, type, old));
    if (key === '/namespaces' && type === 'ADDED') this.enqueue(() => this.namespaceDefaults(obj));
    if (key === 'apps/deployments' && type !== 'DELETED') this.enqueue(() => this.syncDeployment(obj.metadata.namespace, obj.metadata.name));
    if (key === 'apps/replicasets' && type !== 'DELETED') this.enqueue(() => this.syncReplicaSet(obj.metadata.namespace, obj.metadata.name));
    if (key === 'apps/statefulsets' && type !== 'DELETED') this.enqueue(() => this.syncStatefulSet(obj.metadata.namespace, obj.metadata.name));
    if (key === 'apps/daemonsets' && type !== 'DELETED') this.enqueue(() => this.syncDaemonSet(obj.metadata.namespace, obj.metadata.name));
    if (key === 'batch/jobs' && type !== 'DELETED') this.enqueue(() => this.syncJob(obj.metadata.namespace, obj.metadata.name));
    if (key === '/nodes') this.enqueue(() => this.syncAllDaemonSets());
    if (key === 'policy/poddisruptionbudgets' && type !== 'DELETED') this.enqueue(() => this.syncPdbs(obj.metadata.namespace));
  }

  // Stores a changed object directly, as a controller's update does.
  save(key, obj, old) {
    const def = this.def(key);
    if (!def) return null;
    if (old && deepEqual(obj, old)) return null;
    const entry = this.sim.store.put(key, obj);
    this.observe(def, 'MODIFIED', entry.obj, old);
    return entry.obj;
  }

  create(key, obj) {
    const def = this.def(key);
    try {
      const out = this.sim.objects.create(def, obj.metadata.namespace, obj, { manager: 'kube-controller-manager' });
      return out.obj;
    } catch (e) {
      return null;
    }
  }

  remove(key, ns, name, options = {}) {
    const def = this.def(key);
    try {
      return this.sim.objects.delete(def, ns, name, options, {});
    } catch (e) {
      return null;
    }
  }

  dependentsOf(uid) {
    const out = [];
    for (const [key, t] of this.sim.store.types) {
      for (const e of t.objects.values()) {
        if ((e.obj.metadata.ownerReferences || []).some((r) => r.uid === uid)) out.push({ key, entry: e });
      }
    }
    return out;
  }

  // Garbage collection once an owner is gone.
  collect(obj, deleting = {}) {
    const policy = deleting.policy || 'Background';
    for (const { key, entry } of this.dependentsOf(obj.metadata.uid)) {
      const d = entry.obj;
      if (policy === 'Orphan') {
        const next = clone(d);
        next.metadata.ownerReferences = d.metadata.ownerReferences.filter((r) => r.uid !== obj.metadata.uid);
        if (!next.metadata.ownerReferences.length) delete next.metadata.ownerReferences;
        this.save(key, next, d);
      } else {
        this.remove(key, d.metadata.namespace, d.metadata.name, { propagationPolicy: 'Background' });
      }
    }
    if (obj.kind === 'Namespace') return;
    if (obj.kind === 'Pod') this.syncOwnersOfPod(obj);
  }

  // Objects marked for deletion: foreground and orphan finalizers, terminating pods and namespaces.
  finalize(def, obj) {
    const key = def.key;
    const current = this.sim.store.get(key, obj.metadata.namespace, obj.metadata.name);
    if (!current || !current.obj.metadata.deletionTimestamp) return;
    const fins = current.obj.metadata.finalizers || [];
    if (fins.includes('foregroundDeletion')) {
      const deps = this.dependentsOf(obj.metadata.uid);
      for (const { key: k, entry } of deps) {
        if (!entry.obj.metadata.deletionTimestamp) {
          this.remove(k, entry.obj.metadata.namespace, entry.obj.metadata.name, { propagationPolicy: 'Foreground' });
        }
      }
      if (this.dependentsOf(obj.metadata.uid).length === 0) this.dropFinalizer(key, current.obj, 'foregroundDeletion');
      return;
    }
    if (fins.includes('orphan')) {
      this.collect(current.obj, { policy: 'Orphan' });
      this.dropFinalizer(key, current.obj, 'orphan');
      return;
    }
    if (key === '/namespaces') { this.cleanNamespace(current.obj); return; }
    if (key === '/pods' && !fins.length) {
      const delay = this.sim.options.kubeletDelayMs;
      this.later(() => this.terminatePod(obj.metadata.namespace, obj.metadata.name, obj.metadata.uid), delay);
    }
  }

  dropFinalizer(key, obj, name) {
    const next = clone(obj);
    next.metadata.finalizers = (next.metadata.finalizers || []).filter((f) => f !== name);
    if (!next.metadata.finalizers.length) delete next.metadata.finalizers;
    const def = this.def(key);
    const old = this.sim.store.get(key, obj.metadata.namespace, obj.metadata.name);
    if (!old) return;
    this.sim.objects.commit(def, old, next, { managed: true, subresource: 'finalize' });
  }

  // The kubelet has stopped the pod's containers: the pod object goes.
  terminatePod(ns, name, uid) {
    const e = this.sim.store.get('/pods', ns, name);
    if (!e || e.obj.metadata.uid !== uid || (e.obj.metadata.finalizers || []).length) return;
    const gone = this.sim.store.remove('/pods', ns, name);
    this.observe(this.def('/pods'), 'DELETED', gone.obj, e.obj);
  }

  cleanNamespace(ns) {
    const name = ns.metadata.name;
    let remaining = 0;
    for (const [key, t] of this.sim.store.types) {
      const def = this.def(key);
      if (!def || !def.namespaced) continue;
      for (const e of [...t.objects.values()]) {
        if (e.obj.metadata.namespace !== name) continue;
        remaining++;
        if (!e.obj.metadata.deletionTimestamp) this.remove(key, name, e.obj.metadata.name, { gracePeriodSeconds: 0 });
      }
    }
    const left = [...this.sim.store.types.values()].some((t) => [...t.objects.values()]
      .some((e) => e.obj.metadata.namespace === name));
    if (left) {
      if (remaining) this.later(() => this.cleanNamespace(ns), 5);
      return;
    }
    const e = this.sim.store.get('/namespaces', undefined, name);
    if (!e) return;
    const gone = this.sim.store.remove('/namespaces', undefined, name);
    this.observe(this.def('/namespaces'), 'DELETED', gone.obj, e.obj);
  }

  namespaceDefaults(ns) {
    const name = ns.metadata.name;
    if (!this.sim.store.get('/serviceaccounts', name, 'default')) {
      this.create('/serviceaccounts', { metadata: { name: 'default', namespace: name } });
    }
    if (!this.sim.store.get('/configmaps', name, 'kube-root-ca.crt') && this.sim.ca) {
      this.create('/configmaps', { metadata: { name: 'kube-root-ca.crt', namespace: name,
        annotations: { 'kubernetes.io/description': 'Contains a CA bundle that can be used to verify the kube-apiserver when using internal endpoints such as the internal service IP or kubernetes.default.svc. No other usage is guaranteed across distributions of Kubernetes clusters.' } },
      data: { 'ca.crt': this.sim.ca.ca.cert } });
    }
  }

  // Scheduler and kubelet: bind pending pods to a node and, when automatic, run them.
  onPod(pod, type, old) {
    if (type === 'DELETED') {
      this.syncPdbs(pod.metadata.namespace);
      return;
    }
    const e = this.sim.store.get('/pods', pod.metadata.namespace, pod.metadata.name);
    if (!e || e.obj.metadata.uid !== pod.metadata.uid) return;
    let cur = e.obj;
    if (type === 'ADDED' && !cur.spec.nodeName) {
      const nodes = this.sim.store.list('/nodes').filter((n) => !(n.obj.spec && n.obj.spec.unschedulable));
      if (nodes.length) {
        const node = nodes[this.nodeIndex++ % nodes.length].obj.metadata.name;
        const next = clone(cur);
        next.spec.nodeName = node;
        next.status.conditions = [{ type: 'PodScheduled', status: 'True', lastProbeTime: null,
          lastTransitionTime: rfc3339() }];
        cur = this.save('/pods', next, cur) || cur;
      }
    }
    // Pods on the nodes named in the option holdNodes stay pending (a node that cannot run them).
    if (type === 'ADDED' && this.sim.options.autoRun && cur.spec.nodeName && cur.status.phase === 'Pending' &&
        !(cur.metadata.annotations || {})['sim.velor.dev/hold'] && !(this.sim.options.holdNodes || []).includes(cur.spec.nodeName)) {
      this.setPhase(cur, { phase: 'Running', ready: true });
    }
    if (!old || podReady(old) !== podReady(cur) || (old.status && old.status.phase) !== cur.status.phase) {
      this.syncOwnersOfPod(cur);
      this.syncPdbs(cur.metadata.namespace);
    }
  }

  syncOwnersOfPod(pod) {
    for (const r of pod.metadata.ownerReferences || []) {
      const ns = pod.metadata.namespace;
      if (r.kind === 'ReplicaSet') this.enqueue(() => this.syncReplicaSet(ns, r.name));
      if (r.kind === 'StatefulSet') this.enqueue(() => this.syncStatefulSet(ns, r.name));
      if (r.kind === 'DaemonSet') this.enqueue(() => this.syncDaemonSet(ns, r.name));
      if (r.kind === 'Job') this.enqueue(() => this.syncJob(ns, r.name));
    }
  }

  // Sets a pod's phase and container states as its kubelet would report them.
  setPhase(pod, { phase, ready, reason, message, restartCount, exitCode, containerReason }) {
    const next = clone(pod);
    const now = rfc3339();
    const st = next.status || (next.status = {});
    st.phase = phase;
    if (reason !== undefined) st.reason = reason;
    else delete st.reason;
    if (message !== undefined) st.message = message;
    if (!st.startTime && phase !== 'Pending') st.startTime = now;
    if (!st.podIP && phase === 'Running' && !next.spec.hostNetwork) {
      const n = Number.parseInt(next.metadata.uid.slice(0, 4), 16);
      st.podIP = `10.244.${(n >> 8) % 250}.${(n % 250) + 2}`;
      st.podIPs = [{ ip: st.podIP }];
    }
    if (phase !== 'Pending') st.hostIP = st.hostIP || '172.18.0.2';
    const isReady = phase === 'Running' && ready !== false;
    const prev = {};
    for (const c of st.containerStatuses || []) prev[c.name] = c;
    st.containerStatuses = (next.spec.containers || []).map((c) => {
      const p = prev[c.name] || {};
      const count = restartCount !== undefined ? restartCount : p.restartCount || 0;
      let state;
      if (phase === 'Running') state = { running: { startedAt: (p.state && p.state.running && p.state.running.startedAt) || now } };
      else if (phase === 'Pending') state = { waiting: { reason: containerReason || 'ContainerCreating' } };
      else {
        const code = exitCode !== undefined ? exitCode : phase === 'Succeeded' ? 0 : 1;
        state = { terminated: { exitCode: code, reason: containerReason || (code === 0 ? 'Completed' : 'Error'),
          startedAt: st.startTime, finishedAt: now, containerID: `containerd://${c.name}` } };
      }
      const out = { name: c.name, state, lastState: p.lastState || {}, ready: isReady, restartCount: count,
        image: c.image, imageID: `${c.image}@sha256:${crypto.createHash('sha256').update(c.image || '').digest('hex')}`,
        started: phase === 'Running' };
      if (phase !== 'Pending') out.containerID = `containerd://${crypto.createHash('sha256').update(`${next.metadata.uid}/${c.name}`).digest('hex')}`;
      return out;
    });
    const cond = (type, status) => ({ type, status: status ? 'True' : 'False', lastProbeTime: null, lastTransitionTime: now });
    st.conditions = [cond('PodReadyToStartContainers', phase !== 'Pending'), cond('Initialized', true),
      cond('Ready', isReady), cond('ContainersReady', isReady), cond('PodScheduled', Boolean(next.spec.nodeName))];
    return this.save('/pods', next, pod);
  }

  podsOwnedBy(ns, uid) {
    return this.sim.store.list('/pods', ns).map((e) => e.obj)
      .filter((p) => (p.metadata.ownerReferences || []).some((r) => r.uid === uid && r.controller));
  }

  podFromTemplate(owner, def, template, name) {
    const t = clone(template || {});
    const meta = t.metadata || {};
    return { apiVersion: 'v1', kind: 'Pod', metadata: { name, namespace: owner.metadata.namespace,
      labels: meta.labels || {}, annotations: meta.annotations, ownerReferences: [ownerRef(owner, def)] },
    spec: t.spec || {} };
  }

  syncDeployment(ns, name) {
    const e = this.sim.store.get('apps/deployments', ns, name);
    if (!e || e.obj.metadata.deletionTimestamp) return;
    const d = e.obj;
    const def = this.def('apps/deployments');
    const hash = templateHash(d.spec.template);
    const owned = this.sim.store.list('apps/replicasets', ns).map((x) => x.obj)
      .filter((rs) => (rs.metadata.ownerReferences || []).some((r) => r.uid === d.metadata.uid));
    const revisionOf = (rs) => Number((rs.metadata.annotations || {})['deployment.kubernetes.io/revision'] || 0);
    const maxRevision = owned.reduce((m, rs) => Math.max(m, revisionOf(rs)), 0);
    let current = owned.find((rs) => (rs.metadata.labels || {})['pod-template-hash'] === hash);
    const replicas = d.spec.replicas === undefined ? 1 : d.spec.replicas;
    const annotations = { 'deployment.kubernetes.io/desired-replicas': String(replicas),
      'deployment.kubernetes.io/max-replicas': String(replicas + 1) };
    if (!current) {
      const template = clone(d.spec.template);
      template.metadata = template.metadata || {};
      template.metadata.labels = { ...(template.metadata.labels || {}), 'pod-template-hash': hash };
      const selector = clone(d.spec.selector);
      selector.matchLabels = { ...(selector.matchLabels || {}), 'pod-template-hash': hash };
      current = this.create('apps/replicasets', { apiVersion: 'apps/v1', kind: 'ReplicaSet', metadata: {
        name: `${name}-${hash}`, namespace: ns, labels: template.metadata.labels,
        annotations: { ...annotations, 'deployment.kubernetes.io/revision': String(maxRevision + 1) },
        ownerReferences: [ownerRef(d, def)] }, spec: { replicas, selector, template } });
      if (!current) return;
    } else {
      const next = clone(current);
      next.spec.replicas = replicas;
      next.metadata.annotations = { ...(next.metadata.annotations || {}), ...annotations };
      if (revisionOf(current) < maxRevision) next.metadata.annotations['deployment.kubernetes.io/revision'] = String(maxRevision + 1);
      current = this.save('apps/replicasets', next, current) || current;
    }
    for (const rs of owned) {
      if (rs.metadata.uid === current.metadata.uid || rs.spec.replicas === 0) continue;
      const next = clone(rs);
      next.spec.replicas = 0;
      this.save('apps/replicasets', next, rs);
    }
    const limit = d.spec.revisionHistoryLimit === undefined ? 10 : d.spec.revisionHistoryLimit;
    const old = owned.filter((rs) => rs.metadata.uid !== current.metadata.uid && rs.spec.replicas === 0)
      .sort((a, b) => revisionOf(a) - revisionOf(b));
    for (const rs of old.slice(0, Math.max(0, old.length - limit))) this.remove('apps/replicasets', ns, rs.metadata.name);
    this.deploymentStatus(ns, name);
  }

  deploymentStatus(ns, name) {
    const e = this.sim.store.get('apps/deployments', ns, name);
    if (!e) return;
    const d = e.obj;
    const rsets = this.sim.store.list('apps/replicasets', ns).map((x) => x.obj)
      .filter((rs) => (rs.metadata.ownerReferences || []).some((r) => r.uid === d.metadata.uid));
    const hash = templateHash(d.spec.template);
    const sum = (f) => rsets.reduce((n, rs) => n + ((rs.status && rs.status[f]) || 0), 0);
    const current = rsets.find((rs) => (rs.metadata.labels || {})['pod-template-hash'] === hash);
    const replicas = d.spec.replicas === undefined ? 1 : d.spec.replicas;
    const available = sum('availableReplicas');
    const now = rfc3339();
    const oldConds = (d.status && d.status.conditions) || [];
    const cond = (type, status, reason, message) => {
      const prev = oldConds.find((c) => c.type === type);
      const same = prev && prev.status === status && prev.reason === reason;
      return { type, status, lastUpdateTime: same ? prev.lastUpdateTime : now,
        lastTransitionTime: prev && prev.status === status ? prev.lastTransitionTime : now, reason, message };
    };
    const updated = current ? (current.status && current.status.replicas) || 0 : 0;
    const complete = current && updated === replicas && sum('replicas') === replicas && available >= replicas;
    const status = {
      observedGeneration: d.metadata.generation, replicas: sum('replicas'), updatedReplicas: updated,
      readyReplicas: sum('readyReplicas'), availableReplicas: available,
      conditions: [
        available >= replicas ? cond('Available', 'True', 'MinimumReplicasAvailable', 'Deployment has minimum availability.')
          : cond('Available', 'False', 'MinimumReplicasUnavailable', 'Deployment does not have minimum availability.'),
        complete ? cond('Progressing', 'True', 'NewReplicaSetAvailable', `ReplicaSet "${current.metadata.name}" has successfully progressed.`)
          : cond('Progressing', 'True', 'ReplicaSetUpdated', `ReplicaSet "${current ? current.metadata.name : ''}" is progressing.`),
      ],
    };
    if (replicas - available > 0) status.unavailableReplicas = replicas - available;
    for (const k of ['replicas', 'updatedReplicas', 'readyReplicas', 'availableReplicas']) if (!status[k]) delete status[k];
    const next = clone(d);
    next.status = status;
    this.save('apps/deployments', next, d);
  }

  scalePods(owner, def, desired, makeName) {
    const ns = owner.metadata.namespace;
    const pods = this.podsOwnedBy(ns, owner.metadata.uid).filter((p) => !p.metadata.deletionTimestamp);
    if (pods.length < desired) {
      for (let i = pods.length; i < desired; i++) {
        this.create('/pods', this.podFromTemplate(owner, def, owner.spec.template, makeName(i, pods)));
      }
    } else if (pods.length > desired) {
      const order = [...pods].sort((a, b) => Number(podReady(a)) - Number(podReady(b)));
      for (const p of order.slice(0, pods.length - desired)) this.remove('/pods', ns, p.metadata.name);
    }
  }

  workloadStatus(key, owner, extra = {}) {
    const pods = this.podsOwnedBy(owner.metadata.namespace, owner.metadata.uid).filter((p) => !p.metadata.deletionTimestamp);
    const ready = pods.filter(podReady).length;
    const status = { replicas: pods.length, fullyLabeledReplicas: pods.length, readyReplicas: ready,
      availableReplicas: ready, observedGeneration: owner.metadata.generation, ...extra };
    for (const k of ['fullyLabeledReplicas', 'readyReplicas', 'availableReplicas']) if (!status[k]) delete status[k];
    const next = clone(owner);
    next.status = status;
    this.save(key, next, owner);
  }

  syncReplicaSet(ns, name) {
    const e = this.sim.store.get('apps/replicasets', ns, name);
    if (!e || e.obj.metadata.deletionTimestamp) return;
    const rs = e.obj;
    const def = this.def('apps/replicasets');
    const desired = rs.spec.replicas === undefined ? 1 : rs.spec.replicas;
    this.scalePods(rs, def, desired, () => `${name}-${randomSuffix()}`);
    this.workloadStatus('apps/replicasets', this.sim.store.get('apps/replicasets', ns, name).obj);
    for (const r of rs.metadata.ownerReferences || []) {
      if (r.kind === 'Deployment') this.enqueue(() => this.deploymentStatus(ns, r.name));
    }
  }

  syncStatefulSet(ns, name) {
    const e = this.sim.store.get('apps/statefulsets', ns, name);
    if (!e || e.obj.metadata.deletionTimestamp) return;
    const sts = e.obj;
    const def = this.def('apps/statefulsets');
    const desired = sts.spec.replicas === undefined ? 1 : sts.spec.replicas;
    const pods = this.podsOwnedBy(ns, sts.metadata.uid).filter((p) => !p.metadata.deletionTimestamp);
    const have = new Set(pods.map((p) => p.metadata.name));
    for (let i = 0; i < desired; i++) {
      const podName = `${name}-${i}`;
      if (!have.has(podName) && !this.sim.store.get('/pods', ns, podName)) {
        const pod = this.podFromTemplate(sts, def, sts.spec.template, podName);
        pod.metadata.labels = { ...pod.metadata.labels, 'statefulset.kubernetes.io/pod-name': podName,
          'apps.kubernetes.io/pod-index': String(i) };
        this.create('/pods', pod);
      }
    }
    for (const p of pods) {
      const idx = Number(p.metadata.name.slice(name.length + 1));
      if (idx >= desired) this.remove('/pods', ns, p.metadata.name);
    }
    const cur = this.sim.store.get('apps/statefulsets', ns, name).obj;
    const live = this.podsOwnedBy(ns, cur.metadata.uid).filter((p) => !p.metadata.deletionTimestamp);
    const ready = live.filter(podReady).length;
    const next = clone(cur);
    next.status = { observedGeneration: cur.metadata.generation, replicas: live.length, readyReplicas: ready,
      currentReplicas: live.length, updatedReplicas: live.length, availableReplicas: ready,
      currentRevision: `${name}-${templateHash(cur.spec.template)}`, updateRevision: `${name}-${templateHash(cur.spec.template)}`,
      collisionCount: 0 };
    if (!ready) delete next.status.readyReplicas;
    this.save('apps/statefulsets', next, cur);
  }

  syncAllDaemonSets() {
    for (const e of this.sim.store.list('apps/daemonsets')) {
      this.enqueue(() => this.syncDaemonSet(e.obj.metadata.namespace, e.obj.metadata.name));
    }
  }

  syncDaemonSet(ns, name) {
    const e = this.sim.store.get('apps/daemonsets', ns, name);
    if (!e || e.obj.metadata.deletionTimestamp) return;
    const ds = e.obj;
    const def = this.def('apps/daemonsets');
    const nodes = this.sim.store.list('/nodes').map((n) => n.obj.metadata.name);
    const pods = this.podsOwnedBy(ns, ds.metadata.uid).filter((p) => !p.metadata.deletionTimestamp);
    for (const node of nodes) {
      if (pods.some((p) => p.spec.nodeName === node)) continue;
      const pod = this.podFromTemplate(ds, def, ds.spec.template, `${name}-${randomSuffix()}`);
      pod.spec.nodeName = node;
      this.create('/pods', pod);
    }
    for (const p of pods) if (!nodes.includes(p.spec.nodeName)) this.remove('/pods', ns, p.metadata.name);
    const cur = this.sim.store.get('apps/daemonsets', ns, name).obj;
    const live = this.podsOwnedBy(ns, cur.metadata.uid).filter((p) => !p.metadata.deletionTimestamp);
    const ready = live.filter(podReady).length;
    const next = clone(cur);
    next.status = { currentNumberScheduled: live.length, numberMisscheduled: 0, desiredNumberScheduled: nodes.length,
      numberReady: ready, observedGeneration: cur.metadata.generation, updatedNumberScheduled: live.length,
      numberAvailable: ready };
    if (nodes.length - ready > 0) next.status.numberUnavailable = nodes.length - ready;
    this.save('apps/daemonsets', next, cur);
  }

  syncJob(ns, name) {
    const e = this.sim.store.get('batch/jobs', ns, name);
    if (!e || e.obj.metadata.deletionTimestamp) return;
    const job = e.obj;
    const def = this.def('batch/jobs');
    const pods = this.podsOwnedBy(ns, job.metadata.uid);
    const phase = (p) => p.status && p.status.phase;
    const succeeded = pods.filter((p) => phase(p) === 'Succeeded').length;
    const failed = pods.filter((p) => phase(p) === 'Failed').length;
    const active = pods.filter((p) => !['Succeeded', 'Failed'].includes(phase(p)) && !p.metadata.deletionTimestamp);
    const completions = job.spec.completions === undefined ? 1 : job.spec.completions;
    const done = succeeded >= completions;
    const failedOut = failed > (job.spec.backoffLimit === undefined ? 6 : job.spec.backoffLimit);
    if (!done && !failedOut && !job.spec.suspend) {
      const want = Math.min(job.spec.parallelism === undefined ? 1 : job.spec.parallelism, completions - succeeded);
      for (let i = active.length; i < want; i++) {
        const pod = this.podFromTemplate(job, def, job.spec.template, `${name}-${randomSuffix()}`);
        this.create('/pods', pod);
      }
    }
    const cur = this.sim.store.get('batch/jobs', ns, name).obj;
    const next = clone(cur);
    const now = rfc3339();
    const st = { ...(cur.status || {}) };
    st.startTime = st.startTime || now;
    const running = this.podsOwnedBy(ns, cur.metadata.uid)
      .filter((p) => !['Succeeded', 'Failed'].includes(phase(p)) && !p.metadata.deletionTimestamp).length;
    if (running) st.active = running; else delete st.active;
    if (succeeded) st.succeeded = succeeded; else delete st.succeeded;
    if (failed) st.failed = failed; else delete st.failed;
    st.ready = this.podsOwnedBy(ns, cur.metadata.uid).filter(podReady).length;
    st.terminating = 0;
    st.uncountedTerminatedPods = {};
    if (done && !(st.conditions || []).some((c) => c.type === 'Complete')) {
      st.completionTime = now;
      st.conditions = [
        { type: 'SuccessCriteriaMet', status: 'True', lastProbeTime: now, lastTransitionTime: now, reason: 'CompletionsReached', message: 'Reached expected number of succeeded pods' },
        { type: 'Complete', status: 'True', lastProbeTime: now, lastTransitionTime: now, reason: 'CompletionsReached', message: 'Reached expected number of succeeded pods' }];
    } else if (failedOut && !(st.conditions || []).some((c) => c.type === 'Failed')) {
      st.conditions = [{ type: 'Failed', status: 'True', lastProbeTime: now, lastTransitionTime: now,
        reason: 'BackoffLimitExceeded', message: 'Job has reached the specified backoff limit' }];
    }
    next.status = st;
    this.save('batch/jobs', next, cur);
  }

  // PodDisruptionBudget status from the pods its selector matches.
  syncPdbs(ns) {
    for (const e of this.sim.store.list('policy/poddisruptionbudgets', ns)) {
      const pdb = e.obj;
      const match = selectorMatcher(pdb.spec && pdb.spec.selector);
      const pods = this.sim.store.list('/pods', ns).map((p) => p.obj)
        .filter((p) => match(p.metadata.labels) && !p.metadata.deletionTimestamp);
      const healthy = pods.filter(podReady).length;
      const expected = pods.length;
      const resolve = (v) => (typeof v === 'string' && v.endsWith('%') ? Math.ceil((Number(v.slice(0, -1)) / 100) * expected) : Number(v));
      let desired;
      if (pdb.spec.minAvailable !== undefined) desired = resolve(pdb.spec.minAvailable);
      else if (pdb.spec.maxUnavailable !== undefined) desired = Math.max(0, expected - resolve(pdb.spec.maxUnavailable));
      else desired = expected;
      const next = clone(pdb);
      const now = rfc3339();
      const allowed = Math.max(0, healthy - desired);
      next.status = { observedGeneration: pdb.metadata.generation, disruptionsAllowed: allowed, currentHealthy: healthy,
        desiredHealthy: desired, expectedPods: expected,
        conditions: [allowed > 0
          ? { type: 'DisruptionAllowed', status: 'True', reason: 'SufficientPods', message: '', observedGeneration: pdb.metadata.generation, lastTransitionTime: now }
          : { type: 'DisruptionAllowed', status: 'False', reason: 'InsufficientPods', message: '', observedGeneration: pdb.metadata.generation, lastTransitionTime: now }] };
      const prev = pdb.status && pdb.status.conditions && pdb.status.conditions[0];
      if (prev && prev.status === next.status.conditions[0].status) next.status.conditions[0].lastTransitionTime = prev.lastTransitionTime;
      this.save('policy/poddisruptionbudgets', next, pdb);
    }
  }
}

module.exports = { Controllers, templateHash, podReady };
