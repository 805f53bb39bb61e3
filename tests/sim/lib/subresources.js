'use strict';
// Subresources: status, scale, eviction, binding, finalize, token, logs, the node, service and
// pod proxies, and the streaming exec, attach and port-forward connections over WebSocket.
const net = require('net');
const http = require('http');
const { URL } = require('url');
const WebSocket = require('ws');
const { errors, success, StatusError } = require('./status');
const { readBody, negotiate } = require('./negotiate');
const { send, sendStatus } = require('./writer');
const { isObject, clone, rfc3339, uuid } = require('./util');
const { Logs } = require('./logs');
const { ScriptedProcess } = require('./shell');
const { selectorMatcher } = require('./selectors');
const { podReady } = require('./controllers');

const EXEC_PROTOCOLS = ['v5.channel.k8s.io', 'v4.channel.k8s.io', 'v3.channel.k8s.io', 'v2.channel.k8s.io',
  'channel.k8s.io', 'base64.channel.k8s.io'];
const FORWARD_PROTOCOLS = ['v4.channel.k8s.io', 'portforward.k8s.io', 'v4.base64.channel.k8s.io', 'base64.channel.k8s.io'];

// The exec protocols a pod's annotation allows (an older kubelet), or all.
function execProtocolsOf(pod) {
  const text = (pod.metadata.annotations || {})['sim.velor.dev/exec-protocols'];
  return text ? text.split(',').map((p) => p.trim()).filter(Boolean) : undefined;
}

class Subresources {
  constructor(sim) {
    this.sim = sim;
    this.logs = new Logs();
    this.forwards = new Map(); // "ns/pod/port" -> "host:port"
    this.proxies = new Map(); // "service|pod/ns/name/port" -> base URL
    this.nodeStats = new Map(); // node -> summary
    this.execScripts = new Map(); // "ns/pod" -> {"cmd words": {output, exitCode}}
    this.sessions = new Set();
    this.pings = {}; // "kind ns/pod" -> pings received on its streams
    this.wss = new WebSocket.Server({ noServer: true, perMessageDeflate: false,
      handleProtocols: (protocols, req) => this.chooseProtocol(protocols, req) });
  }

  chooseProtocol(protocols, req) {
    const list = req.simForward ? FORWARD_PROTOCOLS : (req.simExecProtocols || EXEC_PROTOCOLS);
    for (const p of protocols) if (list.includes(p)) return p;
    return false;
  }

  closeAll() {
    for (const s of [...this.sessions]) s.terminate();
    this.wss.close();
  }

  async handle(ctx, def) {
    const { info } = ctx;
    switch (info.sub) {
      case 'status': return this.status(ctx, def);
      case 'scale': return this.scale(ctx, def);
      case 'eviction': return this.evict(ctx, def);
      case 'log': return this.log(ctx, def);
      case 'binding': return this.bind(ctx, def);
      case 'finalize': return this.finalizeNamespace(ctx, def);
      case 'token': return this.token(ctx, def);
      case 'proxy': return this.proxy(ctx, def);
      case 'exec': case 'attach': case 'portforward':
        throw errors.badRequest('Upgrade request required');
      case 'ephemeralcontainers': return this.status(ctx, def);
      default: throw errors.notFoundPath();
    }
  }

  status(ctx, def) {
    const { info } = ctx;
    const objects = this.sim.objects;
    const opts = { ...this.sim.api.options(ctx), subresource: info.sub };
    const accept = negotiate(ctx.headers.accept, { list: false });
    let out;
    switch (info.verb) {
      case 'get': {
        const e = objects.get(def, info.namespace, info.name);
        return this.sim.api.sendObject(ctx.res, def, e.obj, accept, ctx.query, 200, e);
      }
      case 'update':
        out = objects.update(def, info.namespace, info.name, readBody(ctx.body, ctx.headers['content-type']), opts);
        break;
      case 'patch': {
        const type = objects.patchType(def, ctx.headers['content-type']);
        const patch = readBody(ctx.body, 'application/json', { yamlAllowed: type === 'apply' });
        out = objects.patch(def, info.namespace, info.name, type, patch, opts);
        break;
      }
      default: throw errors.methodNotAllowed();
    }
    return this.sim.api.sendObject(ctx.res, def, out.obj, accept, ctx.query, 200);
  }

  scale(ctx, def) {
    const { info } = ctx;
    const objects = this.sim.objects;
    const opts = this.sim.api.options(ctx);
    if (info.verb === 'get') return send(ctx.res, 200, objects.scaleOf(def, objects.get(def, info.namespace, info.name).obj));
    let scale;
    if (info.verb === 'update') {
      scale = readBody(ctx.body, ctx.headers['content-type']);
    } else if (info.verb === 'patch') {
      const type = objects.patchType({ ...def, crd: undefined }, ctx.headers['content-type']);
      const current = objects.scaleOf(def, objects.get(def, info.namespace, info.name).obj);
      const patch = readBody(ctx.body, 'application/json', { yamlAllowed: type === 'apply' });
      scale = type === 'apply' ? { ...current, spec: { ...current.spec, ...((patch && patch.spec) || {}) } }
        : objects.applyPatch({ key: 'autoscaling/scales', schema: undefined }, type, current, patch);
    } else throw errors.methodNotAllowed();
    const out = objects.writeScale(def, info.namespace, info.name, scale, opts);
    return send(ctx.res, 200, objects.scaleOf(def, out.obj));
  }

  evict(ctx, def) {
    const { info } = ctx;
    const body = readBody(ctx.body, ctx.headers['content-type']);
    if (!isObject(body) || (body.metadata && body.metadata.name && body.metadata.name !== info.name)) {
      throw errors.badRequest(`name in URL does not match name in Eviction object`);
    }
    const pod = this.sim.objects.get(def, info.namespace, info.name).obj;
    const phase = pod.status && pod.status.phase;
    const ignorePdb = ['Succeeded', 'Failed', 'Pending'].includes(phase) || pod.metadata.deletionTimestamp;
    if (!ignorePdb) {
      const pdbs = this.sim.store.list('policy/poddisruptionbudgets', info.namespace).map((e) => e.obj)
        .filter((p) => selectorMatcher(p.spec && p.spec.selector)(pod.metadata.labels));
      if (pdbs.length > 1) {
        throw errors.internal('This pod has more than one PodDisruptionBudget, which the eviction subresource does not support.');
      }
      if (pdbs.length === 1) {
        const pdb = pdbs[0];
        const st = pdb.status || {};
        if (!(st.disruptionsAllowed > 0)) {
          throw errors.tooManyRequests('Cannot evict pod as it would violate the pod\'s disruption budget.', {
            causes: [{ reason: 'DisruptionBudget', message: `The disruption budget ${pdb.metadata.name} needs ${st.desiredHealthy || 0} healthy pods and has ${st.currentHealthy || 0} currently` }] });
        }
        const next = clone(pdb);
        next.status = { ...st, disruptionsAllowed: st.disruptionsAllowed - 1,
          disruptedPods: { ...(st.disruptedPods || {}), [pod.metadata.name]: rfc3339() } };
        this.sim.store.put('policy/poddisruptionbudgets', next);
      }
    }
    this.sim.objects.delete(def, info.namespace, info.name, body.deleteOptions || {}, {});
    return send(ctx.res, 201, { ...success(), code: 201 });
  }

  bind(ctx, def) {
    const { info } = ctx;
    const body = readBody(ctx.body, ctx.headers['content-type']);
    const e = this.sim.objects.get(def, info.namespace, info.name);
    if (e.obj.spec.nodeName) {
      throw errors.conflict(def, info.name, `pod ${info.name} is already assigned to node "${e.obj.spec.nodeName}"`);
    }
    const next = clone(e.obj);
    next.spec.nodeName = body && body.target && body.target.name;
    this.sim.objects.commit(def, e, next, { managed: true, subresource: 'binding' });
    return send(ctx.res, 201, { ...success(), code: 201 });
  }

  finalizeNamespace(ctx, def) {
    const { info } = ctx;
    if (info.verb !== 'update') throw errors.methodNotAllowed();
    const body = readBody(ctx.body, ctx.headers['content-type']);
    const e = this.sim.objects.get(def, undefined, info.name);
    const next = clone(e.obj);
    next.spec = { ...(next.spec || {}), finalizers: (body.spec && body.spec.finalizers) || [] };
    const out = this.sim.objects.commit(def, e, next, { managed: true, subresource: 'finalize' });
    return send(ctx.res, 200, out.obj);
  }

  token(ctx, def) {
    const { info } = ctx;
    this.sim.objects.get(def, info.namespace, info.name);
    const body = readBody(ctx.body, ctx.headers['content-type']);
    const seconds = (body.spec && body.spec.expirationSeconds) || 3600;
    const token = `sim-${uuid()}`;
    this.sim.authn.addToken(token, `system:serviceaccount:${info.namespace}:${info.name}`,
      ['system:serviceaccounts', `system:serviceaccounts:${info.namespace}`]);
    return send(ctx.res, 201, { kind: 'TokenRequest', apiVersion: 'authentication.k8s.io/v1',
      metadata: { name: info.name, namespace: info.namespace, creationTimestamp: null },
      spec: { audiences: ['https://kubernetes.default.svc.cluster.local'], expirationSeconds: seconds, ...(body.spec || {}) },
      status: { token, expirationTimestamp: rfc3339(new Date(Date.now() + seconds * 1000)) } });
  }

  // The pod's container for a log, exec or attach request, checked as the kubelet checks it.
  container(pod, name) {
    const containers = (pod.spec && pod.spec.containers) || [];
    if (!name) {
      if (containers.length === 1) return containers[0].name;
      throw errors.badRequest(`a container name must be specified for pod ${pod.metadata.name}, choose one of: [${containers.map((c) => c.name).join(' ')}]`);
    }
    const all = [...containers, ...((pod.spec && pod.spec.initContainers) || []), ...((pod.spec && pod.spec.ephemeralContainers) || [])];
    if (!all.some((c) => c.name === name)) {
      throw errors.badRequest(`container ${name} is not valid for pod ${pod.metadata.name}`);
    }
    return name;
  }

  containerState(pod, name) {
    const st = (pod.status && pod.status.containerStatuses || []).find((c) => c.name === name);
    return st ? st.state || {} : { waiting: { reason: 'ContainerCreating' } };
  }

  log(ctx, def) {
    const { info, query, res } = ctx;
    const pod = this.sim.objects.get(def, info.namespace, info.name).obj;
    const container = this.container(pod, query.get('container'));
    const previous = query.get('previous') === 'true';
    const state = this.containerState(pod, container);
    if (previous && !this.logs.hasPrevious(info.namespace, info.name, container)) {
      throw errors.badRequest(`previous terminated container "${container}" in pod "${info.name}" not found`);
    }
    if (!previous && state.waiting) {
      throw errors.badRequest(`container "${container}" in pod "${info.name}" is waiting to start: ${state.waiting.reason || 'ContainerCreating'}`);
    }
    const stream = this.logs.stream(info.namespace, info.name, container, previous);
    const timestamps = query.get('timestamps') === 'true';
    const limitText = query.get('limitBytes');
    let budget = limitText && /^\d+$/.test(limitText) ? Number(limitText) : Infinity;
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Cache-Control': 'no-cache, private' });
    const write = (line) => {
      if (budget <= 0) return false;
      let text = this.logs.format(line, timestamps);
      if (Buffer.byteLength(text) > budget) text = Buffer.from(text).subarray(0, budget).toString('utf8');
      budget -= Buffer.byteLength(text);
      res.write(text);
      return budget > 0;
    };
    for (const line of this.logs.select(stream, query)) if (!write(line)) { res.end(); return undefined; }
    const follow = query.get('follow') === 'true' && !previous && !state.terminated;
    if (!follow) { res.end(); return undefined; }
    const follower = {
      line: (l) => { if (!write(l)) follower.end(); },
      end: () => { stream.followers.delete(follower); if (!res.writableEnded) res.end(); },
    };
    stream.followers.add(follower);
    res.on('close', () => stream.followers.delete(follower));
    return undefined;
  }

  nodeSummary(node) {
    const set = this.nodeStats.get(node.metadata.name);
    if (set) return set;
    const now = rfc3339();
    return { node: { nodeName: node.metadata.name, startTime: node.metadata.creationTimestamp,
      cpu: { time: now, usageNanoCores: 250000000, usageCoreNanoSeconds: 1000000000000 },
      memory: { time: now, availableBytes: 6442450944, usageBytes: 2147483648, workingSetBytes: 1073741824 },
      fs: { time: now, availableBytes: 53687091200, capacityBytes: 107374182400, usedBytes: 53687091200,
        inodesFree: 6000000, inodes: 6553600, inodesUsed: 553600 },
      runtime: { imageFs: { time: now, availableBytes: 53687091200, capacityBytes: 107374182400, usedBytes: 10737418240,
        inodesFree: 6000000, inodes: 6553600, inodesUsed: 553600 } } },
    pods: [] };
  }

  async proxy(ctx, def) {
    const { info, res } = ctx;
    const rest = `/${(info.subpath || []).join('/')}`;
    if (def.key === '/nodes') {
      const node = this.sim.objects.get(def, undefined, info.name).obj;
      if (rest === '/stats/summary') return send(res, 200, this.nodeSummary(node));
      const target = this.proxies.get(`node/${info.name}`);
      if (!target) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        return res.end('404 page not found\n');
      }
      return this.forwardHttp(ctx, target, rest);
    }
    const ns = info.namespace;
    if (def.key === '/services') {
      const svc = this.sim.objects.get(def, ns, info.name).obj;
      const ports = (svc.spec && svc.spec.ports) || [];
      const port = info.port === undefined ? (ports[0] && String(ports[0].port)) : info.port;
      const known = ports.find((p) => String(p.port) === port || p.name === port);
      const target = known && (this.proxies.get(`service/${ns}/${info.name}/${known.port}`) ||
        this.proxies.get(`service/${ns}/${info.name}/${known.name}`));
      if (!target) throw errors.serviceUnavailable(`no endpoints available for service "${info.name}"`);
      return this.forwardHttp(ctx, target, rest);
    }
    const pod = this.sim.objects.get(def, ns, info.name).obj;
    const target = this.proxies.get(`pod/${ns}/${info.name}/${info.port || ''}`) || this.proxies.get(`pod/${ns}/${info.name}/`);
    if (!target || !(pod.status && pod.status.phase === 'Running')) {
      throw errors.serviceUnavailable(`error trying to reach service: dial tcp ${(pod.status && pod.status.podIP) || ''}:${info.port || 80}: connect: connection refused`);
    }
    return this.forwardHttp(ctx, target, rest);
  }

  forwardHttp(ctx, target, rest) {
    return new Promise((resolve) => {
      const base = new URL(target);
      const search = ctx.query.toString();
      const headers = { ...ctx.headers };
      for (const h of Object.keys(headers)) if (h.startsWith(':') || ['authorization', 'connection', 'host'].includes(h)) delete headers[h];
      const req = http.request({ host: base.hostname, port: base.port, method: ctx.method,
        path: `${base.pathname.replace(/\/$/, '')}${rest}${search ? `?${search}` : ''}`, headers }, (up) => {
        const out = { ...up.headers };
        delete out.connection;
        delete out['transfer-encoding'];
        delete out['keep-alive'];
        ctx.res.writeHead(up.statusCode, out);
        up.pipe(ctx.res);
        up.on('end', resolve);
      });
      req.on('error', (e) => {
        sendStatus(ctx.res, errors.serviceUnavailable(`error trying to reach service: ${e.message}`).status);
        resolve();
      });
      req.end(ctx.body);
    });
  }

  // HTTP/1.1 upgrade requests: exec, attach and port-forward over WebSocket.
  async onUpgrade(req, socket, head) {
    const sim = this.sim;
    const url = new URL(req.url, 'https://127.0.0.1');
    const rec = sim.logRequest(req, url, null);
    const reject = (statusObj) => {
      rec.status = statusObj.code;
      const body = JSON.stringify(statusObj);
      socket.end(`HTTP/1.1 ${statusObj.code} ${http.STATUS_CODES[statusObj.code] || 'Error'}\r\nContent-Type: application/json\r\n` +
        `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    };
    const fault = sim.faults.match(req.method, url.pathname, url.searchParams);
    if (fault) {
      if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
      if (fault.drop) { socket.destroy(); return; }
      if (fault.status) { reject(sim.faults.statusOf(fault)); return; }
    }
    try {
      const user = sim.authn.authenticate(req);
      rec.user = user.name;
      const m = /^\/api\/v1\/namespaces\/([^/]+)\/pods\/([^/]+)\/(exec|attach|portforward)$/.exec(url.pathname);
      if (!m || (req.headers.upgrade || '').toLowerCase() !== 'websocket') {
        const ctx = { req, res: null, method: req.method, path: url.pathname, query: url.searchParams, headers: req.headers, user };
        if (!m) throw errors.notFoundPath();
        sim.api.authorize(user, { verb: 'create', group: '', resource: 'pods', subresource: m[3], name: m[2], namespace: m[1] });
        void ctx;
        throw errors.badRequest('unable to upgrade connection: the requested protocol is not supported');
      }
      const [, ns, name, kind] = m;
      sim.api.authorize(user, { verb: 'create', group: '', resource: 'pods', subresource: kind, name, namespace: ns });
      const podDef = sim.registry.lookup('', 'v1', 'pods');
      const pod = sim.objects.get(podDef, ns, name).obj;
      req.simForward = kind === 'portforward';
      req.simExecProtocols = execProtocolsOf(pod);
      const offered = (req.headers['sec-websocket-protocol'] || '').split(',').map((s) => s.trim()).filter(Boolean);
      if (!offered.some((p) => (kind === 'portforward' ? FORWARD_PROTOCOLS : (req.simExecProtocols || EXEC_PROTOCOLS)).includes(p))) {
        throw errors.badRequest(`unable to upgrade connection: requested protocols ${JSON.stringify(offered)} are not supported`);
      }
      const setup = kind === 'portforward' ? this.prepareForward(pod, url.searchParams) : this.prepareExec(pod, url.searchParams, kind);
      rec.status = 101;
      this.wss.handleUpgrade(req, socket, head, (ws) => {
        this.sessions.add(ws);
        ws.on('close', () => this.sessions.delete(ws));
        const pingKey = `${kind} ${ns}/${name}`;
        ws.on('ping', () => { this.pings[pingKey] = (this.pings[pingKey] || 0) + 1; });
        if (kind === 'portforward') this.runForward(ws, pod, setup);
        else this.runExec(ws, pod, setup);
      });
    } catch (e) {
      if (e instanceof StatusError) reject(e.status);
      else { process.stderr.write(`sim: upgrade error: ${e.stack}\n`); reject(errors.internal(String(e.message)).status); }
    }
  }

  prepareExec(pod, q, kind) {
    const phase = pod.status && pod.status.phase;
    if (phase === 'Succeeded' || phase === 'Failed') {
      throw errors.badRequest(`cannot ${kind} into a container in a completed pod; current phase is ${phase}`);
    }
    const container = this.container(pod, q.get('container'));
    const flags = { stdin: q.get('stdin') === 'true' || q.get('stdin') === '1', stdout: q.get('stdout') === 'true' || q.get('stdout') === '1',
      stderr: q.get('stderr') === 'true' || q.get('stderr') === '1', tty: q.get('tty') === 'true' || q.get('tty') === '1' };
    if (!flags.stdin && !flags.stdout && !flags.stderr) throw errors.badRequest('you must specify at least 1 of stdin, stdout, stderr');
    const command = q.getAll('command');
    if (kind === 'exec' && !command.length) throw errors.badRequest('you must specify at least one command for the container');
    const state = this.containerState(pod, container);
    if (!state.running) {
      throw errors.badRequest(`unable to upgrade connection: container not found ("${container}")`);
    }
    return { container, command: kind === 'attach' ? ['sh'] : command, ...flags, kind };
  }

  runExec(ws, pod, setup) {
    const proto = ws.protocol;
    const base64 = proto.startsWith('base64');
    const v5 = proto === 'v5.channel.k8s.io';
    const structured = v5 || proto === 'v4.channel.k8s.io';
    const sendChannel = (ch, data) => {
      if (ws.readyState !== WebSocket.OPEN) return;
      const buf = Buffer.isBuffer(data) ? data : Buffer.from(data);
      if (base64) ws.send(String(ch) + buf.toString('base64'));
      else ws.send(Buffer.concat([Buffer.from([ch]), buf]));
    };
    const scripts = this.execScripts.get(`${pod.metadata.namespace}/${pod.metadata.name}`) || {};
    let finished = false;
    const io = {
      write: (text) => { if (setup.stdout) sendChannel(1, text); },
      exit: (code, message, notFound) => {
        if (finished) return;
        finished = true;
        let st;
        if (code === 0) st = { metadata: {}, status: 'Success' };
        else if (notFound) st = { metadata: {}, status: 'Failure', message, reason: 'InternalError', details: { causes: [{ message }] } };
        else {
          st = { metadata: {}, status: 'Failure', message: `command terminated with non-zero exit code: error executing command [${setup.command.join(' ')}], exit code ${code}`,
            reason: 'NonZeroExitCode', details: { causes: [{ reason: 'ExitCode', message: String(code) }] } };
        }
        sendChannel(3, structured ? JSON.stringify(st) : (code === 0 ? '' : st.message));
        setTimeout(() => ws.close(1000), 10);
      },
    };
    const missing = ((pod.metadata.annotations || {})['sim.velor.dev/missing-programs'] || '').split(',').filter(Boolean);
    const proc = new ScriptedProcess(io, { pod: pod.metadata.name, container: setup.container, command: setup.command,
      tty: setup.tty, scripts, missing });
    ws.on('message', (msg, isBinary) => {
      let buf = Buffer.isBuffer(msg) ? msg : Buffer.from(msg);
      if (base64 || !isBinary) {
        const text = buf.toString('utf8');
        buf = Buffer.concat([Buffer.from([Number(text[0])]), Buffer.from(text.slice(1), 'base64')]);
      }
      if (!buf.length) return;
      const ch = buf[0];
      const data = buf.subarray(1);
      if (ch === 0 && setup.stdin) proc.input(data.toString('utf8'));
      else if (ch === 4) {
        try {
          const size = JSON.parse(data.toString('utf8'));
          proc.resize(size.Width, size.Height);
        } catch (e) { /* a malformed size is ignored, as the kubelet does */ }
      } else if (ch === 255 && v5 && data[0] === 0) proc.closeInput();
    });
    ws.on('close', () => { finished = true; });
    proc.start();
  }

  prepareForward(pod, q) {
    if (!(pod.status && pod.status.phase === 'Running')) {
      throw errors.badRequest(`unable to upgrade connection: pod ${pod.metadata.name} is not running`);
    }
    const text = q.getAll('ports').join(',');
    const ports = text.split(',').filter(Boolean).map((p) => Number(p));
    if (!ports.length || ports.some((p) => !Number.isInteger(p) || p < 1 || p > 65535)) {
      throw errors.badRequest(text ? `invalid port: ${text}` : 'at least one port must be specified');
    }
    return { ports };
  }

  forwardTarget(pod, port) {
    return this.forwards.get(`${pod.metadata.namespace}/${pod.metadata.name}/${port}`);
  }

  // The WebSocket port-forward protocol: channels 2i (data) and 2i+1 (errors) per port, each
  // opened with the port number (two bytes, little endian).
  runForward(ws, pod, { ports }) {
    const base64 = ws.protocol.includes('base64');
    const sendChannel = (ch, data) => {
      if (ws.readyState !== WebSocket.OPEN) return;
      if (base64) ws.send(String(ch) + Buffer.from(data).toString('base64'));
      else ws.send(Buffer.concat([Buffer.from([ch]), Buffer.from(data)]));
    };
    const conns = [];
    ports.forEach((port, i) => {
      const prefix = Buffer.alloc(2);
      prefix.writeUInt16LE(port);
      sendChannel(2 * i, prefix);
      sendChannel(2 * i + 1, prefix);
      const target = this.forwardTarget(pod, port);
      const fail = () => {
        sendChannel(2 * i + 1, `error forwarding port ${port} to pod ${pod.metadata.uid}, uid : failed to connect to localhost:${port} inside namespace "${pod.metadata.uid}": connection refused`);
      };
      if (!target) { fail(); conns.push(null); return; }
      const [host, p] = target.split(':');
      const sock = net.connect(Number(p), host);
      conns.push(sock);
      sock.on('data', (d) => sendChannel(2 * i, d));
      sock.on('error', () => { fail(); });
      sock.on('close', () => { if (conns.every((c) => !c || c.destroyed)) ws.close(1000); });
    });
    ws.on('message', (msg) => {
      let buf = Buffer.isBuffer(msg) ? msg : Buffer.from(msg);
      if (base64) {
        const text = buf.toString('utf8');
        buf = Buffer.concat([Buffer.from([Number(text[0])]), Buffer.from(text.slice(1), 'base64')]);
      }
      const ch = buf[0];
      const data = buf.subarray(1);
      if (ch % 2 === 1) return;
      const idx = ch / 2;
      const sock = conns[idx];
      if (sock && data.length) sock.write(data);
    });
    ws.on('close', () => { for (const c of conns) if (c) c.destroy(); });
  }
}

module.exports = { Subresources, podReady };
