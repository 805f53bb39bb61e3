'use strict';
// Discovery documents: /api, /apis, the per-version resource lists, and the aggregated
// documents (apidiscovery.k8s.io v2 and v2beta1) chosen by the Accept header.

const AGGREGATED = /application\/json;\s*g=apidiscovery\.k8s\.io;\s*v=(v2beta1|v2);\s*as=APIGroupDiscoveryList/;

function wantedAggregated(accept) {
  if (!accept) return null;
  // The first acceptable entry wins, as the server's content negotiation does.
  for (const part of accept.split(',')) {
    const m = AGGREGATED.exec(part.replace(/\s+/g, ''));
    if (m) return m[1];
    const t = part.trim().split(';')[0];
    if (t === 'application/json' || t === '*/*') return null;
  }
  return null;
}

function responseKind(def, s) {
  if (s && s.responseKind) return s.responseKind;
  return { group: '', version: '', kind: def.kind };
}

function aggregatedResource(def) {
  const r = {
    resource: def.plural,
    responseKind: { group: '', version: '', kind: def.kind },
    scope: def.namespaced ? 'Namespaced' : 'Cluster',
    singularResource: def.singular,
    verbs: def.verbs,
  };
  if (def.shortNames.length) r.shortNames = def.shortNames;
  if (def.categories.length) r.categories = def.categories;
  if (def.subresources.length) {
    r.subresources = def.subresources.map((s) => ({
      subresource: s.name,
      responseKind: s.responseKind ? s.responseKind : { group: '', version: '', kind: def.kind },
      verbs: s.verbs,
    }));
  }
  return r;
}

function aggregated(registry, core, version) {
  const items = [];
  for (const g of registry.groups()) {
    if ((g.name === '') !== core) continue;
    items.push({
      metadata: { name: g.name, creationTimestamp: null },
      versions: g.versions.map((v) => ({
        version: v,
        resources: registry.served().filter((d) => d.group === g.name && d.version === v)
          .sort((a, b) => (a.plural < b.plural ? -1 : 1)).map(aggregatedResource),
        freshness: 'Current',
      })),
    });
  }
  return { kind: 'APIGroupDiscoveryList', apiVersion: `apidiscovery.k8s.io/${version}`, metadata: {}, items };
}

function aggregatedType(version) {
  return `application/json;g=apidiscovery.k8s.io;v=${version};as=APIGroupDiscoveryList`;
}

function apiVersions(serverAddress) {
  return {
    kind: 'APIVersions', versions: ['v1'],
    serverAddressByClientCIDRs: [{ clientCIDR: '0.0.0.0/0', serverAddress }],
  };
}

function groupDoc(g) {
  const versions = g.versions.map((v) => ({ groupVersion: g.name ? `${g.name}/${v}` : v, version: v }));
  return { name: g.name, versions, preferredVersion: versions[0] };
}

function apiGroupList(registry) {
  const groups = registry.groups().filter((g) => g.name !== '').map(groupDoc);
  return { kind: 'APIGroupList', apiVersion: 'v1', groups };
}

function apiGroup(registry, name) {
  const g = registry.groups().find((x) => x.name === name);
  if (!g) return null;
  return { kind: 'APIGroup', apiVersion: 'v1', ...groupDoc(g) };
}

function resourceList(registry, group, version) {
  const defs = registry.served().filter((d) => d.group === group && d.version === version);
  if (!defs.length) return null;
  const resources = [];
  for (const d of defs.sort((a, b) => (a.plural < b.plural ? -1 : 1))) {
    const r = { name: d.plural, singularName: d.singular, namespaced: d.namespaced, kind: d.kind, verbs: d.verbs };
    if (d.shortNames.length) r.shortNames = d.shortNames;
    if (d.categories.length) r.categories = d.categories;
    resources.push(r);
    for (const s of d.subresources) {
      const rk = responseKind(d, s);
      const sr = { name: `${d.plural}/${s.name}`, singularName: '', namespaced: d.namespaced, kind: rk.kind, verbs: s.verbs };
      if (rk.group) sr.group = rk.group;
      if (rk.group || s.responseKind) sr.version = rk.version;
      resources.push(sr);
    }
  }
  const doc = { kind: 'APIResourceList', groupVersion: group ? `${group}/${version}` : version, resources };
  if (group) doc.apiVersion = 'v1';
  return doc;
}

module.exports = {
  wantedAggregated, aggregated, aggregatedType, apiVersions, apiGroupList, apiGroup, resourceList,
};
