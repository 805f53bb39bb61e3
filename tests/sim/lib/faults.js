'use strict';
// Faults a test injects through the admin endpoint: a status answer, a delay or a dropped
// connection for requests that match a method and path, and expired watches.
const { status } = require('./status');

class Faults {
  constructor() {
    this.rules = [];
    this.expiring = new Map(); // typeKey ('' = any) -> count of watches to expire on start
  }

  // rule: {method?, path (exact, or prefix when it ends with *), query?, status?, reason?, message?,
  //        body?, delayMs?, drop?, times?, raw?: {head, chunk, times, tail, contentType}}
  add(rule) {
    const r = { times: Infinity, ...rule, hits: 0 };
    if (rule.times === undefined || rule.times === null) r.times = Infinity;
    this.rules.push(r);
    return r;
  }

  clear() {
    this.rules = [];
    this.expiring.clear();
  }

  match(method, path, query) {
    for (const r of this.rules) {
      if (r.hits >= r.times) continue;
      if (r.method && r.method.toUpperCase() !== method) continue;
      if (r.path) {
        const ok = r.path.endsWith('*') ? path.startsWith(r.path.slice(0, -1)) : path === r.path;
        if (!ok) continue;
      }
      if (r.query && !Object.entries(r.query).every(([k, v]) => query.get(k) === String(v))) continue;
      r.hits += 1;
      return r;
    }
    return null;
  }

  // The Status answer of a rule that gives one.
  statusOf(rule) {
    if (rule.body !== undefined) return rule.body;
    const code = rule.status;
    const reasons = { 400: 'BadRequest', 401: 'Unauthorized', 403: 'Forbidden', 404: 'NotFound', 409: 'Conflict',
      410: 'Expired', 422: 'Invalid', 429: 'TooManyRequests', 500: 'InternalError', 503: 'ServiceUnavailable',
      504: 'Timeout' };
    return status(code, rule.reason || reasons[code] || 'Unknown', rule.message || `injected status ${code}`);
  }

  expireWatches(typeKey, count = 1) {
    this.expiring.set(typeKey || '', (this.expiring.get(typeKey || '') || 0) + count);
  }

  expireNextWatch(typeKey) {
    for (const key of [typeKey, '']) {
      const n = this.expiring.get(key) || 0;
      if (n > 0) {
        this.expiring.set(key, n - 1);
        return true;
      }
    }
    return false;
  }
}

module.exports = { Faults };
