#!/usr/bin/env node
'use strict';
// Starts the cluster simulator on 127.0.0.1 and prints one JSON line with its addresses and
// kubeconfig: {"url", "adminUrl", "kubeconfig", "dir"}. It stops on SIGTERM/SIGINT, on POST
// /shutdown at the admin endpoint, and when its standard input closes (the parent went away).
//
// Options: --port N, --admin-port N, --version 1.30.4, --fixtures file[,file], --no-auto-run,
//          --token TOKEN=user[:group,group], --bookmark-ms N, --keep-stdin-open
const { Simulator } = require('./lib/sim');

function parseArgs(argv) {
  const opts = { tokens: [], fixtures: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => argv[++i];
    if (a === '--port') opts.port = Number(next());
    else if (a === '--admin-port') opts.adminPort = Number(next());
    else if (a === '--version') opts.version = next().replace(/^v/, '');
    else if (a === '--fixtures') opts.fixtures.push(...next().split(','));
    else if (a === '--no-auto-run') opts.autoRun = false;
    else if (a === '--token') opts.tokens.push(next());
    else if (a === '--bookmark-ms') opts.bookmarkIntervalMs = Number(next());
    else if (a === '--keep-stdin-open') opts.ignoreStdin = true;
    else throw new Error(`unknown option ${a}`);
  }
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const sim = new Simulator(opts);
  await sim.start();
  for (const t of opts.tokens) {
    const [token, who] = t.split('=');
    const [name, groups = ''] = (who || 'user').split(':');
    sim.authn.addToken(token, name, groups ? groups.split(',') : []);
  }
  if (opts.fixtures.length) {
    await sim.admin.route('POST', new URL('http://x/fixtures'), { paths: opts.fixtures });
  }
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await sim.stop();
    process.exit(0);
  };
  sim.emitShutdown = stop;
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (!opts.ignoreStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  process.stdout.write(`${JSON.stringify({ url: sim.url, adminUrl: sim.adminUrl, kubeconfig: sim.kubeconfig, dir: sim.dir })}\n`);
}

main().catch((e) => {
  process.stderr.write(`sim: ${e.stack}\n`);
  process.exit(1);
});
