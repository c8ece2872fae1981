// The Mac's side of one ring for the controller's tests, made without our
// C++: device and ring keys from Node's OpenSSL, the device's signature over
// the hello, and session keys and wires from tests/oracles/envelope.py.
'use strict';

const assert = require('node:assert');
const crypto = require('crypto');
const path = require('path');
const { spawnSync } = require('child_process');

const ORACLES = path.join(__dirname, '..', 'oracles');

// One JSON request per line to an oracle; its answer lines.
function oracle(name, requests) {
  const r = spawnSync('/usr/bin/python3', [path.join(ORACLES, name)], {
    input: requests.map((q) => JSON.stringify(q)).join('\n') + '\n',
  });
  assert.equal(r.status, 0, String(r.stderr));
  return String(r.stdout).trim().split('\n');
}

const envelope = (requests) => oracle('envelope.py', requests).map((l) => JSON.parse(l));

// A P-256 key: the key object, its JWK members, scalar (hex) and point.
function p256() {
  const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = privateKey.export({ format: 'jwk' });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  return { privateKey, jwk: { d: jwk.d, x: jwk.x, y: jwk.y }, scalar: Buffer.from(jwk.d, 'base64url').toString('hex'), point };
}

// The device's signature: r || s over "kivo-assist/1 {context}\n{body}",
// URL-safe Base64.
function deviceSign(key, context, body) {
  const sig = crypto.sign('sha256', Buffer.from('kivo-assist/1 ' + context + '\n' + body), {
    key: key.privateKey,
    dsaEncoding: 'ieee-p1363',
  });
  return sig.toString('base64url');
}

function deviceIdOf(point) {
  return crypto.createHash('sha256').update(point).digest('hex').slice(0, 32);
}

// An own hello for one ring.
function macHello({ device = p256(), ring = p256(), nonce = crypto.randomBytes(16).toString('base64url') } = {}) {
  const blob = JSON.stringify({
    device_id: deviceIdOf(device.point),
    nonce,
    helper_ecdh_pub: ring.point.toString('base64url'),
    counter: 3,
    recent: [{ at: 1760000000000, granted_to: 'acct-1', accepted: true }],
  });
  return { device, ring, nonce, blob, sig: deviceSign(device, 'helper_hello', blob), devicePub: device.point.toString('base64url') };
}

// The Mac's session keys (hex) for a hello once the controller answered
// with its key (URL-safe Base64 of its point).
function macKeys(hello, controllerPub) {
  const peer = Buffer.from(controllerPub, 'base64url').toString('hex');
  return envelope([{ op: 'derive', scalar: hello.ring.scalar, peer, salt: Buffer.from(hello.nonce).toString('hex') }])[0];
}

module.exports = { oracle, envelope, p256, deviceSign, deviceIdOf, macHello, macKeys };
