'use strict';
// Test helpers: start a simulator as a child process, run kubectl against it, call its admin
// endpoint, and make raw HTTPS requests with the admin credentials.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const http = require('http');
const https = require('https');
const http2 = require('http2');

const SIM = path.join(__dirname, '..', 'sim.js');
const KUBECTL_DIR = '/usr/lib/google-cloud-sdk/bin';

// The kubectl under test: $KUBECTL, else the 1.30 client beside the dispatcher (newer clients
// send protobuf bodies from their typed commands, which the simulator does not decode).
function kubectlPath(version) {
  if (version) return path.join(KUBECTL_DIR, `kubectl.${version}`);
  if (process.env.KUBECTL) return process.env.KUBECTL;
  const pinned = path.join(KUBECTL_DIR, 'kubectl.1.30');
  return fs.existsSync(pinned) ? pinned : 'kubectl';
}

async function startSim(args = []) {
  const child = spawn(process.execPath, [SIM, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const info = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const i = buf.indexOf('\n');
      if (i >= 0) resolve(JSON.parse(buf.slice(0, i)));
    });
    child.on('exit', (code) => reject(new Error(`simulator exited with ${code}`)));
  });
  const kc = JSON.parse(fs.readFileSync(info.kubeconfig, 'utf8'));
  const user = kc.users[0].user;
  const sim = {
    ...info, child,
    ca: Buffer.from(kc.clusters[0].cluster['certificate-authority-data'], 'base64'),
    cert: Buffer.from(user['client-certificate-data'], 'base64'),
    key: Buffer.from(user['client-key-data'], 'base64'),
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.on('exit', r));
      child.stdin.end();
      await done;
    },
    admin: (method, p, body) => adminRequest(info.adminUrl, method, p, body),
    kubectl: (args2, opts = {}) => kubectl(args2, { kubeconfig: info.kubeconfig, ...opts }),
  };
  return sim;
}

function adminRequest(base, method, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}${p}`, { method, headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        const parsed = text ? JSON.parse(text) : null;
        if (res.statusCode >= 400) reject(new Error(`admin ${method} ${p}: ${res.statusCode} ${text}`));
        else resolve(parsed);
      });
    });
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// Runs kubectl to completion: {code, stdout, stderr}.
function kubectl(args, { kubeconfig, input, version, timeoutMs = 30000, env = {} } = {}) {
  return new Promise((resolve) => {
    const child = spawn(kubectlPath(version), args, {
      env: { ...process.env, KUBECONFIG: kubeconfig, HOME: process.env.HOME || '/tmp', ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, stdout, stderr }); });
    if (input !== undefined) child.stdin.end(input);
    else child.stdin.end();
  });
}

// Starts a long-running kubectl (get -w, logs -f, port-forward) and lets a test wait for output.
function kubectlLive(sim, args, { version } = {}) {
  const child = spawn(kubectlPath(version), args, { env: { ...process.env, KUBECONFIG: sim.kubeconfig } });
  const live = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { live.stdout += d; });
  child.stderr.on('data', (d) => { live.stderr += d; });
  live.exited = new Promise((r) => child.on('close', (code) => r(code)));
  live.waitFor = (re, ms = 15000) => waitUntil(() => re.test(live.stdout), ms, () => `waiting for ${re} in ${JSON.stringify(live.stdout)} / ${live.stderr}`);
  live.stop = () => { child.kill('SIGTERM'); return live.exited; };
  return live;
}

async function waitUntil(fn, ms = 10000, what = () => 'condition') {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out ${what()}`);
}

// One request to the API with the admin client certificate; http2 selects the protocol.
function api(sim, method, p, { body, headers = {}, protocol = 'http1', auth = 'cert' } = {}) {
  const data = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
  const tls = { ca: sim.ca, ...(auth === 'cert' ? { cert: sim.cert, key: sim.key } : {}) };
  if (protocol === 'http2') {
    return new Promise((resolve, reject) => {
      const session = http2.connect(sim.url, tls);
      session.on('error', reject);
      const req = session.request({ ':method': method, ':path': p, 'content-type': 'application/json', ...headers });
      let text = '';
      let head;
      req.on('response', (h) => { head = h; });
      req.on('data', (d) => { text += d; });
      req.on('end', () => { session.close(); resolve({ status: head[':status'], headers: head, text, json: safeJson(text), alpn: 'h2' }); });
      req.end(data);
    });
  }
  return new Promise((resolve, reject) => {
    const req = https.request(`${sim.url}${p}`, { method, ...tls, ALPNProtocols: ['http/1.1'], agent: false,
      headers: { 'Content-Type': 'application/json', ...headers } }, (res) => {
      const alpn = res.socket && res.socket.alpnProtocol;
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, json: safeJson(text),
        alpn }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

function safeJson(text) {
  try { return JSON.parse(text); } catch (e) { return undefined; }
}

const NODE = { apiVersion: 'v1', kind: 'Node', metadata: { name: 'node-1', labels: { 'kubernetes.io/hostname': 'node-1' } },
  status: { conditions: [{ type: 'Ready', status: 'True' }], capacity: { cpu: '4', memory: '8Gi', pods: '110' },
    allocatable: { cpu: '4', memory: '8Gi', pods: '110' }, nodeInfo: { kubeletVersion: 'v1.30.4' } } };

function deployment(name, replicas = 2) {
  return { apiVersion: 'apps/v1', kind: 'Deployment', metadata: { name },
    spec: { replicas, selector: { matchLabels: { app: name } },
      template: { metadata: { labels: { app: name } }, spec: { containers: [{ name: 'main', image: 'nginx:1.25' }] } } } };
}

module.exports = { startSim, kubectl, kubectlLive, kubectlPath, api, waitUntil, NODE, deployment };
