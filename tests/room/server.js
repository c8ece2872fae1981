// A local room for the tests: one room that speaks the room service's
// signalling over a WebSocket, answers each participant's publisher offer,
// offers each participant a subscriber connection carrying the others'
// tracks, forwards RTP untouched (frames stay encrypted end to end; a
// subscriber's video starts at a key frame, and its requests for one are
// passed on to the publisher) and
// relays data packets both ways. It exists to test our room client and the
// browser controller, and is kept as small as that needs.
//
// Usage: node server.js --port P [--host H] [--cert F --key F]
//                       [--api-key K --api-secret S] [--record FILE]
//                       [--control-port P] [--plain-tracks]
// Prints "listening {port}" once ready. With --record, every connection's
// path and first signalling request are appended to FILE as JSON lines.
// The control port (plain HTTP on 127.0.0.1) answers GET /state with the
// participants, their tracks and counters, and POST /drop?identity=X closes
// that participant's connection. With --plain-tracks the room tells every
// publisher that its tracks carry no end-to-end encryption, whatever they
// asked for (a room that would let a screen out in the clear).
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const zlib = require('zlib');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');
const proto = require('@livekit/protocol');
const { TokenVerifier } = require('livekit-server-sdk');
const werift = require('werift');

// werift asks a public STUN server for every connection and waits up to 5 s
// for its answer before it gathers no more; the local room needs no
// server-reflexive candidate and must reach nothing outside the machine.
const gatherHosts = werift.Connection.prototype.getCandidatePromises;
werift.Connection.prototype.getCandidatePromises = function noStun(...args) {
  this.stunServer = undefined;
  return gatherHosts.apply(this, args);
};

function arg(name, fallback) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const apiKey = arg('api-key', 'devkey');
const apiSecret = arg('api-secret', 'secret-secret-secret-secret-secret');
const recordFile = arg('record', '');
const plainTracks = process.argv.includes('--plain-tracks');
const verifier = new TokenVerifier(apiKey, apiSecret);

function record(entry) {
  if (recordFile) fs.appendFileSync(recordFile, JSON.stringify(entry) + '\n');
}

const sid = (prefix) => prefix + crypto.randomBytes(6).toString('hex');

const VP8 = () =>
  new werift.RTCRtpCodecParameters({
    mimeType: 'video/VP8',
    clockRate: 90000,
    rtcpFeedback: [{ type: 'nack' }, { type: 'nack', parameter: 'pli' }],
  });
const OPUS = () => new werift.RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2 });

function peerConfig() {
  return {
    codecs: { video: [VP8()], audio: [OPUS()] },
    // Simulcast layers are told apart by their stream id (rid).
    headerExtensions: { video: [werift.useSdesMid(), werift.useSdesRTPStreamId(), werift.useRepairedRtpStreamId()], audio: [] },
    bundlePolicy: 'max-bundle',
    iceUseIpv6: false,
  };
}

const room = { sid: sid('RM_'), name: '', participants: new Map(), counters: { rtp: 0, data: 0, keyFramesAsked: 0, layers: {} } };

function infoOf(p) {
  return new proto.ParticipantInfo({
    sid: p.sid,
    identity: p.identity,
    name: p.name,
    state: p.closed ? proto.ParticipantInfo_State.DISCONNECTED : proto.ParticipantInfo_State.ACTIVE,
    tracks: [...p.tracks.values()].map((t) => t.info),
    joinedAt: BigInt(Math.floor(p.joinedAt / 1000)),
    joinedAtMs: BigInt(p.joinedAt),
    permission: new proto.ParticipantPermission({ canSubscribe: true, canPublish: true, canPublishData: true }),
    isPublisher: p.tracks.size > 0,
    version: p.version++,
  });
}

function send(p, kase, value) {
  if (p.ws.readyState !== 1) return;
  p.ws.send(new proto.SignalResponse({ message: { case: kase, value } }).toBinary());
}

function broadcastUpdate(about) {
  for (const other of room.participants.values()) {
    if (other === about || other.closed) continue;
    send(other, 'update', new proto.ParticipantUpdate({ participants: [infoOf(about)] }));
  }
}

// The subscriber connection of participant `p`: one send-only transceiver per
// track it subscribes to, renegotiated by the room whenever that set changes.
async function renegotiateSubscriber(p) {
  if (p.closed) return;
  if (p.negotiating) {
    p.renegotiate = true;
    return;
  }
  p.negotiating = true;
  try {
    const offer = await p.sub.createOffer();
    await p.sub.setLocalDescription(offer);
    await waitGathered(p.sub);
    send(p, 'offer', new proto.SessionDescription({ type: 'offer', sdp: p.sub.localDescription.sdp }));
  } catch (e) {
    console.error('subscriber offer failed', e);
    p.negotiating = false;
  }
}

function waitGathered(pc) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve) => {
    const sub = pc.iceGatheringStateChange.subscribe((state) => {
      if (state === 'complete') {
        sub.unSubscribe();
        resolve();
      }
    });
  });
}

function subscribe(p, track) {
  if (p.subscribed.has(track.info.sid) || p.closed) return;
  // A sender added while an offer is out would be stopped by werift when
  // the answer (which does not know it) arrives: add it once that is done.
  if (p.negotiating) {
    p.waitingSubscriptions.add(track);
    return;
  }
  const out = new werift.MediaStreamTrack({ kind: track.kind });
  const transceiver = p.sub.addTransceiver(out, { direction: 'sendonly' });
  // The stream id tells the client which participant and track this is.
  transceiver.sender.streamId = track.owner.sid + '|' + track.info.sid;
  transceiver.sender.trackId = track.info.sid;
  p.subscribed.set(track.info.sid, { out, transceiver });
  // What reaches a subscriber starts with a key frame, once its connection
  // carries media: frames before it could not be decoded.
  out.carries = () => transceiver.sender.dtlsTransport && transceiver.sender.dtlsTransport.state === 'connected' && !!transceiver.sender.codec;
  out.started = track.kind !== 'video';
  transceiver.sender.onPictureLossIndication.subscribe(() => askKeyFrame(track));
  track.sinks.add(out);
  renegotiateSubscriber(p);
}

// A subscriber that cannot decode (it joined after the publisher's last key
// frame, or lost one) asks for a key frame: pass that on to the publisher, at
// most every 500 ms per track, as a room service does. The stream is told by
// the SSRC its packets carry (a simulcast layer's track has no other).
function askKeyFrame(track) {
  const now = Date.now();
  if (!track.ssrc || track.owner.closed || now - (track.keyFrameAsked || 0) < 500) return;
  track.keyFrameAsked = now;
  room.counters.keyFramesAsked++;
  try {
    track.owner.pub.getReceivers().forEach((r) => r.sendRtcpPLI && r.sendRtcpPLI(track.ssrc));
  } catch (_) {}
}

// The layer the room forwards of a simulcast track: the best the publisher
// offered ("f" over "h" over "q"); a track without layers has none.
const LAYER_ORDER = ['f', 'h', 'q'];
function bestLayer(sdp) {
  const offered = [...(sdp || '').matchAll(/^a=rid:(\S+) send/gm)].map((m) => m[1]);
  return LAYER_ORDER.find((r) => offered.includes(r)) || offered[0] || null;
}

// Whether an RTP payload of VP8 is the first packet of a key frame: the
// payload descriptor's start bit with partition 0, then a frame header whose
// inverse key frame bit is clear. End-to-end encryption leaves these bytes
// in the clear.
function startsVp8KeyFrame(payload) {
  if (!payload || payload.length < 2) return false;
  const first = payload[0];
  if (!(first & 0x10) || (first & 0x07) !== 0) return false;
  let at = 1;
  if (first & 0x80) {
    const ext = payload[at++];
    if (ext & 0x80) at += payload[at] & 0x80 ? 2 : 1;
    if (ext & 0x40) at += 1;
    if (ext & 0x30) at += 1;
  }
  return at < payload.length && (payload[at] & 0x01) === 0;
}

// werift answers an offered section it will neither send nor receive on
// (the client's spare receive-only sections) with port 0, which rejects it.
// The client then recycles the first rejected line for its next track and
// moves its whole bundle to a new transport, an ICE and DTLS restart werift
// cannot follow. Answer such sections as open and inactive instead, inside
// the bundle, as a LiveKit server does.
function keepInactiveOpen(offerSdp, answerSdp) {
  const split = (sdp) => sdp.split(/(?=^m=)/m);
  const offered = split(offerSdp).slice(1);
  const [head, ...sections] = split(answerSdp);
  const open = sections.map((section, i) => {
    const offeredOpen = offered[i] && !/^m=\S+ 0 /.test(offered[i]);
    if (offeredOpen && /^m=\S+ 0 /.test(section) && /^a=inactive\r?$/m.test(section)) {
      return section.replace(/^(m=\S+) 0 /, '$1 9 ');
    }
    return section;
  });
  const mids = open
    .filter((section) => !/^m=\S+ 0 /.test(section))
    .map((section) => (section.match(/^a=mid:(\S+)/m) || [])[1])
    .filter(Boolean);
  const eol = answerSdp.includes('\r\n') ? '\r\n' : '\n';
  const bundled = mids.length ? 'a=group:BUNDLE ' + mids.join(' ') : '';
  const newHead = /^a=group:BUNDLE.*$/m.test(head)
    ? head.replace(/^a=group:BUNDLE.*$/m, bundled)
    : head.replace(/(^t=.*\r?\n)/m, '$1' + (bundled ? bundled + eol : ''));
  return newHead + open.join('');
}

function onRemoteTrack(p, remote) {
  const layer = remote.kind + ':' + (remote.rid || '-');
  room.counters.layers[layer] = 0;
  remote.onReceiveRtp.subscribe(() => room.counters.layers[layer]++);
  if (remote.rid && p.layer && remote.rid !== p.layer) return;
  // The publisher's track arrives before or after its AddTrackRequest; pair
  // them by kind in arrival order.
  const pending = [...p.tracks.values()].find((t) => !t.remote && t.kind === remote.kind);
  const attach = (t) => {
    t.remote = remote;
    remote.onReceiveRtp.subscribe((rtp) => {
      room.counters.rtp++;
      t.ssrc = rtp.header.ssrc;
      for (const sink of t.sinks) {
        if (!sink.started) {
          if (!sink.carries()) continue;
          if (!startsVp8KeyFrame(rtp.payload)) {
            askKeyFrame(t);
            continue;
          }
          sink.started = true;
        }
        const copy = rtp.clone ? rtp.clone() : rtp;
        copy.header.extensions = [];
        copy.header.extension = false;
        sink.writeRtp(copy);
      }
    });
    // While a subscriber whose connection carries media still waits for its
    // first key frame, ask the publisher for one soon after the connection
    // came up and again now and then (as a room service does until a
    // subscriber's stream is locked), so it starts decoding soon even when
    // the publisher sends few frames. A subscriber that has started is never
    // the reason for a request.
    t.pli = setInterval(() => {
      if ([...t.sinks].some((sink) => !sink.started && sink.carries())) askKeyFrame(t);
    }, 200);
  };
  if (pending) attach(pending);
  else p.unboundRemotes.push({ remote, attach });
}

function relayData(from, bytes) {
  let packet;
  try {
    packet = proto.DataPacket.fromBinary(bytes);
  } catch (e) {
    return;
  }
  room.counters.data++;
  packet.participantIdentity = from.identity;
  packet.participantSid = from.sid;
  if (packet.value && packet.value.case === 'user' && packet.value.value) {
    packet.value.value.participantIdentity = from.identity;
    packet.value.value.participantSid = from.sid;
  }
  const targets = packet.destinationIdentities.length
    ? packet.destinationIdentities
    : packet.value && packet.value.case === 'user'
      ? packet.value.value.destinationIdentities
      : [];
  const out = Buffer.from(packet.toBinary());
  for (const other of room.participants.values()) {
    if (other === from || other.closed) continue;
    if (targets.length && !targets.includes(other.identity)) continue;
    const lossy = packet.kind === proto.DataPacket_Kind.LOSSY;
    const channel = (lossy ? other.lossy : other.reliable) || other.reliable || other.lossy;
    if (channel && channel.readyState === 'open') channel.send(out);
  }
}

function closeParticipant(p, why) {
  if (p.closed) return;
  p.closed = true;
  record({ event: 'left', identity: p.identity, why });
  for (const t of p.tracks.values()) {
    clearInterval(t.pli);
    t.sinks.clear();
  }
  // Stop forwarding others' tracks into the connection that is going away.
  for (const other of room.participants.values()) {
    for (const t of other.tracks.values()) {
      for (const { out } of p.subscribed.values()) t.sinks.delete(out);
    }
  }
  room.participants.delete(p.identity);
  broadcastUpdate(p);
  try {
    p.pub.close();
    p.sub.close();
  } catch (_) {}
  try {
    p.ws.close();
  } catch (_) {}
}

async function onSignal(p, req) {
  const { case: kase, value } = req.message;
  switch (kase) {
    case 'offer': {
      p.layer = p.layer || bestLayer(value.sdp);
      // werift would give a new section the place of a section it answered
      // inactive; those sections stay open (see keepInactiveOpen).
      for (const t of p.pub.getTransceivers()) if (t.currentDirection === 'inactive') t.setCurrentDirection(undefined);
      await p.pub.setRemoteDescription({ type: 'offer', sdp: value.sdp });
      const answer = await p.pub.createAnswer();
      await p.pub.setLocalDescription(answer);
      await waitGathered(p.pub);
      const sdp = keepInactiveOpen(value.sdp, p.pub.localDescription.sdp);
      send(p, 'answer', new proto.SessionDescription({ type: 'answer', sdp, id: value.id }));
      break;
    }
    case 'answer':
      await p.sub.setRemoteDescription({ type: 'answer', sdp: value.sdp });
      p.negotiating = false;
      if (p.waitingSubscriptions.size) {
        const waiting = [...p.waitingSubscriptions];
        p.waitingSubscriptions.clear();
        for (const t of waiting) if (room.participants.get(t.owner.identity) === t.owner) subscribe(p, t);
      }
      if (p.renegotiate) {
        p.renegotiate = false;
        renegotiateSubscriber(p);
      }
      break;
    case 'trickle': {
      let init;
      try {
        init = JSON.parse(value.candidateInit);
      } catch (_) {
        break;
      }
      if (!init || !init.candidate) break;
      const pc = value.target === proto.SignalTarget.SUBSCRIBER ? p.sub : p.pub;
      pc.addIceCandidate(init).catch(() => {});
      break;
    }
    case 'addTrack': {
      const kind = value.type === proto.TrackType.VIDEO ? 'video' : 'audio';
      const info = new proto.TrackInfo({
        sid: sid('TR_'),
        type: value.type,
        name: value.name,
        width: value.width,
        height: value.height,
        source: value.source,
        mimeType: kind === 'video' ? 'video/VP8' : 'audio/opus',
        encryption: plainTracks ? proto.Encryption_Type.NONE : value.encryption,
        stream: value.stream,
      });
      const track = { info, kind, owner: p, sinks: new Set(), remote: null };
      p.tracks.set(info.sid, track);
      record({ event: 'track', identity: p.identity, name: value.name, encryption: value.encryption });
      const waiting = p.unboundRemotes.findIndex((r) => r.remote.kind === kind);
      if (waiting >= 0) p.unboundRemotes.splice(waiting, 1)[0].attach(track);
      send(p, 'trackPublished', new proto.TrackPublishedResponse({ cid: value.cid, track: info }));
      broadcastUpdate(p);
      for (const other of room.participants.values()) {
        if (other !== p && other.autoSubscribe) subscribe(other, track);
      }
      break;
    }
    case 'subscription': {
      for (const trackSid of value.trackSids) {
        for (const owner of room.participants.values()) {
          const t = owner.tracks.get(trackSid);
          if (t && value.subscribe) subscribe(p, t);
        }
      }
      break;
    }
    case 'leave':
      closeParticipant(p, 'leave');
      break;
    case 'ping':
      send(p, 'pong', value);
      break;
    case 'pingReq':
      send(p, 'pongResp', new proto.Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }));
      break;
    default:
      break;
  }
}

function decodeJoinRequest(param) {
  const wrapped = proto.WrappedJoinRequest.fromBinary(Buffer.from(param, 'base64url'));
  let bytes = Buffer.from(wrapped.joinRequest);
  if (wrapped.compression === proto.WrappedJoinRequest_Compression.GZIP) bytes = zlib.gunzipSync(bytes);
  return proto.JoinRequest.fromBinary(bytes);
}

async function onConnection(ws, url, headers) {
  // Browsers put the token in the query; other clients send it as a bearer
  // token in the Authorization header.
  const bearer = /^Bearer (.+)$/i.exec(headers.authorization || '');
  const token = url.searchParams.get('access_token') || (bearer ? bearer[1] : '');
  let claims;
  try {
    claims = await verifier.verify(token);
  } catch (e) {
    record({ event: 'refused', path: url.pathname, why: String(e.message || e) });
    ws.close(4001, 'unauthorized');
    return;
  }
  const identity = claims.sub;
  const name = (claims.video && claims.video.room) || 'room';
  if (!room.name) room.name = name;
  const old = room.participants.get(identity);
  if (old) closeParticipant(old, 'replaced');
  let autoSubscribe = url.searchParams.get('auto_subscribe') !== '0';
  if (url.searchParams.get('join_request')) {
    try {
      autoSubscribe = decodeJoinRequest(url.searchParams.get('join_request')).connectionSettings?.autoSubscribe ?? autoSubscribe;
    } catch (_) {}
  }
  const p = {
    sid: sid('PA_'),
    identity,
    name: claims.name || '',
    ws,
    autoSubscribe,
    joinedAt: Date.now(),
    version: 1,
    tracks: new Map(),
    subscribed: new Map(),
    unboundRemotes: [],
    waitingSubscriptions: new Set(),
    pub: new werift.RTCPeerConnection(peerConfig()),
    sub: new werift.RTCPeerConnection(peerConfig()),
    reliable: null,
    lossy: null,
    closed: false,
    firstRequest: true,
  };
  room.participants.set(identity, p);
  record({ event: 'joined', identity, path: url.pathname, query: [...url.searchParams.keys()] });

  p.pub.onTrack.subscribe((track) => onRemoteTrack(p, track));
  p.pub.onDataChannel.subscribe((dc) => {
    if (dc.label === '_reliable') p.reliable = dc;
    else if (dc.label === '_lossy') p.lossy = dc;
    dc.onMessage.subscribe((msg) => relayData(p, typeof msg === 'string' ? Buffer.from(msg) : msg));
  });
  p.pub.connectionStateChange.subscribe((s) => {
    if (s === 'failed') closeParticipant(p, 'ice failed');
  });

  ws.on('message', (data) => {
    let req;
    try {
      req = proto.SignalRequest.fromBinary(new Uint8Array(data));
    } catch (e) {
      return;
    }
    if (p.firstRequest) {
      p.firstRequest = false;
      record({ event: 'first_request', identity, kind: req.message.case });
    }
    onSignal(p, req).catch((e) => console.error('signal', req.message.case, e));
  });
  ws.on('close', () => closeParticipant(p, 'socket closed'));

  const others = [...room.participants.values()].filter((o) => o !== p && !o.closed);
  send(
    p,
    'join',
    new proto.JoinResponse({
      room: new proto.Room({ sid: room.sid, name: room.name, numParticipants: room.participants.size }),
      participant: infoOf(p),
      otherParticipants: others.map(infoOf),
      serverVersion: '1.9.0',
      subscriberPrimary: false,
      pingTimeout: 15,
      pingInterval: 5,
    }),
  );
  broadcastUpdate(p);
  for (const o of others) {
    if (autoSubscribe) for (const t of o.tracks.values()) subscribe(p, t);
  }
}

function handler(req, res) {
  const url = new URL(req.url, 'http://room');
  // The controller's page comes from another origin.
  res.setHeader('access-control-allow-origin', '*');
  res.setHeader('access-control-allow-private-network', 'true');
  // Only the classic signalling path is offered: the newer single-connection
  // path answers "not found", which makes clients fall back to /rtc.
  if (url.pathname.endsWith('/validate')) {
    if (url.pathname.startsWith('/rtc/v1')) {
      res.writeHead(404);
      res.end('not found');
    } else {
      res.writeHead(200);
      res.end('success');
    }
    return;
  }
  res.writeHead(404);
  res.end('not found');
}

const cert = arg('cert', '');
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(arg('key', '')) }, handler)
  : http.createServer(handler);
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://room');
  record({ event: 'upgrade', path: url.pathname, query: [...url.searchParams.keys()] });
  if (url.pathname !== '/rtc' && url.pathname !== '/rtc/') {
    socket.write('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    socket.destroy();
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, url, req.headers));
});

const control = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://control');
  if (url.pathname === '/state') {
    const state = {
      room: room.name,
      counters: room.counters,
      participants: [...room.participants.values()].map((p) => ({
        identity: p.identity,
        sid: p.sid,
        tracks: [...p.tracks.values()].map((t) => ({
          sid: t.info.sid,
          name: t.info.name,
          encryption: t.info.encryption,
          bound: !!t.remote,
          sinks: t.sinks.size,
        })),
      })),
    };
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(state));
  } else if (url.pathname === '/drop' && req.method === 'POST') {
    const p = room.participants.get(url.searchParams.get('identity'));
    if (p) closeParticipant(p, 'dropped');
    res.writeHead(p ? 200 : 404);
    res.end();
  } else {
    res.writeHead(404);
    res.end();
  }
});

server.listen(Number(arg('port', '0')), arg('host', '0.0.0.0'), () => {
  control.listen(Number(arg('control-port', '0')), '127.0.0.1', () => {
    console.log('listening ' + server.address().port + ' control ' + control.address().port);
  });
});

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => {
    for (const p of room.participants.values()) closeParticipant(p, 'room closed');
    process.exit(0);
  });
}
