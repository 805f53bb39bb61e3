'use strict';
// OpenAPI v3 documents: the index of group versions and, per group version, the operations of
// each kind with their query parameters. Clients read them to learn that the server validates
// fields itself (the fieldValidation parameter); no object schemas are published.
const crypto = require('crypto');

function gvPath(group, version) {
  return group ? `apis/${group}/${version}` : `api/${version}`;
}

function param(name) {
  return { name, in: 'query', description: name, schema: { type: 'string', uniqueItems: true } };
}

function index(registry) {
  const paths = {};
  for (const g of registry.groups()) {
    for (const v of g.versions) {
      const p = gvPath(g.name, v);
      const hash = crypto.createHash('sha512').update(JSON.stringify(document(registry, g.name, v))).digest('hex').slice(0, 128).toUpperCase();
      paths[p] = { serverRelativeURL: `/openapi/v3/${p}?hash=${hash}` };
    }
  }
  return { paths };
}

function document(registry, group, version) {
  const defs = registry.served().filter((d) => d.group === group && d.version === version);
  if (!defs.length) return null;
  const paths = {};
  for (const d of defs) {
    const base = `/${gvPath(group, version)}${d.namespaced ? '/namespaces/{namespace}' : ''}/${d.plural}`;
    const gvk = { group, version, kind: d.kind };
    const op = (action, params) => ({ tags: [], operationId: `${action}${d.kind}`, 'x-kubernetes-action': action,
      'x-kubernetes-group-version-kind': gvk, parameters: params.map(param),
      responses: { 200: { description: 'OK' } } });
    const write = ['dryRun', 'fieldManager', 'fieldValidation'];
    if (d.virtual && !d.verbs.includes('get')) {
      paths[base] = { post: op('post', write) };
      continue;
    }
    paths[base] = { get: op('list', ['labelSelector', 'fieldSelector', 'limit', 'continue', 'resourceVersion', 'watch']),
      post: op('post', write) };
    paths[`${base}/{name}`] = { get: op('get', []), put: op('put', write), patch: op('patch', [...write, 'force']),
      delete: op('delete', ['dryRun', 'gracePeriodSeconds', 'propagationPolicy']) };
  }
  return { openapi: '3.0.0', info: { title: 'Kubernetes', version: 'unversioned' }, paths, components: { schemas: {} } };
}

module.exports = { index, document };
