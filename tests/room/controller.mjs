// The supporter's side of a session, in the browser with WebCrypto and
// WebAuthn: the one-time key-agreement key, the check of the Mac's signed
// hello, the three session keys, the sealed 536-byte wires in both
// directions, the grants and the passkey that signs an own grant.
// page.mjs puts these on window.ka; the Node driver (controller.js) calls
// them through the DevTools protocol. Everything here runs on the page's one
// thread; the opener of the Mac's state wires is fed through one promise
// chain so wires are opened in the order they arrived.

const subtle = crypto.subtle;
const utf8 = new TextEncoder();

export const WIRE = 536;
export const BLOCK = 512;
export const MAX_PAYLOAD = 510;
const INFOS = ['kivo-assist frames', 'kivo-assist input c2h', 'kivo-assist input h2c'];

// --- bytes ---------------------------------------------------------------

export function b64url(bytes) {
  return b64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function b64(bytes) {
  const u = new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < u.length; i += 0x8000) s += String.fromCharCode(...u.subarray(i, i + 0x8000));
  return btoa(s);
}

// URL-safe Base64 without padding, strictly: anything else gives null.
export function unb64url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const std = text.replace(/-/g, '+').replace(/_/g, '/');
  const raw = atob(std + '='.repeat((4 - (std.length % 4)) % 4));
  return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

export function unb64(text) {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

export function hex(bytes) {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('');
}

export function unhex(text) {
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

export async function sha256(bytes) {
  return new Uint8Array(await subtle.digest('SHA-256', bytes));
}

function nonceOf(counterBytes) {
  const iv = new Uint8Array(12);
  iv.set(counterBytes, 4);
  return iv;
}

// --- the envelope --------------------------------------------------------

// Seals payloads into wires with a counter that starts at 1 and rises by one
// per successful seal.
export class Sealer {
  constructor(key) {
    this.key = key;
    this.next = 1n;
  }
  static async fromRaw(raw) {
    return new Sealer(await subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']));
  }
  // payload: bytes. Gives {wire} (536 bytes) or {error: "too_big" | "seal_failed"}.
  async seal(payload) {
    const p = new Uint8Array(payload);
    if (p.length > MAX_PAYLOAD) return { error: 'too_big' };
    const block = new Uint8Array(BLOCK);
    block[0] = p.length >> 8;
    block[1] = p.length & 0xff;
    block.set(p, 2);
    const counter = new Uint8Array(8);
    new DataView(counter.buffer).setBigUint64(0, this.next);
    let sealed;
    try {
      sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonceOf(counter) }, this.key, block));
    } catch {
      return { error: 'seal_failed' };
    }
    this.next += 1n;
    const wire = new Uint8Array(WIRE);
    wire.set(counter, 0);
    wire.set(sealed, 8);
    return { wire };
  }
}

// Opens wires whose counters rise strictly; keeps no window.
export class Opener {
  constructor(key) {
    this.key = key;
    this.last = 0n;
  }
  static async fromRaw(raw) {
    return new Opener(await subtle.importKey('raw', raw, 'AES-GCM', false, ['decrypt']));
  }
  // wire: bytes. Gives {counter (a decimal text), block} or
  // {error: "short" | "bad_tag" | "replayed"}; only success moves the counter.
  async open(wire) {
    const w = new Uint8Array(wire);
    if (w.length !== WIRE) return { error: 'short' };
    let block;
    try {
      block = new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: nonceOf(w.subarray(0, 8)) }, this.key, w.subarray(8)));
    } catch {
      return { error: 'bad_tag' };
    }
    const counter = new DataView(w.buffer, w.byteOffset, 8).getBigUint64(0);
    if (counter <= this.last) return { error: 'replayed' };
    this.last = counter;
    return { counter: counter.toString(), block };
  }
}

// The payload of a 512-byte padded block, or null when it is malformed.
export function unpad(block) {
  const b = new Uint8Array(block);
  if (b.length !== BLOCK) return null;
  const n = (b[0] << 8) | b[1];
  if (n > MAX_PAYLOAD) return null;
  for (let i = 2 + n; i < BLOCK; i++) if (b[i] !== 0) return null;
  return b.slice(2, 2 + n);
}

// --- keys ----------------------------------------------------------------

// A P-256 point (65 bytes, uncompressed) as a key for algorithm alg, or null.
async function pointKey(point, alg, usages) {
  if (!point || point.length !== 65 || point[0] !== 4) return null;
  try {
    return await subtle.importKey('raw', point, { name: alg, namedCurve: 'P-256' }, false, usages);
  } catch {
    return null;
  }
}

// The three session keys from an own ECDH private key, the peer's point and
// the salt: ECDH's x coordinate, HKDF-SHA256 extract with the salt, three
// 32-byte expands. Gives the raw keys [frames, input, state].
export async function deriveRaw(privateKey, peerPoint, salt) {
  const peer = await pointKey(peerPoint, 'ECDH', []);
  if (!peer) throw new Error('not a P-256 point');
  const shared = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: peer }, privateKey, 256));
  const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveBits']);
  shared.fill(0);
  const out = [];
  for (const info of INFOS) {
    out.push(new Uint8Array(await subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: utf8.encode(info) }, ikm, 256)));
  }
  return out;
}

// For tests: the derivation from a private key given as a JWK (d, x, y in
// URL-safe Base64), with the keys as hex.
export async function deriveFromJwk(jwk, peerHex, saltHex) {
  const priv = await subtle.importKey('jwk', { kty: 'EC', crv: 'P-256', ...jwk }, { name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
  const [frames, input, state] = await deriveRaw(priv, unhex(peerHex), unhex(saltHex));
  return { frames: hex(frames), input: hex(input), state: hex(state) };
}

// The device's signature over "kivo-assist/1 ", the context word, a newline
// and the body: ECDSA P-256 SHA-256, r || s in URL-safe Base64.
export async function verifyDevice(devicePub, context, body, sig) {
  const key = await pointKey(unb64url(devicePub), 'ECDSA', ['verify']);
  const raw = unb64url(sig);
  if (!key || !raw || raw.length !== 64) return false;
  const signed = utf8.encode('kivo-assist/1 ' + context + '\n' + body);
  return subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, key, raw, signed);
}

// --- one session ---------------------------------------------------------

// The controller's side of one ring: made by accept(), it holds the one-time
// key, then the sealer of input and the opener of the Mac's state.
export class Session {
  // hello: {kind: "own" | "attended", blob, sig, device_pub, device_id?}.
  // Checks the hello and derives the keys. Gives the session, or throws with
  // what was wrong.
  static async accept(hello) {
    const kind = hello.kind || 'own';
    if (kind !== 'own' && kind !== 'attended') throw new Error('hello kind must be own or attended');
    const context = kind === 'own' ? 'helper_hello' : 'attended_hello';
    if (!(await verifyDevice(hello.device_pub, context, hello.blob, hello.sig))) throw new Error('the hello is not signed by the device');
    let body;
    try {
      body = JSON.parse(hello.blob);
    } catch {
      throw new Error('the hello is not JSON');
    }
    if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Error('the hello is not an object');
    const deviceId = hex(await sha256(unb64url(hello.device_pub))).slice(0, 32);
    if (body.device_id !== deviceId) throw new Error('the hello names another device');
    if (hello.device_id !== undefined && hello.device_id !== deviceId) throw new Error('the hello is not from the expected device');
    if (kind === 'attended' && (body.v !== 1 || body.kind !== 'attended')) throw new Error('not an attended hello');
    if (kind === 'own' && 'kind' in body) throw new Error('not an own hello');
    if (typeof body.nonce !== 'string' || !body.nonce) throw new Error('the hello has no nonce');
    const helper = unb64url(body.helper_ecdh_pub);
    if (!(await pointKey(helper, 'ECDH', []))) throw new Error('the hello has no valid key');

    const pair = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, ['deriveBits']);
    const [frames, input, state] = await deriveRaw(pair.privateKey, helper, utf8.encode(body.nonce));
    const s = new Session();
    s.kind = kind;
    s.hello = body;
    s.deviceId = deviceId;
    s.nonce = body.nonce;
    s.controllerPub = b64url(await subtle.exportKey('raw', pair.publicKey));
    s.frameKey = b64(frames);
    s.sealer = await Sealer.fromRaw(input);
    s.opener = await Opener.fromRaw(state);
    for (const k of [frames, input, state]) k.fill(0);
    s.chain = Promise.resolve();
    s.opened = [];
    s.refused = [];
    return s;
  }

  // Seals one list of intents (JSON text at most 510 bytes). Gives the wire
  // or throws "too_big".
  async sealIntents(intents) {
    const r = await this.sealer.seal(utf8.encode(typeof intents === 'string' ? intents : JSON.stringify(intents)));
    if (r.error) throw new Error(r.error);
    return r.wire;
  }

  // Queues one wire from "ka.state" for opening in arrival order. Opened
  // texts go to `opened` as {counter, text, messages}, where messages is
  // the parsed JSON (null when the text is not JSON); refusals go to
  // `refused` as {error} ("short", "bad_tag", "replayed", "bad_padding").
  take(wire) {
    this.chain = this.chain.then(async () => {
      const r = await this.opener.open(wire);
      if (r.error) {
        this.refused.push({ error: r.error });
        return;
      }
      const payload = unpad(r.block);
      if (!payload) {
        this.refused.push({ error: 'bad_padding' });
        return;
      }
      const text = new TextDecoder().decode(payload);
      let messages = null;
      try {
        messages = JSON.parse(text);
      } catch {}
      this.opened.push({ counter: r.counter, text, messages });
    });
    return this.chain;
  }
}

// --- grants --------------------------------------------------------------

// The grant text of the paired account (an own grant). fields: device_id,
// granted_to (the account's uid), room, view_only, granted_by (the passkey's
// credential id); the session gives nonce and controller_ecdh_pub. extra:
// members to add or replace; a member set to undefined is left out.
export function ownGrantText(session, fields, extra = {}) {
  const g = {
    v: 1,
    device_id: fields.device_id ?? session.deviceId,
    scope: 'device',
    granted_to: fields.granted_to,
    granted_by: fields.granted_by,
    room: fields.room,
    view_only: !!fields.view_only,
    controller_ecdh_pub: session.controllerPub,
    nonce: session.nonce,
    ...extra,
  };
  return JSON.stringify(g);
}

// The grant text of a supporter admitted by the person at the Mac.
export function attendedGrantText(session, fields, extra = {}) {
  const g = {
    v: 2,
    kind: 'attended',
    device_id: fields.device_id ?? session.deviceId,
    scope: 'device',
    granted_to: fields.granted_to,
    supporter_name: fields.supporter_name,
    room: fields.room,
    view_only: !!fields.view_only,
    controller_ecdh_pub: session.controllerPub,
    nonce: session.nonce,
    ...extra,
  };
  return JSON.stringify(g);
}

// --- the passkey ---------------------------------------------------------

// Makes a resident P-256 passkey for the relying party (the page's
// authenticator must allow it: a virtual one in the tests). Gives what the
// Mac stores of it: credential_id, public_key (URL-safe Base64 of the DER
// SubjectPublicKeyInfo), fingerprint (hex of the first 16 bytes of that
// DER's SHA-256), rp_id.
export async function createPasskey(rpId, uid, name) {
  const cred = await navigator.credentials.create({
    publicKey: {
      rp: { id: rpId, name: rpId },
      user: { id: utf8.encode(uid), name, displayName: name },
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
      attestation: 'none',
    },
  });
  const spki = new Uint8Array(cred.response.getPublicKey());
  return {
    credential_id: b64url(cred.rawId),
    public_key: b64url(spki),
    fingerprint: hex(await sha256(spki)).slice(0, 32),
    rp_id: rpId,
  };
}

// Signs a grant text with the passkey: the challenge is the SHA-256 of the
// text's bytes. Gives the assertion as the Mac reads it: credential_id,
// client_data_json, authenticator_data, signature (DER), each in URL-safe
// Base64 without padding.
export async function assertGrant(rpId, credentialId, grantText) {
  const a = await navigator.credentials.get({
    publicKey: {
      rpId,
      challenge: await sha256(utf8.encode(grantText)),
      userVerification: 'required',
      allowCredentials: [{ type: 'public-key', id: unb64url(credentialId) }],
    },
  });
  return {
    credential_id: b64url(a.rawId),
    client_data_json: b64url(a.response.clientDataJSON),
    authenticator_data: b64url(a.response.authenticatorData),
    signature: b64url(a.response.signature),
  };
}
