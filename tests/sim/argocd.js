#!/usr/bin/env node
'use strict';
// Starts the Argo CD simulator on 127.0.0.1 and prints one JSON line with its addresses:
// {"url", "adminUrl"}. It stops on SIGTERM/SIGINT, on POST /shutdown at the admin endpoint,
// and when its standard input closes (the parent went away).
//
// Options: --port N, --admin-port N, --token TOKEN=user, --account user=password,
// --tls-key FILE --tls-cert FILE (the API over HTTPS with that certificate)
const { ArgoSimulator } = require('./argocd/server');

async function main() {
  const args = process.argv.slice(2);
  const opts = { tokens: [], accounts: [] };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a === '--port') opts.port = Number(args[++i]);
    else if (a === '--admin-port') opts.adminPort = Number(args[++i]);
    else if (a === '--token') opts.tokens.push(args[++i]);
    else if (a === '--account') opts.accounts.push(args[++i]);
    else if (a === '--tls-key') opts.tlsKey = args[++i];
    else if (a === '--tls-cert') opts.tlsCert = args[++i];
    else throw new Error(`unknown option ${a}`);
  }
  const sim = new ArgoSimulator();
  for (const t of opts.tokens) {
    const [token, user] = t.split('=');
    sim.state.tokens.set(token, user || 'admin');
  }
  for (const a of opts.accounts) {
    const at = a.indexOf('=');
    sim.state.accounts.set(a.slice(0, at), a.slice(at + 1));
  }
  await sim.start(opts);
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
  process.stdout.write(`${JSON.stringify({ url: sim.url, adminUrl: sim.adminUrl })}\n`);
}

main().catch((e) => {
  process.stderr.write(`argocd sim: ${e.stack}\n`);
  process.exit(1);
});
