// The informer of the Kubernetes JavaScript client filling its cache with every pod of the
// cluster named by a kubeconfig file: a peer of our shared watch's first snapshot.
// Usage: node informer.js KUBECONFIG; exits 0 once the cache holds the pods (their count on
// stderr), 1 on an error.
'use strict';
const k8s = require('@kubernetes/client-node');

const config = new k8s.KubeConfig();
config.loadFromFile(process.argv[2]);
const api = config.makeApiClient(k8s.CoreV1Api);
const informer = k8s.makeInformer(config, '/api/v1/pods', () => api.listPodForAllNamespaces());
informer.on('error', (error) => {
  console.error(`informer failed: ${error && error.message ? error.message : error}`);
  process.exit(1);
});
informer.start().then(
  () => {
    const pods = informer.list().length;
    console.error(`${pods} pods`);
    process.exit(pods > 0 ? 0 : 1);
  },
  (error) => {
    console.error(`informer failed: ${error && error.message ? error.message : error}`);
    process.exit(1);
  },
);
