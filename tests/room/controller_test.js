// The controller's cryptography in the browser against independent checks:
// session keys and sealed wires against tests/oracles/envelope.py, the
// Mac's signed hello made here with Node's OpenSSL, and the grant's passkey
// assertion from Chromium's virtual authenticator against
// tests/oracles/webauthn_check.py with the origins and relying party the
// build trusts. No room is needed, so no network namespace either.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { launch } = require('./browser');
const { Controller, accountRecord, deviceOf } = require('./controller');
const { oracle, envelope, p256, deviceSign, deviceIdOf, macHello, macKeys } = require('./mac_side');

const RP_ID = process.env.KA_RP_ID || 'kivo.example';
const ORIGINS = [process.env.KA_WEB_ORIGIN || 'https://kivo.example', process.env.KA_WEB_ORIGIN_2 || 'https://assist.kivo.example'];
const TOP_ORIGINS = [process.env.KA_TOP_ORIGIN || ORIGINS[0]];

let browser;
let page;
test.before(async () => {
  browser = await launch();
  page = await browser.page();
});
test.after(async () => {
  if (browser) await browser.close();
});

test('session keys equal an independent derivation on the other side of the key agreement', async () => {
  const controller = p256();
  const mac = p256();
  const other = p256();
  const nonce = 'Zm9vYmFyYmF6cXV4MTIzNA';
  const cases = [
    { salt: Buffer.from(nonce).toString('hex'), peer: mac },
    { salt: '', peer: mac },
    { salt: Buffer.from(nonce).toString('hex'), peer: other },
  ];
  const ours = [];
  for (const c of cases) {
    ours.push(await page.evaluate(([j, p, s]) => window.ka.crypto.deriveFromJwk(j, p, s), [controller.jwk, c.peer.point.toString('hex'), c.salt]));
  }
  const theirs = envelope(cases.map((c) => ({ op: 'derive', scalar: c.peer.scalar, peer: controller.point.toString('hex'), salt: c.salt })));
  assert.deepEqual(ours, theirs);
  const [a, b, d] = ours;
  assert.equal(new Set([a.frames, a.input, a.state]).size, 3, 'three different keys');
  assert.notEqual(a.input, b.input, 'the salt matters');
  assert.notEqual(a.input, d.input, 'the peer matters');
});

test('sealed input opens independently; too long a payload leaves the counter', async () => {
  const key = crypto.randomBytes(32).toString('hex');
  const payloads = ['', '[{"t":"move","x":0.5,"y":0.25}]', '[{"t":"text","s":"שלום ✓"}]', 'x'.repeat(511), 'y'.repeat(510)];
  const sealed = await page.evaluate(
    async ([k, ps]) => {
      const c = window.ka.crypto;
      const sealer = await c.Sealer.fromRaw(c.unhex(k));
      const out = [];
      for (const p of ps) {
        const r = await sealer.seal(new TextEncoder().encode(p));
        out.push(r.error ? { error: r.error } : { wire: c.hex(r.wire) });
      }
      return out;
    },
    [key, payloads],
  );
  assert.deepEqual(sealed[3], { error: 'too_big' });
  const wires = sealed.filter((s) => s.wire).map((s) => s.wire);
  assert.ok(wires.every((w) => w.length === 536 * 2), 'every wire is 536 bytes');
  const opened = envelope(wires.map((w) => ({ op: 'open', key, wire: w })));
  assert.deepEqual(
    opened,
    [payloads[0], payloads[1], payloads[2], payloads[4]].map((p, i) => ({ counter: i + 1, payload: Buffer.from(p).toString('hex') })),
  );
  // Every byte counts: the counter through the nonce, the ciphertext, the tag.
  const flipped = [0, 7, 8, 519, 520, 535].map((byte) => {
    const w = Buffer.from(wires[1], 'hex');
    w[byte] ^= 0x80;
    return { op: 'open', key, wire: w.toString('hex') };
  });
  assert.deepEqual(envelope(flipped), flipped.map(() => ({ error: 'bad_tag' })));
});

test('state wires open in rising order only; replayed, altered and cut wires are refused', async () => {
  const key = crypto.randomBytes(32).toString('hex');
  const seal = (counter, text) => ({ op: 'seal', key, counter, payload: Buffer.from(text).toString('hex') });
  const [w1, w3, w2, w0] = envelope([seal(1, 'one'), seal(3, 'three'), seal(2, 'two'), seal(0, 'zero')]).map((r) => r.wire);
  const flip = (w, byte) => {
    const b = Buffer.from(w, 'hex');
    b[byte] ^= 1;
    return b.toString('hex');
  };
  const cases = [
    [w1, { counter: '1', text: 'one' }],
    [w1, { error: 'replayed' }],
    [w3, { counter: '3', text: 'three' }],
    [w2, { error: 'replayed' }],
    [flip(envelope([seal(9, 'nine')])[0].wire, 7), { error: 'bad_tag' }], // counter byte
    [flip(envelope([seal(9, 'nine')])[0].wire, 100), { error: 'bad_tag' }], // ciphertext
    [flip(envelope([seal(9, 'nine')])[0].wire, 530), { error: 'bad_tag' }], // tag
    [flip(w1, 8), { error: 'bad_tag' }], // altered and also stale: the tag decides
    [w0, { error: 'replayed' }],
    [w3.slice(0, -2), { error: 'short' }],
    [w3 + '00', { error: 'short' }],
  ];
  const got = await page.evaluate(
    async ([k, ws]) => {
      const c = window.ka.crypto;
      const opener = await c.Opener.fromRaw(c.unhex(k));
      const out = [];
      for (const w of ws) {
        const r = await opener.open(c.unhex(w));
        out.push(r.error ? { error: r.error } : { counter: r.counter, text: new TextDecoder().decode(c.unpad(r.block)) });
      }
      return out;
    },
    [key, cases.map((c) => c[0])],
  );
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('a signed hello gives a session whose keys match the Mac; a hello the device did not sign is refused', async () => {
  const controller = await Controller.open(browser);
  try {
    const h = macHello();
    const got = await controller.acceptHello({ kind: 'own', blob: h.blob, sig: h.sig, devicePub: h.devicePub, deviceId: deviceIdOf(h.device.point) });
    assert.equal(got.nonce, h.nonce);
    assert.equal(got.device_id, deviceIdOf(h.device.point));
    const controllerPoint = Buffer.from(got.controller_ecdh_pub, 'base64url');
    assert.equal(controllerPoint.length, 65);

    // The Mac's side: its ring key with the controller's key, salt = the nonce text.
    const keys = macKeys(h, got.controller_ecdh_pub);
    assert.equal(got.frame_key, Buffer.from(keys.frames, 'hex').toString('base64'));
    assert.equal(got.frame_key.length, 44);

    // Input sealed by the controller opens under the Mac's input key.
    const wires = await controller.page.evaluate(async () => {
      const s = window.ka.state.session;
      const c = window.ka.crypto;
      return [c.hex(await s.sealIntents([{ t: 'move', x: 0.5, y: 0.5 }])), c.hex(await s.sealIntents('[{"t":"end"}]'))];
    });
    assert.deepEqual(
      envelope(wires.map((w) => ({ op: 'open', key: keys.input, wire: w }))),
      [
        { counter: 1, payload: Buffer.from('[{"t":"move","x":0.5,"y":0.5}]').toString('hex') },
        { counter: 2, payload: Buffer.from('[{"t":"end"}]').toString('hex') },
      ],
    );

    // The Mac's state wires open in the controller, in order, once each.
    const stateText = '[{"hard_left_ms":28740000,"left_ms":840000,"seen":2,"t":"state","view_only":false}]';
    const endedText = '[{"reason":"controller_end","t":"ended"}]';
    const macWires = envelope([
      { op: 'seal', key: keys.state, counter: 1, payload: Buffer.from(stateText).toString('hex') },
      { op: 'seal', key: keys.input, counter: 2, payload: Buffer.from(endedText).toString('hex') }, // the wrong key
      { op: 'seal', key: keys.state, counter: 2, payload: Buffer.from(endedText).toString('hex') },
    ]).map((r) => r.wire);
    await controller.page.evaluate(async (ws) => {
      const s = window.ka.state.session;
      for (const w of [...ws, ws[0]]) s.take(window.ka.crypto.unhex(w));
    }, macWires);
    const { opened, refused } = await controller.stateMessages();
    assert.deepEqual(
      opened.map((o) => [o.counter, o.text]),
      [
        ['1', stateText],
        ['2', endedText],
      ],
    );
    assert.equal(opened[0].messages[0].seen, 2);
    assert.deepEqual(refused, [{ error: 'bad_tag' }, { error: 'replayed' }]);
    assert.equal(await controller.ended(1000), 'controller_end');

    // Hellos that must not give a session.
    const other = p256();
    const attendedBlob = JSON.stringify({
      v: 1,
      kind: 'attended',
      device_id: deviceIdOf(h.device.point),
      owner_uid: 'acct-1',
      nonce: h.nonce,
      helper_ecdh_pub: h.ring.point.toString('base64url'),
    });
    const bad = [
      ['a changed body', /not signed/, { blob: h.blob.replace('"counter":3', '"counter":4') }],
      ['signed by another key', /not signed/, { devicePub: other.point.toString('base64url') }],
      ['another device id expected', /expected device/, { deviceId: deviceIdOf(other.point) }],
      ['an own hello taken as attended', /not signed/, { kind: 'attended' }],
      ['an attended body signed as an own hello', /not an own hello/, { blob: attendedBlob, sig: deviceSign(h.device, 'helper_hello', attendedBlob) }],
      ['no valid ring key', /no valid key/, (() => {
        const blob = h.blob.replace(h.ring.point.toString('base64url'), 'BAAA');
        return { blob, sig: deviceSign(h.device, 'helper_hello', blob) };
      })()],
    ];
    for (const [what, message, change] of bad) {
      await assert.rejects(controller.acceptHello({ kind: 'own', blob: h.blob, sig: h.sig, devicePub: h.devicePub, ...change }), message, what);
    }
    // The attended hello under its own context is accepted.
    const att = await controller.acceptHello({ kind: 'attended', blob: attendedBlob, sig: deviceSign(h.device, 'attended_hello', attendedBlob), devicePub: h.devicePub });
    assert.equal(att.nonce, h.nonce);
  } finally {
    await controller.close();
  }
});

test('the own grant carries a passkey assertion the Mac accepts; the attended grant carries none', async () => {
  const controller = await Controller.open(browser);
  try {
    const uid = 'acct-7f3a';
    const passkey = await controller.createPasskey({ uid, name: 'Dana' });
    const spki = Buffer.from(passkey.public_key, 'base64url');
    const key = crypto.createPublicKey({ key: spki, format: 'der', type: 'spki' });
    assert.equal(key.asymmetricKeyDetails.namedCurve, 'prime256v1');
    assert.equal(passkey.fingerprint, crypto.createHash('sha256').update(spki).digest('hex').slice(0, 32));
    assert.deepEqual(controller.owner({ uid, accountLabel: 'Dana Levi' }), {
      credential_id: passkey.credential_id,
      public_key: passkey.public_key,
      fingerprint: passkey.fingerprint,
      uid,
      account_label: 'Dana Levi',
      rp_id: RP_ID,
    });
    assert.deepEqual(controller.servicePasskey(), { credential_id: passkey.credential_id, rp_id: RP_ID, alg: -7, public_key: passkey.public_key });
    assert.equal(accountRecord(uid, 'Dana Levi').fingerprint, crypto.createHash('sha256').update('kivo-assist/1 account\n' + uid).digest('hex').slice(0, 32));

    const h = macHello();
    const hello = await controller.acceptHello({ blob: h.blob, sig: h.sig, devicePub: h.devicePub });
    const room = 'assist-room-' + 'ab'.repeat(16);
    const { grant, assertion } = await controller.ownGrant({ grantedTo: uid, room, viewOnly: true });
    assert.deepEqual(JSON.parse(grant), {
      v: 1,
      device_id: deviceIdOf(h.device.point),
      scope: 'device',
      granted_to: uid,
      granted_by: passkey.credential_id,
      room,
      view_only: true,
      controller_ecdh_pub: hello.controller_ecdh_pub,
      nonce: h.nonce,
    });
    assert.equal(assertion.credential_id, passkey.credential_id);

    const check = (g, a, publicKey = passkey.public_key) => ({ grant: g, assertion: a, public_key: publicKey, pairs: ORIGINS.map((o) => [o, RP_ID]), top_origins: TOP_ORIGINS });
    const { publicKey: stranger } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    assert.deepEqual(
      oracle('webauthn_check.py', [
        check(grant, assertion),
        check(grant + ' ', assertion),
        check(grant, assertion, stranger.export({ format: 'der', type: 'spki' }).toString('base64url')),
      ]),
      ['ok', 'wrong_challenge', 'bad_signature'],
    );

    // Changed members are signed as changed; a member set to undefined is left out.
    const changed = await controller.ownGrant({ grantedTo: uid, room, extra: { kind: 'own', granted_by: undefined } });
    assert.equal(JSON.parse(changed.grant).kind, 'own');
    assert.ok(!('granted_by' in JSON.parse(changed.grant)));
    assert.deepEqual(oracle('webauthn_check.py', [check(changed.grant, changed.assertion)]), ['ok']);

    const att = await controller.attendedGrant({ grantedTo: 'supporter-9', supporterName: 'Noa', room });
    assert.equal(att.assertion, null);
    assert.deepEqual(JSON.parse(att.grant), {
      v: 2,
      kind: 'attended',
      device_id: deviceIdOf(h.device.point),
      scope: 'device',
      granted_to: 'supporter-9',
      supporter_name: 'Noa',
      room,
      view_only: false,
      controller_ecdh_pub: hello.controller_ecdh_pub,
      nonce: h.nonce,
    });
  } finally {
    await controller.close();
  }
});

test("the device's public key and id read from the state folder's key file", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ka-device-'));
  try {
    const r = spawnSync('/usr/bin/python3', [path.join(__dirname, '..', 'oracles', 'device_key_file.py'), 'write', path.join(dir, 'device_key')]);
    assert.equal(r.status, 0, String(r.stderr));
    const point = String(r.stdout).trim();
    assert.deepEqual(deviceOf(dir), { devicePub: point, deviceId: deviceIdOf(Buffer.from(point, 'base64url')) });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
