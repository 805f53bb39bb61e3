'use strict';
// The object store: one map per resource (group/plural), a global resourceVersion counter like
// etcd's revision, a bounded history of changes for watches and consistent list pages, and the
// serialized JSON of every object kept beside it so lists and watches never re-serialize.
const { errors } = require('./status');

class Entry {
  constructor(obj, rv) {
    this.obj = obj;
    this.rv = rv;
    this.json = JSON.stringify(obj);
    this.metaJson = undefined;
  }

  get key() {
    const m = this.obj.metadata;
    return m.namespace ? `${m.namespace}/${m.name}` : m.name;
  }

  // The PartialObjectMetadata form, serialized once on demand.
  partialJson() {
    if (this.metaJson === undefined) {
      this.metaJson = JSON.stringify({
        kind: 'PartialObjectMetadata', apiVersion: 'meta.k8s.io/v1', metadata: this.obj.metadata,
      });
    }
    return this.metaJson;
  }
}

function keyOf(namespace, name) {
  return namespace ? `${namespace}/${name}` : name;
}

function byteCompare(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// The kept changes, oldest first. Dropping the oldest only moves a start index; the dropped
// slots are cut off in one go once they make up half the array, so a full history costs O(1)
// per change instead of moving every kept change along.
class History {
  constructor() {
    this.items = [];
    this.start = 0;
  }

  get length() {
    return this.items.length - this.start;
  }

  at(i) {
    return this.items[this.start + i];
  }

  push(event) {
    this.items.push(event);
  }

  dropFront(n) {
    if (n <= 0) return;
    for (let i = this.start; i < this.start + n; i++) this.items[i] = undefined;
    this.start += n;
    if (this.start * 2 >= this.items.length) {
      this.items = this.items.slice(this.start);
      this.start = 0;
    }
  }
}

class Store {
  constructor({ historyLimit = 20000 } = {}) {
    this.rv = 1;
    this.types = new Map();
    this.history = new History(); // {rv, typeKey, type, entry, prev}
    this.historyLimit = historyLimit;
    this.compactedRv = 1; // history holds every change with rv > compactedRv
    this.listeners = new Map(); // typeKey -> Set(fn)
  }

  type(typeKey) {
    let t = this.types.get(typeKey);
    if (!t) {
      t = { objects: new Map(), sorted: null };
      this.types.set(typeKey, t);
    }
    return t;
  }

  nextRv() {
    this.rv += 1;
    return this.rv;
  }

  get(typeKey, namespace, name) {
    return this.type(typeKey).objects.get(keyOf(namespace, name));
  }

  // Entries in key order (namespace, then name), optionally of one namespace.
  list(typeKey, namespace) {
    const t = this.type(typeKey);
    if (!t.sorted) t.sorted = [...t.objects.keys()].sort(byteCompare);
    const keys = namespace ? t.sorted.filter((k) => k.startsWith(`${namespace}/`)) : t.sorted;
    return keys.map((k) => t.objects.get(k));
  }

  count(typeKey) {
    return this.type(typeKey).objects.size;
  }

  // Stores an object; the caller has set every metadata field except resourceVersion.
  put(typeKey, obj, { record = true } = {}) {
    const t = this.type(typeKey);
    const rv = this.nextRv();
    obj.metadata.resourceVersion = String(rv);
    const entry = new Entry(obj, rv);
    const prev = t.objects.get(entry.key);
    if (!prev) t.sorted = null;
    t.objects.set(entry.key, entry);
    this.record(typeKey, prev ? 'MODIFIED' : 'ADDED', entry, prev, record);
    return entry;
  }

  remove(typeKey, namespace, name) {
    const t = this.type(typeKey);
    const key = keyOf(namespace, name);
    const prev = t.objects.get(key);
    if (!prev) return undefined;
    t.objects.delete(key);
    t.sorted = null;
    const rv = this.nextRv();
    const obj = JSON.parse(prev.json);
    obj.metadata.resourceVersion = String(rv);
    const entry = new Entry(obj, rv);
    this.record(typeKey, 'DELETED', entry, prev, true);
    return entry;
  }

  record(typeKey, type, entry, prev, keep) {
    const event = { rv: entry.rv, typeKey, type, entry, prev };
    if (keep) {
      this.history.push(event);
      if (this.history.length > this.historyLimit) {
        const drop = this.history.length - this.historyLimit;
        this.compactedRv = this.history.at(drop - 1).rv;
        this.history.dropFront(drop);
      }
    } else {
      // Seeding without history: older versions can no longer be reconstructed.
      this.compact(entry.rv);
    }
    const set = this.listeners.get(typeKey);
    if (set) for (const fn of [...set]) fn(event);
  }

  // Forgets every change up to rv (etcd compaction): older versions give 410 Expired.
  compact(rv = this.rv) {
    this.compactedRv = Math.max(this.compactedRv, rv);
    let i = 0;
    while (i < this.history.length && this.history.at(i).rv <= this.compactedRv) i++;
    this.history.dropFront(i);
  }

  // Changes of one resource after rv, or null when the history no longer reaches back that far.
  eventsSince(typeKey, rv) {
    if (rv < this.compactedRv) return null;
    let lo = 0;
    let hi = this.history.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.history.at(mid).rv <= rv) lo = mid + 1;
      else hi = mid;
    }
    const out = [];
    for (let i = lo; i < this.history.length; i++) {
      const ev = this.history.at(i);
      if (ev.typeKey === typeKey) out.push(ev);
    }
    return out;
  }

  // The entries of one resource as they were at rv, in key order; 410 when compacted away.
  snapshot(typeKey, rv, namespace) {
    const current = this.list(typeKey, namespace);
    if (rv >= this.rv) return current;
    const later = this.eventsSince(typeKey, rv);
    if (later === null) {
      throw errors.expired(`The resourceVersion for the provided list is too old.`);
    }
    if (later.length === 0) return current;
    const map = new Map(current.map((e) => [e.key, e]));
    for (let i = later.length - 1; i >= 0; i--) {
      const ev = later[i];
      const key = ev.entry.key;
      if (namespace && !key.startsWith(`${namespace}/`)) continue;
      if (ev.type === 'ADDED') map.delete(key);
      else map.set(key, ev.prev);
    }
    return [...map.keys()].sort(byteCompare).map((k) => map.get(k));
  }

  subscribe(typeKey, fn) {
    if (!this.listeners.has(typeKey)) this.listeners.set(typeKey, new Set());
    this.listeners.get(typeKey).add(fn);
    return () => this.listeners.get(typeKey).delete(fn);
  }
}

module.exports = { Store, Entry, keyOf, byteCompare };
