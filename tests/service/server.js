// The local service of the tests: the service's calls over Node's https and
// its doorbell over socket.io, on one loopback port, plus a second port with
// a certificate nobody trusts and a raw WebSocket path for frames that
// socket.io would never send.
//
//   node server.js <certificate folder> [pingInterval ms] [pingTimeout ms]
//
// It prints one JSON line {"ready":true,"port":…,"stray_port":…} and then
// reads commands, one JSON object per line on standard input, each answered
// by {"ack":id,…} on standard output:
//   {"op":"reply", "name"?, "status"?, "headers"?, "body"? | "size"?,
//    "drip"?: {"every_ms","bytes"}, "hang"?, "destroy"?, "times"?}
//                                 queue one scripted reply (for the next `times` calls, 1 unless given)
//   {"op":"unscript"}             drop the scripted replies not yet used
//   {"op":"requests"}             every call received so far, each with its arrival time
//                                 "at" (monotonic ms, once its body has ended) and
//                                 "accepted" (when its connection was accepted, before
//                                 the TLS handshake; same clock)
//   {"op":"await", "url", "count"}   answered (with that call as "request") once `count`
//                                 calls to `url` have arrived
//   {"op":"bell", "refuse"?, "handshake"?: "ok"|"err"|"none"}   how sign-ins go
//   {"op":"emit", "event", "data"?}   a socket.io event to every device
//   {"op":"drop"}                 cut every doorbell connection; answers when ("at")
//   {"op":"bell_log"}             sign-ins (each with "accepted", as for calls) and
//                                 disconnects so far
//   {"op":"raw", "frames": [...], "close"?}   what the raw path sends on connect
//   {"op":"raw_send", "frames": [...]}   frames to every raw connection now
//   {"op":"raw_log"}              what raw connections received
// Calls without a scripted reply get the service's usual answers.
"use strict";
const fs = require("fs");
const https = require("https");
const path = require("path");
const readline = require("readline");
const { Server } = require("socket.io");
const { WebSocketServer } = require("ws");

const dir = process.argv[2];
const pingInterval = Number(process.argv[3] || 25000);
const pingTimeout = Number(process.argv[4] || 20000);
const tls = (name) => ({
  key: fs.readFileSync(path.join(dir, name + ".key")),
  cert: fs.readFileSync(path.join(dir, name + ".pem")),
});

const requests = [];
const awaiting = [];  // {url, count, done}: await commands not yet answered
const scripted = [];
let nonces = 0;
let tokens = 0;
let bell = { refuse: false, handshake: "ok" };
const bellLog = [];
let raw = { frames: [], close: false };
const rawLog = [];
const rawSockets = new Set();

function envelopeOfSize(size) {
  const head = '{"code":1,"data":"';
  const tail = '"}';
  return head + "x".repeat(Math.max(0, size - head.length - tail.length)) + tail;
}

function usual(name, body) {
  if (name === "assist_device_hello") {
    if (body && typeof body.nonce === "string") {
      tokens += 1;
      return { code: 1, data: { device_token: "tok-" + tokens, expires_ts: Date.now() + 3600000,
                                uid: "u-1", passkeys: [{ id: "pk-1" }] } };
    }
    nonces += 1;
    return { code: 1, data: { nonce: "nonce-" + nonces } };
  }
  if (name === "assist_device_assist_id") return { code: 1, data: { assist_id: "123456789" } };
  return { code: 1, data: null };
}

function answer(req, res, text) {
  const name = req.url.startsWith("/cpi/") ? req.url.slice(5) : req.url;
  let body = null;
  try { body = JSON.parse(text); } catch (e) { /* recorded as text */ }
  requests.push({ method: req.method, url: req.url, headers: req.headers, body: text, at: performance.now(),
                  accepted: acceptedAt(req.socket) });
  settle();
  const i = scripted.findIndex((s) => s.name === undefined || s.name === name);
  let s = null;
  if (i >= 0) {
    s = scripted[i];
    s.times = (s.times === undefined ? 1 : s.times) - 1;
    if (s.times <= 0) scripted.splice(i, 1);
  }
  if (s === null) {
    const out = JSON.stringify(usual(name, body));
    res.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(out) });
    res.end(out);
    return;
  }
  if (s.destroy) { req.socket.destroy(); return; }
  if (s.hang) return;
  const out = Buffer.from(s.size !== undefined ? envelopeOfSize(s.size) : (s.body !== undefined ? s.body : ""));
  const headers = Object.assign({ "content-type": "application/json" }, s.headers || {});
  if (!s.drip) headers["content-length"] = out.length;
  res.writeHead(s.status || 200, headers);
  if (!s.drip) { res.end(out); return; }
  let at = 0;
  const timer = setInterval(() => {
    if (res.destroyed || at >= out.length) { clearInterval(timer); if (!res.destroyed) res.end(); return; }
    res.write(out.subarray(at, at + s.drip.bytes));
    at += s.drip.bytes;
  }, s.drip.every_ms);
}

function callsTo(url) { return requests.filter((r) => r.url === url); }

// Answers each await whose calls have all arrived.
function settle() {
  for (let i = awaiting.length - 1; i >= 0; i--) {
    const calls = callsTo(awaiting[i].url);
    if (calls.length < awaiting[i].count) continue;
    awaiting[i].done(calls[awaiting[i].count - 1]);
    awaiting.splice(i, 1);
  }
}

function handler(req, res) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => answer(req, res, Buffer.concat(chunks).toString("utf8")));
}

const server = https.createServer(tls("server"), handler);
const stray = https.createServer(tls("stray"), handler);

// When each connection was accepted, by the client's address and port: the
// TCP connection is there before the TLS handshake begins. A port named
// again is a later connection, which replaces the earlier one.
const accepts = new Map();
const peer = (socket) => socket.remoteAddress + " " + socket.remotePort + " " + socket.localPort;
for (const s of [server, stray]) s.on("connection", (socket) => accepts.set(peer(socket), performance.now()));
function acceptedAt(socket) {
  const at = accepts.get(peer(socket));
  return at === undefined ? null : at;
}

const io = new Server(server, { path: "/ws/", transports: ["websocket"], pingInterval, pingTimeout,
                                destroyUpgrade: false, maxHttpBufferSize: 262144 });
io.use((socket, next) => {
  bellLog.push({ event: "connect", auth: socket.handshake.auth, query: socket.handshake.query,
                accepted: acceptedAt(socket.request.socket) });
  if (bell.refuse) { next(new Error("refused")); return; }
  next();
});
io.on("connection", (socket) => {
  if (bell.handshake === "ok") socket.emit("handshake_ok", {});
  if (bell.handshake === "err") socket.emit("handshake_err", { reason: "bad_token" });
  socket.on("disconnect", (reason) => bellLog.push({ event: "disconnect", reason }));
});

const wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024 });
server.on("upgrade", (req, socket, head) => {
  if (!req.url.startsWith("/raw/ws/")) return;
  wss.handleUpgrade(req, socket, head, (ws) => {
    rawSockets.add(ws);
    rawLog.push({ event: "connect", url: req.url });
    ws.on("message", (data, binary) => rawLog.push({ event: "message", text: data.toString("utf8"), binary }));
    ws.on("close", () => { rawSockets.delete(ws); rawLog.push({ event: "close" }); });
    for (const f of raw.frames) ws.send(f);
    if (raw.close) ws.close();
  });
});

function command(c) {
  switch (c.op) {
    case "reply": scripted.push(c); return {};
    case "unscript": scripted.length = 0; return {};
    case "requests": return { requests };
    case "bell": bell = Object.assign({ refuse: false, handshake: "ok" }, c); return {};
    case "emit": io.emit(c.event, c.data); return {};
    case "drop":
      for (const [, s] of io.of("/").sockets) s.conn.transport.socket.terminate ? s.conn.transport.socket.terminate() : s.conn.close();
      for (const ws of rawSockets) ws.terminate();
      return { at: performance.now() };
    case "bell_log": return { log: bellLog, connected: io.of("/").sockets.size };
    case "raw": raw = { frames: c.frames || [], close: !!c.close }; return {};
    case "raw_send": for (const ws of rawSockets) for (const f of c.frames) ws.send(f); return {};
    case "raw_log": return { log: rawLog };
    default: return { error: "unknown op" };
  }
}

let listening = 0;
function ready() {
  listening += 1;
  if (listening < 2) return;
  console.log(JSON.stringify({ ready: true, port: server.address().port, stray_port: stray.address().port }));
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    const c = JSON.parse(line);
    if (c.op === "await") {
      awaiting.push({ url: c.url, count: c.count,
                      done: (request) => console.log(JSON.stringify({ ack: c.id, request })) });
      settle();
      return;
    }
    console.log(JSON.stringify(Object.assign({ ack: c.id }, command(c))));
  });
  lines.on("close", () => process.exit(0));
}
// KA_SERVICE_PORT pins the port, for a build whose service origin names one.
server.listen(Number(process.env.KA_SERVICE_PORT || 0), "127.0.0.1", ready);
stray.listen(0, "127.0.0.1", ready);
