'use strict';
// Helpers shared by the simulator and its admin endpoint.

function b64(text) {
  return Buffer.from(text).toString('base64');
}

function readAll(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

module.exports = { b64, readAll };
