'use strict';
// Routing of API requests: discovery, non-resource paths, and resource requests with their
// verbs, authorization and subresources.
const { errors, success, StatusError } = require('./status');
const discovery = require('./discovery');
const openapi = require('./openapi');
const { negotiate, readBody } = require('./negotiate');
const { send } = require('./writer');
const { page, writeList } = require('./lists');
const { managerFrom, hasStatus } = require('./objects');
const { table } = require('./tables');
const { isObject, rfc3339 } = require('./util');

const NS_SUBRESOURCES = new Set(['status', 'finalize']);

function parseResourcePath(parts) {
  const info = { watchPrefix: false };
  let rest = parts;
  if (rest[0] === 'watch') { info.watchPrefix = true; rest = rest.slice(1); }
  if (rest[0] === 'namespaces' && rest.length >= 2) {
    if (rest.length === 2 || (rest.length === 3 && NS_SUBRESOURCES.has(rest[2]))) {
      return { ...info, plural: 'namespaces', name: rest[1], sub: rest[2] };
    }
    return { ...info, namespace: rest[1], plural: rest[2], name: rest[3], sub: rest[4], subpath: rest.slice(5) };
  }
  return { ...info, plural: rest[0], name: rest[1], sub: rest[2], subpath: rest.slice(3) };
}

function verbOf(method, info, watch) {
  const named = info.name !== undefined;
  switch (method) {
    case 'GET': case 'HEAD': return watch ? 'watch' : named ? 'get' : 'list';
    case 'POST': return 'create';
    case 'PUT': return 'update';
    case 'PATCH': return 'patch';
    case 'DELETE': return named ? 'delete' : 'deletecollection';
    default: return method.toLowerCase();
  }
}

const STREAM_SUBRESOURCES = new Set(['exec', 'attach', 'portforward', 'proxy']);

class Api {
  constructor(sim) {
    this.sim = sim;
  }

  authorize(user, attrs) {
    const r = this.sim.authz.check(user, attrs);
    if (!r.allowed) throw this.sim.authz.forbidden(user, attrs);
  }

  async handle(ctx) {
    const { path } = ctx;
    const parts = path.split('/').filter((p, i, a) => p !== '' || (i === a.length - 1 && i > 0)).filter((p) => p !== '');
    if (['/version', '/version/', '/healthz', '/livez', '/readyz', '/api', '/apis', '/openapi/v2', '/openapi/v3']
      .includes(path) || (parts[0] === 'api' && parts.length === 2) || (parts[0] === 'apis' && parts.length <= 3)) {
      this.authorize(ctx.user, { verb: ctx.method === 'HEAD' ? 'get' : ctx.method.toLowerCase(), path });
      return this.nonResource(ctx, parts);
    }
    if (parts[0] === 'api' || parts[0] === 'apis') return this.resource(ctx, parts);
    if (parts[0] === 'openapi' && parts[1] === 'v3' && parts.length > 2) {
      this.authorize(ctx.user, { verb: 'get', path });
      const doc = parts[2] === 'api' ? openapi.document(this.sim.registry, '', parts[3])
        : openapi.document(this.sim.registry, parts[3], parts[4]);
      if (!doc) throw errors.notFoundPath();
      return send(ctx.res, 200, doc);
    }
    if (parts[0] === 'openapi' || parts[0] === 'metrics') {
      this.authorize(ctx.user, { verb: 'get', path });
      throw errors.notFoundPath();
    }
    this.authorize(ctx.user, { verb: 'get', path });
    ctx.res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    ctx.res.end('404 page not found\n');
    return undefined;
  }

  nonResource(ctx, parts) {
    const { res, path } = ctx;
    const reg = this.sim.registry;
    if (path === '/version' || path === '/version/') return send(res, 200, this.sim.versionInfo());
    if (path === '/healthz' || path === '/livez' || path === '/readyz') {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      return res.end('ok');
    }
    if (path === '/openapi/v3') return send(res, 200, openapi.index(reg));
    if (path === '/openapi/v2') throw errors.notFoundPath();
    if (path === '/api' || path === '/apis') {
      const agg = discovery.wantedAggregated(ctx.headers.accept);
      const vary = { Vary: 'Accept' };
      if (agg) {
        const doc = discovery.aggregated(reg, path === '/api', agg);
        return send(res, 200, doc, discovery.aggregatedType(agg), vary);
      }
      if (path === '/api') return send(res, 200, discovery.apiVersions(this.sim.serverAddress()), 'application/json', vary);
      return send(res, 200, discovery.apiGroupList(reg), 'application/json', vary);
    }
    if (parts[0] === 'api') {
      const doc = discovery.resourceList(reg, '', parts[1]);
      if (!doc) throw errors.notFoundPath();
      return send(res, 200, doc);
    }
    if (parts.length === 2) {
      const doc = discovery.apiGroup(reg, parts[1]);
      if (!doc) throw errors.notFoundPath();
      return send(res, 200, doc);
    }
    if (parts[1] === 'metrics.k8s.io' && reg.metricsState === 'unavailable') {
      throw errors.serviceUnavailable('the server is currently unable to handle the request');
    }
    const doc = discovery.resourceList(reg, parts[1], parts[2]);
    if (!doc) throw errors.notFoundPath();
    return send(res, 200, doc);
  }

  async resource(ctx, parts) {
    const group = parts[0] === 'api' ? '' : parts[1];
    const version = parts[0] === 'api' ? parts[1] : parts[2];
    const info = parseResourcePath(parts.slice(parts[0] === 'api' ? 2 : 3));
    const query = ctx.query;
    const watch = info.watchPrefix || query.get('watch') === 'true' || query.get('watch') === '1';
    let name = info.name;
    let port;
    if (info.sub === 'proxy' && info.plural === 'services' && name && name.includes(':')) {
      const bits = name.split(':');
      name = bits.length === 3 ? bits[1] : bits[0];
      port = bits.length === 3 ? bits[2] : bits[1];
    }
    const attrs = { verb: verbOf(ctx.method, info, watch), group, resource: info.plural, subresource: info.sub,
      name, namespace: info.namespace };
    if (info.sub && STREAM_SUBRESOURCES.has(info.sub) && ctx.method === 'GET' && info.sub !== 'proxy') attrs.verb = 'create';
    if (info.sub === 'proxy') attrs.verb = ctx.method === 'GET' ? 'get' : attrs.verb;
    if (info.sub === 'eviction' || info.sub === 'binding' || info.sub === 'token') attrs.verb = 'create';
    if (!this.sim.registry.hasGroupVersion(group, version)) throw errors.notFoundPath();
    const def = this.sim.registry.lookup(group, version, info.plural);
    if (!def) throw errors.notFoundPath();
    if (def.namespaced === false && info.namespace !== undefined) throw errors.notFoundPath();
    if (info.sub && !def.subresources.some((s) => s.name === info.sub)) throw errors.notFoundPath();
    if (info.sub && name === undefined) throw errors.notFoundPath();
    if (def.namespaced && name !== undefined && info.namespace === undefined && !info.sub) {
      throw errors.notFoundPath();
    }
    this.authorize(ctx.user, attrs);
    ctx.info = { ...info, name, port, group, version, watch, verb: attrs.verb };
    if (info.sub) return this.sim.subresources.handle(ctx, def);
    if (def.virtual) return this.sim.virtual.handle(ctx, def);
    return this.crud(ctx, def);
  }

  options(ctx) {
    const q = ctx.query;
    const dryRun = q.getAll('dryRun');
    if (dryRun.some((d) => d !== 'All')) {
      throw errors.badRequest(`Invalid dryRun value: ${dryRun.find((d) => d !== 'All')}`);
    }
    const force = q.get('force');
    return {
      manager: managerFrom(q, ctx.headers), fieldManagerGiven: q.get('fieldManager') !== null,
      dryRun: dryRun.length > 0, force: force === null ? undefined : force === 'true',
    };
  }

  async crud(ctx, def) {
    const { res, info, query } = ctx;
    const ns = info.namespace;
    const objects = this.sim.objects;
    switch (info.verb) {
      case 'get': {
        const neg = negotiate(ctx.headers.accept, { list: false });
        const e = objects.get(def, ns, info.name);
        return this.sendObject(res, def, e.obj, neg, query, 200, e);
      }
      case 'list': {
        const neg = negotiate(ctx.headers.accept, { list: true });
        const result = page(this.sim.store, def, ns, query);
        return writeList(res, def, result, neg, query, { convert: this.sim.converter(def) });
      }
      case 'watch': {
        const neg = negotiate(ctx.headers.accept, { list: false });
        return this.sim.watches.serve(ctx.req, res, def, ns, query, neg, { convert: this.sim.converter(def) });
      }
      case 'create': {
        if (def.namespaced && ns === undefined) throw errors.methodNotAllowed();
        const body = readBody(ctx.body, ctx.headers['content-type']);
        const out = objects.create(def, ns, body, this.options(ctx));
        return this.sendObject(res, def, out.obj, negotiate(ctx.headers.accept, { list: false }), query, 201);
      }
      case 'update': {
        const body = readBody(ctx.body, ctx.headers['content-type']);
        const out = objects.update(def, ns, info.name, body, this.options(ctx));
        return this.sendObject(res, def, out.obj, negotiate(ctx.headers.accept, { list: false }), query, 200);
      }
      case 'patch': {
        const type = objects.patchType(def, ctx.headers['content-type']);
        const patch = readBody(ctx.body, 'application/json', { yamlAllowed: type === 'apply' });
        const out = objects.patch(def, ns, info.name, type, patch, this.options(ctx));
        return this.sendObject(res, def, out.obj, negotiate(ctx.headers.accept, { list: false }), query,
          out.created ? 201 : 200);
      }
      case 'delete': {
        const opts = this.deleteOptions(ctx);
        const out = objects.delete(def, ns, info.name, opts, this.options(ctx));
        if (out.pending || def.key === '/pods') {
          return this.sendObject(res, def, out.obj, negotiate(ctx.headers.accept, { list: false }), query, 200);
        }
        const details = { name: info.name };
        if (def.group) details.group = def.group;
        details.kind = def.plural;
        details.uid = out.obj.metadata.uid;
        return send(res, 200, success(details));
      }
      case 'deletecollection': {
        const opts = this.deleteOptions(ctx);
        const result = page(this.sim.store, def, ns, query);
        const deleted = [];
        for (const e of result.entries) {
          try {
            deleted.push(objects.delete(def, e.obj.metadata.namespace, e.obj.metadata.name, opts, this.options(ctx)).obj);
          } catch (err) {
            if (!(err instanceof StatusError && err.code === 404)) throw err;
          }
        }
        return send(res, 200, { kind: def.listKind, apiVersion: def.apiVersion,
          metadata: { resourceVersion: String(this.sim.store.rv) }, items: deleted });
      }
      default:
        throw errors.methodNotAllowed();
    }
  }

  deleteOptions(ctx) {
    let opts = {};
    if (ctx.body && ctx.body.length && ctx.body.toString('utf8').trim()) {
      opts = readBody(ctx.body, ctx.headers['content-type']);
      if (!isObject(opts)) throw errors.badRequest('the body of the request was in an unknown format');
    }
    const q = ctx.query;
    if (q.get('gracePeriodSeconds') !== null) opts.gracePeriodSeconds = Number(q.get('gracePeriodSeconds'));
    if (q.get('propagationPolicy') !== null) opts.propagationPolicy = q.get('propagationPolicy');
    if (q.get('orphanDependents') !== null) opts.orphanDependents = q.get('orphanDependents') === 'true';
    if (opts.propagationPolicy && !['Orphan', 'Background', 'Foreground'].includes(opts.propagationPolicy)) {
      throw errors.invalid({ group: 'meta.k8s.io', kind: 'DeleteOptions' }, '', [{ reason: 'FieldValueNotSupported',
        message: `Unsupported value: "${opts.propagationPolicy}": supported values: "Foreground", "Background", "Orphan"`,
        field: 'propagationPolicy' }]);
    }
    return opts;
  }

  sendObject(res, def, obj, neg, query, code, entry) {
    const convert = this.sim.converter(def);
    if (neg.form === 'table') {
      return send(res, code, table(def, [convert ? convert(obj) : obj], { include: query.get('includeObject') || 'Metadata',
        listMeta: { resourceVersion: obj.metadata.resourceVersion } }), neg.contentType);
    }
    if (neg.form === 'meta') {
      return send(res, code, { kind: 'PartialObjectMetadata', apiVersion: 'meta.k8s.io/v1', metadata: obj.metadata },
        neg.contentType);
    }
    if (convert) return send(res, code, convert(obj), neg.contentType);
    const cached = neg.format === 'json' && entry && entry.obj === obj;
    return send(res, code, cached ? entry.json : obj, neg.contentType);
  }
}

module.exports = { Api, parseResourcePath, hasStatus, rfc3339 };
