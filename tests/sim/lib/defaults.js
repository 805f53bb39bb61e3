'use strict';
// Defaulting and validation of the built-in kinds: the defaults the API server fills in and
// the checks whose failures clients meet most often (names, pod containers, selectors).
const { isObject } = require('./util');
const { errors } = require('./status');
const { selectorMatcher } = require('./selectors');

const DNS_SUBDOMAIN = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$/;
const DNS_LABEL = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;
const SUBDOMAIN_MSG = "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', " +
  "and must start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is " +
  "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";
const LABEL_MSG = "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must " +
  "start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation is " +
  "'[a-z0-9]([-a-z0-9]*[a-z0-9])?')";
const LABEL_NAMES = new Set(['/namespaces', '/services']);

function defaultContainer(c) {
  const image = c.image || '';
  const tagged = /:[^/]+$/.test(image.split('@')[0]) && !image.endsWith(':latest');
  if (!c.imagePullPolicy) c.imagePullPolicy = tagged || image.includes('@') ? 'IfNotPresent' : 'Always';
  if (!c.terminationMessagePath) c.terminationMessagePath = '/dev/termination-log';
  if (!c.terminationMessagePolicy) c.terminationMessagePolicy = 'File';
  if (!c.resources) c.resources = {};
  for (const p of c.ports || []) if (!p.protocol) p.protocol = 'TCP';
}

function defaultPodSpec(spec) {
  if (!isObject(spec)) return;
  for (const c of [...(spec.containers || []), ...(spec.initContainers || [])]) if (isObject(c)) defaultContainer(c);
  if (!spec.restartPolicy) spec.restartPolicy = 'Always';
  if (spec.terminationGracePeriodSeconds === undefined) spec.terminationGracePeriodSeconds = 30;
  if (!spec.dnsPolicy) spec.dnsPolicy = 'ClusterFirst';
  if (!spec.securityContext) spec.securityContext = {};
  if (!spec.schedulerName) spec.schedulerName = 'default-scheduler';
}

function defaultTemplate(spec) {
  if (isObject(spec) && isObject(spec.template)) defaultPodSpec(spec.template.spec);
}

const DEFAULTERS = {
  '/pods'(o) {
    defaultPodSpec(o.spec);
    if (isObject(o.spec)) {
      if (!o.spec.serviceAccountName) o.spec.serviceAccountName = o.spec.serviceAccount || 'default';
      if (!o.spec.serviceAccount) o.spec.serviceAccount = o.spec.serviceAccountName;
      if (o.spec.enableServiceLinks === undefined) o.spec.enableServiceLinks = true;
      if (o.spec.priority === undefined) o.spec.priority = 0;
      if (!o.spec.preemptionPolicy) o.spec.preemptionPolicy = 'PreemptLowerPriority';
      if (!o.spec.tolerations) {
        o.spec.tolerations = ['not-ready', 'unreachable'].map((t) => ({ key: `node.kubernetes.io/${t}`,
          operator: 'Exists', effect: 'NoExecute', tolerationSeconds: 300 }));
      }
    }
    if (!o.status) o.status = {};
    if (!o.status.phase) o.status.phase = 'Pending';
    if (!o.status.qosClass) o.status.qosClass = 'BestEffort';
  },
  'apps/deployments'(o) {
    const s = o.spec || (o.spec = {});
    if (s.replicas === undefined) s.replicas = 1;
    if (!s.strategy) s.strategy = {};
    if (!s.strategy.type) s.strategy.type = 'RollingUpdate';
    if (s.strategy.type === 'RollingUpdate' && !s.strategy.rollingUpdate) {
      s.strategy.rollingUpdate = { maxUnavailable: '25%', maxSurge: '25%' };
    }
    if (s.revisionHistoryLimit === undefined) s.revisionHistoryLimit = 10;
    if (s.progressDeadlineSeconds === undefined) s.progressDeadlineSeconds = 600;
    defaultTemplate(s);
  },
  'apps/replicasets'(o) {
    const s = o.spec || (o.spec = {});
    if (s.replicas === undefined) s.replicas = 1;
    defaultTemplate(s);
  },
  'apps/statefulsets'(o) {
    const s = o.spec || (o.spec = {});
    if (s.replicas === undefined) s.replicas = 1;
    if (!s.podManagementPolicy) s.podManagementPolicy = 'OrderedReady';
    if (!s.updateStrategy) s.updateStrategy = { type: 'RollingUpdate', rollingUpdate: { partition: 0 } };
    if (s.revisionHistoryLimit === undefined) s.revisionHistoryLimit = 10;
    defaultTemplate(s);
  },
  'apps/daemonsets'(o) {
    const s = o.spec || (o.spec = {});
    if (!s.updateStrategy) s.updateStrategy = { type: 'RollingUpdate', rollingUpdate: { maxUnavailable: 1, maxSurge: 0 } };
    if (s.revisionHistoryLimit === undefined) s.revisionHistoryLimit = 10;
    defaultTemplate(s);
  },
  'batch/jobs'(o) {
    const s = o.spec || (o.spec = {});
    if (s.parallelism === undefined) s.parallelism = 1;
    if (s.completions === undefined) s.completions = 1;
    if (s.backoffLimit === undefined) s.backoffLimit = 6;
    if (!s.completionMode) s.completionMode = 'NonIndexed';
    if (s.suspend === undefined) s.suspend = false;
    const uid = o.metadata.uid;
    if (!s.manualSelector && !s.selector && uid) {
      s.selector = { matchLabels: { 'batch.kubernetes.io/controller-uid': uid } };
      s.template = s.template || {};
      s.template.metadata = s.template.metadata || {};
      s.template.metadata.labels = { ...(s.template.metadata.labels || {}), 'batch.kubernetes.io/controller-uid': uid,
        'batch.kubernetes.io/job-name': o.metadata.name, 'controller-uid': uid, 'job-name': o.metadata.name };
      o.metadata.labels = { 'batch.kubernetes.io/controller-uid': uid, 'batch.kubernetes.io/job-name': o.metadata.name,
        'controller-uid': uid, 'job-name': o.metadata.name, ...(o.metadata.labels || {}) };
    }
    if (s.template && s.template.spec && !s.template.spec.restartPolicy) s.template.spec.restartPolicy = 'Never';
    defaultTemplate(s);
  },
  'batch/cronjobs'(o) {
    const s = o.spec || (o.spec = {});
    if (!s.concurrencyPolicy) s.concurrencyPolicy = 'Allow';
    if (s.suspend === undefined) s.suspend = false;
    if (s.successfulJobsHistoryLimit === undefined) s.successfulJobsHistoryLimit = 3;
    if (s.failedJobsHistoryLimit === undefined) s.failedJobsHistoryLimit = 1;
    if (s.jobTemplate && s.jobTemplate.spec) defaultTemplate(s.jobTemplate.spec);
  },
  '/services'(o, ctx) {
    const s = o.spec || (o.spec = {});
    if (!s.type) s.type = 'ClusterIP';
    if (!s.sessionAffinity) s.sessionAffinity = 'None';
    if (s.type !== 'ExternalName') {
      if (!s.clusterIP) s.clusterIP = ctx.allocateIp();
      if (!s.clusterIPs) s.clusterIPs = s.clusterIP === 'None' ? ['None'] : [s.clusterIP];
      if (!s.ipFamilies) s.ipFamilies = ['IPv4'];
      if (!s.ipFamilyPolicy) s.ipFamilyPolicy = 'SingleStack';
      if (!s.internalTrafficPolicy) s.internalTrafficPolicy = 'Cluster';
    }
    for (const p of s.ports || []) {
      if (!p.protocol) p.protocol = 'TCP';
      if (p.targetPort === undefined) p.targetPort = p.port;
    }
    if (!o.status) o.status = { loadBalancer: {} };
  },
  '/namespaces'(o) {
    o.metadata.labels = { ...(o.metadata.labels || {}), 'kubernetes.io/metadata.name': o.metadata.name };
    if (!o.spec) o.spec = { finalizers: ['kubernetes'] };
    if (!o.status) o.status = { phase: 'Active' };
  },
  '/secrets'(o) {
    if (!o.type) o.type = 'Opaque';
    if (isObject(o.stringData)) {
      o.data = o.data || {};
      for (const [k, v] of Object.entries(o.stringData)) o.data[k] = Buffer.from(String(v), 'utf8').toString('base64');
      delete o.stringData;
    }
  },
  '/persistentvolumeclaims'(o) {
    if (o.spec && !o.spec.volumeMode) o.spec.volumeMode = 'Filesystem';
    if (!o.status) o.status = { phase: 'Pending' };
  },
};

function applyDefaults(def, obj, ctx) {
  const fn = DEFAULTERS[def.key];
  if (fn) fn(obj, ctx);
}

function cause(field, message, reason = 'FieldValueInvalid') {
  return { reason, message, field };
}

const PATH_SEGMENT_NAMES = /^rbac\.authorization\.k8s\.io\//;

function validateName(def, name, causes) {
  if (typeof name !== 'string' || name === '') return;
  if (PATH_SEGMENT_NAMES.test(def.key)) {
    if (name === '.' || name === '..') causes.push(cause('metadata.name', `Invalid value: "${name}": may not be '${name}'`));
    else if (/[/%]/.test(name)) causes.push(cause('metadata.name', `Invalid value: "${name}": may not contain '${name.includes('/') ? '/' : '%'}'`));
    return;
  }
  const label = LABEL_NAMES.has(def.key);
  if (label ? !(DNS_LABEL.test(name) && name.length <= 63) : !(DNS_SUBDOMAIN.test(name) && name.length <= 253)) {
    causes.push(cause('metadata.name', `Invalid value: "${name}": ${label ? LABEL_MSG : SUBDOMAIN_MSG}`));
  }
}

function validatePodSpec(spec, prefix, causes) {
  if (!isObject(spec) || !Array.isArray(spec.containers) || spec.containers.length === 0) {
    causes.push(cause(`${prefix}.containers`, 'Required value', 'FieldValueRequired'));
    return;
  }
  spec.containers.forEach((c, i) => {
    if (!c || !c.name) causes.push(cause(`${prefix}.containers[${i}].name`, 'Required value', 'FieldValueRequired'));
    if (!c || !c.image) causes.push(cause(`${prefix}.containers[${i}].image`, 'Required value', 'FieldValueRequired'));
  });
}

function validateWorkload(o, causes) {
  const s = o.spec || {};
  if (!s.selector) {
    causes.push(cause('spec.selector', 'Required value', 'FieldValueRequired'));
  } else {
    const labels = (s.template && s.template.metadata && s.template.metadata.labels) || {};
    if (!selectorMatcher(s.selector)(labels)) {
      causes.push(cause('spec.template.metadata.labels',
        `Invalid value: ${JSON.stringify(labels)}: \`selector\` does not match template \`labels\``));
    }
  }
  validatePodSpec(s.template && s.template.spec, 'spec.template.spec', causes);
  if (s.replicas !== undefined && (!Number.isInteger(s.replicas) || s.replicas < 0)) {
    causes.push(cause('spec.replicas', `Invalid value: ${s.replicas}: must be greater than or equal to 0`));
  }
}

const VALIDATORS = {
  '/pods': (o, causes) => validatePodSpec(o.spec, 'spec', causes),
  'apps/deployments': validateWorkload,
  'apps/replicasets': validateWorkload,
  'apps/statefulsets': validateWorkload,
  'apps/daemonsets': validateWorkload,
  '/services'(o, causes) {
    const s = o.spec || {};
    if (s.type !== 'ExternalName' && (!Array.isArray(s.ports) || !s.ports.length) && s.clusterIP !== 'None') {
      causes.push(cause('spec.ports', 'Required value', 'FieldValueRequired'));
    }
  },
  '/configmaps'(o, causes) {
    for (const k of Object.keys(o.data || {})) {
      if (typeof o.data[k] !== 'string') causes.push(cause(`data[${k}]`, 'Invalid value: must be a string'));
    }
  },
  '/secrets'(o, causes) {
    for (const [k, v] of Object.entries(o.data || {})) {
      if (typeof v !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(v)) {
        causes.push(cause(`data[${k}]`, 'Invalid value: "<secret contents redacted>": illegal base64 data'));
      }
    }
  },
};

function validate(def, obj) {
  const causes = [];
  validateName(def, obj.metadata.name, causes);
  for (const [k, v] of Object.entries(obj.metadata.labels || {})) {
    if (typeof v !== 'string') causes.push(cause(`metadata.labels`, `Invalid value: "${k}": must be a string`));
  }
  const fn = VALIDATORS[def.key];
  if (fn) fn(obj, causes);
  if (causes.length) throw errors.invalid(def, obj.metadata.name || '', causes);
}

module.exports = { applyDefaults, validate, DNS_SUBDOMAIN };
