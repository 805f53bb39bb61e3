'use strict';
// The resource kinds the simulated API server serves: the built-in groups and the kinds that
// CustomResourceDefinitions add while it runs.

const ALL_VERBS = ['create', 'delete', 'deletecollection', 'get', 'list', 'patch', 'update', 'watch'];
const STATUS = { name: 'status', verbs: ['get', 'patch', 'update'] };
const SCALE = {
  name: 'scale', verbs: ['get', 'patch', 'update'],
  responseKind: { group: 'autoscaling', version: 'v1', kind: 'Scale' },
};
const PROXY_VERBS = ['create', 'delete', 'get', 'patch', 'update'];

function sub(name, kind, verbs, group = '', version = 'v1') {
  return { name, verbs, responseKind: { group, version, kind } };
}

// gen: the kind keeps metadata.generation (its strategy bumps it when the spec changes).
const BUILTIN = [
  { group: '', version: 'v1', kind: 'Binding', plural: 'bindings', namespaced: true, verbs: ['create'] },
  { group: '', version: 'v1', kind: 'ConfigMap', plural: 'configmaps', namespaced: true, shortNames: ['cm'] },
  { group: '', version: 'v1', kind: 'Endpoints', plural: 'endpoints', namespaced: true, shortNames: ['ep'] },
  { group: '', version: 'v1', kind: 'Event', plural: 'events', namespaced: true, shortNames: ['ev'] },
  { group: '', version: 'v1', kind: 'LimitRange', plural: 'limitranges', namespaced: true, shortNames: ['limits'] },
  {
    group: '', version: 'v1', kind: 'Namespace', plural: 'namespaces', namespaced: false, shortNames: ['ns'],
    verbs: ['create', 'delete', 'get', 'list', 'patch', 'update', 'watch'],
    subresources: [sub('finalize', 'Namespace', ['update']), STATUS],
  },
  {
    group: '', version: 'v1', kind: 'Node', plural: 'nodes', namespaced: false, shortNames: ['no'],
    subresources: [sub('proxy', 'NodeProxyOptions', PROXY_VERBS), STATUS],
  },
  {
    group: '', version: 'v1', kind: 'PersistentVolumeClaim', plural: 'persistentvolumeclaims', namespaced: true,
    shortNames: ['pvc'], subresources: [STATUS],
  },
  {
    group: '', version: 'v1', kind: 'PersistentVolume', plural: 'persistentvolumes', namespaced: false,
    shortNames: ['pv'], subresources: [STATUS],
  },
  {
    group: '', version: 'v1', kind: 'Pod', plural: 'pods', namespaced: true, shortNames: ['po'], categories: ['all'],
    subresources: [
      sub('attach', 'PodAttachOptions', ['create', 'get']),
      sub('binding', 'Binding', ['create']),
      sub('ephemeralcontainers', 'Pod', ['get', 'patch', 'update']),
      sub('eviction', 'Eviction', ['create'], 'policy', 'v1'),
      sub('exec', 'PodExecOptions', ['create', 'get']),
      sub('log', 'Pod', ['get']),
      sub('portforward', 'PodPortForwardOptions', ['create', 'get']),
      sub('proxy', 'PodProxyOptions', PROXY_VERBS),
      STATUS,
    ],
  },
  { group: '', version: 'v1', kind: 'PodTemplate', plural: 'podtemplates', namespaced: true },
  {
    group: '', version: 'v1', kind: 'ReplicationController', plural: 'replicationcontrollers', namespaced: true,
    shortNames: ['rc'], categories: ['all'], subresources: [SCALE, STATUS], gen: true,
  },
  {
    group: '', version: 'v1', kind: 'ResourceQuota', plural: 'resourcequotas', namespaced: true,
    shortNames: ['quota'], subresources: [STATUS],
  },
  { group: '', version: 'v1', kind: 'Secret', plural: 'secrets', namespaced: true },
  {
    group: '', version: 'v1', kind: 'ServiceAccount', plural: 'serviceaccounts', namespaced: true, shortNames: ['sa'],
    subresources: [sub('token', 'TokenRequest', ['create'], 'authentication.k8s.io', 'v1')],
  },
  {
    group: '', version: 'v1', kind: 'Service', plural: 'services', namespaced: true, shortNames: ['svc'],
    categories: ['all'], subresources: [sub('proxy', 'ServiceProxyOptions', PROXY_VERBS), STATUS],
  },
  { group: 'apps', version: 'v1', kind: 'ControllerRevision', plural: 'controllerrevisions', namespaced: true },
  {
    group: 'apps', version: 'v1', kind: 'DaemonSet', plural: 'daemonsets', namespaced: true, shortNames: ['ds'],
    categories: ['all'], subresources: [STATUS], gen: true,
  },
  {
    group: 'apps', version: 'v1', kind: 'Deployment', plural: 'deployments', namespaced: true, shortNames: ['deploy'],
    categories: ['all'], subresources: [SCALE, STATUS], gen: true,
  },
  {
    group: 'apps', version: 'v1', kind: 'ReplicaSet', plural: 'replicasets', namespaced: true, shortNames: ['rs'],
    categories: ['all'], subresources: [SCALE, STATUS], gen: true,
  },
  {
    group: 'apps', version: 'v1', kind: 'StatefulSet', plural: 'statefulsets', namespaced: true, shortNames: ['sts'],
    categories: ['all'], subresources: [SCALE, STATUS], gen: true,
  },
  {
    group: 'authentication.k8s.io', version: 'v1', kind: 'SelfSubjectReview', plural: 'selfsubjectreviews',
    namespaced: false, verbs: ['create'], virtual: true,
  },
  {
    group: 'authentication.k8s.io', version: 'v1', kind: 'TokenReview', plural: 'tokenreviews', namespaced: false,
    verbs: ['create'], virtual: true,
  },
  {
    group: 'authorization.k8s.io', version: 'v1', kind: 'LocalSubjectAccessReview',
    plural: 'localsubjectaccessreviews', namespaced: true, verbs: ['create'], virtual: true,
  },
  {
    group: 'authorization.k8s.io', version: 'v1', kind: 'SelfSubjectAccessReview',
    plural: 'selfsubjectaccessreviews', namespaced: false, verbs: ['create'], virtual: true,
  },
  {
    group: 'authorization.k8s.io', version: 'v1', kind: 'SelfSubjectRulesReview', plural: 'selfsubjectrulesreviews',
    namespaced: false, verbs: ['create'], virtual: true,
  },
  {
    group: 'authorization.k8s.io', version: 'v1', kind: 'SubjectAccessReview', plural: 'subjectaccessreviews',
    namespaced: false, verbs: ['create'], virtual: true,
  },
  {
    group: 'autoscaling', version: 'v2', kind: 'HorizontalPodAutoscaler', plural: 'horizontalpodautoscalers',
    namespaced: true, shortNames: ['hpa'], categories: ['all'], subresources: [STATUS], gen: true,
  },
  {
    group: 'batch', version: 'v1', kind: 'CronJob', plural: 'cronjobs', namespaced: true, shortNames: ['cj'],
    categories: ['all'], subresources: [STATUS], gen: true,
  },
  {
    group: 'batch', version: 'v1', kind: 'Job', plural: 'jobs', namespaced: true, categories: ['all'],
    subresources: [STATUS], gen: true,
  },
  { group: 'coordination.k8s.io', version: 'v1', kind: 'Lease', plural: 'leases', namespaced: true },
  { group: 'events.k8s.io', version: 'v1', kind: 'Event', plural: 'events', namespaced: true, shortNames: ['ev'] },
  {
    group: 'apiextensions.k8s.io', version: 'v1', kind: 'CustomResourceDefinition',
    plural: 'customresourcedefinitions', namespaced: false, shortNames: ['crd', 'crds'], categories: ['api-extensions'],
    subresources: [STATUS], gen: true,
  },
  { group: 'networking.k8s.io', version: 'v1', kind: 'IngressClass', plural: 'ingressclasses', namespaced: false },
  {
    group: 'networking.k8s.io', version: 'v1', kind: 'Ingress', plural: 'ingresses', namespaced: true,
    shortNames: ['ing'], subresources: [STATUS], gen: true,
  },
  { group: 'discovery.k8s.io', version: 'v1', kind: 'EndpointSlice', plural: 'endpointslices', namespaced: true },
  {
    group: 'networking.k8s.io', version: 'v1', kind: 'NetworkPolicy', plural: 'networkpolicies', namespaced: true,
    shortNames: ['netpol'], gen: true,
  },
  {
    group: 'policy', version: 'v1', kind: 'PodDisruptionBudget', plural: 'poddisruptionbudgets', namespaced: true,
    shortNames: ['pdb'], subresources: [STATUS], gen: true,
  },
  {
    group: 'rbac.authorization.k8s.io', version: 'v1', kind: 'ClusterRoleBinding', plural: 'clusterrolebindings',
    namespaced: false,
  },
  { group: 'rbac.authorization.k8s.io', version: 'v1', kind: 'ClusterRole', plural: 'clusterroles', namespaced: false },
  { group: 'rbac.authorization.k8s.io', version: 'v1', kind: 'RoleBinding', plural: 'rolebindings', namespaced: true },
  { group: 'rbac.authorization.k8s.io', version: 'v1', kind: 'Role', plural: 'roles', namespaced: true },
  { group: 'storage.k8s.io', version: 'v1', kind: 'CSIDriver', plural: 'csidrivers', namespaced: false },
  { group: 'storage.k8s.io', version: 'v1', kind: 'CSINode', plural: 'csinodes', namespaced: false },
  {
    group: 'storage.k8s.io', version: 'v1', kind: 'StorageClass', plural: 'storageclasses', namespaced: false,
    shortNames: ['sc'],
  },
  {
    group: 'storage.k8s.io', version: 'v1', kind: 'VolumeAttachment', plural: 'volumeattachments', namespaced: false,
    subresources: [STATUS],
  },
  // Served by the metrics server through the aggregation layer; read-only.
  {
    group: 'metrics.k8s.io', version: 'v1beta1', kind: 'NodeMetrics', plural: 'nodes', namespaced: false,
    verbs: ['get', 'list'], virtual: true, aggregated: 'metrics',
  },
  {
    group: 'metrics.k8s.io', version: 'v1beta1', kind: 'PodMetrics', plural: 'pods', namespaced: true,
    verbs: ['get', 'list'], virtual: true, aggregated: 'metrics',
  },
];

// Group names in the order the API server lists them in discovery.
const GROUP_ORDER = [
  '', 'apiregistration.k8s.io', 'apps', 'events.k8s.io', 'authentication.k8s.io', 'authorization.k8s.io',
  'autoscaling', 'batch', 'certificates.k8s.io', 'networking.k8s.io', 'policy', 'rbac.authorization.k8s.io',
  'storage.k8s.io', 'admissionregistration.k8s.io', 'apiextensions.k8s.io', 'scheduling.k8s.io',
  'coordination.k8s.io', 'node.k8s.io', 'discovery.k8s.io', 'flowcontrol.apiserver.k8s.io', 'metrics.k8s.io',
];

function finish(def) {
  const d = { ...def };
  d.singular = d.singular || d.kind.toLowerCase();
  d.verbs = d.verbs || ALL_VERBS;
  d.shortNames = d.shortNames || [];
  d.categories = d.categories || [];
  d.subresources = d.subresources || [];
  d.listKind = d.listKind || `${d.kind}List`;
  d.apiVersion = d.group ? `${d.group}/${d.version}` : d.version;
  d.key = `${d.group}/${d.plural}`;
  return d;
}

class Registry {
  constructor() {
    this.defs = new Map(); // "group/version/plural" -> def
    for (const d of BUILTIN) this.add(finish(d));
    this.metricsState = 'available'; // 'available' | 'unavailable' | 'absent'
  }

  add(def) {
    this.defs.set(`${def.group}/${def.version}/${def.plural}`, def);
  }

  remove(group, version, plural) {
    this.defs.delete(`${group}/${version}/${plural}`);
  }

  served() {
    return [...this.defs.values()].filter((d) => !(d.aggregated === 'metrics' && this.metricsState === 'absent'));
  }

  lookup(group, version, plural) {
    const def = this.defs.get(`${group}/${version}/${plural}`);
    if (!def || (def.aggregated === 'metrics' && this.metricsState === 'absent')) return undefined;
    return def;
  }

  hasGroupVersion(group, version) {
    return this.served().some((d) => d.group === group && d.version === version);
  }

  // Every served group with its versions, the preferred one first.
  groups() {
    const map = new Map();
    for (const d of this.served()) {
      if (!map.has(d.group)) map.set(d.group, { name: d.group, versions: [] });
      const g = map.get(d.group);
      if (!g.versions.includes(d.version)) g.versions.push(d.version);
    }
    for (const g of map.values()) g.versions.sort(compareVersions);
    const rank = (name) => {
      const i = GROUP_ORDER.indexOf(name);
      return i < 0 ? GROUP_ORDER.length : i;
    };
    return [...map.values()].sort((a, b) => rank(a.name) - rank(b.name) || a.name.localeCompare(b.name));
  }

  // The kind stored under a group and kind, in any served version (storage is per group/plural).
  byKind(group, kind) {
    return this.served().find((d) => d.group === group && d.kind === kind);
  }
}

// Kubernetes version priority: GA before beta before alpha, higher numbers first.
function compareVersions(a, b) {
  const parse = (v) => {
    const m = /^v(\d+)(?:(alpha|beta)(\d+))?$/.exec(v);
    if (!m) return [3, 0, 0, v];
    const stage = m[2] === undefined ? 0 : m[2] === 'beta' ? 1 : 2;
    return [stage, -Number(m[1]), -Number(m[3] || 0), v];
  };
  const pa = parse(a);
  const pb = parse(b);
  for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pa[i] - pb[i];
  return pa[3] < pb[3] ? -1 : pa[3] > pb[3] ? 1 : 0;
}

module.exports = { Registry, finish, compareVersions, ALL_VERBS };
