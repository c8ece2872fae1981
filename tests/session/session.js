// One whole session on this machine, as a supporter and the Mac would live
// it: the local service (tests/service/server.js), the local room
// (tests/room/server.js), a private X display showing a known picture, the
// helper started as a user would start it (no argument, its own home), and
// the browser controller (tests/room/controller.js) with the account's
// passkey, and the buses of a desktop session (a private system bus whose
// login manager reports the session unlocked and active, and a private
// session bus). Used by the whole-session test, by scripts/demo and by the
// session benchmark (bench/session_bench.js), which reuses its steps.
//
// Must run inside tests/room/netns (WebRTC needs a non-loopback address)
// with KA_SESSION_EXE naming a build whose service origin is
// https://localhost:8443 and whose media host is localhost:7443
// (scripts/session-build makes one).
'use strict';

const { spawn, spawnSync, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { launch } = require('../room/browser');
const { Controller, accountRecord, seedArmed, deviceOf } = require('../room/controller');
const { token, waitFor } = require('../room/harness');
const { startSystemBus } = require('../logind/system_bus');

const ROOT = path.join(__dirname, '..', '..');
const SERVICE_PORT = 8443;
const ROOM_PORT = 7443;
const UID = 'u-1';

// Everything a running session started, stopped in reverse order by
// stopAll (also on an interrupt).
const running = [];

async function stopAll() {
  while (running.length) {
    const stop = running.pop();
    try {
      await stop();
    } catch (_) {}
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// The local service, commanded over its standard input.
async function startService(certs, log) {
  const child = spawn(process.execPath, [path.join(ROOT, 'tests/service/server.js'), certs], {
    env: { ...process.env, KA_SERVICE_PORT: String(SERVICE_PORT) },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = new Map();
  let nextId = 1;
  let ready;
  const readyP = new Promise((r) => (ready = r));
  lines.on('line', (line) => {
    let m;
    try {
      m = JSON.parse(line);
    } catch (_) {
      return;
    }
    if (m.ready) ready(m);
    else if (m.ack !== undefined && waiting.has(m.ack)) {
      waiting.get(m.ack)(m);
      waiting.delete(m.ack);
    }
  });
  await Promise.race([readyP, sleep(20000).then(() => Promise.reject(new Error('service did not start')))]);
  log('service listening on https://localhost:' + SERVICE_PORT);
  return {
    child,
    command(c) {
      const id = nextId++;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        child.stdin.write(JSON.stringify({ ...c, id }) + '\n');
      });
    },
    async calls(name) {
      const { requests } = await this.command({ op: 'requests' });
      return requests
        .filter((r) => r.url === '/cpi/' + name)
        .map((r) => {
          try {
            return JSON.parse(r.body);
          } catch (_) {
            return null;
          }
        });
    },
    stop() {
      child.stdin.end();
      child.kill('SIGTERM');
    },
  };
}

async function startRoom(certs, log, { plainTracks = false } = {}) {
  let control;
  const child = spawn(
    process.execPath,
    [
      path.join(ROOT, 'tests/room/server.js'),
      ...['--port', String(ROOM_PORT), '--cert', path.join(certs, 'server.pem'), '--key', path.join(certs, 'server.key')],
      ...(plainTracks ? ['--plain-tracks'] : []),
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  await new Promise((resolve, reject) => {
    child.on('exit', (c) => reject(new Error('room exited ' + c)));
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /control (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  }).then((port) => (control = port));
  child.removeAllListeners('exit');
  log('room listening on wss://localhost:' + ROOM_PORT);
  return {
    child,
    stop: () => child.kill('SIGTERM'),
    // What the room holds and has carried (participants, tracks, packets).
    state: () =>
      new Promise((resolve, reject) => {
        http
          .get({ host: '127.0.0.1', port: control, path: '/state' }, (r) => {
            let body = '';
            r.on('data', (c) => (body += c));
            r.on('end', () => resolve(body));
          })
          .on('error', reject);
      }),
  };
}

// A private X display of size "WxH" (the server picks its own number) with
// the test picture on its root window.
async function startDisplay(log, size) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', size + 'x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await new Promise((resolve, reject) => {
    let out = '';
    child.on('exit', (c) => reject(new Error('Xvfb exited ' + c)));
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.trim());
    });
  });
  child.removeAllListeners('exit');
  const display = ':' + number;
  execFileSync('/usr/bin/python3', [path.join(__dirname, 'xscreen.py'), 'pattern'], { env: { ...process.env, DISPLAY: display } });
  log('display ' + display + ' shows the test picture (left red, right blue, green corner)');
  return {
    display,
    pointer() {
      const out = execFileSync('/usr/bin/python3', [path.join(__dirname, 'xscreen.py'), 'pointer'], {
        env: { ...process.env, DISPLAY: display },
      });
      return String(out).trim().split(' ').map(Number);
    },
    // Starts listening for keys pressed on the display; gives the names seen
    // so far (keys()) and stop().
    async listenForKeys() {
      const listener = spawn('/usr/bin/python3', [path.join(__dirname, 'xkeys.py')], {
        env: { ...process.env, DISPLAY: display },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      const lines = [];
      const rl = readline.createInterface({ input: listener.stdout });
      await new Promise((resolve, reject) => {
        listener.on('exit', (c) => reject(new Error('the key listener exited ' + c)));
        rl.on('line', (line) => (line === 'ready' ? resolve() : lines.push(line)));
      });
      listener.removeAllListeners('exit');
      return { keys: () => lines.slice(), stop: () => listener.kill('SIGTERM') };
    },
    stop: () => child.kill('SIGTERM'),
  };
}

// The buses a desktop gives its programs, private to this run: a system bus
// whose stand-in login manager reports one unlocked, active session holding
// this process and every process it starts (the helper among them), and an
// empty session bus (no tray, no accessibility bus), so that nothing the
// helper does reaches the machine's own buses. Gives the helper's
// environment entries and stop().
async function startBuses(folder, log) {
  const system = await startSystemBus();
  const config = path.join(folder, 'session-bus.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${path.join(folder, 'session-bus')}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const daemon = spawn('dbus-daemon', ['--config-file=' + config, '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const stop = async () => {
    daemon.kill('SIGTERM');
    await system.stop();
  };
  try {
    const address = await new Promise((resolve, reject) => {
      let out = '';
      daemon.on('exit', (c) => reject(new Error('the private session bus exited ' + c)));
      daemon.stdout.on('data', (d) => {
        out += d;
        if (out.includes('\n')) resolve(out.trim());
      });
    });
    daemon.removeAllListeners('exit');
    log('private system bus with an unlocked, active login session; private session bus');
    return { env: { DBUS_SYSTEM_BUS_ADDRESS: system.address, DBUS_SESSION_BUS_ADDRESS: address }, system, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// Whether a process still runs. One that has exited but waits to be reaped
// (its parent gone, and an init that reaps slowly or never, as in some
// containers) runs no more.
function alive(pid) {
  try {
    const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch (_) {
    return false;
  }
}

// The connections log's raw text (empty while there is none) and its lines'
// records.
function connectionsLog(stateDir) {
  const file = path.join(stateDir, 'connections.log');
  const text = fs.existsSync(file) ? fs.readFileSync(file) : Buffer.alloc(0);
  const lines = String(text)
    .trim()
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l.slice(l.indexOf(' ') + 1)));
  return { text, lines };
}

// The reason of the last "ended" line of the connections log, or null.
function endedReason(stateDir) {
  const ended = connectionsLog(stateDir).lines.filter((l) => l.event === 'ended');
  return ended.length ? ended.at(-1).reason : null;
}

function descendants(pid) {
  const out = spawnSync('ps', ['-e', '-o', 'pid=,ppid='], { encoding: 'utf8' }).stdout;
  const kids = new Map();
  for (const line of out.trim().split('\n')) {
    const [p, pp] = line.trim().split(/\s+/).map(Number);
    if (!kids.has(pp)) kids.set(pp, []);
    kids.get(pp).push(p);
  }
  const all = [];
  const walk = (p) => (kids.get(p) || []).forEach((k) => (all.push(k), walk(k)));
  walk(pid);
  return all;
}

// Starts the local service, the local room (with plainTracks, one that
// reports every track unencrypted), a private display of the given size
// showing the test picture, the private buses (startBuses), the browser with one controller holding the
// account's passkey, and the helper on a home whose state folder is paired
// in armed mode with that account; returns once the helper's doorbell is
// connected. log(text) is told each step; with pictures naming a folder,
// the helper's interface draws the windows it shows (the banner) there.
// closeStack (or stopAll) stops all of it.
async function openStack({ log = () => {}, screenSize = '1280x720', plainTracks = false, pictures = null } = {}) {
  const exe = process.env.KA_SESSION_EXE;
  if (!exe || !fs.existsSync(exe)) throw new Error('KA_SESSION_EXE names no session build: ' + exe);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ka-session-'));
  const certs = path.join(work, 'certs');
  fs.mkdirSync(certs);
  running.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const stack = { work, certs, steps: [], helper: null };
  const step = (stack.step = (text) => {
    stack.steps.push(text);
    log(text);
  });
  try {
    execFileSync('sh', [path.join(ROOT, 'tests/service/make_certs.sh'), certs]);
    const service = (stack.service = await startService(certs, step));
    running.push(() => service.stop());
    const room = (stack.room = await startRoom(certs, step, { plainTracks }));
    running.push(() => room.stop());
    const screen = (stack.screen = await startDisplay(step, screenSize));
    running.push(() => screen.stop());
    const buses = (stack.buses = await startBuses(work, step));
    running.push(() => buses.stop());
    const browser = (stack.browser = await launch());
    running.push(() => browser.close());
    const controller = (stack.controller = await Controller.open(browser));

    // The Mac, paired in armed mode with the controller's account.
    await controller.createPasskey({ uid: UID, name: 'Dana' });
    const home = path.join(work, 'home');
    const stateDir = (stack.stateDir = path.join(home, 'Library/Application Support/Kivo Assist'));
    seedArmed(stateDir, { account: accountRecord(UID, 'Dana Levi'), owners: [controller.owner({ uid: UID, accountLabel: 'Dana Levi' })] });
    step('state folder seeded: armed, paired with the account of passkey ' + controller.passkey.fingerprint);

    const helper = (stack.helper = spawn(exe, [], {
      env: {
        PATH: process.env.PATH,
        HOME: home,
        DISPLAY: screen.display,
        ...buses.env,
        SSL_CERT_FILE: path.join(certs, 'ca.pem'),
        RUST_LOG: process.env.RUST_LOG || '',
        KA_DEBUG_FRAMES: process.env.KA_DEBUG_FRAMES || '',
        ...(pictures ? { KA_APPKIT_PICTURES: pictures } : {}),
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    }));
    let stderr = '';
    helper.stderr.on('data', (d) => {
      stderr += d;
      for (const line of String(d).split('\n')) if (line.trim()) log('  helper: ' + line.trim());
    });
    stack.helperErrors = () => stderr;
    step('kivo-assist started (pid ' + helper.pid + ')');

    await waitFor(async () => (await service.command({ op: 'bell_log' })).connected > 0, 30000, 'the doorbell to connect');
    step('the doorbell is connected');
    return stack;
  } catch (e) {
    await closeStack(stack);
    throw e;
  }
}

// The account rings, the controller checks the signed hello and sends a
// grant signed with the passkey, the Mac asks to join, and the controller
// joins the room the service handed out under the frame key. Gives {room,
// url, verdict}: the room's name and address and the posted verdict.
async function connectSession(stack) {
  const { service, controller, step } = stack;
  const connection = require('crypto').randomBytes(16).toString('hex');
  const ROOM = 'assist-room-' + connection;
  await service.command({
    op: 'emit',
    event: 'assist_device_ring',
    data: { kind: 'own', connection_id: connection, room: ROOM, uid: UID, passkeys: [controller.servicePasskey()] },
  });
  step('ring sent for ' + connection);
  let hello;
  await waitFor(
    async () => {
      hello = (await service.calls('assist_device_answer')).find((b) => b && b.kind === 'hello' && b.connection_id === connection);
      return !!hello;
    },
    20000,
    'the signed hello',
  );
  const device = deviceOf(stack.stateDir);
  await controller.acceptHello({ kind: 'own', blob: hello.blob, sig: hello.sig, devicePub: device.devicePub, deviceId: device.deviceId });
  step('hello checked against the device key; session keys derived');

  // Grant, signed with the passkey; the service hands out the room.
  const { grant, assertion } = await controller.ownGrant({ grantedTo: UID, room: ROOM });
  const url = 'wss://localhost:' + ROOM_PORT;
  await service.command({
    op: 'reply',
    name: 'assist_device_join',
    body: JSON.stringify({ code: 1, data: { url, token: await token('mac', ROOM), room: ROOM } }),
  });
  await service.command({ op: 'emit', event: 'assist_device_grant', data: { connection_id: connection, grant, assertion } });
  step('grant sent, signed by the passkey');
  let verdict;
  await waitFor(
    async () => {
      verdict = (await service.calls('assist_device_answer')).find((b) => b && b.kind === 'verdict' && b.connection_id === connection);
      return !!verdict && (await service.calls('assist_device_join')).some((b) => b && b.connection_id === connection);
    },
    20000,
    'the verdict and the join call',
  );
  verdict = typeof verdict.blob === 'string' ? JSON.parse(verdict.blob) : verdict.blob;
  step('verdict posted (accepted: ' + verdict.accepted + '); the Mac asked to join');

  // The controller joins under the frame key and watches the screen.
  await controller.join(url, await token('controller', ROOM));
  step('controller joined the room');
  return { room: ROOM, url, verdict };
}

// Waits until the controller has decoded more than ten frames of the screen.
async function waitForFrames(stack) {
  await waitFor(async () => (await stack.controller.frames()) > 10, 30000, 'decoded frames').catch(async (e) => {
    const room = await stack.room.state().catch(() => '?');
    const page = JSON.stringify(await stack.controller.diagnosis().catch((x) => String(x)));
    throw new Error(e.message + '; the room: ' + room + '; the controller: ' + page);
  });
}

// Quits the helper as the system would (SIGTERM). Gives {exit, leftRunning}:
// how it ended and which of its processes still ran afterwards.
async function quitHelper(stack) {
  const helper = stack.helper;
  const pids = [helper.pid, ...descendants(helper.pid)];
  helper.kill('SIGTERM');
  const exit = await new Promise((r) => helper.on('exit', (code, sig) => r({ code, sig })));
  stack.helper = null;
  await sleep(300);
  return { exit, leftRunning: pids.filter(alive) };
}

// Kills whatever is left of the helper and stops everything started.
async function closeStack(stack) {
  const helper = stack.helper;
  if (helper) {
    for (const p of descendants(helper.pid)) {
      try {
        process.kill(p, 'SIGKILL');
      } catch (_) {}
    }
    helper.kill('SIGKILL');
    stack.helper = null;
  }
  await stopAll();
}

// Runs the session. log(text) is told each step; pictures (optional) names a
// folder for a decrypted frame and the banner. With plainTracks the room
// reports the Mac's track as unencrypted, and the session must end there.
// Gives what the test checks.
async function runSession({ log = () => {}, pictures = null, wrongKeyToo = false, plainTracks = false } = {}) {
  const stack = await openStack({ log, plainTracks, pictures });
  const { controller, screen, browser, stateDir, step } = stack;
  const result = { steps: stack.steps, helperErrors: stack.helperErrors };
  const crew = () => descendants(stack.helper.pid).length;
  try {
    const { url, room: ROOM, verdict } = await connectSession(stack);
    result.verdict = verdict;
    if (plainTracks) {
      // The room tells the Mac its screen track goes out unencrypted: the Mac
      // must not go on. The media role drops the picture and says so, the
      // verifier ends the session as a failed join, nothing decodes.
      await waitFor(() => stack.helperErrors().includes('[assist media] the track would go out unencrypted\n'), 20000, 'the media role to refuse the track');
      step('the media role refused a track the room reports unencrypted');
      await waitFor(() => endedReason(stateDir) !== null, 20000, 'the session to end');
      result.ended = endedReason(stateDir);
      step('session ended: ' + result.ended);
      await sleep(2000);
      result.frames = await controller.frames();
      step('frames decoded meanwhile: ' + result.frames);
      await waitFor(async () => crew() <= 1, 10000, 'the crew to stop');
    } else {
      await waitForFrames(stack);
      result.frames = await controller.frames();
      const size = await controller.pixel(0, 0);
      result.size = [size.width, size.height];
      result.left = (await controller.pixel(Math.floor(size.width * 0.3), Math.floor(size.height / 2))).rgb;
      result.right = (await controller.pixel(Math.floor(size.width * 0.75), Math.floor(size.height / 2))).rgb;
      result.corner = (await controller.pixel(4, 4)).rgb;
      step('frames decrypted: ' + result.frames + ' at ' + size.width + 'x' + size.height);
      if (pictures) {
        fs.writeFileSync(path.join(pictures, 'frame.png'), await controller.snapshotPng());
        step('wrote ' + path.join(pictures, 'frame.png'));
        const banner = path.join(pictures, 'banner.png');
        await waitFor(() => fs.existsSync(banner), 10000, 'the banner picture');
        step('the interface drew the banner it shows into ' + banner);
      }

      if (wrongKeyToo) {
        const stranger = await Controller.open(browser);
        await stranger.join(url, await token('stranger', ROOM), { keyText: 'd3JvbmctZnJhbWUta2V5LXdyb25nLWZyYW1lLWtleSE=' });
        await sleep(3000);
        result.strangerFrames = await stranger.frames();
        step('a participant with the wrong key decoded ' + result.strangerFrames + ' frames');
        await stranger.leave();
      }

      // Input: the pointer moves on the Mac's display; a key is typed.
      await controller.sendIntents([{ t: 'move', x: 0.25, y: 0.75 }]);
      await waitFor(() => {
        const [x, y] = screen.pointer();
        return x === 320 && y === 540;
      }, 10000, 'the pointer at (320, 540)');
      result.pointer = screen.pointer();
      step('pointer moved to ' + result.pointer.join(','));
      const keys = await screen.listenForKeys();
      running.push(keys.stop);
      await controller.sendIntents([{ t: 'key', k: 'a' }]);
      await waitFor(() => keys.keys().length > 0, 10000, 'a key pressed on the display');
      result.keys = keys.keys();
      step('key typed: ' + result.keys.join(' '));
      await waitFor(async () => (await controller.stateMessages()).opened.length > 3, 10000, 'state wires');
      result.states = (await controller.stateMessages()).opened.length;
      step('state wires opened: ' + result.states);

      // The controller ends the session.
      await controller.sendIntents([{ t: 'end' }]);
      result.ended = await controller.ended(10000);
      step('session ended: ' + result.ended);
      await waitFor(async () => crew() <= 1, 10000, 'the crew to stop');
      result.crewAfterEnd = crew();
    }

    // Quit as the system would: SIGTERM; nothing may be left running.
    const { exit, leftRunning } = await quitHelper(stack);
    result.leftRunning = leftRunning;
    result.exit = exit;
    step('kivo-assist stopped (' + JSON.stringify(exit) + '), ' + result.leftRunning.length + ' processes left');

    // The connections log tells it, and its chain holds.
    const { text: logText, lines } = connectionsLog(stateDir);
    result.log = lines;
    const verify = spawnSync('/usr/bin/python3', [path.join(ROOT, 'tests/oracles/log_verify.py')], { input: logText, encoding: 'utf8' });
    result.logVerified = verify.status === 0 && verify.stdout.trim() === 'ok';
    result.logVerifyOutput = verify.stdout + verify.stderr;
    step('connections log: ' + result.log.map((l) => l.event).join(', ') + (result.logVerified ? ' (chain verified)' : ' (chain BROKEN)'));
    return result;
  } finally {
    await closeStack(stack);
  }
}

module.exports = { runSession, openStack, connectSession, waitForFrames, quitHelper, closeStack, stopAll, sleep };
