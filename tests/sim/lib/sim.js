'use strict';
// The simulator: wires the store, registry, authentication, handlers and controllers, serves
// the API over HTTPS (HTTP/2 and HTTP/1.1 by ALPN) and the admin endpoint over plain HTTP.
const http = require('http');
const http2 = require('http2');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { URL } = require('url');
const { Store } = require('./store');
const { Registry } = require('./resources');
const { Authenticator, Authorizer, bootstrapPolicy } = require('./auth');
const { CertificateAuthority } = require('./certs');
const { Api } = require('./api');
const { Objects } = require('./objects');
const { WatchHub } = require('./lists');
const { Faults } = require('./faults');
const { StatusError, errors } = require('./status');
const { sendStatus } = require('./writer');
const { Controllers } = require('./controllers');
const { Subresources } = require('./subresources');
const { Virtual } = require('./virtual');
const { Admin } = require('./admin');
const { Crds } = require('./crds');
const { readAll, b64 } = require('./sim-util');

const DEFAULT_OPTIONS = {
  version: '1.30.4', bookmarkIntervalMs: 60000, watchTimeoutMs: 1800000, kubeletDelayMs: 0, autoRun: true,
  historyLimit: 20000, requestLogLimit: 10000,
};

// A hostile answer: status 200 with `head`, then `chunk` written `times` times (each write
// awaited), then `tail`, as one body of any size or shape.
async function sendRaw(res, { head = '', chunk = '', times = 0, tail = '', contentType = 'application/json' }) {
  res.writeHead(200, { 'content-type': contentType });
  let closed = false;
  res.once('close', () => { closed = true; });
  const write = async (text) => {
    if (closed || res.write(text)) return;
    await new Promise((resolve) => {
      const done = () => {
        res.off('drain', done);
        res.off('close', done);
        resolve();
      };
      res.on('drain', done);
      res.on('close', done);
    });
  };
  if (head) await write(head);
  for (let i = 0; i < times && !closed; i += 1) await write(chunk);
  if (!closed) res.end(tail);
}

class Simulator {
  constructor(options = {}) {
    this.options = { ...DEFAULT_OPTIONS, ...options };
    this.dir = options.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'velor-sim-'));
    this.store = new Store({ historyLimit: this.options.historyLimit });
    this.registry = new Registry();
    this.authn = new Authenticator();
    this.authz = new Authorizer(this.store);
    this.faults = new Faults();
    this.objects = new Objects(this);
    this.watches = new WatchHub(this);
    this.api = new Api(this);
    this.controllers = new Controllers(this);
    this.subresources = new Subresources(this);
    this.virtual = new Virtual(this);
    this.crds = new Crds(this);
    this.admin = new Admin(this);
    this.requests = [];
    this.requestSeq = 0;
    this.sockets = new Set();
  }

  versionInfo() {
    const v = this.options.version;
    const [major, minor] = v.split('.');
    return { major, minor, gitVersion: `v${v}`, gitCommit: '0000000000000000000000000000000000000000',
      gitTreeState: 'clean', buildDate: '2024-08-14T19:00:00Z', goVersion: 'go1.22.5', compiler: 'gc',
      platform: 'linux/amd64' };
  }

  serverAddress() {
    return `127.0.0.1:${this.port}`;
  }

  converter(def) {
    return this.crds.converter(def);
  }

  hasDependents(obj) {
    return this.controllers.dependentsOf(obj.metadata.uid).length > 0;
  }

  afterWrite(def, type, obj, old, extra) {
    if (def.key === 'apiextensions.k8s.io/customresourcedefinitions') this.crds.sync(type, obj);
    this.controllers.observe(def, type, obj, old, extra);
  }

  bootstrap() {
    const raw = (def, obj) => this.objects.create(def, obj.metadata.namespace, obj, { raw: true, manager: 'kube-apiserver' });
    const nsDef = this.registry.lookup('', 'v1', 'namespaces');
    for (const name of ['default', 'kube-node-lease', 'kube-public', 'kube-system']) {
      raw(nsDef, { metadata: { name } });
    }
    for (const obj of bootstrapPolicy()) {
      const plural = obj.kind === 'ClusterRole' ? 'clusterroles' : 'clusterrolebindings';
      raw(this.registry.lookup('rbac.authorization.k8s.io', 'v1', plural), obj);
    }
    raw(this.registry.lookup('', 'v1', 'services'), { metadata: { name: 'kubernetes', namespace: 'default',
      labels: { component: 'apiserver', provider: 'kubernetes' } },
      spec: { clusterIP: '10.96.0.1', ports: [{ name: 'https', port: 443, protocol: 'TCP', targetPort: 6443 }] } });
  }

  async start() {
    this.ca = new CertificateAuthority(this.dir);
    this.serverCert = this.ca.server();
    this.adminCert = this.ca.client('admin', 'kubernetes-admin', ['system:masters']);
    this.bootstrap();
    this.server = http2.createSecureServer({
      key: this.serverCert.key, cert: this.serverCert.cert, ca: this.ca.ca.cert, requestCert: true,
      rejectUnauthorized: false, allowHTTP1: true, settings: { maxConcurrentStreams: 1000 },
    });
    this.server.on('request', (req, res) => this.onRequest(req, res));
    this.server.on('upgrade', (req, socket, head) => this.subresources.onUpgrade(req, socket, head));
    this.server.on('secureConnection', (s) => { this.sockets.add(s); s.on('close', () => this.sockets.delete(s)); });
    await new Promise((resolve) => this.server.listen(this.options.port || 0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.url = `https://127.0.0.1:${this.port}`;
    this.adminServer = http.createServer((req, res) => this.admin.handle(req, res));
    await new Promise((resolve) => this.adminServer.listen(this.options.adminPort || 0, '127.0.0.1', resolve));
    this.adminUrl = `http://127.0.0.1:${this.adminServer.address().port}`;
    this.kubeconfig = this.writeKubeconfig('kubeconfig', { 'client-certificate-data': b64(this.adminCert.cert),
      'client-key-data': b64(this.adminCert.key) });
    this.controllers.start();
    return this;
  }

  // Writes a kubeconfig for one user and returns its path.
  writeKubeconfig(file, user) {
    const doc = {
      apiVersion: 'v1', kind: 'Config', 'current-context': 'sim', preferences: {},
      clusters: [{ name: 'sim', cluster: { server: this.url, 'certificate-authority-data': b64(this.ca.ca.cert) } }],
      users: [{ name: 'sim-user', user }],
      contexts: [{ name: 'sim', context: { cluster: 'sim', user: 'sim-user', namespace: 'default' } }],
    };
    const p = path.join(this.dir, file);
    fs.writeFileSync(p, JSON.stringify(doc, null, 2), { mode: 0o600 });
    return p;
  }

  logRequest(req, url, body) {
    this.requestSeq += 1;
    const rec = {
      seq: this.requestSeq, time: new Date().toISOString(), method: req.method, path: url.pathname,
      query: Object.fromEntries([...new Set(url.searchParams.keys())].map((k) => {
        const all = url.searchParams.getAll(k);
        return [k, all.length === 1 ? all[0] : all];
      })),
      rawQuery: url.search.replace(/^\?/, ''), headers: { ...req.headers },
      protocol: req.httpVersionMajor === 2 ? 'HTTP/2' : `HTTP/${req.httpVersion}`, body: body ? body.toString('utf8') : '',
      status: null, user: null,
    };
    for (const k of Object.keys(rec.headers)) if (k.startsWith(':')) delete rec.headers[k];
    this.requests.push(rec);
    if (this.requests.length > this.options.requestLogLimit) this.requests.shift();
    return rec;
  }

  async onRequest(req, res) {
    const url = new URL(req.url, 'https://127.0.0.1');
    const streaming = req.method === 'GET' || req.method === 'HEAD';
    const body = streaming ? Buffer.alloc(0) : await readAll(req);
    const rec = this.logRequest(req, url, body);
    res.on('finish', () => { rec.status = res.statusCode; });
    const fault = this.faults.match(req.method, url.pathname, url.searchParams);
    if (fault) {
      if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
      if (fault.drop) {
        rec.status = 0;
        if (req.stream) req.stream.session.destroy();
        else req.socket.destroy();
        return;
      }
      if (fault.status) {
        sendStatus(res, this.faults.statusOf(fault));
        return;
      }
      if (fault.raw) {
        await sendRaw(res, fault.raw);
        return;
      }
    }
    const ctx = { req, res, method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, body };
    try {
      ctx.user = this.authn.authenticate(req);
      rec.user = ctx.user.name;
      await this.api.handle(ctx);
    } catch (e) {
      this.fail(res, e);
    }
  }

  fail(res, e) {
    if (e instanceof StatusError) return sendStatus(res, e.status);
    process.stderr.write(`sim: internal error: ${e && e.stack}\n`);
    return sendStatus(res, errors.internal(String(e && e.message)).status);
  }

  async stop() {
    this.controllers.stop();
    this.subresources.closeAll();
    for (const w of [...this.watches.active]) w.close();
    for (const s of this.sockets) s.destroy();
    await Promise.all([
      new Promise((r) => (this.server ? this.server.close(() => r()) : r())),
      new Promise((r) => (this.adminServer ? this.adminServer.close(() => r()) : r())),
    ]);
    if (!this.options.keepDir) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Simulator };
