// The whole session's timings through the local room, on a 1920x1080
// screen, beside the room's own data-channel round trip in the same run.
// The stack (service, room, display, browser, helper) is opened once and
// KA_SESSION_COUNT sessions (20 by default, the helper's hourly budget of
// own rings) run on it one after the other, each rung, granted, joined and
// ended by the controller. Each session has the shape a supporter's has:
//
//   - a second subscriber joins with a wrong frame key: it cannot decrypt,
//     keeps asking for key frames, and the room passes such requests on;
//   - then about KA_SESSION_INPUT_MS (15000 by default) of input: pointer
//     moves read back from the X display, now and then a key (read back
//     too), and wires the Mac refuses (one sent twice, one altered);
//   - then KA_SESSION_REPAINTS changes (24 by default): a 96-pixel square in
//     the middle of the screen painted in a new colour once the page has
//     shown the one before, plus a gap of 120 to 1500 ms, drawn from a
//     generator seeded by the session's number (so every run has the same
//     gaps), so that a change falls at any moment of a still screen's
//     second.
//
// Each change is followed to the first frame the controller's page is
// handed that shows it (requestVideoFrameCallback), and timed from the X
// server's paint to three of that frame's times: its last packet at the
// page (receiveTime), the time the page set to display it
// (expectedDisplayTime) and its presentation (presentationTime). The rows:
//
//   paint_to_last_packet_worst_session  the largest of the sessions' own p50,
//                                       and of their own p99, of paint to
//                                       last packet (our way: X server,
//                                       capture, media role, encoder, room)
//   paint_to_display_worst_session      the same of paint to display time
//   slow_run                            the longest run of consecutive slow
//                                       changes in any session: slow is
//                                       shown more than 300 ms after the
//                                       paint, or never within 3 s
//   capture_to_decoded                  paint to presentation, all changes
//                                       of the run together, and
//                                       capture_to_decoded_worst_session
//   capture_to_received                 paint to last packet, all changes
//   baseline                            the controller publishes a reliable
//                                       data packet of the same size class
//                                       to a second participant, which
//                                       sends it straight back through the
//                                       room (once after each change and
//                                       move, so under the same load)
//
// In the first session only, once the wrong-key participant has left:
//
//   input_to_injected   the controller's page starts sending a sealed move
//                       intent; until the pointer's motion reaches an X
//                       client listening on the helper's display
//                       (KA_SESSION_SAMPLES times, 100 by default)
//   frames_1920x1080    frames per second decoded at the controller at full
//                       size while a large region of the screen changes
//                       colour 60 times a second (capture runs at 30); a
//                       frame counts at the size of the page's callback
//                       that reported it
//
// and the helper's own cost, as CPU time of the agent and media roles
// together (utime + stime of each process, all threads) over
// KA_SESSION_CPU_MS (10 s by default):
//
//   SessionCpu still        nothing on the screen changes (and nothing has
//                           for 5 s), also as still_share: % of one core
//   SessionCpu baseline     a large region changes colour 60 times a second
//
// Time to the first picture, p50 over all the sessions:
//
//   SessionFirstFrame grant_to_decoded     from the grant sent by the
//                                          controller (the service emitted
//                                          it) to the first frame showing the
//                                          screen decoded at the controller
//   ...  grant_to_mac_joined               to the Mac's media role in the
//                                          room (the room polled every 10 ms)
//   ...  grant_to_first_rtp                to the first video packet the room
//                                          received from the Mac
//   ...  grant_to_controller_joined        to the controller's own join
//                                          resolved (it starts once the test
//                                          saw the verdict, polled every 100 ms)
//   ...  grant_to_any_decoded              to the first frame of any kind
//                                          decoded (the room library sends
//                                          black frames on a source that has
//                                          not been handed one yet)
//
// The report holds every change of every session (paint, and last packet,
// display and presentation after it, and the key frames the page had
// decoded by then) and each session's line in the log
// says the same of that session, with the page's receiving counters
// (jitter buffer delay per frame, key frames, losses) and the key frames
// the room asked the Mac for. With KA_SESSION_TRACE=1 the report also
// holds, per session, every frame the page was handed (presentation,
// receipt, RTP timestamp, media time and expected display time) and the
// receiving counters after each change.
//
// The whole bench (its browser, room, X server and helper) runs on the
// KA_SESSION_CPUS CPUs (4 by default; 0 leaves it free) idlest when it
// starts: the times are chains of wake-ups between those processes, and a
// wake-up on another CPU of a virtual machine may cost ten times one on the
// same CPU, in spells.
//
// p50 and p99 are nearest-rank (over 24 changes a session's p99 is its
// largest). All times are taken on this machine against one wall clock:
// the page's clock (timeOrigin + now) is checked against Node's at each
// session's start and corrected by the measured offset.
//
// scripts/bench runs it after the C++ benchmarks. Alone, as root:
//   KA_SESSION_EXE=$(scripts/session-build) tests/room/netns node bench/session_bench.js build/session-bench.json
//   /usr/bin/python3 scripts/bench_ratios.py build/session-bench.json
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { openStack, connectSession, closeStack, stopAll, sleep, descendants, WRONG_FRAME_KEY } = require('../tests/session/session');
const { Controller } = require('../tests/room/controller');
const { token, waitFor } = require('../tests/room/harness');

const WIDTH = 1920;
const HEIGHT = 1080;
const SAMPLES = Number(process.env.KA_SESSION_SAMPLES || 100);
const XSCREEN = path.join(__dirname, '..', 'tests', 'session', 'xscreen.py');
// The square changed in the middle of the screen, and the colours it takes
// in turn (each far from the one before it, and from the red and blue
// behind it).
const SQUARE = { x: WIDTH / 2 - 48, y: HEIGHT / 2 - 48, w: 96, h: 96 };
const COLOURS = ['ffffff', '000000', 'ffff00', '00ffff', 'ff00ff', '00ff00'];
// The gap after a change is shown: GAP_MIN ms and up to GAP_SPREAD more.
const GAP_MIN = 120;
const GAP_SPREAD = 1380;
// A change shown later than this after its paint is slow.
const SLOW_MS = 300;
// The region animated for the frame rate.
const ANIMATED = { x: 480, y: 270, w: 960, h: 540 };
const ANIMATE_MS = 5000;
const CPU_MS = Number(process.env.KA_SESSION_CPU_MS || 10000);
// How long the screen stands still before its CPU is measured.
const SETTLE_MS = 5000;
const SESSIONS = Number(process.env.KA_SESSION_COUNT || 20);
const REPAINTS = Number(process.env.KA_SESSION_REPAINTS || 24);
const INPUT_MS = Number(process.env.KA_SESSION_INPUT_MS || 15000);
const CPUS = Number(process.env.KA_SESSION_CPUS ?? 4);
const TRACE = process.env.KA_SESSION_TRACE === '1';

const log = (text) => console.error('[session bench] ' + text);

function rgbOf(hex) {
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

// Nearest rank.
function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

function median(values) {
  return percentile(values, 50);
}

// The largest of the sessions' own p-th percentiles of their values (the
// sessions with none left out), and the first session (1 up) that has it.
function worstOf(perSession, p) {
  let worst = null;
  perSession.forEach((values, i) => {
    if (!values.length) return;
    const v = percentile(values, p);
    if (!worst || v > worst.value) worst = { value: v, session: i + 1 };
  });
  return worst;
}

// The longest run of true in a list.
function longestRun(flags) {
  let best = 0;
  let run = 0;
  for (const f of flags) {
    run = f ? run + 1 : 0;
    best = Math.max(best, run);
  }
  return best;
}

// Numbers in [0, 1) from a seed (mulberry32): the same seed, the same numbers.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The n CPUs idlest over a quarter of a second (each CPU's idle and iowait
// time in /proc/stat), lowest number first.
async function idlestCpus(n) {
  const idle = () => {
    const out = new Map();
    for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
      const m = /^cpu(\d+) (\d+) (\d+) (\d+) (\d+) (\d+)/.exec(line);
      if (m) out.set(Number(m[1]), Number(m[5]) + Number(m[6]));
    }
    return out;
  };
  const before = idle();
  await sleep(250);
  const after = idle();
  return [...after.keys()]
    .sort((a, b) => after.get(b) - before.get(b) - (after.get(a) - before.get(a)))
    .slice(0, n)
    .sort((a, b) => a - b);
}

// A line-speaking helper program on the screen's display: say(text) writes a
// line, line(ms) gives the next one printed (or throws once ms pass).
function xclient(display, args) {
  const child = spawn('/usr/bin/python3', [XSCREEN, ...args], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  let wake = null;
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(l);
    if (wake) wake();
  });
  return {
    child,
    lines,
    say: (text) => child.stdin.write(text + '\n'),
    async line(ms = 5000) {
      const end = Date.now() + ms;
      while (!lines.length) {
        if (Date.now() > end) throw new Error('xscreen.py ' + args[0] + ' said nothing');
        await new Promise((r) => {
          wake = r;
          setTimeout(r, 50);
        });
        wake = null;
      }
      return lines.shift();
    },
    stop: () => child.kill('SIGTERM'),
  };
}

// What the controller's page runs for the bench: a frame watch (each frame's
// presentation time and size, and the first frame whose pixel at a point
// matches a colour) and pings through the room to the echo participant.
function installProbes() {
  const el = window.ka.state.video;
  const room = window.ka.state.room;
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const b = { want: null, seen: null, onSeen: null, frames: null, seq: 0, pongs: new Map(), trace: [] };
  window.kaBench = b;
  const tick = (now, meta) => {
    const at = performance.timeOrigin + meta.presentationTime;
    if (b.frames) b.frames.push([at, meta.width, meta.height, meta.presentedFrames]);
    if (b.trace.length < 2000)
      b.trace.push([at, meta.receiveTime === undefined ? null : performance.timeOrigin + meta.receiveTime, meta.rtpTimestamp, meta.processingDuration, meta.presentedFrames, performance.timeOrigin + now, meta.mediaTime, performance.timeOrigin + meta.expectedDisplayTime]);
    if (b.want) {
      g.drawImage(el, Math.floor(b.want.fx * meta.width), Math.floor(b.want.fy * meta.height), 1, 1, 0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      if (b.want.rgb.every((v, i) => Math.abs(v - d[i]) < 64)) {
        b.seen = {
          at,
          rgb: [d[0], d[1], d[2]],
          received: meta.receiveTime === undefined ? null : performance.timeOrigin + meta.receiveTime,
          expected: performance.timeOrigin + meta.expectedDisplayTime,
          rtp: meta.rtpTimestamp === undefined ? null : meta.rtpTimestamp,
          decoding: meta.processingDuration === undefined ? null : meta.processingDuration * 1000,
        };
        b.want = null;
        if (b.onSeen) b.onSeen(b.seen);
      }
    }
    el.requestVideoFrameCallback(tick);
  };
  el.requestVideoFrameCallback(tick);
  room.on('dataReceived', (payload, participant, kind, topic) => {
    if (topic !== 'bench.pong') return;
    const seq = new DataView(payload.buffer, payload.byteOffset).getUint32(0);
    const done = b.pongs.get(seq);
    if (done) done(performance.now());
  });
  b.ping = async (size) => {
    const seq = ++b.seq;
    const payload = new Uint8Array(size);
    new DataView(payload.buffer).setUint32(0, seq);
    const back = new Promise((r) => {
      b.pongs.set(seq, r);
      setTimeout(() => r(null), 3000);
    });
    const t0 = performance.now();
    await room.localParticipant.publishData(payload, { reliable: true, topic: 'bench.ping', destinationIdentities: ['echo'] });
    const t1 = await back;
    b.pongs.delete(seq);
    return t1 === null ? null : t1 - t0;
  };
  b.waitSeen = (ms) =>
    new Promise((r) => {
      if (b.seen) return r(b.seen);
      b.onSeen = r;
      setTimeout(() => r(null), ms);
    });
}

// The echo participant's page: every ping comes straight back to its sender.
function installEcho() {
  const room = window.ka.state.room;
  room.on('dataReceived', (payload, participant, kind, topic) => {
    if (topic !== 'bench.ping' || !participant) return;
    room.localParticipant.publishData(payload, { reliable: true, topic: 'bench.pong', destinationIdentities: [participant.identity] });
  });
}

// The page clock minus Node's (ms), from the probe with the shortest round
// trip, and that round trip.
async function clockOffset(page) {
  let best = null;
  for (let i = 0; i < 15; i++) {
    const before = Date.now();
    const pageNow = await page.evaluate(() => performance.timeOrigin + performance.now());
    const after = Date.now();
    if (!best || after - before < best.rtt) best = { rtt: after - before, offset: pageNow - (before + after) / 2 };
  }
  return best;
}

const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// CPU seconds used so far by a process (all its threads); 0 once it is gone.
function cpuSeconds(pid) {
  try {
    const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;
  } catch (_) {
    return 0;
  }
}

// CPU seconds so far of each thread of a process, summed by thread name.
function threadSeconds(pid) {
  const out = {};
  let tasks = [];
  try {
    tasks = fs.readdirSync('/proc/' + pid + '/task');
  } catch (_) {}
  for (const tid of tasks) {
    try {
      const stat = fs.readFileSync('/proc/' + pid + '/task/' + tid + '/stat', 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      out[name] = (out[name] || 0) + cpuSeconds(pid + '/task/' + tid);
    } catch (_) {}
  }
  return out;
}

// The threads that used the most CPU between two readings, as text.
function busiest(before, after, n = 5) {
  return Object.keys(after)
    .map((k) => [k, after[k] - (before[k] || 0)])
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([k, v]) => k + ' ' + v.toFixed(2))
    .join(', ');
}

// The pids of the helper's agent and media roles (their first argument).
function crewRoles(helperPid) {
  const roles = {};
  for (const pid of descendants(helperPid)) {
    try {
      const args = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').split('\0');
      if (args[1] === 'agent' || args[1] === 'media') roles[args[1]] = pid;
    } catch (_) {}
  }
  return roles;
}

// A cpuDuring() measure of CPU_MS as a percentage of one core.
const shareOfCore = (c) => (100 * c.both * 1000) / CPU_MS;

// CPU seconds of the agent and media roles together, and of the X server,
// while `during` runs.
async function cpuDuring(stack, during) {
  const roles = crewRoles(stack.helper.pid);
  if (!roles.agent || !roles.media) throw new Error('no agent or media role: ' + JSON.stringify(roles));
  const pids = [roles.agent, roles.media];
  const xpid = stack.screen.pid;
  const crewBefore = pids.map(cpuSeconds);
  const threadsBefore = pids.map(threadSeconds);
  const xBefore = cpuSeconds(xpid);
  const framesBefore = await stack.controller.frames();
  await during();
  const frames = (await stack.controller.frames()) - framesBefore;
  const crew = pids.map((p, i) => cpuSeconds(p) - crewBefore[i]);
  const threads = pids.map((p, i) => busiest(threadsBefore[i], threadSeconds(p)));
  return { agent: crew[0], media: crew[1], both: crew[0] + crew[1], x: cpuSeconds(xpid) - xBefore, threads, frames };
}

// The room's participants and its count of video packets received.
async function roomNow(stack) {
  const state = JSON.parse(await stack.room.state());
  return { mac: state.participants.some((p) => p.identity === 'mac'), rtp: state.counters.rtp };
}

// The controller's receiving counters for the screen's track (Chromium's
// inbound-rtp statistics), or null.
function inboundStats(page) {
  return page.evaluate(async () => {
    for (const p of window.ka.state.room.remoteParticipants.values()) {
      for (const pub of p.trackPublications.values()) {
        if (!pub.track || !pub.track.getRTCStatsReport) continue;
        const report = await pub.track.getRTCStatsReport();
        for (const s of report ? report.values() : []) {
          if (s.type !== 'inbound-rtp') continue;
          const { jitterBufferDelay, jitterBufferTargetDelay, jitterBufferMinimumDelay, jitterBufferEmittedCount, framesDecoded,
            keyFramesDecoded, framesDropped, packetsLost, nackCount, pliCount, freezeCount, totalProcessingDelay, totalDecodeTime,
            framesReceived, bytesReceived, totalAssemblyTime } = s;
          return { jitterBufferDelay, jitterBufferTargetDelay, jitterBufferMinimumDelay, jitterBufferEmittedCount, framesDecoded,
            keyFramesDecoded, framesDropped, packetsLost, nackCount, pliCount, freezeCount, totalProcessingDelay, totalDecodeTime,
            framesReceived, bytesReceived, totalAssemblyTime };
        }
      }
    }
    return null;
  });
}

// The first picture of a session, as the controller's page sees it: the
// first frame of the new subscription, and the first that shows the screen
// (the red of its left half, clear of the patches painted): the room library
// fills a track with black frames until its source has been handed one.
function watchFirstFrame() {
  const old = window.ka.state.video;
  const first = (window.kaFirst = { any: null, screen: null });
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const watch = (el) => {
    const tick = (now, meta) => {
      const at = performance.timeOrigin + meta.presentationTime;
      if (first.any === null) first.any = at;
      g.drawImage(el, Math.floor(0.1 * meta.width), Math.floor(0.9 * meta.height), 1, 1, 0, 0, 1, 1);
      const d = g.getImageData(0, 0, 1, 1).data;
      if (d[0] > 180 && d[1] < 80 && d[2] < 80) first.screen = at;
      else el.requestVideoFrameCallback(tick);
    };
    el.requestVideoFrameCallback(tick);
  };
  const wait = () => {
    const el = window.ka.state.video;
    if (el && el !== old) watch(el);
    else setTimeout(wait, 1);
  };
  wait();
}

// Rings, grants and joins a new session on the stack, timed from the grant
// to the first frame decoded at the controller (and the steps between).
// Gives {room, url, first}.
async function startTimedSession(stack) {
  const page = stack.controller.page;
  const times = {};
  const step = stack.step;
  stack.step = (text) => {
    if (text.startsWith('grant sent')) times.grant = Date.now();
    step(text);
  };
  const before = await roomNow(stack);
  let polling = true;
  const poll = (async () => {
    while (polling) {
      const now = await roomNow(stack).catch(() => null);
      const at = Date.now();
      if (now && times.grant) {
        if (now.mac && !times.macJoined) times.macJoined = at;
        if (now.rtp > before.rtp && !times.firstRtp) times.firstRtp = at;
      }
      await sleep(10);
    }
  })();
  await page.evaluate(watchFirstFrame);
  let joined;
  try {
    joined = await connectSession(stack);
    times.controllerJoined = Date.now();
    const end = Date.now() + 20000;
    let first = null;
    while (Date.now() < end) {
      first = await page.evaluate(() => window.kaFirst);
      if (first.screen !== null) break;
      await sleep(20);
    }
    if (first.screen === null) throw new Error('no frame showing the screen decoded within 20 s of joining');
    const clock = await clockOffset(page);
    times.decoded = first.screen - clock.offset;
    times.firstDecoded = first.any - clock.offset;
  } finally {
    polling = false;
    await poll;
    stack.step = step;
  }
  const since = (t) => (t ? t - times.grant : NaN);
  return {
    room: joined.room,
    url: joined.url,
    first: {
      decoded: since(times.decoded),
      mac_joined: since(times.macJoined),
      first_rtp: since(times.firstRtp),
      controller_joined: since(times.controllerJoined),
      any_decoded: since(times.firstDecoded),
    },
  };
}

// The controller ends the session; waits until the crew has stopped.
async function endSession(stack, echo) {
  const { controller } = stack;
  await controller.sendIntents([{ t: 'end' }]);
  await controller.ended(10000);
  await controller.leave();
  await echo.leave();
  for (const end = Date.now() + 15000; Object.keys(crewRoles(stack.helper.pid)).length; await sleep(100)) {
    if (Date.now() > end) throw new Error('the crew did not stop after the session ended');
  }
}

// `count` changes of the square, each painted once the one before was
// shown, then one ping through the room and the session's next gap. Gives
// each change's paint (Node's clock) and, after it, the times of the first
// frame handed to the page that shows it: its last packet, the time the
// page set to display it, its presentation (null each when it was not seen
// within 3 s), the key frames the page had decoded by then and the
// decoder's own time.
async function changes(page, paint, clock, count, ping, next, gap) {
  const wall = (pageTime) => pageTime - clock.offset;
  const out = { painted: [], lastPacket: [], display: [], presented: [], keyFrames: [], decoding: [], rtp: [], sampleStats: [] };
  const fx = (SQUARE.x + SQUARE.w / 2) / WIDTH;
  const fy = (SQUARE.y + SQUARE.h / 2) / HEIGHT;
  for (let i = 0; i < count; i++) {
    const colour = next();
    await page.evaluate(([rgb, x, y]) => {
      window.kaBench.seen = null;
      window.kaBench.onSeen = null;
      window.kaBench.want = { rgb, fx: x, fy: y };
    }, [rgbOf(colour), fx, fy]);
    const painted = await paint(SQUARE, colour);
    out.painted.push(painted);
    const seen = await page.evaluate(() => window.kaBench.waitSeen(3000));
    const shownAt = Date.now();
    const stats = await inboundStats(page).catch(() => null);
    out.keyFrames.push(stats ? stats.keyFramesDecoded : null);
    if (TRACE) out.sampleStats.push(stats);
    if (!seen) await page.evaluate(() => (window.kaBench.want = null));
    const after = (t) => (seen && t !== null ? wall(t) - painted : null);
    out.lastPacket.push(after(seen && seen.received));
    out.display.push(after(seen && seen.expected));
    out.presented.push(after(seen && seen.at));
    out.rtp.push(seen ? seen.rtp : null);
    if (seen && seen.decoding !== null) out.decoding.push(seen.decoding);
    await ping();
    await sleep(Math.max(0, shownAt + gap() - Date.now()));
  }
  return out;
}

// The controller moves the pointer to the i-th point of a fixed walk over
// the screen. Gives the time from the page's send to the motion reaching
// an X client listening on the display (`motion`), or null when that did
// not come within 3 s.
async function moveAndSee(page, motion, clock, i) {
  const fx = 0.1 + 0.8 * (((i * 37) % 101) / 100);
  const fy = 0.1 + 0.8 * (((i * 53) % 103) / 102);
  const want = [Math.round(fx * WIDTH), Math.round(fy * HEIGHT)];
  motion.lines.length = 0;
  const sent = await page.evaluate(async ([x, y]) => {
    const t0 = performance.timeOrigin + performance.now();
    await window.ka.sendIntents([{ t: 'move', x, y }]);
    return t0;
  }, [fx, fy]);
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    const line = await motion.line(Math.max(1, end - Date.now())).catch(() => null);
    if (line === null) break;
    const [x, y, t] = line.split(' ').map(Number);
    if (Math.abs(x - want[0]) <= 1 && Math.abs(y - want[1]) <= 1) return t - (sent - clock.offset);
  }
  return null;
}

// The page sends a sealed move, then the same wire again and a copy with
// one byte of its sealed block changed: the Mac acts on the first and
// refuses the other two (replayed, and failing its tag).
async function sendRefusedWires([x, y]) {
  const wire = await window.ka.state.session.sealIntents([{ t: 'move', x, y }]);
  const altered = wire.slice();
  altered[100] ^= 0x5a;
  for (const w of [wire, wire, altered]) await window.ka.state.room.localParticipant.publishData(w, { reliable: true, topic: 'ka.input' });
}

// About `ms` of a supporter's input before the changes: pointer moves read
// back from the display, every tenth turn a key read back from it and wires
// the Mac refuses, each turn a ping and a short gap.
async function inputSpell({ page, motion, keys, clock, ping }, ms) {
  const out = { moves: 0, missed: 0, keys: 0, refused: 0 };
  const end = Date.now() + ms;
  for (let i = 0; Date.now() < end; i++) {
    if ((await moveAndSee(page, motion, clock, i)) === null) out.missed++;
    else out.moves++;
    if (i % 10 === 5) {
      const before = keys.keys().length;
      await page.evaluate(() => window.ka.sendIntents([{ t: 'key', k: 'a' }]));
      if (await waitFor(() => keys.keys().length > before, 3000, 'the key').then(() => true, () => false)) out.keys++;
    }
    if (i % 10 === 0) {
      await page.evaluate(sendRefusedWires, [0.3 + (i % 7) / 20, 0.6]);
      out.refused += 2;
    }
    await ping();
    await sleep(40 + Math.random() * 80);
  }
  return out;
}

async function bench(out) {
  if (CPUS > 0) {
    const cpus = await idlestCpus(CPUS);
    execFileSync('taskset', ['-a', '-p', '-c', cpus.join(','), String(process.pid)], { stdio: 'ignore' });
    log('on CPUs ' + cpus.join(',') + ' (load ' + fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ') + ')');
  }
  const stack = await openStack({ log, screenSize: WIDTH + 'x' + HEIGHT });
  const stopsAfter = [];
  try {
    const page = stack.controller.page;
    // The echo: a second participant under each session's key, seeing no
    // track. The stranger: a subscriber of the screen under a wrong key.
    const echo = await Controller.open(stack.browser);
    const stranger = await Controller.open(stack.browser);
    const painter = xclient(stack.screen.display, ['painter']);
    stopsAfter.push(painter.stop);
    const motion = xclient(stack.screen.display, ['motion']);
    stopsAfter.push(motion.stop);
    if ((await motion.line()) !== 'ready') throw new Error('the motion watch did not start');
    const keys = await stack.screen.listenForKeys();
    stopsAfter.push(keys.stop);
    const paint = async (rect, colour) => {
      painter.say([rect.x, rect.y, rect.w, rect.h, colour].join(' '));
      return Number(await painter.line());
    };
    let painted = 0;
    const nextColour = () => COLOURS[++painted % COLOURS.length];

    const baseline = [];
    const ping = async () => {
      const rtt = await page.evaluate(() => window.kaBench.ping(64));
      if (rtt !== null) baseline.push(rtt);
    };
    const gap = () => sleep(40 + Math.random() * 80);

    const sessions = [];
    let input = null;
    let fps = 0;
    let fpsAll = 0;
    let sizes = [];
    let size = null;
    let still = null;
    let changing = null;
    for (let s = 1; s <= SESSIONS; s++) {
      const { room, url, first } = await startTimedSession(stack);
      const frameKey = await page.evaluate(() => window.ka.state.session.frameKey);
      await echo.page.evaluate(([u, t, k]) => window.ka.join(u, t, k, { subscribeTo: '-' }), [url, await token('echo', room), frameKey]);
      await echo.page.evaluate(installEcho);
      await page.evaluate(installProbes);
      const clock = await clockOffset(page);
      if (s === 1) {
        size = await stack.controller.pixel(0, 0);
        log('decoding at ' + size.width + 'x' + size.height + '; page clock - node clock: ' + clock.offset.toFixed(2) + ' ms (probe round trip ' + clock.rtt + ' ms)');
      }
      const askedBefore = JSON.parse(await stack.room.state()).counters.keyFramesAsked;
      await stranger.join(url, await token('stranger', room), { keyText: WRONG_FRAME_KEY });
      const spell = await inputSpell({ page, motion, keys, clock, ping }, INPUT_MS);
      const askedInput = JSON.parse(await stack.room.state()).counters.keyFramesAsked - askedBefore;
      const random = seeded(s);
      const r = await changes(page, paint, clock, REPAINTS, ping, nextColour, () => GAP_MIN + random() * GAP_SPREAD);
      const asked = JSON.parse(await stack.room.state()).counters.keyFramesAsked - askedBefore - askedInput;
      const strangerFrames = await stranger.frames();
      await stranger.leave();
      const stats = await inboundStats(page).catch(() => null);
      const trace = !TRACE ? [] : (await page.evaluate(() => window.kaBench.trace)).map(([at, rx, rtp, dec, n, cb, mt, ex]) => [at - clock.offset, rx === null ? null : rx - clock.offset, rtp, dec, n, cb - clock.offset, mt, ex - clock.offset]);
      const shown = (v) => v.filter((x) => x !== null);
      const slow = r.display.map((d) => d === null || d > SLOW_MS);
      const one = { ...r, first, stats, trace, spell, slow: slow.filter(Boolean).length, slowRun: longestRun(slow), asked: { input: askedInput, changes: asked }, strangerFrames };
      sessions.push(one);
      const p = (v, q) => (shown(v).length ? percentile(shown(v), q).toFixed(1) : '?');
      const lost = r.display.filter((d) => d === null).length;
      log('session ' + s + ': paint to last packet p50 ' + p(r.lastPacket, 50) + ' ms, p99 ' + p(r.lastPacket, 99) + ' ms; to display p50 ' + p(r.display, 50) + ', p99 ' + p(r.display, 99) + '; to presentation p50 ' + p(r.presented, 50) + ', p99 ' + p(r.presented, 99) + '; ' + one.slow + ' slow (longest run ' + one.slowRun + '), ' + lost + ' never seen; grant to decoded ' + first.decoded.toFixed(0) + ' ms (Mac in the room ' + first.mac_joined.toFixed(0) + ', first packet ' + first.first_rtp.toFixed(0) + ', controller joined ' + first.controller_joined.toFixed(0) + ', first frame of any kind ' + first.any_decoded.toFixed(0) + ')');
      log('  before the changes: ' + spell.moves + ' moves seen (' + spell.missed + ' not), ' + spell.keys + ' keys, ' + spell.refused + ' refused wires; the wrong-key participant decoded ' + strangerFrames + ' frames; the room asked the Mac for ' + askedInput + ' key frames during the input and ' + asked + ' during the changes');
      if (one.slow) log('  slow changes (paint to last packet / display, ms): ' + r.display.map((d, i) => (d === null || d > SLOW_MS ? '#' + (i + 1) + ' ' + (r.lastPacket[i] === null ? '-' : r.lastPacket[i].toFixed(0)) + '/' + (d === null ? '-' : d.toFixed(0)) : null)).filter(Boolean).join(', '));
      if (stats && stats.jitterBufferEmittedCount)
        log('  the controller: jitter buffer ' + ((1000 * stats.jitterBufferDelay) / stats.jitterBufferEmittedCount).toFixed(1) + ' ms a frame, ' + stats.framesDecoded + ' frames decoded (' + stats.keyFramesDecoded + ' key), ' + stats.framesDropped + ' dropped, ' + stats.packetsLost + ' packets lost, ' + stats.nackCount + ' nacks, ' + stats.pliCount + ' key frame requests, ' + stats.freezeCount + ' freezes');

      if (s === 1) {
        // Controller input to the injected event.
        input = { injected: [], missed: 0 };
        for (let i = 1; i <= SAMPLES; i++) {
          const at = await moveAndSee(page, motion, clock, i);
          if (at === null) input.missed++;
          else input.injected.push(at);
          await ping();
          await gap();
        }
        log('input to injected: ' + input.injected.length + ' samples, ' + input.missed + ' never seen');

        // Frames per second while a large region changes.
        await page.evaluate(() => (window.kaBench.frames = []));
        const animateStart = Date.now();
        for (let i = 0; Date.now() < animateStart + ANIMATE_MS; i++) {
          await paint(ANIMATED, COLOURS[i % COLOURS.length]);
          await sleep(Math.max(0, animateStart + ((i + 1) * 1000) / 60 - Date.now()));
        }
        const frames = await page.evaluate(() => {
          const f = window.kaBench.frames;
          window.kaBench.frames = null;
          return f;
        });
        // Skip the first half second, so the encoder has met the change.
        const steady = frames.length ? frames.filter((f) => f[0] >= frames[0][0] + 500) : [];
        if (steady.length < 2) throw new Error('no frames decoded while the screen changed');
        const seconds = (steady.at(-1)[0] - steady[0][0]) / 1000;
        // Each callback's size stands for the frames presented since the one
        // before (the page may skip a callback when frames come close together).
        let full = 0;
        for (let i = 1; i < steady.length; i++) {
          if (steady[i][1] === WIDTH && steady[i][2] === HEIGHT) full += steady[i][3] - steady[i - 1][3];
        }
        fps = full / seconds;
        fpsAll = (steady.at(-1)[3] - steady[0][3]) / seconds;
        sizes = [...new Set(steady.map((f) => f[1] + 'x' + f[2]))];
        log('frames: ' + fps.toFixed(1) + '/s at ' + WIDTH + 'x' + HEIGHT + ', ' + fpsAll.toFixed(1) + '/s in all; sizes ' + sizes.join(', '));

        // The crew's CPU on a still screen, then on one that changes all the time.
        await sleep(SETTLE_MS);
        still = await cpuDuring(stack, () => sleep(CPU_MS));
        changing = await cpuDuring(stack, async () => {
          const began = Date.now();
          for (let i = 0; Date.now() < began + CPU_MS; i++) {
            await paint(ANIMATED, COLOURS[i % COLOURS.length]);
            await sleep(Math.max(0, began + ((i + 1) * 1000) / 60 - Date.now()));
          }
        });
        const cpuText = (c) =>
          c.both.toFixed(2) + ' s (agent ' + c.agent.toFixed(2) + ', media ' + c.media.toFixed(2) + '; X server ' + c.x.toFixed(2) + '; ' + c.frames + ' frames decoded)';
        log('CPU over ' + CPU_MS / 1000 + ' s: still ' + cpuText(still) + ' (' + shareOfCore(still).toFixed(1) + '% of one core), changing ' + cpuText(changing));
        for (const [name, c] of [['still', still], ['changing', changing]])
          log('  busiest threads, ' + name + ': agent: ' + c.threads[0] + '; media: ' + c.threads[1]);
      }
      await endSession(stack, echo);
    }

    const all = (k) => sessions.flatMap((x) => x[k].filter((v) => v !== null));
    const captured = all('presented');
    const toReceived = all('lastPacket');
    const decoding = all('decoding');
    const lost = sessions.reduce((n, x) => n + x.display.filter((d) => d === null).length, 0);
    const seenIn = sessions.filter((x) => x.presented.some((v) => v !== null));
    if (seenIn.length < SESSIONS || !input.injected.length || !baseline.length) throw new Error('too few samples');
    // The worst session by its own p50, and by its own p99.
    const perSession = (k) => sessions.map((x) => x[k].filter((v) => v !== null));
    const worst = (k, p) => worstOf(perSession(k), p);
    const slowRun = Math.max(...sessions.map((x) => x.slowRun));
    const slowAll = sessions.reduce((n, x) => n + x.slow, 0);
    const w = (k, p) => worst(k, p).value.toFixed(1) + ' ms (session ' + worst(k, p).session + ')';
    log('over ' + SESSIONS + ' sessions of ' + REPAINTS + ' changes: paint to last packet, the worst session\'s p50 ' + w('lastPacket', 50) + ', the worst p99 ' + w('lastPacket', 99) + ', the largest ' + Math.max(...toReceived).toFixed(1) + ' ms; paint to display, the worst p50 ' + w('display', 50) + ', the worst p99 ' + w('display', 99) + '; ' + slowAll + ' slow changes (over ' + SLOW_MS + ' ms), the longest run ' + slowRun + '; ' + lost + ' never seen');
    log('capture to decoded: p50 ' + median(captured).toFixed(1) + ' ms, p99 ' + percentile(captured, 99).toFixed(1) + ' ms; the worst session\'s p50 ' + w('presented', 50) + ', the worst p99 ' + w('presented', 99) + '; room round trip p50 ' + median(baseline).toFixed(1) + ' ms, p99 ' + percentile(baseline, 99).toFixed(1) + ' ms');

    const row = (name, values, p) => ({
      name: 'BM_Session__' + name + '/p' + p,
      run_type: 'iteration',
      real_time: percentile(values, p),
      time_unit: 'ms',
      samples: values.length,
    });
    const worstRow = (name, k, p) => ({ ...row(name, [worst(k, p).value], p), samples: REPAINTS, session: worst(k, p).session });
    const firsts = sessions.map((x) => x.first);
    const stillShare = shareOfCore(still);
    const report = {
      context: {
        date: new Date().toISOString(),
        note:
          'Session baseline: the local room\'s data-channel round trip (controller, room, echo participant, room, controller) in the same run' +
          '; ' + SESSIONS + ' sessions, each with a wrong-key subscriber, ' + INPUT_MS / 1000 + ' s of input, then ' + REPAINTS + ' changes of a 96-pixel square after gaps of ' + GAP_MIN + '-' + (GAP_MIN + GAP_SPREAD) + ' ms' +
          '; paint_to_last_packet and paint_to_display (the page\'s expected display time): the largest of the sessions\' own p50 and p99; slow_run: the longest run of changes shown over ' + SLOW_MS + ' ms after the paint (or never)' +
          '; capture_to_decoded (to presentation) and capture_to_received: all changes together, and worst_session' +
          '; SessionCpu: CPU of the agent and media roles over ' + CPU_MS / 1000 + ' s, still screen beside a changing one (X server: still ' + still.x.toFixed(2) + ' s, changing ' + changing.x.toFixed(2) + ' s); still_share: % of one core' +
          '; SessionFirstFrame: from the grant, p50 over ' + firsts.length + ' sessions' +
          (lost || input.missed ? '; left out, never seen within 3 s: ' + lost + ' changes, ' + input.missed + ' moves' : ''),
        screen: WIDTH + 'x' + HEIGHT,
        decoded: size.width + 'x' + size.height,
        slow_ms: SLOW_MS,
        lost: { changes: lost, input_to_injected: input.missed },
        sessions: sessions.map((x) => ({
          // Per change: [paint (Node's clock, ms); last packet, display,
          // presentation (ms after it); key frames decoded by then]
          changes: x.painted.map((t, i) => [t, x.lastPacket[i], x.display[i], x.presented[i], x.keyFrames[i]]),
          slow: x.slow,
          slow_run: x.slowRun,
          input: x.spell,
          key_frames_asked: x.asked,
          wrong_key_frames: x.strangerFrames,
          first_frame: x.first,
          inbound: x.stats,
          ...(TRACE ? { rtp: x.rtp, trace: x.trace, stats: x.sampleStats } : {}),
        })),
        values_ms: { decoding, input_to_injected: input.injected, baseline },
        cpu_seconds: { still, changing, over_ms: CPU_MS },
        medians: { capture_to_decoded: median(captured), input_to_injected: median(input.injected), baseline: median(baseline) },
      },
      benchmarks: [
        ...[50, 99].map((p) => row('baseline', baseline, p)),
        ...[50, 99].map((p) => worstRow('paint_to_last_packet_worst_session', 'lastPacket', p)),
        ...[50, 99].map((p) => worstRow('paint_to_display_worst_session', 'display', p)),
        { name: 'BM_Session__slow_run', run_type: 'iteration', real_time: slowRun, time_unit: 'ms', count: slowRun, what: 'changes in a row over ' + SLOW_MS + ' ms' },
        ...[50, 99].map((p) => row('capture_to_decoded', captured, p)),
        ...[50, 99].map((p) => worstRow('capture_to_decoded_worst_session', 'presented', p)),
        ...[50, 99].map((p) => row('capture_to_received', toReceived, p)),
        ...(decoding.length ? [row('decoding', decoding, 50)] : []),
        ...[50, 99].map((p) => row('input_to_injected', input.injected, p)),
        ...['decoded', 'mac_joined', 'first_rtp', 'controller_joined', 'any_decoded'].map((k) => ({
          ...row('grant_to_' + k, firsts.map((f) => f[k]).filter((v) => !Number.isNaN(v)), 50),
          name: 'BM_SessionFirstFrame__grant_to_' + k + '/p50',
        })),
        { name: 'BM_SessionCpu__baseline', run_type: 'iteration', real_time: changing.both * 1000, time_unit: 'ms', samples: 1 },
        { name: 'BM_SessionCpu__still', run_type: 'iteration', real_time: still.both * 1000, time_unit: 'ms', samples: 1 },
        { name: 'BM_SessionCpu__still_share', run_type: 'iteration', real_time: stillShare, time_unit: 'ms', percent: stillShare, what: '% of one core, agent and media roles' },
        {
          name: 'BM_Session__frames_' + WIDTH + 'x' + HEIGHT,
          run_type: 'iteration',
          real_time: 1000 / fps,
          time_unit: 'ms',
          fps,
          fps_all_sizes: fpsAll,
          sizes,
        },
      ],
    };
    fs.writeFileSync(out, JSON.stringify(report, null, 2) + '\n');
    log('wrote ' + out);
  } finally {
    for (const stop of stopsAfter) stop();
    await closeStack(stack);
  }
}

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    await stopAll();
    process.exit(130);
  });
}

const out = process.argv[2];
if (!out) {
  console.error('usage: node bench/session_bench.js REPORT.json (inside tests/room/netns, with KA_SESSION_EXE)');
  process.exit(2);
}
bench(out).then(
  () => process.exit(0),
  async (e) => {
    log('failed: ' + (e && e.stack ? e.stack : e));
    await stopAll();
    process.exit(1);
  },
);
