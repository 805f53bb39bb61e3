'use strict';
// The Argo CD REST API as its public documentation describes it: sessions and user info,
// can-i, applications (list, get, refresh, resource tree, managed resources, events, sync
// windows, revision metadata, logs, sync, terminate, rollback, patch), application sets,
// projects, repositories, clusters, and the application event stream as server-sent events.
const { key } = require('./state');

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function fail(res, status, message) {
  send(res, status, { error: message, code: status === 404 ? 5 : status === 401 ? 16 : 3, message });
}

function bearer(req) {
  const header = req.headers.authorization || '';
  return header.startsWith('Bearer ') ? header.slice(7) : null;
}

function mergePatch(target, patch) {
  if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) return patch;
  const out = target && typeof target === 'object' && !Array.isArray(target) ? { ...target } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}

class ArgoApi {
  constructor(state) {
    this.state = state;
  }

  // The user of the request's token; null when it has none or an unknown one.
  user(req) {
    const token = bearer(req);
    return token && this.state.tokens.has(token) ? this.state.tokens.get(token) : null;
  }

  async handle(req, res, url, body) {
    const p = url.pathname;
    const q = url.searchParams;
    const method = req.method;
    const s = this.state;
    if (method === 'GET' && p === '/api/version') return send(res, 200, { Version: 'v2.11.3+sim' });
    if (method === 'POST' && p === '/api/v1/session') {
      const { username, password } = body || {};
      if (!username || s.accounts.get(username) !== password) return fail(res, 401, 'Invalid username or password');
      const token = `session-${username}-${Date.now()}-${Math.random().toString(36).slice(2)}`;
      s.tokens.set(token, username);
      return send(res, 200, { token });
    }
    if (method === 'GET' && p === '/api/v1/session/userinfo') {
      const user = this.user(req);
      if (!user && bearer(req)) return fail(res, 401, 'invalid session: token is not valid');
      return send(res, 200, user ? { loggedIn: true, username: user, iss: 'argocd' } : { loggedIn: false });
    }
    const user = this.user(req);
    if (!user) return fail(res, 401, 'no session information');

    let m;
    if (method === 'GET' && (m = p.match(/^\/api\/v1\/account\/can-i\/([^/]+)\/([^/]+)\/([^/]+)$/))) {
      const asked = `${decodeURIComponent(m[1])}/${decodeURIComponent(m[2])}`;
      return send(res, 200, { value: s.denied.has(asked) ? 'no' : 'yes' });
    }
    if (method === 'GET' && p === '/api/v1/stream/applications') return this.stream(req, res);
    if (method === 'GET' && p === '/api/v1/applications') return send(res, 200, { metadata: {}, items: [...s.apps.values()] });
    if (method === 'GET' && p === '/api/v1/applicationsets') return send(res, 200, { metadata: {}, items: s.appSets });
    if (method === 'GET' && p === '/api/v1/projects') return send(res, 200, { metadata: {}, items: s.projects });
    if (method === 'GET' && p === '/api/v1/repositories') return send(res, 200, { metadata: {}, items: s.repos });
    if (method === 'GET' && p === '/api/v1/clusters') return send(res, 200, { metadata: {}, items: s.clusters });

    if (!(m = p.match(/^\/api\/v1\/applications\/([^/]+)(?:\/(.*))?$/))) return fail(res, 404, 'Not Found');
    const name = decodeURIComponent(m[1]);
    const rest = m[2] || '';
    const namespace = q.get('appNamespace') || (body && body.appNamespace) || 'argocd';
    const k = key(namespace, name);
    const app = s.getApp(namespace, name);
    if (!app) return fail(res, 404, `applications.argoproj.io "${name}" not found`);

    if (method === 'GET' && rest === '') {
      const refresh = q.get('refresh');
      if (refresh) {
        app.metadata.annotations = { ...(app.metadata.annotations || {}), 'argocd.argoproj.io/refresh': refresh };
        s.operations.push({ kind: 'refresh', key: k, body: { refresh } });
        s.upsertApp(app);
      }
      return send(res, 200, app);
    }
    if (method === 'GET' && rest === 'resource-tree') return send(res, 200, s.trees.get(k) || { nodes: [] });
    if (method === 'GET' && rest === 'managed-resources') return send(res, 200, { items: s.managed.get(k) || [] });
    if (method === 'GET' && rest === 'events') return send(res, 200, { metadata: {}, items: s.events.get(k) || [] });
    if (method === 'GET' && rest === 'syncwindows') return send(res, 200, s.syncWindows.get(k) || { activeWindows: [], canSync: true });
    if (method === 'GET' && (m = rest.match(/^revisions\/([^/]+)\/metadata$/))) {
      const meta = s.revisions.get(decodeURIComponent(m[1]));
      return meta ? send(res, 200, meta) : fail(res, 404, 'revision not found');
    }
    if (method === 'GET' && rest === 'logs') return this.logs(res, s.logs.get(k) || [], q);
    if (method === 'POST' && rest === 'sync') return this.sync(res, app, k, body || {});
    if (method === 'DELETE' && rest === 'operation') {
      if (!app.status || !app.status.operationState || app.status.operationState.phase !== 'Running') {
        return fail(res, 400, 'Unable to terminate operation. No operation is in progress');
      }
      app.status.operationState.phase = 'Terminating';
      s.operations.push({ kind: 'terminate', key: k, body: null });
      s.upsertApp(app);
      return send(res, 200, {});
    }
    if (method === 'POST' && rest === 'rollback') {
      const automated = app.spec && app.spec.syncPolicy && app.spec.syncPolicy.automated;
      if (automated && automated.enabled !== false) {
        return fail(res, 400, 'rollback cannot be initiated when auto-sync is enabled');
      }
      s.operations.push({ kind: 'rollback', key: k, body });
      return send(res, 200, app);
    }
    if (method === 'PATCH' && rest === '') {
      if (!body || body.patchType !== 'merge' || typeof body.patch !== 'string') return fail(res, 400, 'unsupported patch');
      const patched = mergePatch(app, JSON.parse(body.patch));
      s.operations.push({ kind: 'patch', key: k, body });
      s.upsertApp(patched);
      return send(res, 200, patched);
    }
    return fail(res, 404, 'Not Found');
  }

  sync(res, app, k, body) {
    const s = this.state;
    s.operations.push({ kind: 'sync', key: k, body });
    const now = new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    app.status = app.status || {};
    app.status.operationState = {
      phase: 'Running',
      message: 'sync started',
      startedAt: now,
      operation: { sync: { revision: body.revision || undefined, dryRun: !!body.dryRun, prune: !!body.prune }, initiatedBy: { username: 'sim' } },
    };
    if (!body.dryRun) s.upsertApp(app);
    return send(res, 200, app);
  }

  logs(res, lines, q) {
    const tail = Number(q.get('tailLines') || lines.length);
    const pod = q.get('podName');
    const chosen = lines.filter((l) => !pod || l.podName === pod).slice(-tail);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    for (const line of chosen) res.write(`${JSON.stringify({ result: line })}\n`);
    res.end(`${JSON.stringify({ result: { content: '', last: true } })}\n`);
  }

  // Server-sent events: every current application as ADDED, then each change as it happens.
  stream(req, res, fault) {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    if (fault && fault.stall) {
      res.flushHeaders(); // headers only, nothing ever follows
      return;
    }
    res.write(': stream open\n\n');
    for (const app of this.state.apps.values()) res.write(`data: ${JSON.stringify({ result: { type: 'ADDED', application: app } })}\n\n`);
    if (fault && fault.break) {
      setTimeout(() => res.socket && res.socket.destroy(), 50);
      return;
    }
    this.state.streams.add(res);
    const drop = () => this.state.streams.delete(res);
    req.on('close', drop);
    res.on('close', drop);
    if (fault && fault.flood) {
      // A stream that is never idle: `flood` applications named after the first one change
      // over and over, as fast as the reader takes them.
      const app = [...this.state.apps.values()][0];
      const count = Number(fault.flood) || 1;
      const lines = [];
      for (let i = 0; i < count; i++) {
        const changed = { ...app, metadata: { ...app.metadata, name: `${app.metadata.name}-${i}` } };
        lines.push(`data: ${JSON.stringify({ result: { type: 'MODIFIED', application: changed } })}\n\n`);
      }
      let next = 0;
      const burst = () => {
        let text = '';
        for (let i = 0; i < 200; i++, next = (next + 1) % count) text += lines[next];
        return text;
      };
      const pump = () => {
        while (!res.destroyed && res.write(burst())) { /* until the socket pushes back */ }
        if (!res.destroyed) res.once('drain', pump);
      };
      pump();
    }
  }
}

module.exports = { ArgoApi, mergePatch };
