'use strict';
// Admin requests about open watch streams: which are open, ending them as a server ends a
// watch (a clean end of the body after what is queued), and dropping every client
// connection without a word.
function resourceKey(body) {
  return body && body.resource !== undefined ? `${body.group || ''}/${body.resource}` : undefined;
}

// The answer to a request this module serves, or undefined for any other request.
function watchAdmin(sim, method, p, body) {
  if (method === 'GET' && p === '/watches') {
    const items = [...sim.watches.active].map((w) => ({ resource: w.def.key, resourceVersion: String(w.lastRv) }));
    return { items };
  }
  if (method === 'POST' && p === '/watches/close') {
    const key = resourceKey(body);
    let closed = 0;
    for (const w of [...sim.watches.active]) {
      if (key && w.def.key !== key) continue;
      w.enqueue(null); // ends the body once the lines already queued are written
      closed += 1;
    }
    return { closed };
  }
  if (method === 'POST' && p === '/connections/drop') {
    const dropped = sim.sockets.size;
    for (const s of [...sim.sockets]) s.destroy();
    return { dropped };
  }
  return undefined;
}

module.exports = { watchAdmin };
