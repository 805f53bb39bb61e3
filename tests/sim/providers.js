#!/usr/bin/env node
'use strict';
// Starts the model-provider simulator (lib/providers.js) on 127.0.0.1 and prints one JSON line
// with its addresses: {"url", "adminUrl", "port", "adminPort"}. It stops on SIGTERM/SIGINT, on
// POST /shutdown at the admin endpoint, and when its standard input closes (the parent went
// away).
//
// Options: --port N, --admin-port N, --tls KEY_FILE CERT_FILE (HTTPS instead of plain HTTP),
// --key API_KEY (repeatable: only these keys are taken, others get a 401)
const fs = require('fs');
const { ProviderSimulator } = require('./lib/providers');

async function main() {
  const args = process.argv.slice(2);
  const opts = {};
  const keys = [];
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === '--port') opts.port = Number(args[++i]);
    else if (a === '--admin-port') opts.adminPort = Number(args[++i]);
    else if (a === '--tls') {
      opts.key = fs.readFileSync(args[++i]);
      opts.cert = fs.readFileSync(args[++i]);
    } else if (a === '--key') keys.push(args[++i]);
    else throw new Error(`unknown option ${a}`);
  }
  const sim = new ProviderSimulator(opts);
  if (keys.length) sim.keys = keys;
  await sim.start();
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await sim.stop();
    process.exit(0);
  };
  sim.onShutdown = stop;
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
  process.stdout.write(`${JSON.stringify({ url: sim.url, adminUrl: sim.adminUrl,
    port: sim.port, adminPort: sim.adminPort })}\n`);
}

main().catch((e) => {
  process.stderr.write(`provider sim: ${e.stack}\n`);
  process.exit(1);
});
