'use strict';
// What the Argo CD simulator holds: applications by namespace and name, the catalogues,
// per-application events, trees, managed resources, logs and revisions, the API tokens and
// local accounts, and the open event streams that hear of every change.

const DEFAULT_NAMESPACE = 'argocd';

function key(namespace, name) {
  return `${namespace || DEFAULT_NAMESPACE}/${name}`;
}

class ArgoState {
  constructor() {
    this.apps = new Map(); // key -> Application
    this.clusters = [];
    this.projects = [];
    this.repos = [];
    this.appSets = [];
    this.events = new Map(); // key -> [event]
    this.trees = new Map(); // key -> {nodes, orphanedNodes}
    this.managed = new Map(); // key -> [managed resource]
    this.logs = new Map(); // key -> [{podName, content, timeStampStr}]
    this.revisions = new Map(); // revision -> metadata
    this.syncWindows = new Map(); // key -> {activeWindows, canSync}
    this.tokens = new Map(); // token -> user name
    this.accounts = new Map(); // user name -> password
    this.denied = new Set(); // "resource/action" answered "no"
    this.operations = []; // every change received: {kind, key, body}
    this.streams = new Set(); // open event stream responses
    this.resourceVersion = 1;
  }

  // Stores an application as Argo CD would answer it, telling the streams.
  upsertApp(app) {
    const meta = (app.metadata = app.metadata || {});
    meta.namespace = meta.namespace || DEFAULT_NAMESPACE;
    meta.resourceVersion = String(++this.resourceVersion);
    meta.creationTimestamp = meta.creationTimestamp || new Date().toISOString().replace(/\.\d+Z$/, 'Z');
    const k = key(meta.namespace, meta.name);
    const type = this.apps.has(k) ? 'MODIFIED' : 'ADDED';
    this.apps.set(k, app);
    this.broadcast(type, app);
    return app;
  }

  deleteApp(namespace, name) {
    const k = key(namespace, name);
    const app = this.apps.get(k);
    if (!app) return false;
    this.apps.delete(k);
    this.broadcast('DELETED', app);
    return true;
  }

  getApp(namespace, name) {
    return this.apps.get(key(namespace, name));
  }

  broadcast(type, application) {
    const line = `data: ${JSON.stringify({ result: { type, application } })}\n\n`;
    for (const res of this.streams) res.write(line);
  }
}

module.exports = { ArgoState, key, DEFAULT_NAMESPACE };
