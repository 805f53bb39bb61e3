'use strict';
// Response writing shared by the handlers: whole JSON bodies, Status answers, and bodies
// streamed piece by piece with back-pressure (large lists, watches).
const yaml = require('js-yaml');

function send(res, code, body, contentType = 'application/json', extraHeaders = {}) {
  if (res.headersSent || res.writableEnded) return;
  const text = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
  const out = contentType.startsWith('application/yaml') && typeof body !== 'string'
    ? yaml.dump(body, { lineWidth: -1 }) : text;
  res.writeHead(code, { 'Content-Type': contentType, 'Cache-Control': 'no-cache, private',
    'Content-Length': Buffer.byteLength(out), ...extraHeaders });
  res.end(out);
}

function sendStatus(res, status) {
  send(res, status.code || 500, status);
}

// A writer that waits for the peer to take data before handing it more.
class StreamWriter {
  constructor(res) {
    this.res = res;
    this.closed = false;
    this.pending = [];
    this.size = 0;
    const close = () => { this.closed = true; };
    res.on('close', close);
    (res.stream || res).on && (res.stream || res).on('close', close);
  }

  async write(text) {
    if (this.closed) return false;
    this.pending.push(text);
    this.size += text.length;
    if (this.size >= 65536) return this.flush();
    return true;
  }

  async flush() {
    if (this.closed || !this.pending.length) return !this.closed;
    const chunk = this.pending.join('');
    this.pending = [];
    this.size = 0;
    if (!this.res.write(chunk)) {
      await new Promise((resolve) => {
        const done = () => {
          this.res.removeListener('drain', done);
          this.res.removeListener('close', done);
          resolve();
        };
        this.res.on('drain', done);
        this.res.on('close', done);
      });
    }
    return !this.closed;
  }

  async end() {
    await this.flush();
    if (!this.closed && !this.res.writableEnded) this.res.end();
  }
}

module.exports = { send, sendStatus, StreamWriter };
