'use strict';
// Kinds without storage: access reviews, self subject reviews, token reviews and the
// metrics.k8s.io API of the metrics server.
const { errors } = require('./status');
const { readBody } = require('./negotiate');
const { send } = require('./writer');
const { rfc3339, isObject } = require('./util');
const { parseLabelSelector, matchLabels } = require('./selectors');
const { table } = require('./tables');
const { negotiate } = require('./negotiate');

class Virtual {
  constructor(sim) {
    this.sim = sim;
    this.nodeUsage = new Map(); // node -> {cpu, memory}
    this.podUsage = new Map(); // "ns/name" -> {container: {cpu, memory}}
  }

  async handle(ctx, def) {
    if (def.group === 'metrics.k8s.io') return this.metrics(ctx, def);
    if (ctx.info.verb !== 'create') throw errors.methodNotAllowed();
    const body = readBody(ctx.body, ctx.headers['content-type']);
    if (!isObject(body)) throw errors.badRequest('the body of the request was in an unknown format');
    const out = this.review(ctx, def, body);
    return send(ctx.res, 201, out);
  }

  review(ctx, def, body) {
    const user = ctx.user;
    const base = { kind: def.kind, apiVersion: def.apiVersion, metadata: { creationTimestamp: null } };
    const spec = body.spec || {};
    switch (def.plural) {
      case 'selfsubjectaccessreviews':
      case 'subjectaccessreviews':
      case 'localsubjectaccessreviews': {
        const subject = def.plural === 'selfsubjectaccessreviews' ? user
          : { name: spec.user || '', groups: spec.groups || [] };
        const ra = spec.resourceAttributes;
        const nra = spec.nonResourceAttributes;
        if (!ra && !nra) {
          throw errors.invalid(def, '', [{ reason: 'FieldValueRequired',
            message: 'Required value: exactly one of nonResourceAttributes or resourceAttributes must be specified',
            field: 'spec.resourceAttributes' }]);
        }
        const attrs = ra ? { verb: ra.verb, group: ra.group || '', resource: ra.resource, subresource: ra.subresource || undefined,
          name: ra.name || undefined, namespace: ra.namespace || (def.plural === 'localsubjectaccessreviews' ? ctx.info.namespace : undefined) }
          : { verb: nra.verb, path: nra.path };
        const r = this.sim.authz.check(subject, attrs);
        const status = { allowed: r.allowed };
        if (r.reason) status.reason = r.reason;
        return { ...base, spec, status };
      }
      case 'selfsubjectrulesreviews': {
        const ns = spec.namespace;
        return { ...base, spec: { namespace: ns }, status: this.sim.authz.rules(user, ns) };
      }
      case 'selfsubjectreviews':
        return { ...base, status: { userInfo: { username: user.name, groups: user.groups } } };
      case 'tokenreviews': {
        const u = this.sim.authn.tokens.get(spec.token || '');
        return { ...base, spec, status: u ? { authenticated: true, user: { username: u.name,
          groups: [...u.groups, 'system:authenticated'] }, audiences: ['https://kubernetes.default.svc'] } : { user: {} } };
      }
      default:
        throw errors.methodNotAllowed();
    }
  }

  nodeMetrics(entry) {
    const n = entry.obj;
    const u = this.nodeUsage.get(n.metadata.name) || { cpu: '250m', memory: '1048576Ki' };
    return { kind: 'NodeMetrics', apiVersion: 'metrics.k8s.io/v1beta1',
      metadata: { name: n.metadata.name, creationTimestamp: rfc3339(), labels: n.metadata.labels || {} },
      timestamp: rfc3339(), window: '20.036s', usage: { cpu: u.cpu, memory: u.memory } };
  }

  podMetrics(entry) {
    const p = entry.obj;
    const key = `${p.metadata.namespace}/${p.metadata.name}`;
    const set = this.podUsage.get(key) || {};
    const containers = ((p.spec && p.spec.containers) || []).map((c) => {
      const u = set[c.name] || { cpu: '1m', memory: '8Mi' };
      return { name: c.name, usage: { cpu: u.cpu, memory: u.memory } };
    });
    return { kind: 'PodMetrics', apiVersion: 'metrics.k8s.io/v1beta1',
      metadata: { name: p.metadata.name, namespace: p.metadata.namespace, creationTimestamp: rfc3339(),
        labels: p.metadata.labels || {} }, timestamp: rfc3339(), window: '14.289s', containers };
  }

  metrics(ctx, def) {
    if (this.sim.registry.metricsState === 'unavailable') {
      throw errors.serviceUnavailable('the server is currently unable to handle the request');
    }
    const { verb, namespace, name } = ctx.info;
    if (verb !== 'get' && verb !== 'list') throw errors.methodNotAllowed();
    const nodes = def.plural === 'nodes';
    const source = nodes ? '/nodes' : '/pods';
    const running = (e) => nodes || (e.obj.status && e.obj.status.phase === 'Running');
    const make = (e) => (nodes ? this.nodeMetrics(e) : this.podMetrics(e));
    if (verb === 'get') {
      const e = this.sim.store.get(source, nodes ? undefined : namespace, name);
      if (!e || !running(e)) throw errors.notFound(def, name);
      return send(ctx.res, 200, make(e));
    }
    const labels = parseLabelSelector(ctx.query.get('labelSelector') || undefined);
    const items = this.sim.store.list(source, nodes ? undefined : namespace)
      .filter((e) => running(e) && matchLabels(labels, e.obj.metadata.labels)).map(make);
    const neg = negotiate(ctx.headers.accept, { list: true });
    if (neg.form === 'table') return send(ctx.res, 200, table(def, items, {}), neg.contentType);
    return send(ctx.res, 200, { kind: def.listKind, apiVersion: def.apiVersion, metadata: {}, items });
  }
}

module.exports = { Virtual };
