'use strict';
// Object operations of the generic registry: create, update, patch, apply, delete with
// finalizers, grace and propagation, the status and scale subresources, and the bookkeeping
// every write shares (uid, generation, managed fields, resourceVersion checks).
const { uuid, rfc3339, randomSuffix, clone, isObject, deepEqual } = require('./util');
const { errors } = require('./status');
const { applyDefaults, validate } = require('./defaults');
const { mergePatch, jsonPatch, strategicMerge } = require('./patch');
const fields = require('./fields');
const { Shape } = require('./schema');

const PATCH_TYPES = {
  'application/json-patch+json': 'json',
  'application/merge-patch+json': 'merge',
  'application/strategic-merge-patch+json': 'strategic',
  'application/apply-patch+yaml': 'apply',
};
const SYSTEM_NAMESPACES = new Set(['default', 'kube-system', 'kube-public']);

function hasStatus(def) {
  return def.subresources.some((s) => s.name === 'status');
}

function shapeOf(def) {
  return new Shape(def.schema);
}

// The manager name the API server derives from the User-Agent when none is given.
function managerFrom(query, headers) {
  const m = query.get('fieldManager');
  if (m) return m;
  const ua = headers['user-agent'] || '';
  return ua.split('/')[0].slice(0, 128) || 'unknown';
}

class Objects {
  constructor(sim) {
    this.sim = sim;
    this.store = sim.store;
    this.ipCounter = 10;
  }

  allocateIp() {
    this.ipCounter += 1;
    return `10.96.${Math.floor(this.ipCounter / 250)}.${this.ipCounter % 250}`;
  }

  get(def, ns, name) {
    const e = this.store.get(def.key, def.namespaced ? ns : undefined, name);
    if (!e) throw errors.notFound(def, name);
    return e;
  }

  checkNamespace(def, ns, { creating }) {
    if (!def.namespaced) return;
    const nsEntry = this.store.get('/namespaces', undefined, ns);
    if (!nsEntry) {
      throw errors.notFound({ group: '', plural: 'namespaces' }, ns);
    }
    if (creating && nsEntry.obj.status && nsEntry.obj.status.phase === 'Terminating') {
      throw errors.forbidden(`unable to create new content in namespace ${ns} because it is being terminated`, {
        name: ns, kind: 'namespaces', causes: [{ reason: 'NamespaceTerminating',
          message: `namespace ${ns} is being terminated`, field: 'metadata.namespace' }] });
    }
  }

  // Checks the type fields and names of a body against the request.
  checkBody(def, ns, body, urlName) {
    if (!isObject(body)) throw errors.badRequest('the body of the request was in an unknown format');
    if (body.apiVersion !== undefined && body.apiVersion !== def.apiVersion) {
      throw errors.badRequest(`the API version in the data (${body.apiVersion}) does not match the expected API version (${def.apiVersion})`);
    }
    if (body.kind !== undefined && body.kind !== def.kind) {
      throw errors.badRequest(`the kind in the data (${body.kind}) does not match the expected kind (${def.kind})`);
    }
    body.apiVersion = def.apiVersion;
    body.kind = def.kind;
    if (!isObject(body.metadata)) body.metadata = {};
    const m = body.metadata;
    if (def.namespaced) {
      if (m.namespace && m.namespace !== ns) {
        throw errors.badRequest('the namespace of the provided object does not match the namespace sent on the request');
      }
      m.namespace = ns;
    } else {
      delete m.namespace;
    }
    if (urlName !== undefined && m.name !== undefined && m.name !== urlName) {
      throw errors.badRequest(`the name of the object (${m.name}) does not match the name on the URL (${urlName})`);
    }
    if (urlName !== undefined) m.name = urlName;
  }

  finishCreate(def, obj, { keepStatus = false } = {}) {
    const m = obj.metadata;
    if (!m.name && m.generateName) m.name = `${m.generateName}${randomSuffix()}`;
    if (!m.name) {
      throw errors.invalid(def, '', [{ reason: 'FieldValueRequired', message: 'Required value: name or generateName is required',
        field: 'metadata.name' }]);
    }
    m.uid = uuid();
    m.creationTimestamp = rfc3339();
    delete m.resourceVersion;
    delete m.deletionTimestamp;
    delete m.deletionGracePeriodSeconds;
    delete m.selfLink;
    if (def.gen) m.generation = 1;
    else delete m.generation;
    if (hasStatus(def) && !keepStatus) delete obj.status;
    applyDefaults(def, obj, this);
    validate(def, obj);
  }

  create(def, ns, body, { manager, dryRun, raw = false }) {
    this.checkBody(def, ns, body);
    if (!raw) this.checkNamespace(def, ns, { creating: true });
    const obj = clone(body);
    delete obj.metadata.managedFields;
    this.finishCreate(def, obj, { keepStatus: raw });
    if (this.store.get(def.key, obj.metadata.namespace, obj.metadata.name)) throw errors.alreadyExists(def, obj.metadata.name);
    if (!raw) fields.recordUpdate(undefined, obj, shapeOf(def), { manager, apiVersion: def.apiVersion, ignoreStatus: hasStatus(def) });
    if (dryRun) return { obj, created: true };
    const entry = this.store.put(def.key, obj);
    this.sim.afterWrite(def, 'ADDED', entry.obj, undefined);
    return { entry, obj: entry.obj, created: true };
  }

  // Stores the new state of an existing object (after update, patch or apply).
  commit(def, old, next, { manager, dryRun, subresource, managed = false, precondition }) {
    const oldObj = old.obj;
    if (precondition !== undefined && precondition !== '' && precondition !== oldObj.metadata.resourceVersion) {
      throw errors.modified(def, oldObj.metadata.name);
    }
    const m = next.metadata;
    for (const k of ['uid', 'creationTimestamp', 'deletionTimestamp', 'deletionGracePeriodSeconds', 'namespace']) {
      if (oldObj.metadata[k] === undefined) delete m[k];
      else m[k] = oldObj.metadata[k];
    }
    if (m.name !== oldObj.metadata.name) m.name = oldObj.metadata.name;
    if (subresource === 'status') {
      const merged = clone(oldObj);
      merged.status = next.status;
      merged.metadata.managedFields = next.metadata.managedFields;
      next = merged;
    } else if (hasStatus(def)) {
      if (oldObj.status === undefined) delete next.status;
      else next.status = clone(oldObj.status);
    }
    if (!subresource) {
      applyDefaults(def, next, this);
      validate(def, next);
    }
    if (def.gen) {
      const before = { ...oldObj, metadata: undefined, status: undefined };
      const after = { ...next, metadata: undefined, status: undefined };
      m.generation = (oldObj.metadata.generation || 1) + (deepEqual(before, after) ? 0 : 1);
    }
    if (!managed) {
      fields.recordUpdate(oldObj, next, shapeOf(def), { manager, apiVersion: def.apiVersion, subresource,
        ignoreStatus: hasStatus(def) && subresource !== 'status' });
    }
    next.metadata.resourceVersion = oldObj.metadata.resourceVersion;
    if (deepEqual(next, oldObj)) return { entry: old, obj: oldObj };
    if (dryRun) return { obj: next };
    if (next.metadata.deletionTimestamp && !(next.metadata.finalizers || []).length) {
      const gone = this.store.remove(def.key, next.metadata.namespace, next.metadata.name);
      this.sim.afterWrite(def, 'DELETED', gone.obj, oldObj);
      return { entry: gone, obj: gone.obj };
    }
    const entry = this.store.put(def.key, next);
    this.sim.afterWrite(def, 'MODIFIED', entry.obj, oldObj);
    return { entry, obj: entry.obj };
  }

  update(def, ns, name, body, opts) {
    this.checkBody(def, ns, body, name);
    const old = this.get(def, ns, name);
    const next = clone(body);
    const precondition = next.metadata.resourceVersion;
    if (precondition === undefined || precondition === '') {
      if (!opts.subresource && def.key === '/namespaces') throw errors.modified(def, name);
    }
    if (!opts.subresource || opts.subresource === 'status') {
      next.metadata.managedFields = old.obj.metadata.managedFields;
    }
    return this.commit(def, old, next, { ...opts, precondition });
  }

  patchType(def, contentType) {
    const type = PATCH_TYPES[(contentType || '').split(';')[0].trim().toLowerCase()];
    const accepted = ['application/json-patch+json', 'application/merge-patch+json', 'application/apply-patch+yaml'];
    if (!def.crd) accepted.push('application/strategic-merge-patch+json');
    if (!type || (type === 'strategic' && def.crd)) throw errors.unsupportedMediaType(contentType, accepted);
    return type;
  }

  // Applies a non-apply patch to a JSON object.
  applyPatch(def, type, current, patch) {
    if (type === 'json') return jsonPatch(current, patch);
    if (!isObject(patch)) throw errors.badRequest('json: cannot unmarshal array into Go value of type map[string]interface {}');
    if (type === 'merge') return mergePatch(current, patch);
    return strategicMerge(current, patch, shapeOf(def));
  }

  patch(def, ns, name, type, patch, opts) {
    if (type === 'apply') return this.applyConfig(def, ns, name, patch, opts);
    if (opts.force !== undefined) {
      throw errors.invalid({ group: 'meta.k8s.io', kind: 'PatchOptions' }, '',
        [{ reason: 'FieldValueForbidden', message: 'Forbidden: may not be specified for non-apply patch', field: 'force' }]);
    }
    const old = this.get(def, ns, name);
    const base = clone(old.obj);
    const patched = this.applyPatch(def, type, base, patch);
    if (!isObject(patched)) throw errors.badRequest('the patched object is not an object');
    this.checkBody(def, ns, patched, name);
    const precondition = isObject(patch.metadata) && patch.metadata.resourceVersion !== undefined
      ? patch.metadata.resourceVersion : undefined;
    patched.metadata.managedFields = old.obj.metadata.managedFields;
    return this.commit(def, old, patched, { ...opts, precondition });
  }

  applyConfig(def, ns, name, config, opts) {
    if (!opts.fieldManagerGiven) {
      throw errors.invalid({ group: 'meta.k8s.io', kind: 'PatchOptions' }, '',
        [{ reason: 'FieldValueRequired', message: 'Required value: is required for apply patch', field: 'fieldManager' }]);
    }
    if (!isObject(config)) throw errors.badRequest('error decoding YAML: the applied configuration is not an object');
    if (config.apiVersion === undefined || config.kind === undefined) {
      throw errors.badRequest(`invalid object type: ${config.apiVersion || ''}, Kind=${config.kind || ''}`);
    }
    this.checkBody(def, ns, config, name);
    const shape = shapeOf(def);
    const old = this.store.get(def.key, def.namespaced ? ns : undefined, name);
    const subresource = opts.subresource;
    const ignoreStatus = hasStatus(def) && subresource !== 'status';
    if (!old) {
      if (subresource) throw errors.notFound(def, name);
      this.checkNamespace(def, ns, { creating: true });
      const obj = fields.apply(undefined, config, shape, { manager: opts.manager, apiVersion: def.apiVersion, force: true, ignoreStatus });
      const managed = obj.metadata.managedFields;
      this.finishCreate(def, obj);
      obj.metadata.managedFields = managed;
      if (opts.dryRun) return { obj, created: true };
      const entry = this.store.put(def.key, obj);
      this.sim.afterWrite(def, 'ADDED', entry.obj, undefined);
      return { entry, obj: entry.obj, created: true };
    }
    const precondition = isObject(config.metadata) ? config.metadata.resourceVersion : undefined;
    const applyOpts = { manager: opts.manager, apiVersion: def.apiVersion, force: opts.force === true, ignoreStatus };
    let next;
    try {
      next = fields.apply(old.obj, config, shape, applyOpts);
    } catch (e) {
      if (!this.lastAppliedAllows(old.obj, e, shape, ignoreStatus, opts.manager)) throw e;
      next = fields.apply(old.obj, config, shape, { ...applyOpts, force: true });
    }
    next = this.updateLastApplied(old.obj, next, config, opts.manager);
    return this.commit(def, old, next, { ...opts, managed: true, precondition });
  }

  // kubectl's first server-side apply over a client-side applied object may take the fields
  // whose live values still match the last-applied annotation.
  lastAppliedAllows(live, err, shape, ignoreStatus, manager) {
    const causes = err.status && err.status.details && err.status.details.causes;
    const text = (live.metadata.annotations || {})['kubectl.kubernetes.io/last-applied-configuration'];
    if (manager !== 'kubectl' || !causes || !text) return false;
    let last;
    try { last = JSON.parse(text); } catch (e) { return false; }
    const allowed = fields.fieldSet(last, shape, { ignoreStatus }).difference(fields.compare(last, live, shape, { ignoreStatus }).modified);
    return causes.every((c) => allowed.has(c.field));
  }

  // kubectl's server-side apply keeps a client-side last-applied annotation in step.
  updateLastApplied(oldObj, next, config, manager) {
    const key = 'kubectl.kubernetes.io/last-applied-configuration';
    const ann = oldObj.metadata.annotations || {};
    if (manager !== 'kubectl' || !ann[key]) return next;
    const applied = clone(config);
    if (applied.metadata && applied.metadata.annotations) delete applied.metadata.annotations[key];
    next.metadata.annotations = { ...(next.metadata.annotations || {}), [key]: JSON.stringify(applied) };
    return next;
  }

  // Deletes one object: finalizers and graceful pod termination leave it in place, marked.
  delete(def, ns, name, options, { dryRun }) {
    const old = this.get(def, ns, name);
    const obj = old.obj;
    const pre = options.preconditions || {};
    if (pre.uid && pre.uid !== obj.metadata.uid) {
      throw errors.conflict(def, name, `Precondition failed: UID in precondition: ${pre.uid}, UID in object meta: ${obj.metadata.uid}`);
    }
    if (pre.resourceVersion && pre.resourceVersion !== obj.metadata.resourceVersion) {
      throw errors.conflict(def, name, `Precondition failed: ResourceVersion in precondition: ${pre.resourceVersion}, ResourceVersion in object meta: ${obj.metadata.resourceVersion}`);
    }
    if (def.key === '/namespaces' && SYSTEM_NAMESPACES.has(name)) {
      throw errors.forbidden(`namespaces "${name}" is forbidden: this namespace may not be deleted`,
        { name, kind: 'namespaces' });
    }
    const policy = options.propagationPolicy || (options.orphanDependents === true ? 'Orphan'
      : options.orphanDependents === false ? 'Background' : this.defaultPropagation(def));
    const grace = this.gracePeriod(def, obj, options);
    const next = clone(obj);
    const finalizers = [...(next.metadata.finalizers || [])];
    if (policy === 'Foreground' && !finalizers.includes('foregroundDeletion')) finalizers.push('foregroundDeletion');
    if (policy === 'Orphan' && !finalizers.includes('orphan') && this.sim.hasDependents(obj)) finalizers.push('orphan');
    const marked = Boolean(obj.metadata.deletionTimestamp);
    if (finalizers.length || grace > 0 || def.key === '/namespaces') {
      if (marked && !(grace > 0 && grace < (obj.metadata.deletionGracePeriodSeconds || 0))) {
        return { obj, entry: old, pending: true };
      }
      next.metadata.finalizers = finalizers.length ? finalizers : undefined;
      if (!next.metadata.finalizers) delete next.metadata.finalizers;
      const when = new Date(Date.now() + grace * 1000);
      next.metadata.deletionTimestamp = rfc3339(when);
      next.metadata.deletionGracePeriodSeconds = grace;
      if (def.key === '/namespaces') next.status = { ...(next.status || {}), phase: 'Terminating' };
      if (dryRun) return { obj: next, pending: true };
      const entry = this.store.put(def.key, next);
      this.sim.afterWrite(def, 'MODIFIED', entry.obj, obj, { deleting: { policy, grace } });
      return { obj: entry.obj, entry, pending: true };
    }
    if (dryRun) return { obj, deleted: true };
    const gone = this.store.remove(def.key, obj.metadata.namespace, name);
    this.sim.afterWrite(def, 'DELETED', gone.obj, obj, { deleting: { policy, grace } });
    return { obj: gone.obj, entry: gone, deleted: true };
  }

  defaultPropagation(def) {
    return def.key === 'batch/jobs' || def.key === 'batch/cronjobs' ? 'Orphan' : 'Background';
  }

  // Pods bound to a node end gracefully; everything else goes at once.
  gracePeriod(def, obj, options) {
    if (def.key !== '/pods') return 0;
    const phase = obj.status && obj.status.phase;
    if (!obj.spec || !obj.spec.nodeName || phase === 'Succeeded' || phase === 'Failed') return 0;
    let grace = options.gracePeriodSeconds;
    if (grace === undefined || grace === null) grace = obj.spec.terminationGracePeriodSeconds;
    if (grace === undefined || grace === null) grace = 30;
    return Math.max(0, Number(grace));
  }

  // The Scale object of a workload.
  scaleOf(def, obj) {
    const labels = (obj.spec && obj.spec.selector && (obj.spec.selector.matchLabels || obj.spec.selector)) || {};
    const selector = isObject(labels) ? Object.entries(labels).filter(([, v]) => typeof v === 'string')
      .map(([k, v]) => `${k}=${v}`).join(',') : '';
    const m = obj.metadata;
    return {
      kind: 'Scale', apiVersion: 'autoscaling/v1',
      metadata: { name: m.name, namespace: m.namespace, uid: m.uid, resourceVersion: m.resourceVersion,
        creationTimestamp: m.creationTimestamp },
      spec: { replicas: (obj.spec && obj.spec.replicas) || 0 },
      status: { replicas: (obj.status && obj.status.replicas) || 0, selector },
    };
  }

  writeScale(def, ns, name, scale, opts) {
    const old = this.get(def, ns, name);
    if (!isObject(scale) || !isObject(scale.spec) || !Number.isInteger(scale.spec.replicas) || scale.spec.replicas < 0) {
      const value = isObject(scale) && isObject(scale.spec) ? scale.spec.replicas : undefined;
      throw errors.invalid({ group: 'autoscaling', kind: 'Scale' }, name, [{ reason: 'FieldValueInvalid',
        message: `Invalid value: ${JSON.stringify(value === undefined ? 0 : value)}: must be greater than or equal to 0`,
        field: 'spec.replicas' }]);
    }
    const rv = isObject(scale.metadata) ? scale.metadata.resourceVersion : undefined;
    const next = clone(old.obj);
    next.spec = { ...(next.spec || {}), replicas: scale.spec.replicas };
    return this.commit(def, old, next, { ...opts, subresource: 'scale', precondition: rv });
  }
}

module.exports = { Objects, managerFrom, hasStatus, PATCH_TYPES };
