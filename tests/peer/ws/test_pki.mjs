// A throw-away CA for the wss tests, made with the openssl command: the
// server's certificate (localhost, 127.0.0.1) and a client's, as PEM files in
// dir.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

function openssl(...args) {
  execFileSync('openssl', args, { stdio: 'ignore' });
}

// A CA, the server's certificate (localhost, 127.0.0.1) and a client's.
export function makePki(dir) {
  const file = (name) => path.join(dir, name);
  const key = (name) => openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', file(`${name}.key`));
  key('ca');
  openssl('req', '-x509', '-new', '-key', file('ca.key'), '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=wss test CA');
  for (const [name, cn, ext] of [
    ['server', 'localhost', 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n'],
    ['client', 'walter', 'extendedKeyUsage=clientAuth\n'],
  ]) {
    key(name);
    fs.writeFileSync(file(`${name}.ext`), ext);
    openssl('req', '-new', '-key', file(`${name}.key`), '-out', file(`${name}.csr`), '-subj', `/CN=${cn}`);
    openssl('x509', '-req', '-in', file(`${name}.csr`), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
      '-CAcreateserial', '-out', file(`${name}.pem`), '-days', '2', '-extfile', file(`${name}.ext`));
  }
  const server = new crypto.X509Certificate(fs.readFileSync(file('server.pem')));
  // What Chromium's --ignore-certificate-errors-spki-list names a trusted
  // certificate by: the SHA-256 of its public key, base64.
  const spki = crypto.createHash('sha256')
    .update(server.publicKey.export({ type: 'spki', format: 'der' }))
    .digest('base64');
  return {
    ca: fs.readFileSync(file('ca.pem')),
    cert: fs.readFileSync(file('client.pem')),
    key: fs.readFileSync(file('client.key')),
    spki,
    file,
  };
}

