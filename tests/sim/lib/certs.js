'use strict';
// A certificate authority, server certificate and client certificates made for one run with
// the openssl command (node's crypto cannot issue X.509 certificates).
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

function keyPair(dir, name) {
  openssl(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-out', `${name}.key`], dir);
}

// Subject fields go through -subj, whose separators ("/", "+", "=") are escaped.
function subject(cn, orgs = []) {
  const esc = (s) => s.replace(/([/+=\\])/g, '\\$1');
  return `${orgs.map((o) => `/O=${esc(o)}`).join('')}/CN=${esc(cn)}`;
}

function readPair(dir, name) {
  return {
    cert: fs.readFileSync(path.join(dir, `${name}.crt`), 'utf8'),
    key: fs.readFileSync(path.join(dir, `${name}.key`), 'utf8'),
  };
}

class CertificateAuthority {
  constructor(dir) {
    this.dir = dir;
    this.serial = 1;
    keyPair(dir, 'ca');
    openssl(['req', '-x509', '-new', '-key', 'ca.key', '-days', '2', '-subj', '/CN=velor-sim-ca', '-out', 'ca.crt',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
    this.ca = readPair(dir, 'ca');
  }

  issue(name, subj, extensions) {
    keyPair(this.dir, name);
    openssl(['req', '-new', '-key', `${name}.key`, '-subj', subj, '-out', `${name}.csr`], this.dir);
    fs.writeFileSync(path.join(this.dir, `${name}.ext`), extensions);
    this.serial += 1;
    openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.crt', '-CAkey', 'ca.key', '-set_serial', String(this.serial),
      '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.crt`], this.dir);
    return readPair(this.dir, name);
  }

  server(name = 'server', hosts = ['127.0.0.1', 'localhost']) {
    const san = hosts.map((h) => (/^[\d.]+$/.test(h) || h.includes(':') ? `IP:${h}` : `DNS:${h}`)).join(',');
    return this.issue(name, '/CN=kube-apiserver',
      `basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=${san}\n`);
  }

  client(name, cn, orgs) {
    return this.issue(name, subject(cn, orgs),
      'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n');
  }
}

module.exports = { CertificateAuthority };
