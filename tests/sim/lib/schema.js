'use strict';
// What the merge logic needs to know about the shape of objects: which lists are keyed (and by
// what), which are sets, which maps hold free keys. Built-in kinds follow the Kubernetes API's
// patch strategies and list types; custom resources follow their CRD's structural schema.

const POD_CONTAINER_LISTS = new Set(['containers', 'initContainers', 'ephemeralContainers']);

// A node descriptor: {list: 'map'|'set'|'atomic', keys, smpKey, smpMerge} for arrays,
// {map: 'struct'|'granular'|'atomic'} for objects.
function builtinNode(path) {
  const name = path[path.length - 1];
  const parent = path[path.length - 2];
  const top = path.length === 1;
  switch (name) {
    case 'containers': case 'initContainers': case 'ephemeralContainers':
      return { list: 'map', keys: ['name'], smpKey: 'name' };
    case 'ports':
      if (POD_CONTAINER_LISTS.has(parent)) return { list: 'map', keys: ['containerPort', 'protocol'], smpKey: 'containerPort' };
      if (parent === 'spec') return { list: 'map', keys: ['port', 'protocol'], smpKey: 'port' };
      return { list: 'atomic' };
    case 'env': return { list: 'map', keys: ['name'], smpKey: 'name' };
    case 'volumeMounts': return { list: 'map', keys: ['mountPath'], smpKey: 'mountPath' };
    case 'volumeDevices': return { list: 'map', keys: ['devicePath'], smpKey: 'devicePath' };
    case 'volumes': return { list: 'map', keys: ['name'], smpKey: 'name', retainKeys: true };
    case 'imagePullSecrets': return { list: 'map', keys: ['name'], smpKey: 'name' };
    case 'hostAliases': return { list: 'map', keys: ['ip'], smpKey: 'ip' };
    case 'resourceClaims': return { list: 'map', keys: ['name'], smpKey: 'name' };
    case 'schedulingGates': return { list: 'map', keys: ['name'], smpKey: 'name' };
    case 'topologySpreadConstraints':
      return { list: 'map', keys: ['topologyKey', 'whenUnsatisfiable'], smpKey: 'topologyKey' };
    case 'finalizers': return parent === 'metadata' || parent === 'spec' ? { list: 'set', smpMerge: true } : { list: 'atomic' };
    case 'ownerReferences': return { list: 'map', keys: ['uid'], smpKey: 'uid' };
    case 'conditions': return { list: 'map', keys: ['type'], smpKey: 'type' };
    case 'addresses': return parent === 'status' ? { list: 'map', keys: ['type'], smpKey: 'type' } : { list: 'atomic' };
    case 'labels': case 'annotations': case 'data': case 'binaryData': case 'stringData': case 'nodeSelector':
    case 'limits': case 'requests': case 'capacity': case 'allocatable': case 'parameters': case 'matchLabels':
      return top ? { map: 'granular', list: 'atomic' } : { map: 'granular', list: 'atomic' };
    case 'selector':
      return { map: 'atomic', list: 'atomic' };
    default:
      return { map: 'struct', list: 'atomic' };
  }
}

// Finds the CRD schema node for a path (array indices are skipped by the caller).
function crdNode(schema, path) {
  let node = schema;
  for (const part of path) {
    if (!node) return undefined;
    if (node.type === 'array') node = node.items;
    if (!node) return undefined;
    if (node.properties && node.properties[part]) node = node.properties[part];
    else if (node.additionalProperties && typeof node.additionalProperties === 'object') node = node.additionalProperties;
    else return undefined;
  }
  if (node && node.type === 'array' && path.length && false) return node.items;
  return node;
}

class Shape {
  // crdSchema: the openAPIV3Schema of a custom resource's version, when the kind is one.
  constructor(crdSchema) {
    this.crdSchema = crdSchema;
  }

  node(path) {
    if (path[0] === 'metadata' || !this.crdSchema) return builtinNode(path);
    const n = crdNode(this.crdSchema, path);
    if (!n) return { map: 'granular', list: 'atomic' };
    const out = {};
    if (n['x-kubernetes-list-type'] === 'map') {
      out.list = 'map';
      out.keys = n['x-kubernetes-list-map-keys'] || [];
    } else if (n['x-kubernetes-list-type'] === 'set') out.list = 'set';
    else out.list = 'atomic';
    if (n['x-kubernetes-map-type'] === 'atomic') out.map = 'atomic';
    else if (n.properties && !n['x-kubernetes-preserve-unknown-fields']) out.map = 'struct';
    else out.map = 'granular';
    return out;
  }
}

module.exports = { Shape };
