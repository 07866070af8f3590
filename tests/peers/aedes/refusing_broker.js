// An MQTT 3.1.1 broker over TLS that accepts the user "bblp" with one password and refuses every
// subscription with SUBACK return code 0x80 (MQTT 3.1.1, 3.9.3), as a broker with an ACL that
// denies the topic does. aedes answers a subscription that authorizeSubscribe nulls with 0x80.
// Usage: node refusing_broker.js <host> <port> <cert.pem> <key.pem> <password>
'use strict';
const fs = require('fs');
const tls = require('tls');
const aedes = require('aedes')();

const [host, port, certFile, keyFile, password] = process.argv.slice(2);

aedes.authenticate = (client, username, pw, done) => {
  const ok = username === 'bblp' && pw && pw.toString() === password;
  if (ok) return done(null, true);
  const err = new Error('bad user name or password');
  err.returnCode = 4;
  done(err, false);
};
aedes.authorizeSubscribe = (client, sub, done) => done(null, null);

const server = tls.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, aedes.handle);
server.listen(Number(port), host, () => console.log('ready'));
process.on('SIGTERM', () => server.close(() => aedes.close(() => process.exit(0))));
