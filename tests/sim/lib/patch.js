'use strict';
// The three patch forms the API server accepts besides apply: JSON merge patch (RFC 7386),
// JSON patch (RFC 6902) and the strategic merge patch of built-in kinds.
const { isObject, clone, deepEqual } = require('./util');
const { status, StatusError, errors } = require('./status');

function mergePatch(target, patch) {
  if (!isObject(patch)) return clone(patch);
  const out = isObject(target) ? { ...target } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}

function unprocessable(message) {
  return new StatusError(status(422, 'Invalid', 'the server rejected our request due to an error in our request',
    { causes: [{ reason: 'UnexpectedServerResponse', message }] }));
}

function pointer(path) {
  if (path === '') return [];
  if (!path.startsWith('/')) throw unprocessable(`JSON pointer must be empty or start with a "/": ${path}`);
  return path.slice(1).split('/').map((p) => p.replace(/~1/g, '/').replace(/~0/g, '~'));
}

function jsonPatch(doc, ops) {
  if (!Array.isArray(ops)) throw errors.badRequest('json: cannot unmarshal object into Go value of type jsonpatch.Patch');
  let root = clone(doc);
  const parentOf = (parts, op, path) => {
    let cur = root;
    for (let i = 0; i < parts.length - 1; i++) {
      const p = parts[i];
      cur = Array.isArray(cur) ? cur[Number(p)] : isObject(cur) ? cur[p] : undefined;
      if (cur === undefined || cur === null) {
        throw unprocessable(`${op} operation does not apply: doc is missing path: "${path}": missing value`);
      }
    }
    return cur;
  };
  const getAt = (path, op) => {
    let cur = root;
    for (const p of pointer(path)) {
      cur = Array.isArray(cur) ? cur[Number(p)] : isObject(cur) ? cur[p] : undefined;
      if (cur === undefined) throw unprocessable(`${op} operation does not apply: doc is missing path: "${path}": missing value`);
    }
    return cur;
  };
  const remove = (path, op) => {
    const parts = pointer(path);
    const parent = parentOf(parts, op, path);
    const last = parts[parts.length - 1];
    if (Array.isArray(parent)) {
      const i = Number(last);
      if (!(i >= 0 && i < parent.length)) throw unprocessable(`${op} operation does not apply: doc is missing path: "${path}": missing value`);
      return parent.splice(i, 1)[0];
    }
    if (!isObject(parent) || !(last in parent)) {
      throw unprocessable(`${op} operation does not apply: doc is missing key: ${path}: missing value`);
    }
    const v = parent[last];
    delete parent[last];
    return v;
  };
  const add = (path, value, op) => {
    const parts = pointer(path);
    if (parts.length === 0) { root = value; return; }
    const parent = parentOf(parts, op, path);
    const last = parts[parts.length - 1];
    if (Array.isArray(parent)) {
      const i = last === '-' ? parent.length : Number(last);
      if (!(i >= 0 && i <= parent.length)) throw unprocessable(`${op} operation does not apply: doc is missing path: "${path}": missing value`);
      parent.splice(i, 0, value);
    } else if (isObject(parent)) parent[last] = value;
    else throw unprocessable(`${op} operation does not apply: doc is missing path: "${path}": missing value`);
  };
  for (const o of ops) {
    switch (o.op) {
      case 'add': add(o.path, clone(o.value), 'add'); break;
      case 'remove': remove(o.path, 'remove'); break;
      case 'replace': {
        const parts = pointer(o.path);
        if (parts.length === 0) { root = clone(o.value); break; }
        const parent = parentOf(parts, 'replace', o.path);
        const last = parts[parts.length - 1];
        if (Array.isArray(parent)) {
          const i = Number(last);
          if (!(i >= 0 && i < parent.length)) throw unprocessable(`replace operation does not apply: doc is missing key: ${o.path}: missing value`);
          parent[i] = clone(o.value);
        } else if (isObject(parent) && last in parent) parent[last] = clone(o.value);
        else throw unprocessable(`replace operation does not apply: doc is missing key: ${o.path}: missing value`);
        break;
      }
      case 'move': { const v = remove(o.from, 'move'); add(o.path, v, 'move'); break; }
      case 'copy': add(o.path, clone(getAt(o.from, 'copy')), 'copy'); break;
      case 'test': {
        let v;
        try { v = getAt(o.path, 'test'); } catch (e) { v = undefined; }
        if (!deepEqual(v, o.value)) throw unprocessable(`testing value ${o.path} failed: test failed`);
        break;
      }
      default: throw unprocessable(`Unexpected kind: ${o.op}`);
    }
  }
  return root;
}

// Strategic merge patch: maps merge, keyed lists merge by their patch merge key, primitive
// lists with the merge strategy form a union, every other list is replaced. Directives:
// $patch (replace/delete/merge), $retainKeys, $setElementOrder/<list>, $deleteFromPrimitiveList/<list>.
function strategicMerge(original, patch, shape, path = []) {
  if (!isObject(patch)) return clone(patch);
  const directive = patch.$patch;
  if (directive === 'replace') {
    const out = clone(patch);
    delete out.$patch;
    return out;
  }
  if (directive === 'delete') return undefined;
  let out = isObject(original) ? { ...original } : {};
  if (Array.isArray(patch.$retainKeys)) {
    const keep = new Set(patch.$retainKeys);
    for (const k of Object.keys(out)) if (!keep.has(k)) delete out[k];
  }
  const orders = {};
  for (const [k, v] of Object.entries(patch)) {
    if (k === '$patch' || k === '$retainKeys') continue;
    if (k.startsWith('$setElementOrder/')) { orders[k.slice(17)] = v; continue; }
    if (k.startsWith('$deleteFromPrimitiveList/')) {
      const field = k.slice(25);
      if (Array.isArray(out[field])) out[field] = out[field].filter((x) => !v.some((d) => deepEqual(d, x)));
      continue;
    }
    const childPath = [...path, k];
    if (v === null) { delete out[k]; continue; }
    if (Array.isArray(v)) {
      const merged = mergeList(out[k], v, shape.node(childPath), shape, childPath);
      if (merged === undefined) delete out[k];
      else out[k] = merged;
      continue;
    }
    if (isObject(v)) {
      const node = shape.node(childPath);
      const base = node.map === 'atomic' ? undefined : out[k];
      const merged = strategicMerge(base, v, shape, childPath);
      if (merged === undefined) delete out[k];
      else out[k] = merged;
      continue;
    }
    out[k] = v;
  }
  for (const [field, order] of Object.entries(orders)) {
    if (Array.isArray(out[field])) out[field] = applyOrder(out[field], order, shape.node([...path, field]));
  }
  return out;
}

function mergeList(original, patch, node, shape, path) {
  const orig = Array.isArray(original) ? original : [];
  if (patch.some((e) => isObject(e) && e.$patch === 'replace')) {
    return patch.filter((e) => !(isObject(e) && e.$patch === 'replace')).map(clone);
  }
  if (node.smpKey) {
    const key = node.smpKey;
    const out = orig.map(clone);
    for (const item of patch) {
      if (!isObject(item)) continue;
      const idx = out.findIndex((o) => isObject(o) && deepEqual(o[key], item[key]));
      if (item.$patch === 'delete') {
        if (idx >= 0) out.splice(idx, 1);
        continue;
      }
      if (idx >= 0) out[idx] = strategicMerge(out[idx], item, shape, path);
      else out.push(strategicMerge(undefined, item, shape, path));
    }
    return out;
  }
  if (node.smpMerge) {
    const out = [...orig];
    for (const item of patch) if (!out.some((o) => deepEqual(o, item))) out.push(item);
    return out;
  }
  return patch.map(clone);
}

function applyOrder(list, order, node) {
  const keyOf = (e) => (node.smpKey && isObject(e) ? JSON.stringify(e[node.smpKey]) : JSON.stringify(e));
  const orderKeys = order.map((o) => (node.smpKey && isObject(o) ? JSON.stringify(o[node.smpKey]) : JSON.stringify(o)));
  const rank = new Map(orderKeys.map((k, i) => [k, i]));
  const ranked = list.filter((e) => rank.has(keyOf(e))).sort((a, b) => rank.get(keyOf(a)) - rank.get(keyOf(b)));
  const rest = list.filter((e) => !rank.has(keyOf(e)));
  return [...ranked, ...rest];
}

module.exports = { mergePatch, jsonPatch, strategicMerge };
