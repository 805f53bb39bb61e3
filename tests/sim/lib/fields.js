'use strict';
// Field ownership for server-side apply: field sets in the structured-merge-diff model (paths
// of fields, list keys, set values), their FieldsV1 form, the managedFields entries of an
// object, and the apply merge with conflict detection.
const { isObject, deepEqual, clone, rfc3339 } = require('./util');
const { StatusError, status } = require('./status');

// Path element text as the apply conflict messages print it.
function valueText(v) {
  return typeof v === 'string' ? JSON.stringify(v) : JSON.stringify(v);
}

function sortedKeyObject(obj, keys) {
  const out = {};
  for (const k of [...keys].sort()) if (obj[k] !== undefined) out[k] = obj[k];
  return out;
}

// Element kinds: {f: name} | {k: {key: value}} | {v: value} | {i: index}
function elText(e) {
  if (e.f !== undefined) return `.${e.f}`;
  if (e.k !== undefined) return `[${Object.entries(e.k).map(([n, v]) => `${n}=${valueText(v)}`).join(',')}]`;
  if (e.v !== undefined) return `[=${valueText(e.v)}]`;
  return `[${e.i}]`;
}

function elFieldsV1(e) {
  if (e.f !== undefined) return `f:${e.f}`;
  if (e.k !== undefined) return `k:${JSON.stringify(e.k)}`;
  if (e.v !== undefined) return `v:${JSON.stringify(e.v)}`;
  return `i:${e.i}`;
}

function parseFieldsV1Key(k) {
  const tag = k.slice(0, 2);
  const rest = k.slice(2);
  if (tag === 'f:') return { f: rest };
  if (tag === 'k:') return { k: JSON.parse(rest) };
  if (tag === 'v:') return { v: JSON.parse(rest) };
  if (tag === 'i:') return { i: Number(rest) };
  return null;
}

class FieldSet {
  constructor() {
    this.paths = new Map(); // text -> {els, value}
  }
  add(els, value) {
    this.paths.set(els.map(elText).join(''), { els, value });
  }
  has(text) {
    return this.paths.has(text);
  }
  get size() {
    return this.paths.size;
  }
  union(other) {
    const out = new FieldSet();
    for (const [t, p] of this.paths) out.paths.set(t, p);
    for (const [t, p] of other.paths) out.paths.set(t, p);
    return out;
  }
  difference(other) {
    const out = new FieldSet();
    for (const [t, p] of this.paths) if (!other.paths.has(t)) out.paths.set(t, p);
    return out;
  }
  intersection(other) {
    const out = new FieldSet();
    for (const [t, p] of this.paths) if (other.paths.has(t)) out.paths.set(t, p);
    return out;
  }
  texts() {
    return [...this.paths.keys()];
  }

  toFieldsV1() {
    const root = {};
    const texts = [...this.paths.values()];
    const nodes = [];
    for (const { els } of texts) {
      let node = root;
      for (const e of els) {
        const k = elFieldsV1(e);
        if (!node[k]) node[k] = {};
        node = node[k];
      }
      nodes.push(node);
    }
    // A member that also has members below it is marked with ".".
    for (const node of nodes) if (Object.keys(node).some((k) => k !== '.')) node['.'] = {};
    return sortTree(root);
  }

  static fromFieldsV1(tree) {
    const out = new FieldSet();
    const walk = (node, els) => {
      const keys = Object.keys(node);
      if (els.length && (keys.length === 0 || keys.includes('.'))) out.add(els, undefined);
      for (const k of keys) {
        if (k === '.') continue;
        const e = parseFieldsV1Key(k);
        if (e) walk(node[k], [...els, e]);
      }
    };
    walk(tree || {}, []);
    return out;
  }
}

function sortTree(node) {
  const out = {};
  const keys = Object.keys(node).sort((a, b) => (a === '.' ? -1 : b === '.' ? 1 : a < b ? -1 : a > b ? 1 : 0));
  for (const k of keys) out[k] = sortTree(node[k]);
  return out;
}

const STRIPPED_META = ['name', 'namespace', 'uid', 'resourceVersion', 'generation', 'creationTimestamp',
  'managedFields', 'selfLink', 'deletionTimestamp', 'deletionGracePeriodSeconds'];

// The members of an object's field set. updateStyle adds the keyed lists and free-key maps
// themselves, as the sets of update operations (computed by comparison) carry them.
function fieldSet(obj, shape, { ignoreStatus = false, updateStyle = false } = {}) {
  const set = new FieldSet();
  const walk = (value, els, spath, isRoot) => {
    if (Array.isArray(value)) {
      const node = shape.node(spath);
      if (node.list === 'atomic') { set.add(els, JSON.stringify(value)); return; }
      if (updateStyle) set.add(els, '\u0000container');
      value.forEach((item, i) => {
        let e;
        if (node.list === 'map' && isObject(item)) e = { k: sortedKeyObject(item, node.keys) };
        else if (node.list === 'set') e = { v: item };
        else e = { i };
        const childEls = [...els, e];
        if (isObject(item)) {
          walkObject(item, childEls, spath, false);
          set.add(childEls, '\u0000member');
        } else set.add(childEls, JSON.stringify(item));
      });
      return;
    }
    if (isObject(value) && !isRoot) {
      const node = shape.node(spath);
      if (node.map === 'atomic') { set.add(els, JSON.stringify(value)); return; }
      if (Object.keys(value).length === 0) { set.add(els, '{}'); return; }
      if (node.map === 'granular') {
        if (updateStyle) set.add(els, '\u0000container');
        for (const [k, v] of Object.entries(value)) {
          const childEls = [...els, { f: k }];
          walk(v, childEls, [...spath, k], false);
          if (isObject(v) || Array.isArray(v)) set.add(childEls, '\u0000member');
        }
        return;
      }
      walkObject(value, els, spath, false);
      return;
    }
    if (isObject(value)) { walkObject(value, els, spath, true); return; }
    set.add(els, JSON.stringify(value));
  };
  const walkObject = (value, els, spath, isRoot) => {
    for (const [k, v] of Object.entries(value)) {
      if (isRoot && (k === 'apiVersion' || k === 'kind')) continue;
      if (isRoot && ignoreStatus && k === 'status') continue;
      if (v === undefined) continue;
      const childEls = [...els, { f: k }];
      if (isRoot && k === 'metadata' && isObject(v)) {
        const meta = { ...v };
        for (const s of STRIPPED_META) delete meta[s];
        if (Object.keys(meta).length) walkObject(meta, childEls, ['metadata'], false);
        continue;
      }
      if (v === null) { set.add(childEls, 'null'); continue; }
      walk(v, childEls, [...spath, k], false);
    }
  };
  walk(obj, [], [], true);
  return set;
}

// Added, modified and removed members between two objects.
function compare(before, after, shape, opts) {
  const a = fieldSet(before || {}, shape, opts);
  const b = fieldSet(after || {}, shape, opts);
  const added = b.difference(a);
  const removed = a.difference(b);
  const modified = new FieldSet();
  for (const [t, p] of b.paths) {
    const old = a.paths.get(t);
    if (old && old.value !== p.value) modified.paths.set(t, p);
  }
  return { added, removed, modified };
}

// The merge of an applied configuration into the live object.
function applyMerge(live, config, shape, spath = []) {
  if (!isObject(config)) return clone(config);
  const node = spath.length ? shape.node(spath) : { map: 'struct' };
  if (node.map === 'atomic' || !isObject(live)) return clone(config);
  const out = { ...live };
  for (const [k, v] of Object.entries(config)) {
    const child = [...spath, k];
    if (Array.isArray(v)) out[k] = mergeList(out[k], v, shape.node(child), shape, child);
    else if (isObject(v)) out[k] = applyMerge(out[k], v, shape, child);
    else out[k] = v;
  }
  return out;
}

function mergeList(live, config, node, shape, spath) {
  if (!Array.isArray(live) || node.list === 'atomic') return clone(config);
  if (node.list === 'set') {
    const out = [...live];
    for (const v of config) if (!out.some((x) => deepEqual(x, v))) out.push(v);
    return out;
  }
  const keyOf = (item) => JSON.stringify(sortedKeyObject(item, node.keys));
  const out = live.map(clone);
  for (const item of config) {
    const idx = out.findIndex((x) => isObject(x) && keyOf(x) === keyOf(item));
    if (idx >= 0) out[idx] = applyMerge(out[idx], item, shape, spath);
    else out.push(clone(item));
  }
  return out;
}

// Removes one member path from an object; false when it is not there.
function removePath(obj, els) {
  let cur = obj;
  for (let i = 0; i < els.length; i++) {
    const e = els[i];
    const last = i === els.length - 1;
    if (e.f !== undefined) {
      if (!isObject(cur) || !(e.f in cur)) return false;
      if (last) { delete cur[e.f]; return true; }
      cur = cur[e.f];
    } else {
      if (!Array.isArray(cur)) return false;
      const idx = e.k !== undefined
        ? cur.findIndex((x) => isObject(x) && Object.entries(e.k).every(([kk, vv]) => deepEqual(x[kk], vv)))
        : e.v !== undefined ? cur.findIndex((x) => deepEqual(x, e.v)) : e.i;
      if (idx < 0 || idx >= cur.length) return false;
      if (last) { cur.splice(idx, 1); return true; }
      cur = cur[idx];
    }
  }
  return false;
}

// Managers: entries as stored in metadata.managedFields, decoded to field sets.
function decodeManagers(obj) {
  return (obj.metadata.managedFields || []).map((m) => ({
    manager: m.manager, operation: m.operation, apiVersion: m.apiVersion, time: m.time,
    subresource: m.subresource, set: FieldSet.fromFieldsV1(m.fieldsV1),
  }));
}

function encodeManagers(managers) {
  const entries = managers.filter((m) => m.set.size > 0).map((m) => {
    const e = { manager: m.manager, operation: m.operation, apiVersion: m.apiVersion, time: m.time,
      fieldsType: 'FieldsV1', fieldsV1: m.set.toFieldsV1() };
    if (m.subresource) e.subresource = m.subresource;
    return e;
  });
  entries.sort((p, q) => {
    if (p.operation !== q.operation) return p.operation < q.operation ? -1 : 1;
    const pt = Date.parse(p.time) || 0;
    const qt = Date.parse(q.time) || 0;
    if (pt !== qt) return pt - qt;
    if (p.manager !== q.manager) return p.manager < q.manager ? -1 : 1;
    if (p.apiVersion !== q.apiVersion) return p.apiVersion < q.apiVersion ? -1 : 1;
    return (p.subresource || '') < (q.subresource || '') ? -1 : 1;
  });
  return entries;
}

function sameManager(m, manager, operation, subresource, apiVersion) {
  return m.manager === manager && m.operation === operation && (m.subresource || '') === (subresource || '') &&
    (operation === 'Apply' || m.apiVersion === apiVersion);
}

function printManager(m) {
  let s = JSON.stringify(m.manager);
  if (m.subresource) s += ` with subresource ${JSON.stringify(m.subresource)}`;
  if (m.operation === 'Update') s += ` using ${m.apiVersion}`;
  return s;
}

function conflictError(conflicts) {
  const causes = conflicts.map((c) => ({ reason: 'FieldManagerConflict', message: `conflict with ${printManager(c.manager)}`,
    field: c.path }));
  let message;
  if (conflicts.length === 1) {
    message = `Apply failed with 1 conflict: conflict with ${printManager(conflicts[0].manager)}: ${conflicts[0].path}`;
  } else {
    const by = new Map();
    for (const c of conflicts) {
      const key = printManager(c.manager);
      if (!by.has(c.manager.manager)) by.set(c.manager.manager, { label: key, paths: [] });
      by.get(c.manager.manager).paths.push(c.path);
    }
    const parts = [];
    for (const name of [...by.keys()].sort()) {
      parts.push(`conflicts with ${by.get(name).label}:`);
      for (const p of by.get(name).paths) parts.push(`- ${p}`);
    }
    message = `Apply failed with ${conflicts.length} conflicts: ${parts.join('\n')}`;
  }
  return new StatusError(status(409, 'Conflict', message, { causes }));
}

// Records an update (create, update, patch) by a manager: it takes the changed fields.
function recordUpdate(before, after, shape, { manager, apiVersion, subresource, ignoreStatus, now = new Date() }) {
  const managers = before ? decodeManagers(before) : [];
  const opts = { ignoreStatus, updateStyle: true };
  const cmp = compare(before, after, shape, opts);
  const changed = cmp.added.union(cmp.modified);
  for (const m of managers) {
    if (sameManager(m, manager, 'Update', subresource, apiVersion)) continue;
    m.set = m.set.difference(changed).difference(cmp.removed);
  }
  let mine = managers.find((m) => sameManager(m, manager, 'Update', subresource, apiVersion));
  if (!mine && changed.size) {
    mine = { manager, operation: 'Update', apiVersion, subresource, set: new FieldSet() };
    managers.push(mine);
  }
  if (mine && (changed.size || cmp.removed.size)) {
    mine.set = mine.set.difference(cmp.removed).union(changed);
    mine.time = rfc3339(now);
  }
  after.metadata.managedFields = encodeManagers(managers);
  return after;
}

// Server-side apply of config onto live (undefined for a create). Returns the new object.
function apply(live, config, shape, { manager, apiVersion, force, ignoreStatus, now = new Date() }) {
  const managers = live ? decodeManagers(live) : [];
  if (live && managers.length === 0) {
    managers.push({ manager: 'before-first-apply', operation: 'Update', apiVersion, time: rfc3339(now),
      set: fieldSet(live, shape, { ignoreStatus, updateStyle: true }) });
  }
  const base = live ? clone(live) : {};
  delete (base.metadata || {}).managedFields;
  const cfg = clone(config);
  if (ignoreStatus) delete cfg.status;
  let merged = applyMerge(base, cfg, shape);
  const applied = fieldSet(cfg, shape, { ignoreStatus });
  const mine = managers.find((m) => m.manager === manager && m.operation === 'Apply' && !m.subresource);
  const others = managers.filter((m) => m !== mine);
  // Fields this manager applied before and no longer applies go, unless someone else owns them.
  if (mine) {
    const keep = others.reduce((acc, m) => acc.union(m.set), applied);
    const drop = mine.set.difference(keep);
    const keepTexts = keep.texts();
    const paths = [...drop.paths.entries()].sort((x, y) => y[1].els.length - x[1].els.length);
    for (const [text, p] of paths) {
      if (keepTexts.some((t) => t.startsWith(text) && t !== text)) continue;
      removePath(merged, p.els);
    }
  }
  const cmp = compare(live || {}, merged, shape, { ignoreStatus });
  const changed = cmp.added.union(cmp.modified);
  const conflicts = [];
  for (const m of others) {
    for (const text of m.set.intersection(changed).texts()) conflicts.push({ manager: m, path: text });
  }
  if (conflicts.length && !force) throw conflictError(conflicts);
  for (const m of others) m.set = m.set.difference(changed).difference(cmp.removed);
  const entry = mine || { manager, operation: 'Apply', apiVersion };
  entry.apiVersion = apiVersion;
  entry.set = applied;
  if (!mine || changed.size || cmp.removed.size || !deepEqual(mine.set.texts().sort(), applied.texts().sort())) {
    entry.time = rfc3339(now);
  }
  if (!mine) managers.push(entry);
  merged.metadata = merged.metadata || {};
  merged.metadata.managedFields = encodeManagers(managers);
  return merged;
}

module.exports = { FieldSet, fieldSet, compare, apply, recordUpdate, applyMerge, decodeManagers, encodeManagers };
