// Peers for the network tests, started per test program on 127.0.0.1 with port 0.
// Usage: node server.js '<json options>'; prints {"port": N} on one line once listening.
//   mode "h2":    TLS server offering h2 and http/1.1 by ALPN (allowHTTP1)
//   mode "h2only": TLS server with h2 only
//   mode "https": TLS server with HTTP/1.1 only (no ALPN)
//   mode "http":  plain HTTP/1.1
//   mode "https-proxy": TLS server answering CONNECT by tunnelling (optional basic auth)
//   mode "ws" / "wss": WebSocket echo server over HTTP or HTTPS
// TLS options: key, cert (PEM file paths); ca + requestClientCert to demand client certs;
// maxConcurrentStreams caps HTTP/2 streams per connection.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const http2 = require('http2');
const net = require('net');
const zlib = require('zlib');
const { URL } = require('url');

const options = JSON.parse(process.argv[2] || '{}');
const mode = options.mode || 'h2';

function tlsOptions() {
  const o = { key: fs.readFileSync(options.key), cert: fs.readFileSync(options.cert) };
  if (options.requestClientCert) {
    o.ca = fs.readFileSync(options.ca);
    o.requestCert = true;
    o.rejectUnauthorized = true;
  }
  return o;
}

function peerCertificate(req) {
  const socket = req.stream ? req.stream.session.socket : req.socket;
  if (!socket || !socket.getPeerCertificate) return null;
  const cert = socket.getPeerCertificate();
  return cert && cert.subject ? cert.subject.CN : null;
}

function pattern(n) {
  const unit = Buffer.from('0123456789abcdefghijklmnopqrstuvwxyz\n');
  const out = Buffer.alloc(n);
  for (let i = 0; i < n; i += unit.length) unit.copy(out, i, 0, Math.min(unit.length, n - i));
  return out;
}

function streamBytes(res, total, chunk, chunked) {
  const headers = { 'content-type': 'application/octet-stream' };
  if (!chunked) headers['content-length'] = String(total);
  res.writeHead(200, headers);
  // Whole repeats of the pattern unit, so the stream reads as one continuous pattern.
  const block = pattern(Math.ceil(Math.min(chunk, total || 1) / 37) * 37);
  let sent = 0;
  const pump = () => {
    while (sent < total) {
      const n = Math.min(block.length, total - sent);
      sent += n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    res.end();
  };
  pump();
}

function handle(req, res) {
  const url = new URL(req.url, 'http://peer');
  const q = (name, fallback) => url.searchParams.get(name) ?? fallback;
  const body = [];
  req.on('data', (c) => body.push(c));
  req.on('end', () => {
    const text = Buffer.concat(body);
    if (url.pathname.startsWith('/files/')) {
      // Static files from options.dir; ?nolength=1 leaves Content-Length out. With
      // options.basicAuth ("user:password") only for that Basic credential.
      const expected = options.basicAuth && 'Basic ' + Buffer.from(options.basicAuth).toString('base64');
      if (expected && req.headers.authorization !== expected) { res.writeHead(401); res.end(); return; }
      const file = require('path').join(options.dir, require('path').basename(url.pathname));
      if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
      const data = fs.readFileSync(file);
      const headers = q('nolength', '0') === '1' ? {} : { 'content-length': String(data.length) };
      res.writeHead(200, headers);
      res.end(data);
      return;
    }
    switch (url.pathname) {
      case '/hello':
      case '/echo': {
        const reply = JSON.stringify({
          proto: req.httpVersion, method: req.method, path: req.url,
          headers: req.headers, body: text.toString('utf8'), length: text.length,
          clientCert: peerCertificate(req),
          // HTTP/2: the header names that came marked never to be indexed.
          sensitive: req.headers[http2.sensitiveHeaders] || null,
        });
        res.writeHead(200, { 'content-type': 'application/json', 'x-peer': 'velor' });
        res.end(reply);
        return;
      }
      case '/bytes':
        streamBytes(res, Number(q('n', '1000')), Number(q('chunk', '16384')), q('chunked', '0') === '1');
        return;
      case '/gzip': {
        const data = zlib.gzipSync(pattern(Number(q('n', '100000'))));
        res.writeHead(200, { 'content-encoding': 'gzip', 'content-length': String(data.length) });
        res.end(data);
        return;
      }
      case '/status': {
        const code = Number(q('code', '500'));
        res.writeHead(code, { 'content-type': 'text/plain' });
        res.end(`status ${code}`);
        return;
      }
      case '/redirect': {
        res.writeHead(Number(q('code', '302')), { location: q('to', '/hello') });
        res.end();
        return;
      }
      case '/delay':
        setTimeout(() => { res.writeHead(200); res.end('late'); }, Number(q('ms', '100')));
        return;
      case '/reset':
        res.writeHead(200, { 'content-length': '100000' });
        res.write('partial');
        setTimeout(() => {
          if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
          else req.socket.destroy();
        }, 20);
        return;
      case '/goaway':
        res.writeHead(200);
        res.end('bye', () => { if (req.stream) req.stream.session.goaway(0); });
        return;
      case '/hang':
        return; // never answers
      case '/slowbody':
        res.writeHead(200, { 'content-length': '100' });
        res.write('part of the body');
        return; // the rest never comes
      default:
        res.writeHead(404);
        res.end('not found');
    }
  });
}

function connectTunnel(req, clientSocket, head) {
  if (!proxyAuthorized(req)) {
    clientSocket.end('HTTP/1.1 407 Proxy Authentication Required\r\n\r\n');
    return;
  }
  const [host, port] = req.url.split(/:(?=\d+$)/);
  const upstream = net.connect(Number(port), host.replace(/^\[|\]$/g, ''), () => {
    clientSocket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head && head.length) upstream.write(head);
    upstream.pipe(clientSocket);
    clientSocket.pipe(upstream);
  });
  upstream.on('error', () => clientSocket.end('HTTP/1.1 502 Bad Gateway\r\n\r\n'));
  clientSocket.on('error', () => upstream.destroy());
}

function proxyAuthorized(req) {
  return !options.auth ||
    req.headers['proxy-authorization'] === 'Basic ' + Buffer.from(options.auth).toString('base64');
}

// Plain http sent to the proxy in absolute form.
function forwardRequest(req, res) {
  if (!proxyAuthorized(req)) { res.writeHead(407); res.end(); return; }
  if (!req.url.startsWith('http://')) { res.writeHead(405); res.end(); return; }
  const headers = { ...req.headers };
  delete headers['proxy-authorization'];
  const upstream = http.request(req.url, { method: req.method, headers }, (answer) => {
    res.writeHead(answer.statusCode, answer.headers);
    answer.pipe(res);
  });
  upstream.on('error', () => { res.writeHead(502); res.end(); });
  req.pipe(upstream);
}

function wsServer(server) {
  const { WebSocketServer } = require('ws');
  const wss = new WebSocketServer({
    server,
    handleProtocols: (protocols) => {
      for (const p of ['v5.channel.k8s.io', 'v4.channel.k8s.io', 'echo']) if (protocols.has(p)) return p;
      return false;
    },
  });
  wss.on('connection', (socket, req) => {
    socket.send(JSON.stringify({ path: req.url, protocol: socket.protocol, headers: req.headers }));
    socket.on('message', (data, isBinary) => {
      if (!isBinary && data.toString() === 'close-me') {
        socket.close(4000, 'asked to close');
        return;
      }
      socket.send(data, { binary: isBinary });
    });
  });
}

let server;
switch (mode) {
  case 'h2':
  case 'h2only': {
    const o = tlsOptions();
    o.allowHTTP1 = mode === 'h2';
    o.settings = { maxConcurrentStreams: options.maxConcurrentStreams || 250 };
    server = http2.createSecureServer(o, handle);
    break;
  }
  case 'https':
    server = https.createServer(tlsOptions(), handle);
    break;
  case 'http':
    server = http.createServer(handle);
    break;
  case 'https-proxy':
    server = https.createServer(tlsOptions(), forwardRequest);
    server.on('connect', connectTunnel);
    break;
  case 'ws':
    server = http.createServer(handle);
    wsServer(server);
    break;
  case 'wss':
    server = https.createServer(tlsOptions(), handle);
    wsServer(server);
    break;
  default:
    throw new Error('unknown mode ' + mode);
}
if (server.keepAliveTimeout !== undefined) server.keepAliveTimeout = 60000;
server.on('clientError', (err, socket) => { if (socket.writable) socket.destroy(); });
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
// A test program that dies without stopping us leaves us to init: go too.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 500).unref();
