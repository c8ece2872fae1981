// The controller's page: joins the room with end-to-end encryption under the
// shared frame key, subscribes to "screen", counts decoded frames and keeps
// the latest one, and sends and receives data packets by topic. With a
// session accepted (controller.mjs) it seals input on "ka.input" and opens
// the Mac's state from "ka.state". The driver (browser.js, controller.js)
// calls window.ka.* through the DevTools protocol.
import {
  Room, RoomEvent, ExternalE2EEKeyProvider, Track, LocalVideoTrack, setLogLevel,
} from '/lk/livekit-client.esm.mjs';
import * as kc from '/controller.mjs';

setLogLevel('warn');

const state = {
  frames: 0,
  data: [],
  events: [],
  video: null,
  decryptErrors: 0,
  session: null,
  passkey: null,
};

function log(e) {
  state.events.push(e);
}

// The latest decoded frame drawn on a canvas of its size, or null.
function frameCanvas() {
  const el = state.video;
  if (!el || !el.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = el.videoWidth;
  c.height = el.videoHeight;
  c.getContext('2d').drawImage(el, 0, 0);
  return c;
}

window.ka = {
  state,
  crypto: kc,
  // The room's shared key is the session's frame key text unless keyText
  // gives another.
  async join(url, token, keyText, { autoSubscribe = false, subscribeTo = 'screen' } = {}) {
    if (keyText == null) {
      if (!state.session) throw new Error('no session: accept a hello first or give a key');
      keyText = state.session.frameKey;
    }
    const keyProvider = new ExternalE2EEKeyProvider({ ratchetWindowSize: 0, failureTolerance: -1 });
    await keyProvider.setKey(keyText);
    const worker = new Worker('/lk/livekit-client.e2ee.worker.mjs', { type: 'module' });
    const room = new Room({ e2ee: { keyProvider, worker }, adaptiveStream: false, dynacast: false });
    state.room = room;
    room.on(RoomEvent.TrackPublished, (pub, participant) => {
      log('published ' + pub.trackName + ' by ' + participant.identity);
      if (pub.trackName === subscribeTo) pub.setSubscribed(true);
    });
    room.on(RoomEvent.TrackSubscribed, (track, pub, participant) => {
      log('subscribed ' + pub.trackName);
      if (track.kind !== Track.Kind.Video) return;
      const el = document.createElement('video');
      el.muted = true;
      el.autoplay = true;
      el.playsInline = true;
      document.body.appendChild(el);
      track.attach(el);
      state.video = el;
      const tick = () => {
        state.frames++;
        el.requestVideoFrameCallback(tick);
      };
      el.requestVideoFrameCallback(tick);
    });
    room.on(RoomEvent.DataReceived, (payload, participant, kind, topic) => {
      if (topic === 'ka.state' && state.session) state.session.take(payload);
      state.data.push({ topic, from: participant ? participant.identity : '', b64: btoa(String.fromCharCode(...payload)) });
    });
    room.on(RoomEvent.EncryptionError, () => {
      state.decryptErrors++;
    });
    room.on(RoomEvent.Disconnected, (reason) => log('disconnected ' + reason));
    room.on(RoomEvent.ParticipantDisconnected, (p) => log('left ' + p.identity));
    await room.setE2EEEnabled(true);
    await room.connect(url, token, { autoSubscribe });
    for (const p of room.remoteParticipants.values()) {
      for (const pub of p.trackPublications.values()) {
        if (pub.trackName === subscribeTo) pub.setSubscribed(true);
      }
    }
    log('connected');
    return room.localParticipant.identity;
  },
  // What the page saw, for a test that waits in vain: its events, the
  // decryption errors, the frames counted and the receiving side's numbers.
  async diagnosis() {
    const inbound = [];
    for (const p of state.room ? state.room.remoteParticipants.values() : []) {
      for (const pub of p.trackPublications.values()) {
        if (!pub.track || !pub.track.getRTCStatsReport) continue;
        const report = await pub.track.getRTCStatsReport();
        for (const s of report ? report.values() : []) {
          if (s.type !== 'inbound-rtp') continue;
          const { packetsReceived, packetsLost, framesReceived, framesDecoded, keyFramesDecoded, framesDropped, pliCount, firCount, nackCount } = s;
          inbound.push({ from: p.identity, packetsReceived, packetsLost, framesReceived, framesDecoded, keyFramesDecoded, framesDropped, pliCount, firCount, nackCount });
        }
      }
    }
    const v = state.video;
    return {
      events: state.events,
      decryptErrors: state.decryptErrors,
      frames: state.frames,
      video: v ? { width: v.videoWidth, paused: v.paused, readyState: v.readyState } : null,
      inbound,
    };
  },
  // Publishes a canvas painted with a known pattern as the track "screen".
  async publishPattern(name = 'screen') {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 240;
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      g.fillStyle = '#ff0000';
      g.fillRect(0, 0, 160, 240);
      g.fillStyle = '#0000ff';
      g.fillRect(160, 0, 160, 240);
      g.fillStyle = n++ % 2 ? '#00ff00' : '#00fe00';
      g.fillRect(0, 0, 8, 8);
    }, 33);
    const stream = canvas.captureStream(30);
    const track = new LocalVideoTrack(stream.getVideoTracks()[0]);
    await state.room.localParticipant.publishTrack(track, { name, simulcast: false, videoCodec: 'vp8' });
  },
  async send(topic, b64, reliable = true) {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    await state.room.localParticipant.publishData(bytes, { reliable, topic });
  },
  // The colour at (x, y) of the latest decoded frame, as [r, g, b], with the
  // frame's size.
  pixel(x, y) {
    const c = frameCanvas();
    if (!c) return null;
    const d = c.getContext('2d').getImageData(x, y, 1, 1).data;
    return { rgb: [d[0], d[1], d[2]], width: c.width, height: c.height };
  },
  // The latest decoded frame's pixels in the rectangle (x, y, w, h): RGBA
  // bytes, row by row, as Base64.
  pixels(x, y, w, h) {
    const c = frameCanvas();
    if (!c) return null;
    const d = c.getContext('2d').getImageData(x, y, w, h).data;
    let text = '';
    for (let i = 0; i < d.length; i += 0x8000) text += String.fromCharCode(...d.subarray(i, i + 0x8000));
    return { width: c.width, height: c.height, rgba: btoa(text) };
  },
  snapshotPng() {
    const c = frameCanvas();
    return c ? c.toDataURL('image/png') : null;
  },
  // Checks the Mac's signed hello and derives the session keys (see
  // Session.accept). Gives {controller_ecdh_pub, nonce, device_id, frame_key}.
  async accept(hello) {
    state.session = await kc.Session.accept(hello);
    const s = state.session;
    return { controller_ecdh_pub: s.controllerPub, nonce: s.nonce, device_id: s.deviceId, frame_key: s.frameKey };
  },
  async createPasskey(rpId, uid, name) {
    state.passkey = await kc.createPasskey(rpId, uid, name);
    return state.passkey;
  },
  // An own grant signed by the passkey: {grant, assertion}.
  async ownGrant(rpId, fields, extra = {}) {
    if (!state.session || !state.passkey) throw new Error('an own grant needs a session and a passkey');
    const grant = kc.ownGrantText(state.session, { granted_by: state.passkey.credential_id, ...fields }, extra);
    return { grant, assertion: await kc.assertGrant(rpId, state.passkey.credential_id, grant) };
  },
  attendedGrant(fields, extra = {}) {
    if (!state.session) throw new Error('an attended grant needs a session');
    return { grant: kc.attendedGrantText(state.session, fields, extra), assertion: null };
  },
  // Seals intents (a list, or a JSON text) and sends the wire on "ka.input".
  // Gives the wire's counter.
  async sendIntents(intents) {
    if (!state.session) throw new Error('no session');
    const wire = await state.session.sealIntents(intents);
    await state.room.localParticipant.publishData(wire, { reliable: true, topic: 'ka.input' });
    return new DataView(wire.buffer).getBigUint64(0).toString();
  },
  // What came on "ka.state" so far, once every wire that arrived is opened.
  async stateMessages() {
    if (!state.session) return { opened: [], refused: [] };
    await state.session.chain;
    return { opened: state.session.opened, refused: state.session.refused };
  },
  async leave() {
    if (state.room) await state.room.disconnect();
  },
};
