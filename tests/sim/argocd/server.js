'use strict';
// The Argo CD simulator's two listeners on 127.0.0.1: the API (plain HTTP, as Argo CD serves
// behind a local port-forward) with its request log and faults, and the admin endpoint that
// seeds state, injects faults and reads the log.
const fs = require('fs');
const http = require('http');
const https = require('https');
const { ArgoState, key } = require('./state');
const { ArgoApi } = require('./api');

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      if (!text) return resolve(null);
      try {
        resolve(JSON.parse(text));
      } catch {
        resolve(text);
      }
    });
  });
}

function listen(server, port) {
  return new Promise((resolve) => server.listen(port || 0, '127.0.0.1', () => resolve(server.address().port)));
}

class ArgoSimulator {
  constructor() {
    this.state = new ArgoState();
    this.api = new ArgoApi(this.state);
    this.requests = [];
    this.faults = [];
  }

  // The first fault for this request, used up when it has a count.
  takeFault(method, pathname) {
    const index = this.faults.findIndex((f) => {
      const pathMatches = f.path.endsWith('*') ? pathname.startsWith(f.path.slice(0, -1)) : pathname === f.path;
      return pathMatches && (!f.method || f.method === method);
    });
    if (index < 0) return null;
    const fault = this.faults[index];
    if (fault.times !== undefined && --fault.times <= 0) this.faults.splice(index, 1);
    return fault;
  }

  async serveApi(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const body = await readBody(req);
    this.requests.push({
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      queryText: url.search,
      authorization: req.headers.authorization || null,
      userAgent: req.headers['user-agent'] || null,
      body,
    });
    const fault = this.takeFault(req.method, url.pathname);
    if (fault && fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
    if (fault && fault.status) {
      const text = fault.body !== undefined ? fault.body : JSON.stringify({ error: 'injected', message: fault.message || 'injected fault' });
      res.writeHead(fault.status, { 'Content-Type': 'application/json', ...(fault.location ? { Location: fault.location } : {}) });
      return res.end(typeof text === 'string' ? text : JSON.stringify(text));
    }
    if (fault && (fault.stall || fault.break) && url.pathname === '/api/v1/stream/applications') {
      if (!this.api.user(req)) return this.api.handle(req, res, url, body);
      return this.api.stream(req, res, fault);
    }
    return this.api.handle(req, res, url, body);
  }

  async serveAdmin(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const body = await readBody(req);
    const s = this.state;
    const ok = (value = { ok: true }) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    const p = url.pathname;
    const m = p.match(/^\/apps\/([^/]+)\/([^/]+)$/);
    if (req.method === 'POST' && p === '/apps') {
      for (const app of Array.isArray(body) ? body : [body]) s.upsertApp(app);
      return ok();
    }
    if (req.method === 'DELETE' && m) return ok({ deleted: s.deleteApp(m[1], m[2]) });
    if (req.method === 'POST' && p === '/state') {
      const b = body || {};
      if (b.clusters) s.clusters = b.clusters;
      if (b.projects) s.projects = b.projects;
      if (b.repos) s.repos = b.repos;
      if (b.appSets) s.appSets = b.appSets;
      for (const [field, map] of [['events', s.events], ['trees', s.trees], ['managed', s.managed], ['logs', s.logs], ['syncWindows', s.syncWindows]]) {
        for (const [k, v] of Object.entries(b[field] || {})) map.set(k, v);
      }
      for (const [rev, meta] of Object.entries(b.revisions || {})) s.revisions.set(rev, meta);
      for (const [token, user] of Object.entries(b.tokens || {})) s.tokens.set(token, user);
      for (const [user, password] of Object.entries(b.accounts || {})) s.accounts.set(user, password);
      for (const asked of b.denied || []) s.denied.add(asked);
      return ok();
    }
    if (req.method === 'DELETE' && p.startsWith('/tokens/')) {
      s.tokens.delete(decodeURIComponent(p.slice('/tokens/'.length)));
      return ok();
    }
    if (req.method === 'POST' && p === '/faults') {
      this.faults.push(body);
      return ok();
    }
    if (req.method === 'DELETE' && p === '/faults') {
      this.faults = [];
      return ok();
    }
    if (req.method === 'GET' && p === '/requests') return ok({ items: this.requests });
    if (req.method === 'DELETE' && p === '/requests') {
      this.requests = [];
      return ok();
    }
    if (req.method === 'GET' && p === '/operations') return ok({ items: s.operations });
    if (req.method === 'GET' && p === '/streams') return ok({ open: s.streams.size });
    if (req.method === 'POST' && p === '/shutdown') {
      ok();
      return this.onShutdown && this.onShutdown();
    }
    res.writeHead(404);
    res.end('{"error":"unknown admin route"}');
  }

  async start({ port, adminPort, tlsKey, tlsCert } = {}) {
    const serve = (req, res) => this.serveApi(req, res).catch((e) => {
      res.writeHead(500);
      res.end(String(e && e.stack));
    });
    this.apiServer = tlsKey
      ? https.createServer({ key: fs.readFileSync(tlsKey), cert: fs.readFileSync(tlsCert) }, serve)
      : http.createServer(serve);
    this.adminServer = http.createServer((req, res) => this.serveAdmin(req, res));
    const apiPort = await listen(this.apiServer, port);
    const admin = await listen(this.adminServer, adminPort);
    this.url = `${tlsKey ? 'https' : 'http'}://127.0.0.1:${apiPort}`;
    this.adminUrl = `http://127.0.0.1:${admin}`;
  }

  async stop() {
    for (const res of this.state.streams) res.destroy();
    this.state.streams.clear();
    this.apiServer.closeAllConnections();
    this.adminServer.closeAllConnections();
    await Promise.all([this.apiServer, this.adminServer].map((s) => new Promise((r) => s.close(r))));
  }
}

module.exports = { ArgoSimulator, key };
