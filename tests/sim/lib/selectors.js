'use strict';
// Label and field selectors with the syntax, validation and supported fields of the API server.
const { errors } = require('./status');
const { getPath } = require('./util');

const LABEL_VALUE = /^(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?$/;
const NAME_PART = /^([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]$/;
const DNS_SUBDOMAIN = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$/;

function validateKey(key) {
  const parts = key.split('/');
  if (parts.length > 2) return `name part must consist of alphanumeric characters, '-', '_' or '.'`;
  const name = parts[parts.length - 1];
  if (parts.length === 2 && (!parts[0] || parts[0].length > 253 || !DNS_SUBDOMAIN.test(parts[0]))) {
    return 'prefix part a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, ' +
      "'-' or '.', and must start and end with an alphanumeric character";
  }
  if (!name) return 'name part must be non-empty';
  if (name.length > 63) return 'name part must be no more than 63 characters';
  if (!NAME_PART.test(name)) {
    return "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end " +
      'with an alphanumeric character';
  }
  return null;
}

function validateValue(v) {
  if (v.length > 63) return 'must be no more than 63 characters';
  if (!LABEL_VALUE.test(v)) {
    return "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', " +
      'and must start and end with an alphanumeric character';
  }
  return null;
}

// Tokenizer of the label selector grammar.
function tokenize(text) {
  const tokens = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === ' ' || c === '\t') { i++; continue; }
    const two = text.slice(i, i + 2);
    if (two === '==' || two === '!=') { tokens.push(two); i += 2; continue; }
    if ('=!(),<>'.includes(c)) { tokens.push(c); i++; continue; }
    let j = i;
    while (j < text.length && !' \t=!(),<>'.includes(text[j])) j++;
    tokens.push({ id: text.slice(i, j) });
    i = j;
  }
  return tokens;
}

function parseLabelSelector(text) {
  const reqs = [];
  if (text === undefined || text.trim() === '') return reqs;
  const tokens = tokenize(text);
  let p = 0;
  const fail = (msg) => { throw errors.badRequest(`unable to parse requirement: ${msg}`); };
  const peek = () => tokens[p];
  const ident = () => {
    const t = tokens[p];
    if (!t || typeof t !== 'object') fail(`found '${t === undefined ? '' : t}', expected: identifier`);
    p++;
    return t.id;
  };
  while (p < tokens.length) {
    let op;
    let key;
    let values = [];
    if (peek() === '!') {
      p++;
      key = ident();
      op = '!';
    } else {
      key = ident();
      const t = peek();
      if (t === undefined || t === ',') op = 'exists';
      else if (t === '=' || t === '==' || t === '!=') {
        p++;
        op = t === '!=' ? '!=' : '=';
        const v = peek();
        values = [v && typeof v === 'object' ? (p++, v.id) : ''];
      } else if (t === '<' || t === '>') {
        p++;
        op = t;
        const v = ident();
        if (!/^-?\d+$/.test(v)) fail(`for 'Gt', 'Lt' operators, the value must be an integer`);
        values = [v];
      } else if (typeof t === 'object' && (t.id === 'in' || t.id === 'notin')) {
        p++;
        op = t.id;
        if (peek() !== '(') fail(`found '${peek() || ''}', expected: '('`);
        p++;
        for (;;) {
          const v = peek();
          if (v === ')') { p++; break; }
          if (v === ',') { values.push(''); p++; continue; }
          if (!v || typeof v !== 'object') fail(`found '${v || ''}', expected: ',', ')' or identifier`);
          values.push(v.id);
          p++;
          if (peek() === ',') p++;
        }
      } else {
        fail(`found '${typeof t === 'object' ? t.id : t}', expected: in, notin, =, ==, !=, gt, lt`);
      }
    }
    const keyErr = validateKey(key);
    if (keyErr) fail(`key: Invalid value: "${key}": ${keyErr}`);
    values.forEach((v, i) => {
      const err = validateValue(v);
      if (err) fail(`values[${i}][${key}]: Invalid value: "${v}": ${err}`);
    });
    reqs.push({ key, op, values });
    if (p < tokens.length) {
      if (tokens[p] !== ',') fail(`found '${typeof tokens[p] === 'object' ? tokens[p].id : tokens[p]}', expected: ','`);
      p++;
      if (p >= tokens.length) fail(`found '', expected: identifier`);
    }
  }
  return reqs;
}

function matchLabels(reqs, labels = {}) {
  labels = labels || {};
  return reqs.every((r) => {
    const has = Object.prototype.hasOwnProperty.call(labels, r.key);
    const v = labels[r.key];
    switch (r.op) {
      case 'exists': return has;
      case '!': return !has;
      case '=': return has && v === r.values[0];
      case '!=': return !has || v !== r.values[0];
      case 'in': return has && r.values.includes(v);
      case 'notin': return !has || !r.values.includes(v);
      case '>': return has && /^-?\d+$/.test(v) && Number(v) > Number(r.values[0]);
      case '<': return has && /^-?\d+$/.test(v) && Number(v) < Number(r.values[0]);
      default: return false;
    }
  });
}

// A label selector object (matchLabels / matchExpressions) as a matcher; null matches nothing.
function selectorMatcher(sel) {
  if (!sel) return () => false;
  const reqs = [];
  for (const [k, v] of Object.entries(sel.matchLabels || {})) reqs.push({ key: k, op: '=', values: [v] });
  for (const e of sel.matchExpressions || []) {
    const op = { In: 'in', NotIn: 'notin', Exists: 'exists', DoesNotExist: '!' }[e.operator];
    reqs.push({ key: e.key, op, values: e.values || [] });
  }
  return (labels) => matchLabels(reqs, labels);
}

// Field selector terms: key=value, key==value, key!=value, with backslash escapes in values.
function parseFieldSelector(text) {
  const terms = [];
  if (text === undefined || text.trim() === '') return terms;
  const parts = [];
  let cur = '';
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '\\' && i + 1 < text.length) { cur += text[i] + text[i + 1]; i++; continue; }
    if (text[i] === ',') { parts.push(cur); cur = ''; continue; }
    cur += text[i];
  }
  parts.push(cur);
  for (const part of parts) {
    const m = /^([^=!]*)(==|!=|=)(.*)$/.exec(part);
    if (!m) throw errors.badRequest(`invalid selector: '${text}'; can't understand '${part}'`);
    const value = m[3].replace(/\\(.)/g, '$1');
    terms.push({ field: m[1].trim(), op: m[2] === '!=' ? '!=' : '=', value });
  }
  return terms;
}

const EVENT_FIELDS = {
  'involvedObject.kind': 'involvedObject.kind', 'involvedObject.namespace': 'involvedObject.namespace',
  'involvedObject.name': 'involvedObject.name', 'involvedObject.uid': 'involvedObject.uid',
  'involvedObject.apiVersion': 'involvedObject.apiVersion',
  'involvedObject.resourceVersion': 'involvedObject.resourceVersion',
  'involvedObject.fieldPath': 'involvedObject.fieldPath', reason: 'reason', type: 'type',
  reportingComponent: 'reportingComponent', source: 'source.component',
};

// Field labels each resource supports, mapped to where the value lives in the object.
const FIELDS = {
  '/pods': {
    'spec.nodeName': 'spec.nodeName', 'spec.restartPolicy': 'spec.restartPolicy',
    'spec.schedulerName': 'spec.schedulerName', 'spec.serviceAccountName': 'spec.serviceAccountName',
    'spec.hostNetwork': (o) => String(Boolean(o.spec && o.spec.hostNetwork)), 'status.phase': 'status.phase',
    'status.podIP': 'status.podIP', 'status.nominatedNodeName': 'status.nominatedNodeName',
  },
  '/events': EVENT_FIELDS,
  'events.k8s.io/events': {
    ...EVENT_FIELDS,
    'regarding.kind': 'regarding.kind', 'regarding.namespace': 'regarding.namespace',
    'regarding.name': 'regarding.name', 'regarding.uid': 'regarding.uid',
    'regarding.apiVersion': 'regarding.apiVersion', 'regarding.resourceVersion': 'regarding.resourceVersion',
    'regarding.fieldPath': 'regarding.fieldPath', reportingController: 'reportingController',
    'involvedObject.kind': 'regarding.kind', 'involvedObject.namespace': 'regarding.namespace',
    'involvedObject.name': 'regarding.name', 'involvedObject.uid': 'regarding.uid',
    reportingComponent: 'reportingController', source: 'deprecatedSource.component',
  },
  '/secrets': { type: 'type' },
  '/nodes': { 'spec.unschedulable': (o) => String(Boolean(o.spec && o.spec.unschedulable)) },
  '/namespaces': { 'status.phase': 'status.phase' },
  '/replicationcontrollers': { 'status.replicas': (o) => String((o.status && o.status.replicas) || 0) },
  'apps/replicasets': { 'status.replicas': (o) => String((o.status && o.status.replicas) || 0) },
  'batch/jobs': { 'status.successful': (o) => String((o.status && o.status.successful) || 0) },
  '/services': { 'spec.clusterIP': 'spec.clusterIP', 'spec.type': 'spec.type' },
};

// Checks the terms against the resource's fields and returns a matcher of objects.
function fieldMatcher(terms, typeKey) {
  if (terms.length === 0) return null;
  const fields = FIELDS[typeKey] || {};
  const getters = terms.map((t) => {
    let getter;
    if (t.field === 'metadata.name') getter = (o) => o.metadata.name;
    else if (t.field === 'metadata.namespace') getter = (o) => o.metadata.namespace || '';
    else if (fields[t.field] !== undefined) {
      const f = fields[t.field];
      getter = typeof f === 'function' ? f : (o) => {
        const v = getPath(o, f);
        return v === undefined || v === null ? '' : String(v);
      };
    } else {
      throw errors.badRequest(`field label not supported: ${t.field}`);
    }
    return { ...t, getter };
  });
  return (obj) => getters.every((g) => (g.getter(obj) === g.value) === (g.op === '='));
}

module.exports = {
  parseLabelSelector, matchLabels, selectorMatcher, parseFieldSelector, fieldMatcher, validateValue, validateKey,
};
