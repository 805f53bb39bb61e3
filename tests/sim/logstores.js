#!/usr/bin/env node
// Log-store simulators for Velor's tests: Loki, Elasticsearch and OpenSearch from their public
// HTTP APIs, answering from seeded log lines.
//   node logstores.js '{"kind":"loki"|"elasticsearch"|"openSearch","tls":{"key":..,"cert":..}}'
// prints {"port": N, "admin": M} once listening on 127.0.0.1 (port 0).
// Admin (plain HTTP on its own port):
//   POST /lines    [{"time": ns|ms|iso, "labels": {...}, "line": "..."}]  (adds seeded lines)
//   DELETE /lines
//   POST /faults   {"path": prefix?, "status": N?, "body": text?, "html": bool?, "delayMs": N?,
//                   "stall": bool?, "stallBody": bool?, "truncate": bool?, "oversizeBytes": N?, "times": N?}
//   DELETE /faults
//   GET /requests  {"items": [{method, path, query, headers, body}]}; DELETE /requests
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');

const options = JSON.parse(process.argv[2] || '{}');
const kind = options.kind || 'loki';

const state = { lines: [], faults: [], requests: [], stalled: new Set() };

// ---- shared helpers ----------------------------------------------------------------------

function toNs(time) {
  if (time === 'now' || time === undefined) return BigInt(Date.now()) * 1000000n;
  if (typeof time === 'number') return BigInt(Math.round(time)) * (time < 1e14 ? 1000000n : 1n);
  if (typeof time === 'string' && /^\d+$/.test(time)) return BigInt(time);
  return BigInt(Date.parse(time)) * 1000000n;
}

function parseTime(text, fallback) {
  if (text === undefined || text === null || text === '') return fallback;
  if (/^\d+$/.test(text)) return text.length > 13 ? BigInt(text) : BigInt(text) * (text.length > 10 ? 1000000n : 1000000000n);
  if (/^\d+\.\d+$/.test(text)) return BigInt(Math.round(Number(text) * 1e9));
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) return null;
  return BigInt(ms) * 1000000n;
}

function send(res, status, body, type = 'application/json') {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

function takeFault(path) {
  const i = state.faults.findIndex((f) => !f.path || path.startsWith(f.path));
  if (i < 0) return null;
  const fault = state.faults[i];
  if (fault.times !== undefined && --fault.times <= 0) state.faults.splice(i, 1);
  return fault;
}

async function applyFault(fault, req, res) {
  if (fault.delayMs) await new Promise((r) => setTimeout(r, fault.delayMs));
  if (fault.stall) { state.stalled.add(res); return true; }
  if (fault.stallBody) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.write('{"status":"success",');
    state.stalled.add(res);
    return true;
  }
  if (fault.html) { send(res, fault.status || 200, '<html><body><h1>Gateway</h1></body></html>', 'text/html'); return true; }
  if (fault.oversizeBytes) {
    res.writeHead(fault.status || 200, { 'Content-Type': 'application/json' });
    const chunk = Buffer.alloc(1 << 20, 0x20);
    // "[", blanks and "]": valid JSON of exactly that many bytes.
    let left = fault.oversizeBytes - 2;
    res.write('[');
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, chunk.length);
        left -= n;
        if (!res.write(n === chunk.length ? chunk : chunk.subarray(0, n))) { res.once('drain', pump); return; }
      }
      res.end(']');
    };
    pump();
    return true;
  }
  if (fault.truncate) {
    res.writeHead(fault.status || 200, { 'Content-Type': 'application/json', 'Content-Length': 1000 });
    res.write('{"status":"success","data":{"resultType":"streams","result":[');
    setTimeout(() => res.socket && res.socket.destroy(), 20);
    return true;
  }
  if (fault.status) {
    send(res, fault.status, fault.body !== undefined ? fault.body : errorBody(fault.status), fault.type || (fault.body !== undefined && !/^[{[]/.test(fault.body) ? 'text/plain' : 'application/json'));
    return true;
  }
  return false;
}

function errorBody(status) {
  if (kind === 'loki') return `${status === 400 ? 'parse error' : 'error'} (status ${status})`;
  const type = status === 401 ? 'security_exception' : status === 403 ? 'security_exception' : status === 429 ? 'es_rejected_execution_exception' : 'exception';
  return { error: { root_cause: [{ type, reason: `simulated ${status}` }], type, reason: `simulated ${status} outer` }, status };
}

// ---- Loki ----------------------------------------------------------------------------------

// A stream selector with optional line filters: {a="x", b=~"y.*", c!="z"} |= "text" != "t"
function parseLogQL(expr) {
  const m = /^\s*(?:sum\s+by\s*\(([^)]*)\)\s*\(\s*count_over_time\s*\()?\s*\{([^}]*)\}(.*)$/s.exec(expr);
  if (!m) return null;
  const matchers = [];
  const body = m[2].trim();
  if (body) {
    for (const part of body.split(/,(?=(?:[^"]*"[^"]*")*[^"]*$)/)) {
      const mm = /^\s*([A-Za-z_][A-Za-z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"\s*$/.exec(part);
      if (!mm) return null;
      matchers.push({ name: mm[1], op: mm[2], value: JSON.parse(`"${mm[3]}"`) });
    }
  }
  let rest = m[3];
  const filters = [];
  let range = null;
  if (m[1] !== undefined) {
    const rm = /^\s*\[([0-9]+)([smh])\]\s*\)\s*\)\s*$/.exec(rest);
    if (!rm) return null;
    range = rm;
    rest = '';
  }
  const fre = /\s*(\|=|!=|\|~|!~)\s*"((?:[^"\\]|\\.)*)"/y;
  let fm;
  while ((fm = fre.exec(rest))) filters.push({ op: fm[1], value: JSON.parse(`"${fm[2]}"`) });
  if (rest.slice(fre.lastIndex || 0).trim() && !filters.length && rest.trim()) return null;
  return { matchers, filters, by: m[1] !== undefined ? m[1].split(',').map((s) => s.trim()).filter(Boolean) : null };
}

function matchLabels(labels, matchers) {
  return matchers.every(({ name, op, value }) => {
    const v = labels[name] || '';
    if (op === '=') return v === value;
    if (op === '!=') return v !== value;
    const re = new RegExp(`^(?:${value})$`);
    return op === '=~' ? re.test(v) : !re.test(v);
  });
}

function matchLine(line, filters) {
  return filters.every(({ op, value }) => {
    if (op === '|=') return line.includes(value);
    if (op === '!=') return !line.includes(value);
    const re = new RegExp(value);
    return op === '|~' ? re.test(line) : !re.test(line);
  });
}

function lokiError(res, status, text) { send(res, status, text, 'text/plain; charset=utf-8'); }

function lokiSelect(q, res) {
  const expr = q.get('query') || '';
  const parsed = parseLogQL(expr);
  if (!parsed) { lokiError(res, 400, `parse error at line 1, col 1: syntax error: unexpected IDENTIFIER`); return null; }
  const now = BigInt(Date.now()) * 1000000n;
  const start = parseTime(q.get('start'), now - 3600n * 1000000000n);
  const end = parseTime(q.get('end'), now);
  if (start === null || end === null) { lokiError(res, 400, 'invalid parameter "start"'); return null; }
  const rows = state.lines.filter((l) => l.ns >= start && l.ns < end + 1n && matchLabels(l.labels, parsed.matchers) && matchLine(l.line, parsed.filters));
  return { parsed, rows, start, end };
}

function handleLoki(path, q, res) {
  if (path === '/ready') return send(res, 200, 'ready\n', 'text/plain');
  if (path === '/loki/api/v1/status/buildinfo') return send(res, 200, { version: '3.5.0', revision: 'sim', branch: 'sim' });
  if (path === '/loki/api/v1/labels') {
    const names = new Set();
    for (const l of state.lines) for (const k of Object.keys(l.labels)) names.add(k);
    return send(res, 200, { status: 'success', data: [...names].sort() });
  }
  const lv = /^\/loki\/api\/v1\/label\/([^/]+)\/values$/.exec(path);
  if (lv) {
    const name = decodeURIComponent(lv[1]);
    const values = new Set();
    for (const l of state.lines) if (l.labels[name] !== undefined) values.add(l.labels[name]);
    return send(res, 200, { status: 'success', data: [...values].sort() });
  }
  if (path === '/loki/api/v1/index/volume') {
    const sel = lokiSelect(q, res);
    if (!sel) return undefined;
    const groups = new Map();
    for (const r of sel.rows) {
      const key = JSON.stringify(r.labels);
      groups.set(key, (groups.get(key) || 0) + Buffer.byteLength(r.line));
    }
    return send(res, 200, { status: 'success', data: { resultType: 'vector', result: [...groups].map(([k, v]) => ({ metric: JSON.parse(k), value: [Number(sel.end / 1000000000n), String(v)] })) } });
  }
  if (path === '/loki/api/v1/query_range') {
    const sel = lokiSelect(q, res);
    if (!sel) return undefined;
    const limit = Number(q.get('limit') || 100);
    const backward = (q.get('direction') || 'backward') === 'backward';
    if (sel.parsed.by) {
      const step = BigInt(Math.max(1, Number(q.get('step') || 60))) * 1000000000n;
      const series = new Map();
      for (const r of sel.rows) {
        const metric = {};
        for (const b of sel.parsed.by) if (r.labels[b] !== undefined) metric[b] = r.labels[b];
        const key = JSON.stringify(metric);
        if (!series.has(key)) series.set(key, new Map());
        const bucket = sel.start + ((r.ns - sel.start) / step) * step;
        const m = series.get(key);
        m.set(bucket, (m.get(bucket) || 0) + 1);
      }
      const result = [...series].map(([k, m]) => ({ metric: JSON.parse(k),
        values: [...m].sort((a, b) => (a[0] < b[0] ? -1 : 1)).map(([t, c]) => [Number(t) / 1e9, String(c)]) }));
      return send(res, 200, { status: 'success', data: { resultType: 'matrix', result } });
    }
    const sorted = sel.rows.slice().sort((a, b) => (a.ns < b.ns ? -1 : a.ns > b.ns ? 1 : 0));
    if (backward) sorted.reverse();
    const picked = sorted.slice(0, limit);
    const streams = new Map();
    for (const r of picked) {
      const key = JSON.stringify(r.labels);
      if (!streams.has(key)) streams.set(key, []);
      streams.get(key).push([String(r.ns), r.line]);
    }
    const result = [...streams].map(([k, values]) => ({ stream: JSON.parse(k), values }));
    return send(res, 200, { status: 'success', data: { resultType: 'streams', result, stats: {} } });
  }
  return send(res, 404, '404 page not found\n', 'text/plain');
}

// ---- Elasticsearch / OpenSearch ------------------------------------------------------------

function esError(res, status, type, reason) {
  send(res, status, { error: { root_cause: [{ type, reason }], type, reason }, status });
}

function docOf(l) {
  return { '@timestamp': new Date(Number(l.ns / 1000000n)).toISOString(), message: l.line, ...l.fields };
}

function fieldPath(doc, name) {
  return name.split('.').reduce((v, k) => (v && typeof v === 'object' ? v[k] : undefined), doc) ?? doc[name];
}

function matchQuery(doc, query) {
  if (!query || query.match_all) return true;
  if (query.bool) {
    const b = query.bool;
    const all = (list) => (Array.isArray(list) ? list : list ? [list] : []);
    if (!all(b.must).every((x) => matchQuery(doc, x))) return false;
    if (!all(b.filter).every((x) => matchQuery(doc, x))) return false;
    if (all(b.must_not).some((x) => matchQuery(doc, x))) return false;
    const should = all(b.should);
    const min = b.minimum_should_match ?? (all(b.must).length || all(b.filter).length ? 0 : should.length ? 1 : 0);
    if (should.filter((x) => matchQuery(doc, x)).length < min) return false;
    return true;
  }
  if (query.term) {
    const [f, v] = Object.entries(query.term)[0];
    const want = v && typeof v === 'object' ? v.value : v;
    return String(fieldPath(doc, f.replace(/\.keyword$/, ''))) === String(want);
  }
  if (query.terms) {
    const [f, vs] = Object.entries(query.terms)[0];
    return vs.map(String).includes(String(fieldPath(doc, f.replace(/\.keyword$/, ''))));
  }
  if (query.match || query.match_phrase) {
    const [f, v] = Object.entries(query.match || query.match_phrase)[0];
    const want = v && typeof v === 'object' ? v.query : v;
    return String(fieldPath(doc, f) ?? '').toLowerCase().includes(String(want).toLowerCase());
  }
  if (query.range) {
    const [f, r] = Object.entries(query.range)[0];
    const t = Date.parse(fieldPath(doc, f));
    const val = (x) => (typeof x === 'number' ? x : Date.parse(x));
    if (r.gte !== undefined && !(t >= val(r.gte))) return false;
    if (r.gt !== undefined && !(t > val(r.gt))) return false;
    if (r.lte !== undefined && !(t <= val(r.lte))) return false;
    if (r.lt !== undefined && !(t < val(r.lt))) return false;
    return true;
  }
  if (query.query_string || query.simple_query_string) {
    const qs = query.query_string || query.simple_query_string;
    const text = String(qs.query || '').replace(/"/g, '').trim();
    if (!text || text === '*') return true;
    const hay = (qs.default_field ? String(fieldPath(doc, qs.default_field) ?? '') : JSON.stringify(doc)).toLowerCase();
    return text.split(/\s+OR\s+/).some((word) => new RegExp(`\\b${word.toLowerCase().replace(/[.+^${}()|[\]\\*?]/g, '\\$&')}\\b`).test(hay));
  }
  if (query.exists) return fieldPath(doc, query.exists.field.replace(/\.keyword$/, '')) !== undefined;
  if (query.regexp) {
    const [f, r] = Object.entries(query.regexp)[0];
    const v = typeof r === 'object' ? r.value : r;
    return new RegExp(`^(?:${v})$`, r && r.case_insensitive ? 'i' : '').test(String(fieldPath(doc, f.replace(/\.keyword$/, '')) ?? ''));
  }
  throw Object.assign(new Error(`unknown query [${Object.keys(query)[0]}]`), { parsing: true });
}

function indexMatches(pattern) {
  return pattern.split(',').some((p) => new RegExp(`^${p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*')}$`).test('logs-sim'));
}

function globMatch(patterns, name) {
  return patterns.some((p) => new RegExp(`^${p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*')}$`).test(name));
}

function fieldCaps(res, q, body) {
  const fields = { '@timestamp': { date: { type: 'date', searchable: true, aggregatable: true } },
    message: { text: { type: 'text', searchable: true, aggregatable: false } } };
  for (const l of state.lines) {
    const walk = (obj, prefix) => {
      for (const [k, v] of Object.entries(obj)) {
        const name = prefix ? `${prefix}.${k}` : k;
        if (v && typeof v === 'object') { fields[name] = { object: { type: 'object', searchable: false, aggregatable: false } }; walk(v, name); } else fields[name] = { keyword: { type: 'keyword', searchable: true, aggregatable: true } };
      }
    };
    walk(l.fields || {}, '');
  }
  let wanted = (q.get('fields') || '*').split(',').filter(Boolean);
  try {
    const fromBody = body ? JSON.parse(body).fields : undefined;
    if (fromBody) wanted = Array.isArray(fromBody) ? fromBody : String(fromBody).split(',');
  } catch (e) { /* a body that is not JSON names no fields */ }
  for (const name of Object.keys(fields)) if (!globMatch(wanted, name)) delete fields[name];
  send(res, 200, { indices: ['logs-sim'], fields });
}

function aggError(type, message) { return Object.assign(new Error(message), { type }); }

function intervalMs(text) {
  const m = /^(\d+)(ms|s|m|h|d)$/.exec(text || '');
  if (!m) throw aggError('illegal_argument_exception', `failed to parse setting [date_histogram.fixedInterval] with value [${text}] as a time value`);
  return Number(m[1]) * { ms: 1, s: 1000, m: 60000, h: 3600000, d: 86400000 }[m[2]];
}

// date_histogram, terms, filter and filters, each with sub-aggregations.
function aggregate(docs, aggs) {
  const out = {};
  for (const [name, agg] of Object.entries(aggs || {})) {
    const sub = agg.aggs || agg.aggregations;
    const withSub = (bucket, members) => (sub ? Object.assign(bucket, aggregate(members, sub)) : bucket);
    if (agg.date_histogram) {
      const h = agg.date_histogram;
      const ms = intervalMs(h.fixed_interval || h.interval);
      const groups = new Map();
      for (const doc of docs) {
        const key = Math.floor(Date.parse(fieldPath(doc, h.field || '@timestamp')) / ms) * ms;
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(doc);
      }
      let keys = [...groups.keys()].sort((a, b) => a - b);
      if (h.min_doc_count === 0 && h.extended_bounds) {
        const lo = Math.floor(Date.parse(h.extended_bounds.min) / ms) * ms;
        const hi = Date.parse(h.extended_bounds.max);
        keys = [];
        for (let k = lo; k <= hi; k += ms) keys.push(k);
      }
      out[name] = { buckets: keys.map((k) => withSub({ key_as_string: new Date(k).toISOString(), key: k, doc_count: (groups.get(k) || []).length }, groups.get(k) || [])) };
    } else if (agg.terms) {
      const groups = new Map();
      for (const doc of docs) {
        const v = fieldPath(doc, agg.terms.field.replace(/\.keyword$/, ''));
        if (v === undefined || v === null) continue;
        if (!groups.has(v)) groups.set(v, []);
        groups.get(v).push(doc);
      }
      const sorted = [...groups].sort((a, b) => b[1].length - a[1].length || (a[0] < b[0] ? -1 : 1)).slice(0, agg.terms.size || 10);
      out[name] = { doc_count_error_upper_bound: 0, sum_other_doc_count: 0, buckets: sorted.map(([k, members]) => withSub({ key: k, doc_count: members.length }, members)) };
    } else if (agg.filter) {
      const members = docs.filter((d) => matchQuery(d, agg.filter));
      out[name] = withSub({ doc_count: members.length }, members);
    } else if (agg.filters) {
      const buckets = {};
      const matchedAny = new Set();
      for (const [key, q] of Object.entries(agg.filters.filters)) {
        const members = docs.filter((d) => matchQuery(d, q));
        members.forEach((d) => matchedAny.add(d));
        buckets[key] = withSub({ doc_count: members.length }, members);
      }
      if (agg.filters.other_bucket_key) {
        const rest = docs.filter((d) => !matchedAny.has(d));
        buckets[agg.filters.other_bucket_key] = withSub({ doc_count: rest.length }, rest);
      }
      out[name] = { buckets };
    } else {
      throw aggError('parsing_exception', `Unknown aggregation type [${Object.keys(agg)[0]}]`);
    }
  }
  return out;
}

function handleSearch(res, body) {
  let request;
  try { request = body ? JSON.parse(body) : {}; } catch (e) { return esError(res, 400, 'parsing_exception', `Unexpected character: ${e.message}`); }
  let docs;
  try {
    docs = state.lines.map((l) => ({ l, doc: docOf(l) })).filter(({ doc }) => matchQuery(doc, request.query));
  } catch (e) {
    return esError(res, 400, 'parsing_exception', e.message);
  }
  const sort = Array.isArray(request.sort) ? request.sort[0] : request.sort;
  let desc = true;
  if (sort) {
    const v = typeof sort === 'string' ? 'asc' : Object.values(sort)[0];
    desc = (typeof v === 'object' ? v.order : v) === 'desc';
  }
  docs.sort((a, b) => (a.l.ns < b.l.ns ? -1 : a.l.ns > b.l.ns ? 1 : 0));
  if (desc) docs.reverse();
  const size = request.size === undefined ? 10 : request.size;
  if (size > 10000) return esError(res, 400, 'illegal_argument_exception', `Result window is too large, from + size must be less than or equal to: [10000] but was [${size}].`);
  const hits = docs.slice(0, size).map(({ l, doc }, i) => ({ _index: 'logs-sim', _id: String(l.id), _score: null, _source: doc, sort: [Number(l.ns / 1000000n), i] }));
  const answer = { took: 1, timed_out: false, _shards: { total: 1, successful: 1, skipped: 0, failed: 0 },
    hits: { total: { value: docs.length, relation: 'eq' }, max_score: null, hits } };
  if (request.aggs || request.aggregations) {
    try {
      answer.aggregations = aggregate(docs.map(({ doc }) => doc), request.aggs || request.aggregations);
    } catch (e) {
      return esError(res, 400, e.type || 'parsing_exception', e.message);
    }
  }
  send(res, 200, answer);
}

function handleElastic(method, path, q, res, body) {
  if (path === '/' && method === 'GET') {
    const version = kind === 'openSearch' ? { distribution: 'opensearch', number: '2.19.1', build_type: 'tar', lucene_version: '9.12.1', minimum_wire_compatibility_version: '7.10.0', minimum_index_compatibility_version: '7.0.0' }
      : { number: '8.19.0', build_flavor: 'default', build_type: 'docker', lucene_version: '9.12.0', minimum_wire_compatibility_version: '7.17.0', minimum_index_compatibility_version: '7.0.0' };
    const root = { name: 'sim-node', cluster_name: 'sim', cluster_uuid: 'sim-uuid', version, tagline: kind === 'openSearch' ? 'The OpenSearch Project: https://opensearch.org/' : 'You Know, for Search' };
    res.setHeader('X-elastic-product', 'Elasticsearch');
    return send(res, 200, root);
  }
  if (path === '/_security/_authenticate' || path === '/_plugins/_security/authinfo') {
    return send(res, 200, { username: 'sim-user', user_name: 'sim-user', roles: ['reader'] });
  }
  const m = /^\/([^/]+)\/(_field_caps|_search)$/.exec(path);
  if (!m) return esError(res, 400, 'invalid_index_name_exception', `Invalid index name [${path}]`);
  const index = decodeURIComponent(m[1]);
  if (!indexMatches(index) && !index.includes('*')) return esError(res, 404, 'index_not_found_exception', `no such index [${index}]`);
  if (m[2] === '_field_caps') return fieldCaps(res, q, body);
  if (kind === 'elasticsearch') res.setHeader('X-elastic-product', 'Elasticsearch');
  return handleSearch(res, body);
}

// ---- servers -------------------------------------------------------------------------------

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const body = await readBody(req);
  const path = decodeURIComponent(url.pathname);
  state.requests.push({ method: req.method, path, query: Object.fromEntries(url.searchParams), headers: req.headers, body });
  if (kind === 'elasticsearch') res.setHeader('X-elastic-product', 'Elasticsearch');
  const fault = takeFault(path);
  if (fault && await applyFault(fault, req, res)) return;
  try {
    if (kind === 'loki') handleLoki(path, url.searchParams, res);
    else handleElastic(req.method, path, url.searchParams, res, body);
  } catch (e) {
    send(res, 500, { error: String(e.stack) });
  }
}

function handleAdmin(req, res) {
  readBody(req).then((text) => {
    const body = text ? JSON.parse(text) : null;
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/lines' && req.method === 'POST') {
      for (const l of Array.isArray(body) ? body : [body]) {
        state.lines.push({ id: state.lines.length + 1, ns: toNs(l.time), labels: l.labels || {}, fields: l.fields || l.labels || {}, line: l.line });
      }
      return send(res, 200, { count: state.lines.length });
    }
    if (url.pathname === '/lines' && req.method === 'DELETE') { state.lines = []; return send(res, 200, {}); }
    if (url.pathname === '/faults' && req.method === 'POST') { state.faults.push(body); return send(res, 200, {}); }
    if (url.pathname === '/faults' && req.method === 'DELETE') {
      state.faults = [];
      for (const r of state.stalled) r.destroy();
      state.stalled.clear();
      return send(res, 200, {});
    }
    if (url.pathname === '/requests' && req.method === 'GET') return send(res, 200, { items: state.requests });
    if (url.pathname === '/requests' && req.method === 'DELETE') { state.requests = []; return send(res, 200, {}); }
    return send(res, 404, { error: 'no such admin path' });
  });
}

const server = options.tls
  ? https.createServer({ key: fs.readFileSync(options.tls.key), cert: fs.readFileSync(options.tls.cert) }, handle)
  : http.createServer(handle);
const admin = http.createServer(handleAdmin);
server.keepAliveTimeout = 1000;
server.listen(0, '127.0.0.1', () => {
  admin.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${JSON.stringify({ port: server.address().port, admin: admin.address().port })}\n`);
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
