'use strict';
// CustomResourceDefinitions: a created CRD is accepted and established at once and its kinds
// are served in every served version; deleting it removes the kinds and their objects.
const { finish } = require('./resources');
const { rfc3339, clone } = require('./util');

class Crds {
  constructor(sim) {
    this.sim = sim;
    this.served = new Map(); // crd name -> [{group, version, plural}]
  }

  sync(type, crd) {
    const name = crd.metadata.name;
    for (const d of this.served.get(name) || []) this.sim.registry.remove(d.group, d.version, d.plural);
    this.served.delete(name);
    if (type === 'DELETED' || crd.metadata.deletionTimestamp) {
      if (type === 'DELETED') this.dropObjects(crd);
      return;
    }
    const spec = crd.spec || {};
    const names = spec.names || {};
    const added = [];
    const storage = (spec.versions || []).find((v) => v.storage) || (spec.versions || [])[0];
    for (const v of spec.versions || []) {
      if (v.served === false) continue;
      const subresources = [];
      if (v.subresources && v.subresources.status) subresources.push({ name: 'status', verbs: ['get', 'patch', 'update'] });
      if (v.subresources && v.subresources.scale) {
        subresources.push({ name: 'scale', verbs: ['get', 'patch', 'update'],
          responseKind: { group: 'autoscaling', version: 'v1', kind: 'Scale' }, paths: v.subresources.scale });
      }
      const def = finish({
        group: spec.group, version: v.name, kind: names.kind, plural: names.plural, singular: names.singular,
        namespaced: spec.scope !== 'Cluster', shortNames: names.shortNames, categories: names.categories,
        listKind: names.listKind, subresources, gen: true, crd: name,
        storageVersion: storage ? storage.name : v.name,
        schema: v.schema && v.schema.openAPIV3Schema, printerColumns: v.additionalPrinterColumns || [],
      });
      this.sim.registry.add(def);
      added.push(def);
    }
    this.served.set(name, added);
    if (!crd.status || !(crd.status.conditions || []).some((c) => c.type === 'Established')) {
      setImmediate(() => this.establish(name));
    }
  }

  establish(name) {
    const def = this.sim.registry.lookup('apiextensions.k8s.io', 'v1', 'customresourcedefinitions');
    const e = this.sim.store.get(def.key, undefined, name);
    if (!e) return;
    const next = clone(e.obj);
    const now = rfc3339();
    const cond = (type, reason, message) => ({ type, status: 'True', lastTransitionTime: now, reason, message });
    next.status = {
      conditions: [cond('NamesAccepted', 'NoConflicts', 'no conflicts found'),
        cond('Established', 'InitialNamesAccepted', 'the initial names have been accepted')],
      acceptedNames: { ...(next.spec.names || {}) },
      storedVersions: (next.spec.versions || []).filter((v) => v.storage).map((v) => v.name),
    };
    const entry = this.sim.store.put(def.key, next);
    this.sim.controllers.observe(def, 'MODIFIED', entry.obj, e.obj);
  }

  dropObjects(crd) {
    const key = `${crd.spec.group}/${crd.spec.names.plural}`;
    for (const e of this.sim.store.list(key)) this.sim.store.remove(key, e.obj.metadata.namespace, e.obj.metadata.name);
  }

  // Custom resources are stored once per group and plural: other versions show their apiVersion.
  converter(def) {
    if (!def.crd || def.version === def.storageVersion) return null;
    return (obj) => ({ ...obj, apiVersion: def.apiVersion });
  }
}

module.exports = { Crds };
