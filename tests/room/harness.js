// Starts the local room (server.js) on a free port for a test, makes
// tokens for it, and stops it.
'use strict';

const { spawn } = require('child_process');
const path = require('path');
const http = require('http');
const { AccessToken } = require('livekit-server-sdk');

const API_KEY = 'devkey';
const API_SECRET = 'secret-secret-secret-secret-secret';
const ROOM = 'ka-test-room';

async function token(identity, room = ROOM) {
  const at = new AccessToken(API_KEY, API_SECRET, { identity, ttl: 600 });
  at.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true, canPublishData: true });
  return at.toJwt();
}

function startRoom(extra = []) {
  const host = process.env.KA_ROOM_HOST || '127.0.0.1';
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--port', '0', ...extra], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.on('exit', (code) => reject(new Error('room exited ' + code)));
    child.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+) control (\d+)/.exec(out);
      if (!m) return;
      const port = Number(m[1]);
      const control = Number(m[2]);
      resolve({
        url: 'ws://' + host + ':' + port,
        port,
        async state() {
          return new Promise((res, rej) => {
            http
              .get({ host: '127.0.0.1', port: control, path: '/state' }, (r) => {
                let body = '';
                r.on('data', (c) => (body += c));
                r.on('end', () => res(JSON.parse(body)));
              })
              .on('error', rej);
          });
        },
        stop() {
          child.removeAllListeners('exit');
          child.kill('SIGTERM');
        },
      });
    });
  });
}

async function waitFor(check, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

module.exports = { startRoom, token, waitFor, API_KEY, API_SECRET, ROOM };
