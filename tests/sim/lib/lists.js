'use strict';
// Lists and watches: selectors, limit/continue paging over consistent snapshots, the Table and
// PartialObjectMetadata forms, streamed writing from the cached JSON of every object, and
// watch streams with bookmarks, time-outs and 410 for expired versions.
const yaml = require('js-yaml');
const { errors } = require('./status');
const { parseLabelSelector, matchLabels, parseFieldSelector, fieldMatcher } = require('./selectors');
const { table } = require('./tables');
const { StreamWriter, send } = require('./writer');

function listOptions(def, query) {
  const labels = parseLabelSelector(query.get('labelSelector') || undefined);
  const fieldFn = fieldMatcher(parseFieldSelector(query.get('fieldSelector') || undefined), def.key);
  const match = (obj) => (labels.length === 0 || matchLabels(labels, obj.metadata.labels)) && (!fieldFn || fieldFn(obj));
  return { match, filtered: labels.length > 0 || fieldFn !== null };
}

function encodeContinue(rv, key) {
  return Buffer.from(JSON.stringify({ v: 'meta.k8s.io/v1', rv, start: `${key}\u0000` })).toString('base64url');
}

function decodeContinue(token) {
  try {
    const c = JSON.parse(Buffer.from(token, 'base64url').toString('utf8'));
    if (c.v !== 'meta.k8s.io/v1' || !Number.isInteger(c.rv) || typeof c.start !== 'string') throw new Error('bad');
    return c;
  } catch (e) {
    throw errors.badRequest('continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)');
  }
}

function parseRv(text, what = 'resourceVersion') {
  if (!/^\d+$/.test(text)) {
    throw errors.badRequest(`invalid ${what}: ${text}`);
  }
  return Number(text);
}

// The entries of one list request page and its list metadata.
function page(store, def, namespace, query, rv) {
  const { match, filtered } = listOptions(def, query);
  const limitText = query.get('limit');
  const limit = limitText && /^\d+$/.test(limitText) ? Number(limitText) : 0;
  const cont = query.get('continue');
  const rvText = query.get('resourceVersion');
  const rvMatch = query.get('resourceVersionMatch');
  let snapshotRv = store.rv;
  let startKey = null;
  if (cont) {
    if (rvText && rvText !== '0') throw errors.badRequest('specifying resource version is not allowed when using continue');
    const c = decodeContinue(cont);
    snapshotRv = c.rv;
    startKey = c.start.replace(/\u0000$/, '');
  } else if (rvText && rvText !== '0') {
    const asked = parseRv(rvText);
    if (asked > store.rv) {
      throw errors.timeout(`Too large resource version: ${asked}, current: ${store.rv}`, {
        causes: [{ reason: 'ResourceVersionTooLarge', message: 'Too large resource version' }], retryAfterSeconds: 1 });
    }
    if (rvMatch === 'Exact') snapshotRv = asked;
  } else if (rvMatch && !rvText) {
    throw errors.invalid({ group: 'meta.k8s.io', kind: 'ListOptions' }, '', [{ reason: 'FieldValueForbidden',
      message: 'Forbidden: resourceVersionMatch is forbidden unless resourceVersion is provided', field: 'resourceVersionMatch' }]);
  }
  let entries;
  try {
    entries = store.snapshot(def.key, snapshotRv, def.namespaced ? namespace : undefined);
  } catch (e) {
    if (cont) {
      throw errors.expired('The provided continue parameter is too old to display a consistent list result. You can ' +
        'start a new list without the continue parameter, or use the continue token in this response to retrieve the ' +
        'remainder of the results. Continuing with the provided token results in an inconsistent list - objects that ' +
        'were created, modified, or deleted between the time the first chunk was returned and now may show up in the list.');
    }
    throw e;
  }
  let start = 0;
  if (startKey !== null) {
    let lo = 0;
    let hi = entries.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (entries[mid].key <= startKey) lo = mid + 1;
      else hi = mid;
    }
    start = lo;
  }
  const out = [];
  let i = start;
  for (; i < entries.length; i++) {
    if (limit && out.length >= limit) break;
    if (match(entries[i].obj)) out.push(entries[i]);
  }
  const meta = { resourceVersion: String(snapshotRv) };
  let more = false;
  for (let j = i; j < entries.length && !more; j++) if (match(entries[j].obj)) more = true;
  if (limit && more) {
    meta.continue = encodeContinue(snapshotRv, out[out.length - 1].key);
    if (!filtered) meta.remainingItemCount = entries.length - i;
  }
  return { entries: out, meta };
}

// Writes a list in the negotiated form; full objects are streamed from their cached JSON.
async function writeList(res, def, result, neg, query, { convert } = {}) {
  const { entries, meta } = result;
  if (neg.form === 'table') {
    const objs = entries.map((e) => (convert ? convert(e.obj) : e.obj));
    const t = table(def, objs, { include: query.get('includeObject') || 'Metadata', listMeta: meta });
    send(res, 200, t, neg.contentType);
    return;
  }
  if (neg.format === 'yaml') {
    const items = entries.map((e) => (neg.form === 'meta'
      ? { kind: 'PartialObjectMetadata', apiVersion: 'meta.k8s.io/v1', metadata: e.obj.metadata }
      : convert ? convert(e.obj) : e.obj));
    const doc = neg.form === 'meta' ? { kind: 'PartialObjectMetadataList', apiVersion: 'meta.k8s.io/v1', metadata: meta, items }
      : { apiVersion: def.apiVersion, items, kind: def.listKind, metadata: meta };
    send(res, 200, yaml.dump(doc, { lineWidth: -1 }), neg.contentType);
    return;
  }
  res.writeHead(200, { 'Content-Type': neg.contentType, 'Cache-Control': 'no-cache, private' });
  const w = new StreamWriter(res);
  const head = neg.form === 'meta'
    ? `{"kind":"PartialObjectMetadataList","apiVersion":"meta.k8s.io/v1","metadata":${JSON.stringify(meta)},"items":[`
    : `{"kind":${JSON.stringify(def.listKind)},"apiVersion":${JSON.stringify(def.apiVersion)},"metadata":${JSON.stringify(meta)},"items":[`;
  await w.write(head);
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i];
    const text = neg.form === 'meta' ? e.partialJson() : convert ? JSON.stringify(convert(e.obj)) : e.json;
    if (!(await w.write(i ? `,${text}` : text))) return;
  }
  await w.write(']}\n');
  await w.end();
}

class WatchHub {
  constructor(sim) {
    this.sim = sim;
    this.active = new Set();
  }

  // Sends an ERROR 410 to the open watches of a resource (all when none is named), ending them.
  expire(typeKey) {
    let n = 0;
    for (const w of [...this.active]) {
      if (typeKey && w.def.key !== typeKey) continue;
      w.fail(errors.expired(`too old resource version: ${w.lastRv} (${this.sim.store.rv})`).status);
      n++;
    }
    return n;
  }

  bookmarkAll() {
    for (const w of this.active) w.bookmark();
  }

  async serve(req, res, def, namespace, query, neg, { convert } = {}) {
    const store = this.sim.store;
    const { match } = listOptions(def, query);
    const rvText = query.get('resourceVersion');
    const sendInitial = query.get('sendInitialEvents');
    const bookmarks = query.get('allowWatchBookmarks') === 'true';
    if (sendInitial !== null) {
      const causes = [];
      if (query.get('resourceVersionMatch') !== 'NotOlderThan') {
        causes.push({ reason: 'FieldValueForbidden', message: "Forbidden: sendInitialEvents requires setting resourceVersionMatch to NotOlderThan", field: 'sendInitialEvents' });
      }
      if (!bookmarks) causes.push({ reason: 'FieldValueForbidden', message: 'Forbidden: sendInitialEvents requires allowWatchBookmarks=true', field: 'allowWatchBookmarks' });
      if (causes.length) throw errors.invalid({ group: 'meta.k8s.io', kind: 'ListOptions' }, '', causes);
    }
    const timeoutText = query.get('timeoutSeconds');
    const timeoutMs = timeoutText && /^\d+$/.test(timeoutText) ? Number(timeoutText) * 1000 : this.sim.options.watchTimeoutMs;
    const ns = def.namespaced ? namespace : undefined;
    const inScope = (obj) => !ns || obj.metadata.namespace === ns;

    const initial = [];
    let history = [];
    let startRv = store.rv;
    const fromState = rvText === null || rvText === '' || rvText === '0' || sendInitial === 'true';
    if (fromState) {
      for (const e of store.list(def.key, ns)) if (match(e.obj)) initial.push(e);
      if (rvText && rvText !== '0' && sendInitial === 'true') startRv = Math.max(startRv, parseRv(rvText));
    } else {
      const asked = parseRv(rvText);
      if (asked > store.rv) {
        throw errors.timeout(`Too large resource version: ${asked}, current: ${store.rv}`, {
          causes: [{ reason: 'ResourceVersionTooLarge', message: 'Too large resource version' }], retryAfterSeconds: 1 });
      }
      history = store.eventsSince(def.key, asked);
      startRv = asked;
    }

    res.writeHead(200, { 'Content-Type': neg.contentType === 'application/json' ? 'application/json' : neg.contentType,
      'Cache-Control': 'no-cache, private' });
    if (res.flushHeaders) res.flushHeaders();
    const writer = new StreamWriter(res);
    let headersSent = false;
    const objectText = (entry, obj) => {
      if (neg.form === 'table') {
        const t = table(def, [convert ? convert(obj) : obj], { include: query.get('includeObject') || 'Metadata', headers: !headersSent });
        headersSent = true;
        return JSON.stringify(t);
      }
      if (neg.form === 'meta') return entry.partialJson();
      if (convert) return JSON.stringify(convert(obj));
      return entry.json;
    };
    const line = (type, text) => `{"type":"${type}","object":${text}}\n`;
    const hub = this;
    const watch = {
      def, lastRv: startRv, closed: false, queue: [],
      bookmark(annotations) {
        if (!bookmarks || watch.closed) return;
        const metadata = { resourceVersion: String(Math.max(watch.lastRv, store.rv)), creationTimestamp: null };
        if (annotations) metadata.annotations = annotations;
        const obj = neg.form === 'meta' ? { kind: 'PartialObjectMetadata', apiVersion: 'meta.k8s.io/v1', metadata }
          : { kind: def.kind, apiVersion: def.apiVersion, metadata };
        watch.enqueue(line('BOOKMARK', JSON.stringify(obj)));
      },
      fail(statusObj) {
        watch.enqueue(line('ERROR', JSON.stringify(statusObj)));
        watch.enqueue(null);
      },
      enqueue(text) {
        watch.queue.push(text);
        if (!watch.draining) watch.drain();
      },
      // Writes the queued lines in order (null closes the watch) and flushes once what was
      // waiting is written, as the API server flushes a watch when no further event waits. The
      // queue is taken whole: shifting a long one (the initial events of a large list) would
      // move every remaining line each time.
      async drain() {
        watch.draining = true;
        while (watch.queue.length && !watch.closed) {
          const texts = watch.queue;
          watch.queue = [];
          for (let i = 0; i < texts.length && !watch.closed; i++) {
            if (texts[i] === null) watch.close();
            else await writer.write(texts[i]);
          }
          if (!watch.closed) await writer.flush();
        }
        watch.draining = false;
      },
      close() {
        if (watch.closed) return;
        watch.closed = true;
        hub.active.delete(watch);
        unsubscribe();
        clearInterval(bookmarkTimer);
        clearTimeout(timeoutTimer);
        writer.end().catch(() => {});
      },
    };
    const onEvent = (ev) => {
      if (ev.rv <= watch.lastRv && !fromState) return;
      const obj = ev.entry.obj;
      if (!inScope(obj)) return;
      const now = match(obj);
      const before = ev.prev ? match(ev.prev.obj) : false;
      let type = ev.type;
      if (type === 'MODIFIED') {
        if (now && !before) type = 'ADDED';
        else if (!now && before) type = 'DELETED';
        else if (!now) return;
      } else if (!now) return;
      watch.lastRv = Math.max(watch.lastRv, ev.rv);
      watch.enqueue(line(type, objectText(ev.entry, obj)));
    };
    const unsubscribe = store.subscribe(def.key, onEvent);
    this.active.add(watch);
    res.on('close', () => watch.close());
    const bookmarkTimer = setInterval(() => watch.bookmark(), this.sim.options.bookmarkIntervalMs);
    const timeoutTimer = setTimeout(() => watch.close(), timeoutMs);

    if (!fromState && history === null) {
      watch.fail(errors.expired(`too old resource version: ${startRv} (${store.compactedRv})`).status);
      return;
    }
    for (const e of initial) watch.enqueue(line('ADDED', objectText(e, e.obj)));
    if (sendInitial === 'true') watch.bookmark({ 'k8s.io/initial-events-end': 'true' });
    for (const ev of history || []) onEvent(ev);
    if (this.sim.faults.expireNextWatch(def.key)) {
      watch.fail(errors.expired(`too old resource version: ${startRv} (${store.rv})`).status);
    }
  }
}

module.exports = { page, writeList, WatchHub, listOptions, parseRv };
