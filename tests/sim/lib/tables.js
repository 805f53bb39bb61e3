'use strict';
// Server-side printing: the meta.k8s.io Table that kubectl get asks for, with the columns the
// API server's printers use for the built-in kinds and the printer columns of CRDs.
const { age, getPath } = require('./util');

const NAME_DESC = 'Name must be unique within a namespace. Is required when creating resources, although some ' +
  'resources may allow a client to request the generation of an appropriate name automatically. Name is ' +
  'primarily intended for creation idempotence and configuration definition. Cannot be updated. More info: ' +
  'https://kubernetes.io/docs/concepts/overview/working-with-objects/names#names';
const CREATED_DESC = 'CreationTimestamp is a timestamp representing the server time when this object was created. ' +
  'It is not guaranteed to be set in happens-before order across separate operations. Clients may not set this ' +
  'value. It is represented in RFC3339 form and is in UTC.\n\nPopulated by the system. Read-only. Null for lists. ' +
  'More info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata';

function col(name, opts = {}) {
  return {
    name, type: opts.type || 'string', format: opts.format || '', description: opts.description || name,
    priority: opts.priority || 0,
  };
}
const NAME = col('Name', { format: 'name', description: NAME_DESC });
const AGE = col('Age', { description: CREATED_DESC });
const none = (v) => (v === undefined || v === null || v === '' ? '<none>' : v);

function containersOf(spec) {
  return (spec && spec.containers) || [];
}
function names(spec) {
  return containersOf(spec).map((c) => c.name).join(',');
}
function images(spec) {
  return containersOf(spec).map((c) => c.image).join(',');
}
function selectorText(sel) {
  if (!sel) return '<none>';
  const parts = Object.entries(sel.matchLabels || {}).map(([k, v]) => `${k}=${v}`);
  for (const e of sel.matchExpressions || []) {
    const op = { In: 'in', NotIn: 'notin' }[e.operator];
    if (op) parts.push(`${e.key} ${op} (${(e.values || []).join(',')})`);
    else if (e.operator === 'Exists') parts.push(e.key);
    else parts.push(`!${e.key}`);
  }
  return parts.length ? parts.join(',') : '<none>';
}
function mapText(m) {
  const parts = Object.entries(m || {}).map(([k, v]) => `${k}=${v}`);
  return parts.length ? parts.sort().join(',') : '<none>';
}

function podStatus(pod) {
  const st = pod.status || {};
  let reason = st.phase || 'Pending';
  if (st.reason) reason = st.reason;
  const specs = containersOf(pod.spec);
  let ready = 0;
  let restarts = 0;
  let lastRestart = null;
  let initializing = false;
  const inits = st.initContainerStatuses || [];
  inits.forEach((c, i) => {
    restarts += c.restartCount || 0;
    const t = c.state && c.state.terminated;
    const w = c.state && c.state.waiting;
    if (t && t.exitCode === 0) return;
    if (t) {
      reason = t.reason ? `Init:${t.reason}` : t.signal ? `Init:Signal:${t.signal}` : `Init:ExitCode:${t.exitCode}`;
      initializing = true;
    } else if (w && w.reason && w.reason !== 'PodInitializing') {
      reason = `Init:${w.reason}`;
      initializing = true;
    } else if (!initializing) {
      reason = `Init:${i}/${((pod.spec && pod.spec.initContainers) || []).length}`;
      initializing = true;
    }
  });
  if (!initializing) {
    let hasRunning = false;
    const statuses = st.containerStatuses || [];
    for (let i = statuses.length - 1; i >= 0; i--) {
      const c = statuses[i];
      restarts += c.restartCount || 0;
      const last = c.lastState && c.lastState.terminated;
      if (last && last.finishedAt && (!lastRestart || last.finishedAt > lastRestart)) lastRestart = last.finishedAt;
      const s = c.state || {};
      if (s.waiting && s.waiting.reason) reason = s.waiting.reason;
      else if (s.terminated && s.terminated.reason) reason = s.terminated.reason;
      else if (s.terminated) reason = s.terminated.signal ? `Signal:${s.terminated.signal}` : `ExitCode:${s.terminated.exitCode}`;
      else if (c.ready && s.running) { hasRunning = true; ready++; }
    }
    if (reason === 'Completed' && hasRunning) {
      const readyCond = (st.conditions || []).find((c) => c.type === 'Ready');
      reason = readyCond && readyCond.status === 'True' ? 'Running' : 'NotReady';
    }
  }
  if (pod.metadata.deletionTimestamp) reason = st.reason === 'NodeLost' ? 'Unknown' : 'Terminating';
  let restartText = String(restarts);
  if (lastRestart && restarts) restartText = `${restarts} (${age(lastRestart)} ago)`;
  return { ready: `${ready}/${specs.length}`, reason, restarts: restartText };
}

const PRINTERS = {
  '/pods': {
    columns: [NAME, col('Ready', { description: 'The aggregate readiness state of this pod for accepting traffic.' }),
      col('Status', { description: 'The aggregate status of the containers in this pod.' }),
      col('Restarts', { description: 'The number of times the containers in this pod have been restarted and when the last container in this pod has restarted.' }),
      AGE, col('IP', { priority: 1, description: 'IP address allocated to the pod. Routable at least within the cluster. Empty if not yet allocated.' }),
      col('Node', { priority: 1, description: "NodeName is a request to schedule this pod onto a specific node." }),
      col('Nominated Node', { priority: 1, description: 'nominatedNodeName is set only when this pod preempts other pods on the node.' }),
      col('Readiness Gates', { priority: 1, description: 'If specified, all readiness gates will be evaluated for pod readiness.' })],
    cells(o) {
      const s = podStatus(o);
      const st = o.status || {};
      const gates = (o.spec && o.spec.readinessGates) || [];
      let gateText = '<none>';
      if (gates.length) {
        const ok = gates.filter((g) => (st.conditions || []).some((c) => c.type === g.conditionType && c.status === 'True'));
        gateText = `${ok.length}/${gates.length}`;
      }
      return [o.metadata.name, s.ready, s.reason, s.restarts, age(o.metadata.creationTimestamp), none(st.podIP),
        none(o.spec && o.spec.nodeName), none(st.nominatedNodeName), gateText];
    },
  },
  '/nodes': {
    columns: [NAME, col('Status'), col('Roles'), AGE, col('Version'), col('Internal-IP', { priority: 1 }),
      col('External-IP', { priority: 1 }), col('OS-Image', { priority: 1 }), col('Kernel-Version', { priority: 1 }),
      col('Container-Runtime', { priority: 1 })],
    cells(o) {
      const st = o.status || {};
      const readyCond = (st.conditions || []).find((c) => c.type === 'Ready');
      const conds = [readyCond && readyCond.status === 'True' ? 'Ready' : 'NotReady'];
      if (o.spec && o.spec.unschedulable) conds.push('SchedulingDisabled');
      const roles = Object.keys(o.metadata.labels || {}).filter((k) => k.startsWith('node-role.kubernetes.io/'))
        .map((k) => k.slice('node-role.kubernetes.io/'.length)).sort();
      const addr = (t) => ((st.addresses || []).find((a) => a.type === t) || {}).address;
      const info = st.nodeInfo || {};
      return [o.metadata.name, conds.join(','), roles.length ? roles.join(',') : '<none>', age(o.metadata.creationTimestamp),
        info.kubeletVersion || '', none(addr('InternalIP')), none(addr('ExternalIP')), info.osImage || '<unknown>',
        info.kernelVersion || '<unknown>', info.containerRuntimeVersion || '<unknown>'];
    },
  },
  '/namespaces': {
    columns: [NAME, col('Status', { description: 'The status of the namespace' }), AGE],
    cells: (o) => [o.metadata.name, (o.status && o.status.phase) || 'Active', age(o.metadata.creationTimestamp)],
  },
  '/services': {
    columns: [NAME, col('Type'), col('Cluster-IP'), col('External-IP'), col('Port(s)'), AGE, col('Selector', { priority: 1 })],
    cells(o) {
      const spec = o.spec || {};
      const type = spec.type || 'ClusterIP';
      const lb = ((o.status && o.status.loadBalancer && o.status.loadBalancer.ingress) || []).map((i) => i.ip || i.hostname);
      let ext = (spec.externalIPs || []).concat(lb);
      let extText = ext.length ? ext.join(',') : type === 'LoadBalancer' ? '<pending>' : '<none>';
      if (type === 'ExternalName') extText = spec.externalName || '<none>';
      const ports = (spec.ports || []).map((p) => `${p.port}${p.nodePort ? `:${p.nodePort}` : ''}/${p.protocol || 'TCP'}`);
      return [o.metadata.name, type, spec.clusterIP || '<none>', extText, ports.length ? ports.join(',') : '<none>',
        age(o.metadata.creationTimestamp), mapText(spec.selector)];
    },
  },
  'apps/deployments': {
    columns: [NAME, col('Ready'), col('Up-to-date'), col('Available'), AGE, col('Containers', { priority: 1 }),
      col('Images', { priority: 1 }), col('Selector', { priority: 1 })],
    cells(o) {
      const st = o.status || {};
      const desired = o.spec && o.spec.replicas !== undefined ? o.spec.replicas : 1;
      const tpl = o.spec && o.spec.template && o.spec.template.spec;
      return [o.metadata.name, `${st.readyReplicas || 0}/${desired}`, st.updatedReplicas || 0, st.availableReplicas || 0,
        age(o.metadata.creationTimestamp), names(tpl), images(tpl), selectorText(o.spec && o.spec.selector)];
    },
  },
  'apps/replicasets': {
    columns: [NAME, col('Desired', { type: 'integer' }), col('Current', { type: 'integer' }), col('Ready', { type: 'integer' }),
      AGE, col('Containers', { priority: 1 }), col('Images', { priority: 1 }), col('Selector', { priority: 1 })],
    cells(o) {
      const st = o.status || {};
      const tpl = o.spec && o.spec.template && o.spec.template.spec;
      const desired = o.spec && o.spec.replicas !== undefined ? o.spec.replicas : 1;
      return [o.metadata.name, desired, st.replicas || 0, st.readyReplicas || 0, age(o.metadata.creationTimestamp),
        names(tpl), images(tpl), selectorText(o.spec && o.spec.selector)];
    },
  },
  'apps/statefulsets': {
    columns: [NAME, col('Ready'), AGE, col('Containers', { priority: 1 }), col('Images', { priority: 1 })],
    cells(o) {
      const st = o.status || {};
      const tpl = o.spec && o.spec.template && o.spec.template.spec;
      const desired = o.spec && o.spec.replicas !== undefined ? o.spec.replicas : 1;
      return [o.metadata.name, `${st.readyReplicas || 0}/${desired}`, age(o.metadata.creationTimestamp), names(tpl), images(tpl)];
    },
  },
  'apps/daemonsets': {
    columns: [NAME, col('Desired', { type: 'integer' }), col('Current', { type: 'integer' }), col('Ready', { type: 'integer' }),
      col('Up-to-date', { type: 'integer' }), col('Available', { type: 'integer' }), col('Node Selector'), AGE,
      col('Containers', { priority: 1 }), col('Images', { priority: 1 }), col('Selector', { priority: 1 })],
    cells(o) {
      const st = o.status || {};
      const tpl = o.spec && o.spec.template && o.spec.template.spec;
      return [o.metadata.name, st.desiredNumberScheduled || 0, st.currentNumberScheduled || 0, st.numberReady || 0,
        st.updatedNumberScheduled || 0, st.numberAvailable || 0, mapText(tpl && tpl.nodeSelector),
        age(o.metadata.creationTimestamp), names(tpl), images(tpl), selectorText(o.spec && o.spec.selector)];
    },
  },
  'batch/jobs': {
    columns: [NAME, col('Status'), col('Completions'), col('Duration'), AGE, col('Containers', { priority: 1 }),
      col('Images', { priority: 1 }), col('Selector', { priority: 1 })],
    cells(o) {
      const st = o.status || {};
      const conds = st.conditions || [];
      const has = (t) => conds.some((c) => c.type === t && c.status === 'True');
      let status = 'Running';
      if (has('Complete')) status = 'Complete';
      else if (has('Failed')) status = 'Failed';
      else if (has('Suspended')) status = 'Suspended';
      else if (o.metadata.deletionTimestamp) status = 'Terminating';
      const completions = o.spec && o.spec.completions !== undefined ? o.spec.completions : 1;
      const tpl = o.spec && o.spec.template && o.spec.template.spec;
      let duration = '';
      if (st.startTime) {
        const end = st.completionTime ? Date.parse(st.completionTime) : Date.now();
        duration = require('./util').humanDuration(end - Date.parse(st.startTime));
      }
      return [o.metadata.name, status, `${st.succeeded || 0}/${completions}`, duration, age(o.metadata.creationTimestamp),
        names(tpl), images(tpl), selectorText(o.spec && o.spec.selector)];
    },
  },
  'batch/cronjobs': {
    columns: [NAME, col('Schedule'), col('Timezone'), col('Suspend', { type: 'boolean' }), col('Active', { type: 'integer' }),
      col('Last Schedule'), AGE, col('Containers', { priority: 1 }), col('Images', { priority: 1 }),
      col('Selector', { priority: 1 })],
    cells(o) {
      const spec = o.spec || {};
      const st = o.status || {};
      const tpl = spec.jobTemplate && spec.jobTemplate.spec && spec.jobTemplate.spec.template &&
        spec.jobTemplate.spec.template.spec;
      return [o.metadata.name, spec.schedule, spec.timeZone || '<none>', Boolean(spec.suspend), (st.active || []).length,
        st.lastScheduleTime ? age(st.lastScheduleTime) : '<none>', age(o.metadata.creationTimestamp), names(tpl),
        images(tpl), selectorText(spec.jobTemplate && spec.jobTemplate.spec && spec.jobTemplate.spec.selector)];
    },
  },
  '/configmaps': {
    columns: [NAME, col('Data', { type: 'integer' }), AGE],
    cells: (o) => [o.metadata.name, Object.keys(o.data || {}).length + Object.keys(o.binaryData || {}).length,
      age(o.metadata.creationTimestamp)],
  },
  '/secrets': {
    columns: [NAME, col('Type'), col('Data', { type: 'integer' }), AGE],
    cells: (o) => [o.metadata.name, o.type || 'Opaque', Object.keys(o.data || {}).length, age(o.metadata.creationTimestamp)],
  },
  '/serviceaccounts': {
    columns: [NAME, col('Secrets', { type: 'integer' }), AGE],
    cells: (o) => [o.metadata.name, (o.secrets || []).length, age(o.metadata.creationTimestamp)],
  },
  '/endpoints': {
    columns: [NAME, col('Endpoints'), AGE],
    cells(o) {
      const list = [];
      for (const s of o.subsets || []) {
        for (const a of s.addresses || []) for (const p of s.ports || [{ port: undefined }]) {
          list.push(p.port !== undefined ? `${a.ip}:${p.port}` : a.ip);
        }
      }
      let text = list.length ? list.slice(0, 3).join(',') : '<none>';
      if (list.length > 3) text += ` + ${list.length - 3} more...`;
      return [o.metadata.name, text, age(o.metadata.creationTimestamp)];
    },
  },
  '/events': {
    columns: [col('Last Seen'), col('Type'), col('Reason'), col('Object'), col('Subobject', { priority: 1 }),
      col('Source', { priority: 1 }), col('Message'), col('First Seen', { priority: 1 }), col('Count', { priority: 1, type: 'integer' }),
      col('Name', { priority: 1, format: 'name' })],
    cells(o) {
      const io = o.involvedObject || {};
      const last = o.lastTimestamp || o.eventTime || o.metadata.creationTimestamp;
      const first = o.firstTimestamp || o.eventTime || o.metadata.creationTimestamp;
      const src = o.source && o.source.component ? `${o.source.component}${o.source.host ? `, ${o.source.host}` : ''}` : o.reportingComponent || '';
      return [age(last), o.type || '', o.reason || '', `${(io.kind || '').toLowerCase()}/${io.name || ''}`, io.fieldPath || '',
        src, (o.message || '').trim(), age(first), o.count || 1, o.metadata.name];
    },
  },
  '/persistentvolumeclaims': {
    columns: [NAME, col('Status'), col('Volume'), col('Capacity'), col('Access Modes'), col('StorageClass'),
      col('VolumeAttributesClass'), AGE, col('VolumeMode', { priority: 1 })],
    cells(o) {
      const spec = o.spec || {};
      const st = o.status || {};
      const modes = { ReadWriteOnce: 'RWO', ReadOnlyMany: 'ROX', ReadWriteMany: 'RWX', ReadWriteOncePod: 'RWOP' };
      return [o.metadata.name, st.phase || 'Pending', spec.volumeName || '', (st.capacity && st.capacity.storage) || '',
        (st.accessModes || []).map((m) => modes[m] || m).join(','), spec.storageClassName || '',
        spec.volumeAttributesClassName || '<unset>', age(o.metadata.creationTimestamp), spec.volumeMode || 'Filesystem'];
    },
  },
  'networking.k8s.io/ingresses': {
    columns: [NAME, col('Class'), col('Hosts'), col('Address'), col('Ports'), AGE],
    cells(o) {
      const spec = o.spec || {};
      const hosts = (spec.rules || []).map((r) => r.host).filter(Boolean);
      const addr = ((o.status && o.status.loadBalancer && o.status.loadBalancer.ingress) || []).map((i) => i.ip || i.hostname);
      return [o.metadata.name, spec.ingressClassName || '<none>', hosts.length ? hosts.join(',') : '*', addr.join(','),
        spec.tls && spec.tls.length ? '80, 443' : '80', age(o.metadata.creationTimestamp)];
    },
  },
  'policy/poddisruptionbudgets': {
    columns: [NAME, col('Min Available'), col('Max Unavailable'), col('Allowed Disruptions', { type: 'integer' }), AGE],
    cells(o) {
      const spec = o.spec || {};
      return [o.metadata.name, spec.minAvailable !== undefined ? String(spec.minAvailable) : 'N/A',
        spec.maxUnavailable !== undefined ? String(spec.maxUnavailable) : 'N/A',
        (o.status && o.status.disruptionsAllowed) || 0, age(o.metadata.creationTimestamp)];
    },
  },
  'rbac.authorization.k8s.io/rolebindings': {
    columns: [NAME, col('Role'), AGE, col('Users', { priority: 1 }), col('Groups', { priority: 1 }),
      col('ServiceAccounts', { priority: 1 })],
    cells: (o) => bindingCells(o),
  },
  'rbac.authorization.k8s.io/clusterrolebindings': {
    columns: [NAME, col('Role'), AGE, col('Users', { priority: 1 }), col('Groups', { priority: 1 }),
      col('ServiceAccounts', { priority: 1 })],
    cells: (o) => bindingCells(o),
  },
  'storage.k8s.io/storageclasses': {
    columns: [NAME, col('Provisioner'), col('ReclaimPolicy'), col('VolumeBindingMode'),
      col('AllowVolumeExpansion', { type: 'boolean' }), AGE],
    cells(o) {
      let name = o.metadata.name;
      const ann = o.metadata.annotations || {};
      if (ann['storageclass.kubernetes.io/is-default-class'] === 'true') name += ' (default)';
      return [name, o.provisioner || '', o.reclaimPolicy || 'Delete', o.volumeBindingMode || 'Immediate',
        Boolean(o.allowVolumeExpansion), age(o.metadata.creationTimestamp)];
    },
  },
  'coordination.k8s.io/leases': {
    columns: [NAME, col('Holder'), AGE],
    cells: (o) => [o.metadata.name, (o.spec && o.spec.holderIdentity) || '', age(o.metadata.creationTimestamp)],
  },
};
PRINTERS['events.k8s.io/events'] = {
  columns: PRINTERS['/events'].columns,
  cells(o) {
    const r = o.regarding || {};
    const core = { ...o, involvedObject: r, lastTimestamp: o.deprecatedLastTimestamp, firstTimestamp: o.deprecatedFirstTimestamp,
      source: o.deprecatedSource, count: o.deprecatedCount, message: o.note, reportingComponent: o.reportingController };
    return PRINTERS['/events'].cells(core);
  },
};

function bindingCells(o) {
  const subjects = o.subjects || [];
  const pick = (k) => subjects.filter((s) => s.kind === k);
  const sa = pick('ServiceAccount').map((s) => `${s.namespace || ''}/${s.name}`);
  return [o.metadata.name, `${o.roleRef.kind}/${o.roleRef.name}`, age(o.metadata.creationTimestamp),
    pick('User').map((s) => s.name).join(', '), pick('Group').map((s) => s.name).join(', '), sa.join(', ')];
}

const DEFAULT = {
  columns: [NAME, col('Created At', { type: 'date', description: CREATED_DESC })],
  cells: (o) => [o.metadata.name, o.metadata.creationTimestamp],
};

// A simple JSONPath reader for printer columns ("{.spec.replicas}" or ".spec.replicas").
function jsonPathValue(obj, expr) {
  const path = expr.replace(/^\{|\}$/g, '').replace(/^\./, '');
  const parts = path.split(/\.(?![^[]*\])/);
  let cur = obj;
  for (const part of parts) {
    const m = /^([^[]*)(?:\[(\d+)\])?$/.exec(part);
    if (!m || cur === undefined || cur === null) return undefined;
    if (m[1]) cur = cur[m[1]];
    if (m[2] !== undefined && Array.isArray(cur)) cur = cur[Number(m[2])];
  }
  return cur;
}

function crdPrinter(columns) {
  const printer = columns && columns.length ? columns : [{ name: 'Age', type: 'date', jsonPath: '.metadata.creationTimestamp' }];
  return {
    columns: [NAME, ...printer.map((c) => col(c.name, { type: c.type, format: c.format, description: c.description,
      priority: c.priority }))],
    cells: (o) => [o.metadata.name, ...printer.map((c) => {
      const v = jsonPathValue(o, c.jsonPath);
      if (v === undefined || v === null) return null;
      if (c.type === 'date') return age(v);
      return v;
    })],
  };
}

function printerFor(def) {
  if (def.printerColumns !== undefined) return crdPrinter(def.printerColumns);
  return PRINTERS[def.key] || DEFAULT;
}

// A Table of entries; include: 'Metadata' (default), 'Object' or 'None'.
function table(def, objects, { include = 'Metadata', headers = true, listMeta = {} } = {}) {
  const printer = printerFor(def);
  const rows = objects.map((o) => {
    const row = { cells: printer.cells(o), object: undefined };
    if (include === 'Object') row.object = o;
    else if (include === 'Metadata') row.object = { kind: 'PartialObjectMetadata', apiVersion: 'meta.k8s.io/v1', metadata: o.metadata };
    else delete row.object;
    return row;
  });
  return {
    kind: 'Table', apiVersion: 'meta.k8s.io/v1', metadata: listMeta,
    columnDefinitions: headers ? printer.columns : [], rows,
  };
}

module.exports = { table, podStatus, getPath };
