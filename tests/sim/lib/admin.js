'use strict';
// The admin endpoint (plain HTTP on its own port, never on the API paths): seeding objects,
// driving pods, logs, faults, watches, users, forward and proxy targets, metrics, node
// statistics, steady changes for load tests, and the request log.
const fs = require('fs');
const crypto = require('crypto');
const yaml = require('js-yaml');
const { URL } = require('url');
const { readAll, b64 } = require('./sim-util');
const { StatusError } = require('./status');
const { clone, isObject } = require('./util');
const { watchAdmin } = require('./watch_admin');

function json(res, code, body) {
  const text = JSON.stringify(body);
  res.writeHead(code, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function documents(text) {
  const docs = yaml.loadAll(text).filter((d) => d !== null && d !== undefined);
  const out = [];
  for (const d of docs) {
    if (Array.isArray(d)) out.push(...d);
    else if (isObject(d) && Array.isArray(d.items) && /List$/.test(d.kind || '')) out.push(...d.items);
    else out.push(d);
  }
  return out;
}

class Admin {
  constructor(sim) {
    this.sim = sim;
    this.userCount = 0;
    this.churnRun = null;
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      const raw = await readAll(req);
      const body = raw.length ? JSON.parse(raw.toString('utf8')) : {};
      const out = await this.route(req.method, url, body);
      json(res, 200, out === undefined ? { ok: true } : out);
    } catch (e) {
      if (e instanceof StatusError) json(res, e.code, e.status);
      else json(res, 400, { error: String(e && e.message) });
    }
  }

  async route(method, url, body) {
    const p = url.pathname.replace(/\/+$/, '');
    const sim = this.sim;
    const parts = p.split('/').filter(Boolean);
    if (method === 'GET' && p === '/healthz') return { ok: true };
    if (method === 'GET' && p === '/info') {
      return { url: sim.url, adminUrl: sim.adminUrl, kubeconfig: sim.kubeconfig, resourceVersion: sim.store.rv };
    }
    if (p === '/requests') {
      if (method === 'DELETE') { sim.requests = []; return undefined; }
      const since = Number(url.searchParams.get('since') || 0);
      const items = sim.requests.filter((r) => r.seq > since);
      return { items, last: sim.requestSeq };
    }
    if (method === 'POST' && p === '/objects') return { items: this.seed(documents(JSON.stringify(body))) };
    if (method === 'POST' && p === '/fixtures') {
      const files = body.paths || [body.path];
      const objs = [];
      for (const f of files) objs.push(...documents(fs.readFileSync(f, 'utf8')));
      return { items: this.seed(objs) };
    }
    if (method === 'POST' && p === '/bulk') return this.bulk(body);
    if (method === 'DELETE' && p === '/objects') return this.unseed(body);
    if (parts[0] === 'pods' && parts.length === 4 && method === 'POST') return this.pod(parts[1], parts[2], parts[3], body);
    if (p === '/faults') {
      if (method === 'DELETE') { sim.faults.clear(); return undefined; }
      const rule = sim.faults.add(body);
      return { id: sim.faults.rules.indexOf(rule) };
    }
    if (method === 'POST' && p === '/watches/expire') {
      const key = body.resource !== undefined ? `${body.group || ''}/${body.resource}` : undefined;
      if (body.next) sim.faults.expireWatches(key, body.next);
      if (body.compact !== false) sim.store.compact();
      return { expired: sim.watches.expire(key) };
    }
    if (method === 'POST' && p === '/watches/bookmark') { sim.watches.bookmarkAll(); return undefined; }
    if (method === 'POST' && p === '/compact') { sim.store.compact(body.resourceVersion); return { compacted: sim.store.compactedRv }; }
    if (method === 'POST' && p === '/options') {
      Object.assign(sim.options, body);
      return sim.options;
    }
    if (method === 'POST' && p === '/users') return this.user(body);
    if (method === 'GET' && p === '/pings') return sim.subresources.pings;
    if (method === 'POST' && p === '/portforward') {
      sim.subresources.forwards.set(`${body.namespace}/${body.pod}/${body.port}`, body.target);
      return undefined;
    }
    if (method === 'POST' && p === '/proxy') {
      const key = body.kind === 'node' ? `node/${body.name}` : `${body.kind || 'service'}/${body.namespace}/${body.name}/${body.port === undefined ? '' : body.port}`;
      sim.subresources.proxies.set(key, body.target);
      return undefined;
    }
    if (method === 'POST' && parts[0] === 'nodes' && parts[2] === 'stats') {
      sim.subresources.nodeStats.set(parts[1], body);
      return undefined;
    }
    if (method === 'POST' && p === '/metrics') {
      if (body.state) sim.registry.metricsState = body.state;
      for (const [n, u] of Object.entries(body.nodes || {})) sim.virtual.nodeUsage.set(n, u);
      for (const [k, u] of Object.entries(body.pods || {})) sim.virtual.podUsage.set(k, u);
      return undefined;
    }
    if (method === 'POST' && p === '/exec') {
      sim.subresources.execScripts.set(`${body.namespace}/${body.pod}`, body.commands || {});
      return undefined;
    }
    if (p === '/churn') return this.churn(method, body);
    if (method === 'POST' && p === '/shutdown') {
      setImmediate(() => sim.emitShutdown && sim.emitShutdown());
      return undefined;
    }
    const watchAnswer = watchAdmin(sim, method, p, body);
    if (watchAnswer !== undefined) return watchAnswer;
    throw new Error(`unknown admin request ${method} ${p}`);
  }

  defFor(obj) {
    const [group, version] = obj.apiVersion.includes('/') ? obj.apiVersion.split('/') : ['', obj.apiVersion];
    const def = this.sim.registry.served().find((d) => d.group === group && d.version === version && d.kind === obj.kind);
    if (!def) throw new Error(`no resource for ${obj.apiVersion} ${obj.kind}`);
    return def;
  }

  ensureNamespace(ns) {
    if (!ns || this.sim.store.get('/namespaces', undefined, ns)) return;
    const def = this.sim.registry.lookup('', 'v1', 'namespaces');
    this.sim.objects.create(def, undefined, { metadata: { name: ns } }, { raw: true, manager: 'kubectl' });
  }

  // Seeded objects are stored as given (status included), as if the cluster had made them.
  seed(objs) {
    const out = [];
    for (const o of objs) {
      if (!isObject(o) || !o.apiVersion || !o.kind) throw new Error('each object needs apiVersion and kind');
      const def = this.defFor(o);
      const obj = clone(o);
      obj.metadata = obj.metadata || {};
      if (def.namespaced) {
        obj.metadata.namespace = obj.metadata.namespace || 'default';
        this.ensureNamespace(obj.metadata.namespace);
      }
      const existing = this.sim.store.get(def.key, def.namespaced ? obj.metadata.namespace : undefined, obj.metadata.name);
      if (existing) {
        const next = { ...obj, metadata: { ...existing.obj.metadata, ...obj.metadata } };
        const entry = this.sim.store.put(def.key, next);
        this.sim.afterWrite(def, 'MODIFIED', entry.obj, existing.obj);
        out.push(entry.obj);
        continue;
      }
      const res = this.sim.objects.create(def, obj.metadata.namespace, obj, { raw: true, manager: 'kubectl' });
      out.push(res.obj);
    }
    return out;
  }

  unseed({ apiVersion, kind, namespace, name }) {
    const def = this.defFor({ apiVersion, kind });
    const gone = this.sim.store.remove(def.key, def.namespaced ? namespace : undefined, name);
    if (gone) this.sim.afterWrite(def, 'DELETED', gone.obj, gone.obj);
    return { deleted: Boolean(gone) };
  }

  // Many copies of one object (names "<prefix>-<n>"), stored without history, for scale tests.
  bulk({ template, count, prefix, namespaces = 1 }) {
    const def = this.defFor(template);
    const base = template.metadata || {};
    const nsBase = base.namespace || 'default';
    const nsNames = namespaces > 1 ? Array.from({ length: namespaces }, (_, i) => `${nsBase}-${i}`) : [nsBase];
    if (def.namespaced) for (const ns of nsNames) this.ensureNamespace(ns);
    const created = new Date().toISOString().replace(/\.\d{3}Z$/, 'Z');
    for (let i = 0; i < count; i++) {
      const obj = clone(template);
      obj.metadata = { ...base, name: `${prefix || base.name || 'obj'}-${i}`, uid: crypto.randomUUID(),
        creationTimestamp: created };
      if (def.namespaced) obj.metadata.namespace = nsNames[i % nsNames.length];
      this.sim.store.put(def.key, obj, { record: false });
    }
    return { count, resourceVersion: this.sim.store.rv };
  }

  // Steady changes for load tests: POST {apiVersion, kind, namespace?, perSecond} changes the
  // objects of that kind present now (of one namespace, or all), one after another, each time
  // with a new value of one annotation, until DELETE /churn or the simulator stops. The rate is
  // kept on average: a tick that comes late makes up the changes it missed. GET and DELETE
  // answer {running, perSecond, changes}.
  churn(method, body) {
    if (method === 'GET') return this.churnStatus();
    if (method === 'DELETE') return this.stopChurn();
    if (method !== 'POST') throw new Error(`unknown admin request ${method} /churn`);
    const perSecond = Number(body.perSecond);
    if (!(perSecond > 0)) throw new Error('perSecond must be a number above 0');
    const def = this.defFor(body);
    const keys = this.sim.store.list(def.key, def.namespaced ? body.namespace : undefined)
      .map((e) => [e.obj.metadata.namespace, e.obj.metadata.name]);
    if (!keys.length) throw new Error(`no ${def.plural} to change`);
    this.stopChurn();
    const run = { def, keys, perSecond, started: Date.now(), changes: 0, next: 0, stopped: false };
    this.churnRun = run;
    const tick = () => {
      if (run.stopped) return;
      const due = Math.floor(((Date.now() - run.started) * perSecond) / 1000);
      while (run.changes < due && !run.stopped) this.churnOne(run);
      // Controller timers end with the simulator, so a forgotten churn cannot outlive it.
      if (!run.stopped) this.sim.controllers.later(tick, 10);
    };
    tick();
    return { objects: keys.length, ...this.churnStatus() };
  }

  churnOne(run) {
    const store = this.sim.store;
    // Objects deleted since the start are passed over; with none left the churn ends.
    for (let tries = 0; tries < run.keys.length; tries++) {
      const [ns, name] = run.keys[run.next];
      run.next = (run.next + 1) % run.keys.length;
      const e = store.get(run.def.key, ns, name);
      if (!e) continue;
      run.changes += 1;
      // Stored objects are never changed in place (every writer copies first), so the new
      // version shares all but its metadata with the old one: a deep copy of each pod was most
      // of the cost of a change. The wall-clock time of the change (ms since the epoch) lets a
      // load test measure lag.
      const metadata = e.obj.metadata;
      const next = { ...e.obj, metadata: { ...metadata, annotations: {
        ...metadata.annotations,
        'sim.velor.dev/churn': String(run.changes),
        'sim.velor.dev/churn-at': String(Date.now()),
      } } };
      this.sim.controllers.save(run.def.key, next, e.obj);
      return;
    }
    run.stopped = true;
  }

  churnStatus() {
    const run = this.churnRun;
    return { running: Boolean(run && !run.stopped), perSecond: run ? run.perSecond : 0, changes: run ? run.changes : 0 };
  }

  stopChurn() {
    if (this.churnRun) this.churnRun.stopped = true;
    return this.churnStatus();
  }

  pod(ns, name, action, body) {
    const sim = this.sim;
    const e = sim.store.get('/pods', ns, name);
    if (!e) throw new Error(`pod ${ns}/${name} not found`);
    if (action === 'phase') {
      const phase = body.phase || 'Running';
      const obj = sim.controllers.setPhase(e.obj, body) || e.obj;
      if (phase === 'Succeeded' || phase === 'Failed') sim.subresources.logs.end(ns, name);
      if (body.restarted) {
        for (const c of obj.spec.containers) {
          const s = sim.subresources.logs.stream(ns, name, c.name, true);
          s.exists = true;
        }
      }
      return obj;
    }
    if (action === 'logs') {
      const containers = body.container ? [body.container] : e.obj.spec.containers.map((c) => c.name);
      for (const c of containers) {
        sim.subresources.logs.append(ns, name, c, body.lines || [], { previous: Boolean(body.previous), time: body.time, unfinished: Boolean(body.unfinished) });
      }
      if (body.end) sim.subresources.logs.end(ns, name);
      return undefined;
    }
    throw new Error(`unknown pod action ${action}`);
  }

  // A new user with its own kubeconfig; auth is "cert", "token" or "basic".
  user({ name, groups = [], auth = 'token' }) {
    this.userCount += 1;
    const sim = this.sim;
    let user;
    const out = { name, groups };
    if (auth === 'cert') {
      const pair = sim.ca.client(`user-${this.userCount}`, name, groups);
      user = { 'client-certificate-data': b64(pair.cert), 'client-key-data': b64(pair.key) };
    } else if (auth === 'basic') {
      const password = crypto.randomBytes(12).toString('hex');
      sim.authn.addPassword(name, password, groups);
      user = { username: name, password };
      out.password = password;
    } else {
      const token = crypto.randomBytes(24).toString('hex');
      sim.authn.addToken(token, name, groups);
      user = { token };
      out.token = token;
    }
    out.kubeconfig = sim.writeKubeconfig(`kubeconfig-${this.userCount}`, user);
    return out;
  }
}

module.exports = { Admin, documents };
