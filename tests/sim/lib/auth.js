'use strict';
// Authentication (client certificates, bearer tokens, basic credentials, anonymous) and RBAC
// authorization over the Role, ClusterRole and binding objects in the store.
const { errors } = require('./status');

const ANONYMOUS = { name: 'system:anonymous', groups: ['system:unauthenticated'] };

class Authenticator {
  constructor() {
    this.tokens = new Map(); // token -> {name, groups}
    this.passwords = new Map(); // user -> {password, groups}
    this.anonymous = true;
  }

  addToken(token, name, groups = []) {
    this.tokens.set(token, { name, groups });
  }

  addPassword(name, password, groups = []) {
    this.passwords.set(name, { password, groups });
  }

  // The user of a request, or a 401 StatusError.
  authenticate(req) {
    const header = req.headers.authorization;
    if (header) {
      const [scheme, value = ''] = header.split(/\s+/, 2);
      if (/^bearer$/i.test(scheme)) {
        const u = this.tokens.get(value.trim());
        if (!u) throw errors.unauthorized();
        return withAuthenticated(u);
      }
      if (/^basic$/i.test(scheme)) {
        const text = Buffer.from(value, 'base64').toString('utf8');
        const i = text.indexOf(':');
        const entry = i >= 0 ? this.passwords.get(text.slice(0, i)) : undefined;
        if (!entry || entry.password !== text.slice(i + 1)) throw errors.unauthorized();
        return withAuthenticated({ name: text.slice(0, i), groups: entry.groups });
      }
      throw errors.unauthorized();
    }
    const sock = req.socket;
    if (sock && sock.authorized && typeof sock.getPeerCertificate === 'function') {
      const cert = sock.getPeerCertificate();
      if (cert && cert.subject && cert.subject.CN) {
        const o = cert.subject.O;
        const groups = o === undefined ? [] : Array.isArray(o) ? o : [o];
        return withAuthenticated({ name: cert.subject.CN, groups });
      }
    }
    if (!this.anonymous) throw errors.unauthorized();
    return ANONYMOUS;
  }
}

function withAuthenticated(u) {
  const groups = [...u.groups];
  if (!groups.includes('system:authenticated')) groups.push('system:authenticated');
  return { name: u.name, groups };
}

function subjectMatches(subject, user, namespace) {
  if (subject.kind === 'User') return subject.name === user.name;
  if (subject.kind === 'Group') return user.groups.includes(subject.name);
  if (subject.kind === 'ServiceAccount') {
    return user.name === `system:serviceaccount:${subject.namespace || namespace}:${subject.name}`;
  }
  return false;
}

function has(list, value) {
  return (list || []).includes('*') || (list || []).includes(value);
}

function ruleAllows(rule, a) {
  if (!has(rule.verbs, a.verb)) return false;
  if (a.path !== undefined) {
    return (rule.nonResourceURLs || []).some((u) => u === '*' || u === a.path ||
      (u.endsWith('*') && a.path.startsWith(u.slice(0, -1))));
  }
  if (!rule.apiGroups || !has(rule.apiGroups, a.group)) return false;
  const combined = a.subresource ? `${a.resource}/${a.subresource}` : a.resource;
  const resources = rule.resources || [];
  const resOk = resources.includes('*') || resources.includes(combined) ||
    (a.subresource && resources.includes(`*/${a.subresource}`));
  if (!resOk) return false;
  if (rule.resourceNames && rule.resourceNames.length) return a.name !== undefined && rule.resourceNames.includes(a.name);
  return true;
}

class Authorizer {
  constructor(store) {
    this.store = store;
  }

  rolesFor(user, namespace) {
    const out = [];
    for (const e of this.store.list('rbac.authorization.k8s.io/clusterrolebindings')) {
      const b = e.obj;
      const s = (b.subjects || []).find((x) => subjectMatches(x, user, undefined));
      if (!s) continue;
      const role = this.store.get('rbac.authorization.k8s.io/clusterroles', undefined, b.roleRef.name);
      out.push({ binding: `ClusterRoleBinding "${b.metadata.name}"`, role: `ClusterRole "${b.roleRef.name}"`, subject: s,
        rules: role ? role.obj.rules || [] : [] });
    }
    if (namespace) {
      for (const e of this.store.list('rbac.authorization.k8s.io/rolebindings', namespace)) {
        const b = e.obj;
        const s = (b.subjects || []).find((x) => subjectMatches(x, user, namespace));
        if (!s) continue;
        const role = b.roleRef.kind === 'ClusterRole'
          ? this.store.get('rbac.authorization.k8s.io/clusterroles', undefined, b.roleRef.name)
          : this.store.get('rbac.authorization.k8s.io/roles', namespace, b.roleRef.name);
        out.push({ binding: `RoleBinding "${b.metadata.name}/${namespace}"`, role: `${b.roleRef.kind} "${b.roleRef.name}"`,
          subject: s, rules: role ? role.obj.rules || [] : [] });
      }
    }
    return out;
  }

  // attrs: {verb, group, resource, subresource, name, namespace} or {verb, path}.
  check(user, attrs) {
    for (const r of this.rolesFor(user, attrs.namespace)) {
      if (r.rules.some((rule) => ruleAllows(rule, attrs))) {
        const subj = r.subject.kind === 'ServiceAccount' ? `ServiceAccount "${r.subject.name}/${r.subject.namespace}"`
          : `${r.subject.kind} "${r.subject.name}"`;
        return { allowed: true, reason: `RBAC: allowed by ${r.binding} of ${r.role} to ${subj}` };
      }
    }
    return { allowed: false, reason: '' };
  }

  // The rules that apply to a user in a namespace (SelfSubjectRulesReview).
  rules(user, namespace) {
    const resourceRules = [];
    const nonResourceRules = [];
    for (const r of this.rolesFor(user, namespace)) {
      for (const rule of r.rules) {
        if (rule.nonResourceURLs) nonResourceRules.push({ verbs: rule.verbs, nonResourceURLs: rule.nonResourceURLs });
        else {
          const out = { verbs: rule.verbs, apiGroups: rule.apiGroups || [], resources: rule.resources || [] };
          if (rule.resourceNames) out.resourceNames = rule.resourceNames;
          resourceRules.push(out);
        }
      }
    }
    return { resourceRules, nonResourceRules, incomplete: false };
  }

  forbidden(user, a) {
    if (a.path !== undefined) {
      return errors.forbidden(`forbidden: User "${user.name}" cannot ${a.verb} path "${a.path}"`, {});
    }
    const res = a.subresource ? `${a.resource}/${a.subresource}` : a.resource;
    const qualified = a.group ? `${a.resource}.${a.group}` : a.resource;
    const subject = a.name !== undefined ? `${qualified} "${a.name}"` : qualified;
    const scope = a.namespace ? `in the namespace "${a.namespace}"` : 'at the cluster scope';
    const details = {};
    if (a.name !== undefined) details.name = a.name;
    if (a.group) details.group = a.group;
    details.kind = a.resource;
    return errors.forbidden(
      `${subject} is forbidden: User "${user.name}" cannot ${a.verb} resource "${res}" in API group "${a.group}" ${scope}`,
      details);
  }
}

// The cluster roles and bindings every cluster starts with (a subset of the bootstrap policy).
function bootstrapPolicy() {
  const read = ['get', 'list', 'watch'];
  const write = ['create', 'delete', 'deletecollection', 'patch', 'update'];
  const role = (name, rules, labels) => ({ apiVersion: 'rbac.authorization.k8s.io/v1', kind: 'ClusterRole',
    metadata: { name, labels: { 'kubernetes.io/bootstrapping': 'rbac-defaults', ...(labels || {}) },
      annotations: { 'rbac.authorization.kubernetes.io/autoupdate': 'true' } }, rules });
  const binding = (name, roleName, subjects) => ({ apiVersion: 'rbac.authorization.k8s.io/v1', kind: 'ClusterRoleBinding',
    metadata: { name, labels: { 'kubernetes.io/bootstrapping': 'rbac-defaults' },
      annotations: { 'rbac.authorization.kubernetes.io/autoupdate': 'true' } },
    roleRef: { apiGroup: 'rbac.authorization.k8s.io', kind: 'ClusterRole', name: roleName }, subjects });
  const group = (name) => ({ apiGroup: 'rbac.authorization.k8s.io', kind: 'Group', name });
  const viewRules = [
    { apiGroups: [''], resources: ['configmaps', 'endpoints', 'persistentvolumeclaims', 'pods', 'pods/log', 'pods/status',
      'replicationcontrollers', 'services', 'serviceaccounts', 'events', 'limitranges', 'resourcequotas', 'namespaces'], verbs: read },
    { apiGroups: ['apps'], resources: ['daemonsets', 'deployments', 'deployments/scale', 'replicasets', 'statefulsets',
      'controllerrevisions'], verbs: read },
    { apiGroups: ['batch'], resources: ['cronjobs', 'jobs'], verbs: read },
    { apiGroups: ['networking.k8s.io'], resources: ['ingresses', 'networkpolicies'], verbs: read },
    { apiGroups: ['policy'], resources: ['poddisruptionbudgets'], verbs: read },
    { apiGroups: ['autoscaling'], resources: ['horizontalpodautoscalers'], verbs: read },
    { apiGroups: ['events.k8s.io'], resources: ['events'], verbs: read },
    { apiGroups: ['metrics.k8s.io'], resources: ['pods', 'nodes'], verbs: read },
  ];
  const editRules = [
    { apiGroups: [''], resources: ['pods', 'pods/attach', 'pods/exec', 'pods/portforward', 'pods/proxy', 'pods/eviction',
      'configmaps', 'endpoints', 'persistentvolumeclaims', 'replicationcontrollers', 'secrets', 'serviceaccounts',
      'services', 'services/proxy'], verbs: [...read, ...write] },
    { apiGroups: ['apps'], resources: ['daemonsets', 'deployments', 'deployments/scale', 'replicasets', 'replicasets/scale',
      'statefulsets', 'statefulsets/scale'], verbs: [...read, ...write] },
    { apiGroups: ['batch'], resources: ['cronjobs', 'jobs'], verbs: [...read, ...write] },
    { apiGroups: ['networking.k8s.io'], resources: ['ingresses', 'networkpolicies'], verbs: [...read, ...write] },
    { apiGroups: ['policy'], resources: ['poddisruptionbudgets'], verbs: [...read, ...write] },
    ...viewRules,
  ];
  return [
    role('cluster-admin', [{ apiGroups: ['*'], resources: ['*'], verbs: ['*'] }, { nonResourceURLs: ['*'], verbs: ['*'] }]),
    role('admin', [...editRules, { apiGroups: ['rbac.authorization.k8s.io'], resources: ['roles', 'rolebindings'],
      verbs: [...read, ...write] }], { 'kubernetes.io/bootstrapping': 'rbac-defaults' }),
    role('edit', editRules),
    role('view', viewRules),
    role('system:discovery', [{ nonResourceURLs: ['/api', '/api/*', '/apis', '/apis/*', '/healthz', '/livez', '/openapi',
      '/openapi/*', '/readyz', '/version', '/version/'], verbs: ['get'] }]),
    role('system:public-info-viewer', [{ nonResourceURLs: ['/healthz', '/livez', '/readyz', '/version', '/version/'],
      verbs: ['get'] }]),
    role('system:basic-user', [
      { apiGroups: ['authorization.k8s.io'], resources: ['selfsubjectaccessreviews', 'selfsubjectrulesreviews'], verbs: ['create'] },
      { apiGroups: ['authentication.k8s.io'], resources: ['selfsubjectreviews'], verbs: ['create'] }]),
    binding('cluster-admin', 'cluster-admin', [group('system:masters')]),
    binding('system:discovery', 'system:discovery', [group('system:authenticated')]),
    binding('system:public-info-viewer', 'system:public-info-viewer', [group('system:authenticated'),
      group('system:unauthenticated')]),
    binding('system:basic-user', 'system:basic-user', [group('system:authenticated')]),
  ];
}

module.exports = { Authenticator, Authorizer, bootstrapPolicy, ANONYMOUS };
