// The supporter's side of a session, driven from Node: one Controller is one
// browser context with the controller's page (page.mjs, controller.mjs) and
// a virtual passkey authenticator. It makes the account's passkey, checks
// the Mac's signed hello and derives the session keys, signs grants, joins
// the room under the frame key, sends sealed input on "ka.input" and opens
// the Mac's sealed state from "ka.state". The keys never leave the page but
// the frame key text, which the room needs anyway.
//
// Also here: the records a test seeds into the Mac's state folder for an
// armed Mac paired with the controller's account, and the device's public
// key read from that folder.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { waitFor } = require('./harness');

function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

class Controller {
  // browser: what browser.js's launch() gives. Opens a fresh page under the
  // service's web origin with its own virtual authenticator.
  static async open(browser) {
    const c = new Controller();
    c.browser = browser;
    c.rpId = browser.rpId;
    c.page = await browser.page();
    c.authenticator = await browser.authenticator(c.page);
    c.passkey = null;
    return c;
  }

  // Makes a resident P-256 passkey for the build's relying party on the
  // virtual authenticator. Gives {credential_id, public_key, fingerprint,
  // rp_id}: public_key is URL-safe Base64 of the DER SubjectPublicKeyInfo,
  // fingerprint the first 16 bytes of its SHA-256 in hex.
  async createPasskey({ uid, name = uid }) {
    this.passkey = await this.page.evaluate(([rp, u, n]) => window.ka.createPasskey(rp, u, n), [this.rpId, uid, name]);
    return this.passkey;
  }

  // The passkey as the service lists it for the account (the Mac keeps
  // such entries as its owners).
  servicePasskey() {
    const p = this.mustHavePasskey();
    return { credential_id: p.credential_id, rp_id: p.rp_id, alg: -7, public_key: p.public_key };
  }

  // The passkey as one element of the Mac's "owners.json".
  owner({ uid, accountLabel }) {
    const p = this.mustHavePasskey();
    return {
      credential_id: p.credential_id,
      public_key: p.public_key,
      fingerprint: p.fingerprint,
      uid,
      account_label: accountLabel,
      rp_id: p.rp_id,
    };
  }

  // Checks the hello that answered a ring and derives the session keys.
  // hello: {kind: "own" | "attended", blob, sig (as the Mac posted them),
  // devicePub (the device's 65-byte point in URL-safe Base64), deviceId
  // (optional: must then match)}. Gives {controller_ecdh_pub, nonce,
  // device_id, frame_key}; throws when the signature, the device or the
  // hello's members are wrong.
  async acceptHello({ kind = 'own', blob, sig, devicePub, deviceId }) {
    return this.page.evaluate((h) => window.ka.accept(h), {
      kind,
      blob,
      sig,
      device_pub: devicePub,
      ...(deviceId === undefined ? {} : { device_id: deviceId }),
    });
  }

  // The own grant for the accepted hello, signed by the passkey. fields:
  // {grantedTo (the account's uid), room, viewOnly}; extra: grant members to
  // add or replace (undefined leaves one out). Gives {grant (the text),
  // assertion}: what "assist_device_grant" carries beside the connection id.
  async ownGrant({ grantedTo, room, viewOnly = false, extra = {} }) {
    this.mustHavePasskey();
    return this.page.evaluate(([rp, f, x]) => window.ka.ownGrant(rp, f, x), [
      this.rpId,
      { granted_to: grantedTo, room, view_only: viewOnly },
      extra,
    ]);
  }

  // The attended grant for the accepted hello: {grant, assertion: null}.
  async attendedGrant({ grantedTo, supporterName, room, viewOnly = false, extra = {} }) {
    return this.page.evaluate(([f, x]) => window.ka.attendedGrant(f, x), [
      { granted_to: grantedTo, supporter_name: supporterName, room, view_only: viewOnly },
      extra,
    ]);
  }

  // Joins the room with end-to-end encryption under the session's frame key
  // (or keyText) and subscribes to "screen". Gives the identity.
  async join(url, token, { keyText = null } = {}) {
    return this.page.evaluate(([u, t, k]) => window.ka.join(u, t, k), [url, token, keyText]);
  }

  // Seals one list of intents, e.g. [{t: "move", x: 0.5, y: 0.5}], and sends
  // it on "ka.input". Gives the wire's counter (a decimal text).
  async sendIntents(intents) {
    return this.page.evaluate((i) => window.ka.sendIntents(i), intents);
  }

  // Everything opened from "ka.state" so far: {opened: [{counter, text,
  // messages}], refused: [{error}]}.
  async stateMessages() {
    return this.page.evaluate(() => window.ka.stateMessages());
  }

  // Waits for an opened message (one element of an opened array) for which
  // test(message) holds; gives that message.
  async waitMessage(test, ms, what = 'a state message') {
    let found;
    await waitFor(
      async () => {
        const { opened } = await this.stateMessages();
        for (const o of opened) for (const m of Array.isArray(o.messages) ? o.messages : []) if (!found && test(m)) found = m;
        return !!found;
      },
      ms,
      what,
    );
    return found;
  }

  // Waits for the Mac's sealed "ended" message; gives its reason.
  async ended(ms = 10000) {
    return (await this.waitMessage((m) => m && m.t === 'ended', ms, 'the ended message')).reason;
  }

  // What the page saw (events, decryption errors, receiving numbers).
  async diagnosis() {
    return this.page.evaluate(() => window.ka.diagnosis());
  }
  async frames() {
    return this.page.evaluate(() => window.ka.state.frames);
  }

  // {rgb: [r, g, b], width, height} of the latest decoded frame, or null.
  async pixel(x, y) {
    return this.page.evaluate(([a, b]) => window.ka.pixel(a, b), [x, y]);
  }

  // The latest decoded frame's pixels in the rectangle (x, y, w, h):
  // {width, height (of the frame), rgba (a Buffer, w × h × 4 bytes, row by
  // row)}, or null.
  async pixels(x, y, w, h) {
    const p = await this.page.evaluate((r) => window.ka.pixels(...r), [x, y, w, h]);
    return p && { width: p.width, height: p.height, rgba: Buffer.from(p.rgba, 'base64') };
  }

  // The latest decoded frame as PNG bytes, or null.
  async snapshotPng() {
    const url = await this.page.evaluate(() => window.ka.snapshotPng());
    return url ? Buffer.from(url.slice(url.indexOf(',') + 1), 'base64') : null;
  }

  async leave() {
    await this.page.evaluate(() => window.ka.leave());
  }

  async close() {
    await this.page.context().close();
  }

  mustHavePasskey() {
    if (!this.passkey) throw new Error('make the passkey first (createPasskey)');
    return this.passkey;
  }
}

// The paired account's record ("account.json"); its fingerprint is the
// first 16 bytes of SHA-256("kivo-assist/1 account\n" + uid) in hex.
function accountRecord(uid, accountLabel) {
  const fingerprint = crypto.createHash('sha256').update('kivo-assist/1 account\n' + uid).digest('hex').slice(0, 32);
  return { uid, account_label: accountLabel, fingerprint };
}

// Writes an armed Mac's records into a state folder (made 0700 when
// missing): the account, its owners (passkeys) and settings with armed on.
function seedArmed(dir, { account, owners, keepAwake = false }) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const write = (name, value) => fs.writeFileSync(path.join(dir, name), JSON.stringify(value), { mode: 0o600 });
  write('account.json', account);
  write('owners.json', owners);
  write('settings.json', { armed: true, keep_awake: keepAwake, help_only: false, help_turned_off: false });
}

// The device's public point (URL-safe Base64 of the 65 bytes) and id from
// the state folder's "device_key" (the scalar, 32 bytes big-endian).
function deviceOf(dir) {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(fs.readFileSync(path.join(dir, 'device_key')));
  const point = ecdh.getPublicKey();
  return { devicePub: b64url(point), deviceId: crypto.createHash('sha256').update(point).digest('hex').slice(0, 32) };
}

module.exports = { Controller, accountRecord, seedArmed, deviceOf };
