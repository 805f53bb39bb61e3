'use strict';
// Status objects in the shape the API server answers failures with, and an error type that
// carries one through the request handlers.

class StatusError extends Error {
  constructor(status) {
    super(status.message);
    this.status = status;
  }
  get code() {
    return this.status.code;
  }
}

function status(code, reason, message, details) {
  const s = { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message, reason };
  if (details !== undefined) s.details = details;
  s.code = code;
  return s;
}

function success(details) {
  const s = { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Success' };
  if (details) s.details = details;
  return s;
}

// "pods" for the core group, "deployments.apps" for the others.
function qualified(def) {
  return def.group ? `${def.plural}.${def.group}` : def.plural;
}

function kindQualified(def) {
  return def.group ? `${def.kind}.${def.group}` : def.kind;
}

function resourceDetails(def, name) {
  const d = {};
  if (name !== undefined) d.name = name;
  if (def.group) d.group = def.group;
  d.kind = def.plural;
  return d;
}

const errors = {
  notFound(def, name) {
    return new StatusError(status(404, 'NotFound', `${qualified(def)} "${name}" not found`,
      resourceDetails(def, name)));
  },
  alreadyExists(def, name) {
    return new StatusError(status(409, 'AlreadyExists', `${qualified(def)} "${name}" already exists`,
      resourceDetails(def, name)));
  },
  conflict(def, name, why) {
    return new StatusError(status(409, 'Conflict',
      `Operation cannot be fulfilled on ${qualified(def)} "${name}": ${why}`, resourceDetails(def, name)));
  },
  modified(def, name) {
    return errors.conflict(def, name,
      'the object has been modified; please apply your changes to the latest version and try again');
  },
  // causes: [{reason, message, field}]
  invalid(def, name, causes) {
    const text = causes.map((c) => `${c.field}: ${c.message}`);
    const summary = text.length === 1 ? text[0] : `[${text.join(', ')}]`;
    const details = { name };
    if (def.group) details.group = def.group;
    details.kind = def.kind;
    details.causes = causes;
    return new StatusError(status(422, 'Invalid', `${kindQualified(def)} "${name}" is invalid: ${summary}`,
      details));
  },
  badRequest(message) {
    return new StatusError(status(400, 'BadRequest', message));
  },
  forbidden(message, details) {
    return new StatusError(status(403, 'Forbidden', message, details));
  },
  unauthorized() {
    return new StatusError(status(401, 'Unauthorized', 'Unauthorized'));
  },
  methodNotAllowed() {
    return new StatusError(status(405, 'MethodNotAllowed',
      'the server does not allow this method on the requested resource', {}));
  },
  notFoundPath() {
    return new StatusError(status(404, 'NotFound', 'the server could not find the requested resource',
      {}));
  },
  unsupportedMediaType(type, accepted) {
    return new StatusError(status(415, 'UnsupportedMediaType',
      `the body of the request was in an unknown format - accepted media types include: ${accepted.join(', ')}`,
      {}));
  },
  notAcceptable(accepted) {
    return new StatusError(status(406, 'NotAcceptable',
      `only the following media types are accepted: ${accepted.join(', ')}`, {}));
  },
  expired(message) {
    return new StatusError(status(410, 'Expired', message));
  },
  gone(message) {
    return new StatusError(status(410, 'Gone', message));
  },
  internal(message) {
    return new StatusError(status(500, 'InternalError', `Internal error occurred: ${message}`,
      { causes: [{ message }] }));
  },
  serviceUnavailable(message) {
    return new StatusError(status(503, 'ServiceUnavailable', message));
  },
  tooManyRequests(message, details) {
    return new StatusError(status(429, 'TooManyRequests', message, details));
  },
  timeout(message, details) {
    return new StatusError(status(504, 'Timeout', message, details));
  },
};

module.exports = { StatusError, status, success, errors, qualified, kindQualified };
