'use strict';
// Content negotiation: which representation an Accept header asks for, and the body formats a
// request may carry.
const yaml = require('js-yaml');
const { errors } = require('./status');

function parseMedia(entry) {
  const parts = entry.split(';').map((s) => s.trim()).filter(Boolean);
  const type = (parts.shift() || '').toLowerCase();
  const params = {};
  for (const p of parts) {
    const i = p.indexOf('=');
    if (i > 0) params[p.slice(0, i).trim().toLowerCase()] = p.slice(i + 1).trim();
  }
  return { type, params };
}

const ACCEPTED = ['application/json', 'application/yaml', 'application/vnd.kubernetes.protobuf'];

// Returns {form: 'object'|'table'|'meta', format: 'json'|'yaml', contentType}.
function negotiate(accept, { list }) {
  const entries = (accept || 'application/json').split(',').map(parseMedia);
  for (const { type, params } of entries) {
    if (!['application/json', 'application/yaml', '*/*', 'application/*'].includes(type)) continue;
    const format = type === 'application/yaml' ? 'yaml' : 'json';
    const base = format === 'yaml' ? 'application/yaml' : 'application/json';
    if (!params.as) return { form: 'object', format, contentType: base };
    if (params.g !== 'meta.k8s.io' || !['v1', 'v1beta1'].includes(params.v)) continue;
    if (params.as === 'Table') {
      return { form: 'table', format, contentType: `${base};as=Table;v=${params.v};g=meta.k8s.io` };
    }
    if (params.as === 'PartialObjectMetadataList' && list) {
      return { form: 'meta', format, contentType: `${base};as=PartialObjectMetadataList;v=${params.v};g=meta.k8s.io` };
    }
    if (params.as === 'PartialObjectMetadata') {
      return { form: 'meta', format, contentType: `${base};as=PartialObjectMetadata;v=${params.v};g=meta.k8s.io` };
    }
  }
  throw errors.notAcceptable(ACCEPTED);
}

// Reads a JSON (or YAML where allowed) request body.
function readBody(buffer, contentType, { yamlAllowed = false } = {}) {
  const text = buffer.toString('utf8');
  const type = parseMedia(contentType || 'application/json').type;
  if (type === 'application/vnd.kubernetes.protobuf') {
    throw errors.unsupportedMediaType(type, ['application/json', 'application/yaml']);
  }
  if (text.trim() === '') throw errors.badRequest('Object \'Kind\' is missing in \'\'');
  try {
    if (yamlAllowed || type === 'application/yaml') return yaml.load(text, { schema: yaml.CORE_SCHEMA });
    return JSON.parse(text);
  } catch (e) {
    const detail = e instanceof SyntaxError ? e.message : String(e.message || e);
    throw errors.badRequest(`error decoding ${yamlAllowed ? 'YAML' : 'JSON'}: ${detail}`);
  }
}

module.exports = { negotiate, parseMedia, readBody };
