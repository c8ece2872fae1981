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
// A frame key no session has: a participant joined under it decrypts nothing.
const WRONG_FRAME_KEY = 'd3JvbmctZnJhbWUta2V5LXdyb25nLWZyYW1lLWtleSE=';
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
  const recordFile = path.join(certs, 'room-record.jsonl');
  const child = spawn(
    process.execPath,
    [
      path.join(ROOT, 'tests/room/server.js'),
      ...['--port', String(ROOM_PORT), '--cert', path.join(certs, 'server.pem'), '--key', path.join(certs, 'server.key')],
      ...['--record', recordFile],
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
    // How each participant that left the room went: [{identity, why}], why
    // "leave" when it said goodbye, "socket closed" when its connection just
    // ended.
    departures: () =>
      (fs.existsSync(recordFile) ? fs.readFileSync(recordFile, 'utf8') : '')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l))
        .filter((e) => e.event === 'left')
        .map(({ identity, why }) => ({ identity, why })),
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
    pid: child.pid,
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
    // What is held down on the display now: {keys: [key codes], buttons:
    // [pointer buttons]}.
    held() {
      const out = execFileSync('/usr/bin/python3', [path.join(__dirname, 'xkeys.py'), 'held'], {
        env: { ...process.env, DISPLAY: display },
      });
      return JSON.parse(String(out));
    },
    // The viewable top-level windows, bottom first: [{id, x, y, width,
    // height, pid}] (pid: the window's _NET_WM_PID, 0 when it has none).
    windows() {
      const out = execFileSync('/usr/bin/python3', [path.join(__dirname, 'xscreen.py'), 'windows'], {
        env: { ...process.env, DISPLAY: display },
      });
      return String(out)
        .trim()
        .split('\n')
        .filter(Boolean)
        .map((line) => {
          const [id, x, y, width, height, pid] = line.split(' ').map(Number);
          return { id, x, y, width, height, pid };
        });
    },
    // Writes the rectangle {x, y, width, height} of the screen as the X
    // server shows it to a PNG file.
    grab({ x, y, width, height }, file) {
      execFileSync('/usr/bin/python3', [path.join(__dirname, 'xscreen.py'), 'grab', x, y, width, height, file].map(String), {
        env: { ...process.env, DISPLAY: display },
      });
    },
    // A person at the display with a pointer of their own (xperson.py):
    // click(x, y) resolves once the server has taken the click.
    async person() {
      const child = spawn('/usr/bin/python3', [path.join(__dirname, 'xperson.py')], {
        env: { ...process.env, DISPLAY: display },
        stdio: ['pipe', 'pipe', 'inherit'],
      });
      const rl = readline.createInterface({ input: child.stdout });
      const waiting = [];
      rl.on('line', (line) => waiting.length && waiting.shift()(line));
      const exited = new Promise((resolve) => child.on('exit', (c) => resolve('exited ' + c)));
      const answer = () => Promise.race([new Promise((resolve) => waiting.push(resolve)), exited]);
      const ready = await answer();
      if (ready !== 'ready') throw new Error('the person at the display: ' + ready);
      return {
        async click(x, y) {
          child.stdin.write('click ' + Math.round(x) + ' ' + Math.round(y) + '\n');
          const said = await answer();
          if (said !== 'ok') throw new Error('the person could not click: ' + said);
        },
        stop() {
          child.stdin.end();
          return exited;
        },
      };
    },
    stop: () => child.kill('SIGTERM'),
  };
}

// The buses a desktop gives its programs, private to this run: a system bus
// whose stand-in login manager reports one unlocked, active session holding
// this process and every process it starts (the helper among them), and a
// session bus with the accessibility bus's launcher on it, as a desktop's
// has (no tray, no screen reader), so that nothing the helper does reaches
// the machine's own buses. Gives the helper's environment entries and
// stop().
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
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  let launcher = null;
  const stop = async () => {
    // The launcher, the accessibility bus and its registry: one process group.
    if (launcher) {
      try {
        process.kill(-launcher.pid, 'SIGTERM');
      } catch (_) {}
    }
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
    const runtime = path.join(folder, 'a11y');
    fs.mkdirSync(runtime, { mode: 0o700 });
    launcher = spawn('/usr/libexec/at-spi-bus-launcher', ['--launch-immediately', '--screen-reader=0'], {
      env: { PATH: process.env.PATH, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime, GSETTINGS_BACKEND: 'memory' },
      stdio: 'ignore',
      detached: true,
    });
    // Answering with the accessibility bus's address before the helper asks.
    const asked = ['--bus=' + address, '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress'];
    await waitFor(() => spawnSync('dbus-send', asked, { stdio: 'ignore' }).status === 0, 10000, 'the accessibility bus');
    log('private system bus with an unlocked, active login session; private session bus with an accessibility bus');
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
// showing the test picture, the private buses (startBuses), the browser
// with one controller holding the account's passkey, and the helper on a
// home whose state folder is paired in armed mode with that account;
// returns once the helper's doorbell is connected. log(text) is told each
// step. closeStack (or stopAll) stops all of it.
async function openStack({ log = () => {}, screenSize = '1280x720', plainTracks = false } = {}) {
  const exe = process.env.KA_SESSION_EXE;
  if (!exe || !fs.existsSync(exe)) throw new Error('KA_SESSION_EXE names no session build: ' + exe);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ka-session-'));
  const certs = path.join(work, 'certs');
  fs.mkdirSync(certs);
  running.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const stack = { work, certs, steps: [], helper: null, screenSize: screenSize.split('x').map(Number) };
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

// A fresh connection id and its room's name.
function newConnection() {
  const connection = require('crypto').randomBytes(16).toString('hex');
  return { connection, room: 'assist-room-' + connection };
}

// The Mac's answer of this kind ("hello" or "verdict") for the connection,
// once it has posted it (within ms).
async function answerOf(service, connection, kind, ms = 20000) {
  let found;
  await waitFor(
    async () => {
      found = (await service.calls('assist_device_answer')).find((b) => b && b.kind === kind && b.connection_id === connection);
      return !!found;
    },
    ms,
    'the ' + kind + ' answer',
  );
  return found;
}

// The room's address, with the service's reply to the Mac's join call
// queued: it hands out that room.
async function offerRoom(service, room) {
  const url = 'wss://localhost:' + ROOM_PORT;
  await service.command({
    op: 'reply',
    name: 'assist_device_join',
    body: JSON.stringify({ code: 1, data: { url, token: await token('mac', room), room } }),
  });
  return url;
}

// Waits for the posted verdict and the Mac's join call; once the verdict
// accepts, the controller joins the room under the frame key. Gives the
// verdict's body.
async function verdictAndJoin(stack, connection, room, url) {
  const { service, controller, step } = stack;
  const posted = await answerOf(service, connection, 'verdict');
  const verdict = typeof posted.blob === 'string' ? JSON.parse(posted.blob) : posted.blob;
  if (verdict.accepted) {
    await waitFor(
      async () => (await service.calls('assist_device_join')).some((b) => b && b.connection_id === connection),
      20000,
      'the join call',
    );
  }
  step('verdict posted (accepted: ' + verdict.accepted + ')' + (verdict.accepted ? '; the Mac asked to join' : ''));
  if (verdict.accepted) {
    await controller.join(url, await token('controller', room));
    step('controller joined the room');
  }
  return verdict;
}

// The account rings the Mac for a new connection; gives {connection, room,
// hello} once the Mac has answered with its signed hello.
async function ringMac(stack) {
  const { service, controller, step } = stack;
  const { connection, room } = newConnection();
  await service.command({
    op: 'emit',
    event: 'assist_device_ring',
    data: { kind: 'own', connection_id: connection, room, uid: UID, passkeys: [controller.servicePasskey()] },
  });
  step('ring sent for ' + connection);
  const hello = await answerOf(service, connection, 'hello');
  return { connection, room, hello };
}

// The account rings, the controller checks the signed hello and sends a
// grant signed with the passkey, the Mac asks to join, and the controller
// joins the room the service handed out under the frame key. Gives {room,
// url, verdict}: the room's name and address and the posted verdict.
async function connectSession(stack) {
  const { service, controller, step } = stack;
  const { connection, room: ROOM, hello } = await ringMac(stack);
  const device = deviceOf(stack.stateDir);
  await controller.acceptHello({ kind: 'own', blob: hello.blob, sig: hello.sig, devicePub: device.devicePub, deviceId: device.deviceId });
  step('hello checked against the device key; session keys derived');

  // Grant, signed with the passkey; the service hands out the room.
  const { grant, assertion } = await controller.ownGrant({ grantedTo: UID, room: ROOM });
  const url = await offerRoom(service, ROOM);
  await service.command({ op: 'emit', event: 'assist_device_grant', data: { connection_id: connection, grant, assertion } });
  step('grant sent, signed by the passkey');
  const verdict = await verdictAndJoin(stack, connection, ROOM, url);
  return { room: ROOM, url, verdict };
}

// The ask window's layout: its width, and the middle of button i of n in
// the one row of buttons along its bottom (window coordinates, top left).
const ASK_WIDTH = 384;
function askButton(win, i, n) {
  const w = (336 - 10 * (n - 1)) / n;
  return { x: win.x + 24 + i * (w + 10) + w / 2, y: win.y + win.height - 24 - 18 };
}

// The helper's viewable top-level windows on the display.
function helperWindows(stack) {
  const pids = new Set([stack.helper.pid, ...descendants(stack.helper.pid)]);
  return stack.screen.windows().filter((w) => pids.has(w.pid));
}

// Waits for the helper's ask window for which test(window) holds; gives it.
async function askWindowWhere(stack, test, what) {
  let found;
  await waitFor(
    () => {
      found = helperWindows(stack).find((w) => w.width === ASK_WIDTH && test(w));
      return !!found;
    },
    20000,
    what,
  );
  return found;
}

// The person clicks at the point until done() holds (a click the interface
// missed while busy is made again, up to three times); gives how many clicks
// it took.
async function clickUntil(person, point, done, what) {
  for (let clicks = 1; clicks <= 3; clicks++) {
    await person.click(point.x, point.y);
    if (await waitFor(done, 4000, what).then(() => true, () => false)) return clicks;
  }
  throw new Error('timed out waiting for ' + what);
}

// The ask's guard: its consequential button acts only this long after the
// window was shown (with room for a slow interface to arm it).
const GUARD_MS = 2000;
const AFTER_GUARD_MS = GUARD_MS + 600;

// A supporter who is not the account rings without a passkey, the Mac
// answers with a signed attended hello and the controller sends the
// attended grant. The ask window appears on the display; the person at the
// machine, with a pointer of their own, clicks Allow at once (too early:
// nothing may happen), again after the guard, and after the guard of the
// next window Start; the accepted verdict goes out and the controller joins.
// With pictures naming a folder, the two windows are written there as
// ask.png and ask-choose.png, as the X screen shows them. Gives {room, url,
// verdict, person, ask}: ask tells the window and what the early click did.
async function connectAttended(stack, { supporter = 'Noa Cohen', supporterUid = 'u-2', pictures = null } = {}) {
  const { service, controller, screen, step } = stack;
  const { connection, room } = newConnection();
  // The Mac answers an attended ring only once its interface has told it
  // the screen is unlocked, a moment after it starts: until the hello comes
  // the same ring comes again each second (a repeated ring the Mac holds
  // already is refused, so it makes no second ask).
  let hello = null;
  for (const end = Date.now() + 20000; !hello; ) {
    if (Date.now() > end) throw new Error('timed out waiting for the attended hello');
    await service.command({ op: 'emit', event: 'assist_device_ring', data: { kind: 'attended', connection_id: connection, room } });
    hello = await answerOf(service, connection, 'hello', 1000).catch(() => null);
  }
  step('attended ring for ' + connection + ' answered, no passkey asked');
  const device = deviceOf(stack.stateDir);
  await controller.acceptHello({ kind: 'attended', blob: hello.blob, sig: hello.sig, devicePub: device.devicePub, deviceId: device.deviceId });
  step('attended hello checked against the device key; session keys derived');
  const { grant } = await controller.attendedGrant({ grantedTo: supporterUid, supporterName: supporter, room });
  const url = await offerRoom(service, room);
  const person = await screen.person();
  running.push(() => person.stop());
  await service.command({ op: 'emit', event: 'assist_device_grant', data: { connection_id: connection, grant, assertion: null } });
  const grantAt = Date.now();
  step('attended grant sent for ' + supporter);

  const ask = await askWindowWhere(stack, () => true, 'the ask window on the display');
  step('the ask window is on the display at ' + [ask.x, ask.y, ask.width, ask.height].join(','));
  const allow = askButton(ask, 1, 2);
  await person.click(allow.x, allow.y);
  // Nothing is shown before the grant arrives, so a click this soon after
  // it is surely before the guard; on a machine so busy that the window
  // came later, the click proves nothing and is not judged.
  const early = { judged: Date.now() - grantAt < GUARD_MS - 200 };
  step('the person clicked Allow at once' + (early.judged ? ', before the guard' : ' (too late to count as early)'));
  await sleep(AFTER_GUARD_MS);
  const still = helperWindows(stack).find((w) => w.width === ASK_WIDTH);
  early.stayed = !!still && still.height === ask.height;
  step('after the guard the ask ' + (early.stayed ? 'still waits' : 'has changed'));
  if (pictures) {
    screen.grab(ask, path.join(pictures, 'ask.png'));
    step('wrote ' + path.join(pictures, 'ask.png'));
  }
  let choose;
  const allowClicks = await clickUntil(
    person,
    allow,
    () => (choose = helperWindows(stack).find((w) => w.width === ASK_WIDTH && w.height > ask.height)),
    'the choice of what the supporter may do',
  );
  step('the person clicked Allow after the guard (' + allowClicks + ' click(s)); the window asks what ' + supporter + ' may do');
  await sleep(AFTER_GUARD_MS);
  choose = await askWindowWhere(stack, (w) => w.height > ask.height, 'the choice window');
  if (pictures) {
    screen.grab(choose, path.join(pictures, 'ask-choose.png'));
    step('wrote ' + path.join(pictures, 'ask-choose.png'));
  }
  const startClicks = await clickUntil(
    person,
    askButton(choose, 1, 2),
    async () => !helperWindows(stack).some((w) => w.width === ASK_WIDTH) && (await service.calls('assist_device_answer')).some((b) => b && b.kind === 'verdict' && b.connection_id === connection),
    'the ask to be answered',
  );
  step('the person clicked Start after the guard (' + startClicks + ' click(s)); the ask window is gone');
  const verdict = await verdictAndJoin(stack, connection, room, url);
  return { room, url, verdict, person, ask: { window: ask, early, allowClicks, startClicks } };
}

// The session banner as the supporter sees it in the latest decrypted
// frame: the bounding box {left, top, right, bottom} (frame pixels) of the
// pill's blue, sRGB (10, 124, 255), among the frame's top 120 rows, the
// share of that box in the pill's blue, and the colour in the middle of the
// end button's right end. null when no pixel there has the pill's blue.
async function bannerInFrame(controller) {
  const { width } = await controller.pixel(0, 0);
  const rows = 120;
  const { rgba } = await controller.pixels(0, 0, width, rows);
  const pill = (i) => Math.abs(rgba[i] - 10) <= 45 && Math.abs(rgba[i + 1] - 124) <= 45 && rgba[i + 2] >= 200;
  let box = null;
  for (let y = 0; y < rows; y++) {
    for (let x = 0; x < width; x++) {
      if (!pill((y * width + x) * 4)) continue;
      if (!box) box = { left: x, top: y, right: x, bottom: y };
      box.left = Math.min(box.left, x);
      box.right = Math.max(box.right, x);
      box.bottom = Math.max(box.bottom, y);
    }
  }
  if (!box) return null;
  let inPill = 0;
  for (let y = box.top; y <= box.bottom; y++) for (let x = box.left; x <= box.right; x++) inPill += pill((y * width + x) * 4);
  const share = inPill / ((box.right - box.left + 1) * (box.bottom - box.top + 1));
  const at = (Math.round((box.top + box.bottom) / 2) * width + box.right - 10) * 4;
  return { ...box, frameWidth: width, share, endButton: [rgba[at], rgba[at + 1], rgba[at + 2]] };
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

// The connections log's records and whether its chain verifies: {log,
// logVerified, logVerifyOutput}.
function checkedLog(stateDir, step) {
  const { text, lines } = connectionsLog(stateDir);
  const verify = spawnSync('/usr/bin/python3', [path.join(ROOT, 'tests/oracles/log_verify.py')], { input: text, encoding: 'utf8' });
  const logVerified = verify.status === 0 && verify.stdout.trim() === 'ok';
  step('connections log: ' + lines.map((l) => l.event).join(', ') + (logVerified ? ' (chain verified)' : ' (chain BROKEN)'));
  return { log: lines, logVerified, logVerifyOutput: verify.stdout + verify.stderr };
}

// Runs the session. log(text) is told each step; pictures (optional) names a
// folder for a decrypted frame showing the banner (frame.png). With plainTracks the room
// reports the Mac's track as unencrypted, and the session must end there.
// Gives what the test checks.
async function runSession({ log = () => {}, pictures = null, wrongKeyToo = false, plainTracks = false } = {}) {
  const stack = await openStack({ log, plainTracks });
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
      result.banner = await waitForBanner(stack);
      if (pictures) {
        fs.writeFileSync(path.join(pictures, 'frame.png'), await controller.snapshotPng());
        step('wrote ' + path.join(pictures, 'frame.png'));
      }

      if (wrongKeyToo) {
        const stranger = await Controller.open(browser);
        await stranger.join(url, await token('stranger', ROOM), { keyText: WRONG_FRAME_KEY });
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

    return await quitAndReadLog(stack, result);
  } finally {
    await closeStack(stack);
  }
}

// Quits the helper as the system would (SIGTERM; nothing may be left
// running) and reads the connections log and checks its chain, into result
// (leftRunning, exit, log, logVerified, logVerifyOutput). Gives result.
async function quitAndReadLog(stack, result) {
  const { exit, leftRunning } = await quitHelper(stack);
  result.leftRunning = leftRunning;
  result.exit = exit;
  stack.step('kivo-assist stopped (' + JSON.stringify(exit) + '), ' + result.leftRunning.length + ' processes left');
  return Object.assign(result, checkedLog(stack.stateDir, stack.step));
}

// Waits for the banner in the decrypted frames (bannerInFrame); gives it.
async function waitForBanner(stack) {
  let banner = null;
  await waitFor(async () => !!(banner = await bannerInFrame(stack.controller)), 10000, 'the banner in the decrypted frames');
  stack.step('the banner in the decrypted frame: ' + JSON.stringify(banner));
  return banner;
}

// An attended session (connectAttended): the person allows it with their
// own clicks, the frames decode and show the fixed banner, and the session
// ends: with endBy "banner", the person clicks the banner's end button; with
// "lock", the screen locker locks the session (the login manager's
// LockedHint). Then the helper quits and the connections log tells it.
// pictures (optional) names a folder for the ask window's pictures and a
// decrypted frame (attended-frame.png). Gives what the test checks.
async function runAttended({ log = () => {}, pictures = null, endBy = 'banner' } = {}) {
  const stack = await openStack({ log });
  const { controller, step } = stack;
  const result = { steps: stack.steps, helperErrors: stack.helperErrors };
  try {
    const { verdict, ask, person } = await connectAttended(stack, { pictures });
    result.verdict = verdict;
    result.ask = ask;
    await waitForFrames(stack);
    result.frames = await controller.frames();
    const banner = (result.banner = await waitForBanner(stack));
    if (pictures) {
      fs.writeFileSync(path.join(pictures, 'attended-frame.png'), await controller.snapshotPng());
      step('wrote ' + path.join(pictures, 'attended-frame.png'));
    }
    if (endBy === 'lock') {
      await stack.buses.system.command('locked 1');
      step('the screen locker locked the session');
    } else {
      // A click near the right end of the banner's end button, mapped from
      // the frame to the screen.
      const scale = stack.screenSize[0] / banner.frameWidth;
      await person.click((banner.right - 10) * scale, ((banner.top + banner.bottom) / 2) * scale);
      step('the person clicked the banner\'s end button');
    }
    result.ended = await controller.ended(10000);
    step('session ended: ' + result.ended);
    return await quitAndReadLog(stack, result);
  } finally {
    await closeStack(stack);
  }
}

// The helper's children by role ({ui, agent, media}: pids), read from their
// command lines (a child role's first argument names it).
function rolesOf(helperPid) {
  const roles = {};
  for (const pid of descendants(helperPid)) {
    try {
      const argv = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').split('\0');
      if (argv[1] && alive(pid)) roles[argv[1]] = pid;
    } catch (_) {}
  }
  return roles;
}

// A live session whose crew loses one member to SIGKILL: the controller
// holds the left button down (so that a lost agent leaves something held on
// the display), `role` ("agent" or "media") is killed, and the session must
// end by itself. Gives what the test checks: the reason logged, how the Mac
// left the room, what the display held before and after, whether the
// helper still answers a ring, what was left running, the log.
async function runKilledCrew({ role, log = () => {} }) {
  const stack = await openStack({ log });
  const { controller, screen, room, stateDir, step } = stack;
  const result = { steps: stack.steps, helperErrors: stack.helperErrors };
  try {
    await connectSession(stack);
    await waitForFrames(stack);
    step('frames decoded: ' + (await controller.frames()));
    await controller.sendIntents([{ t: 'press', x: 0.5, y: 0.5, b: 'left' }]);
    await waitFor(() => screen.held().buttons.includes(1), 10000, 'the left button held down on the display');
    result.heldBefore = screen.held();
    step('held on the display: ' + JSON.stringify(result.heldBefore));

    const crew = rolesOf(stack.helper.pid);
    result.crewBefore = Object.keys(crew).sort();
    process.kill(crew[role], 'SIGKILL');
    step('SIGKILL sent to the ' + role + ' (pid ' + crew[role] + ')');

    await waitFor(() => endedReason(stateDir) !== null, 20000, 'the session to end');
    result.ended = endedReason(stateDir);
    step('session ended: ' + result.ended);
    // The supporter sees the Mac leave the room.
    await waitFor(async () => (await controller.diagnosis()).events.includes('left mac'), 15000, 'the controller to see the Mac leave');
    result.departures = room.departures().filter((d) => d.identity === 'mac');
    step('the Mac left the room: ' + JSON.stringify(result.departures));
    await waitFor(() => !alive(crew.agent) && !alive(crew.media), 10000, 'the crew to be gone');
    result.crewGone = true;
    await waitFor(() => {
      const held = screen.held();
      return held.keys.length === 0 && held.buttons.length === 0;
    }, 10000, 'nothing held on the display').catch(() => {});
    result.heldAfter = screen.held();
    step('held on the display afterwards: ' + JSON.stringify(result.heldAfter));

    // The verifier is still there and answers the next ring.
    result.helperAlive = alive(stack.helper.pid);
    const { hello } = await ringMac(stack);
    result.answeredRing = !!(hello && hello.blob && hello.sig);
    step('the next ring was answered');

    return await quitAndReadLog(stack, result);
  } finally {
    await closeStack(stack);
  }
}

module.exports = {
  runSession,
  runAttended,
  runKilledCrew,
  openStack,
  connectSession,
  connectAttended,
  waitForFrames,
  waitForBanner,
  bannerInFrame,
  quitHelper,
  closeStack,
  stopAll,
  sleep,
  descendants,
  WRONG_FRAME_KEY,
};
