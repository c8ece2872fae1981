// The whole session's timings through the local room, on a 1920x1080
// screen, beside the room's own data-channel round trip in the same run.
// The stack (service, room, display, browser, helper) is opened once and
// KA_SESSION_COUNT sessions (20 by default, the helper's hourly budget of
// own rings) run on it one after the other, each rung, granted, joined and
// ended by the controller:
//
//   capture_to_decoded  in every session, KA_SESSION_REPAINTS times (24 by
//                       default) a patch of the helper's X screen is
//                       repainted in a new colour; until the controller's
//                       page is handed the first decoded frame that shows
//                       it (the frame's presentation time in
//                       requestVideoFrameCallback); this holds the wait for
//                       the next capture (up to 33 ms at 30 a second). The
//                       rows: all repaints of the run together, and
//                       capture_to_decoded_worst_session, the largest of the
//                       sessions' own p50 and the largest of their own p99
//   baseline            the controller publishes a reliable data packet of
//                       the same size class to a second participant, which
//                       sends it straight back through the room (once after
//                       each repaint and move, so under the same load)
//
// In the first session only:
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
// together (utime + stime of each process, all threads) over 10 s:
//
//   SessionCpu still     nothing on the screen changes
//   SessionCpu baseline  a large region changes colour 60 times a second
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
// The capture to decoded frame rows come with where their time went, from
// the page's frame metadata: capture_to_received (until the frame's last
// packet reached the page) and decoding (the decoder's own time); each
// session's line in the log says the same of that session, with the page's
// receiving counters (jitter buffer delay per frame, key frames, losses).
// With KA_SESSION_TRACE=1 the report also holds, per session, the repaint
// times, every frame the page was handed (presentation, receipt, RTP
// timestamp, media time and expected display time) and the receiving
// counters after each repaint.
//
// p50 and p99 are nearest-rank (over 24 repaints a session's p99 is its
// largest). All times are taken on this machine against one wall clock:
// the page's clock (timeOrigin + now) is checked against Node's at each
// session's start and corrected by the measured offset.
//
// scripts/bench runs it after the C++ benchmarks. Alone, as root:
//   KA_SESSION_EXE=$(scripts/session-build) tests/room/netns node bench/session_bench.js build/session-bench.json
//   /usr/bin/python3 scripts/bench_ratios.py build/session-bench.json
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { openStack, connectSession, closeStack, stopAll, sleep, descendants } = require('../tests/session/session');
const { execFileSync } = require('child_process');
const { Controller } = require('../tests/room/controller');
const { token } = require('../tests/room/harness');

const WIDTH = 1920;
const HEIGHT = 1080;
const SAMPLES = Number(process.env.KA_SESSION_SAMPLES || 100);
const XSCREEN = path.join(__dirname, '..', 'tests', 'session', 'xscreen.py');
// The patch repainted for capture latency, over the red half of the picture,
// and the colours it takes in turn (each far from the one before it).
const PATCH = { x: 400, y: 400, w: 240, h: 240 };
const COLOURS = ['ffffff', '000000', 'ffff00', '00ffff', 'ff00ff', '00ff00'];
// The region animated for the frame rate.
const ANIMATED = { x: 480, y: 270, w: 960, h: 540 };
const ANIMATE_MS = 5000;
const CPU_MS = 10000;
const SESSIONS = Number(process.env.KA_SESSION_COUNT || 20);
const REPAINTS = Number(process.env.KA_SESSION_REPAINTS || 24);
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
          callback: performance.timeOrigin + now,
          rgb: [d[0], d[1], d[2]],
          received: meta.receiveTime === undefined ? null : performance.timeOrigin + meta.receiveTime,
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

// Capture to decoded frame: `count` repaints of the patch, each timed from
// the server's repaint to the presentation of the first decoded frame that
// shows it, each followed by one ping through the room and a short gap.
async function repaints(page, paint, clock, count, ping, next) {
  const wall = (pageTime) => pageTime - clock.offset;
  const out = { captured: [], toCallback: [], toReceived: [], decoding: [], lost: 0, painted: [], sampleStats: [] };
  const fx = (PATCH.x + PATCH.w / 2) / WIDTH;
  const fy = (PATCH.y + PATCH.h / 2) / HEIGHT;
  for (let i = 0; i < count; i++) {
    const colour = next();
    await page.evaluate(([rgb, x, y]) => {
      window.kaBench.seen = null;
      window.kaBench.onSeen = null;
      window.kaBench.want = { rgb, fx: x, fy: y };
    }, [rgbOf(colour), fx, fy]);
    const painted = await paint(PATCH, colour);
    out.painted.push(painted);
    const seen = await page.evaluate(() => window.kaBench.waitSeen(3000));
    if (TRACE) out.sampleStats.push(await inboundStats(page).catch(() => null));
    if (seen) {
      out.captured.push(wall(seen.at) - painted);
      out.toCallback.push(seen.callback - seen.at);
      if (seen.received !== null) out.toReceived.push(wall(seen.received) - painted);
      if (seen.decoding !== null) out.decoding.push(seen.decoding);
    } else {
      out.lost++;
      await page.evaluate(() => (window.kaBench.want = null));
    }
    await ping();
    await sleep(40 + Math.random() * 80);
  }
  return out;
}

async function bench(out) {
  const stack = await openStack({ log, screenSize: WIDTH + 'x' + HEIGHT });
  const stopsAfter = [];
  try {
    const page = stack.controller.page;
    // The echo: a second participant under each session's key, seeing no
    // track.
    const echo = await Controller.open(stack.browser);
    const painter = xclient(stack.screen.display, ['painter']);
    stopsAfter.push(painter.stop);
    const motion = xclient(stack.screen.display, ['motion']);
    stopsAfter.push(motion.stop);
    if ((await motion.line()) !== 'ready') throw new Error('the motion watch did not start');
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
      const r = await repaints(page, paint, clock, REPAINTS, ping, nextColour);
      const asked = JSON.parse(await stack.room.state()).counters.keyFramesAsked - askedBefore;
      const stats = await inboundStats(page).catch(() => null);
      const trace = !TRACE ? [] : (await page.evaluate(() => window.kaBench.trace)).map(([at, rx, rtp, dec, n, cb, mt, ex]) => [at - clock.offset, rx === null ? null : rx - clock.offset, rtp, dec, n, cb - clock.offset, mt, ex - clock.offset]);
      const one = { ...r, first, stats, trace };
      sessions.push(one);
      const p = (v, q) => (v.length ? percentile(v, q).toFixed(1) : '?');
      log('session ' + s + ': capture to decoded p50 ' + p(r.captured, 50) + ' ms, p99 ' + p(r.captured, 99) + ' ms (received p50 ' + p(r.toReceived, 50) + ', p99 ' + p(r.toReceived, 99) + '; ' + r.lost + ' never seen); grant to decoded ' + first.decoded.toFixed(0) + ' ms (Mac in the room ' + first.mac_joined.toFixed(0) + ', first packet ' + first.first_rtp.toFixed(0) + ', controller joined ' + first.controller_joined.toFixed(0) + ', first frame of any kind ' + first.any_decoded.toFixed(0) + ')');
      if (stats && stats.jitterBufferEmittedCount)
        log('  the controller: jitter buffer ' + ((1000 * stats.jitterBufferDelay) / stats.jitterBufferEmittedCount).toFixed(1) + ' ms a frame, ' + stats.framesDecoded + ' frames decoded (' + stats.keyFramesDecoded + ' key), ' + stats.framesDropped + ' dropped, ' + stats.packetsLost + ' packets lost, ' + stats.nackCount + ' nacks, ' + stats.pliCount + ' key frame requests, ' + stats.freezeCount + ' freezes; the room asked the Mac for ' + asked + ' key frames while it repainted');

      if (s === 1) {
        // Controller input to the injected event.
        input = { injected: [], missed: 0 };
        for (let i = 1; i <= SAMPLES; i++) {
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
          let at = null;
          while (at === null && Date.now() < end) {
            const line = await motion.line(Math.max(1, end - Date.now())).catch(() => null);
            if (line === null) break;
            const [x, y, t] = line.split(' ').map(Number);
            if (Math.abs(x - want[0]) <= 1 && Math.abs(y - want[1]) <= 1) at = t;
          }
          if (at === null) input.missed++;
          else input.injected.push(at - (sent - clock.offset));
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
        await sleep(1500);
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
        log('CPU over ' + CPU_MS / 1000 + ' s: still ' + cpuText(still) + ', changing ' + cpuText(changing));
        for (const [name, c] of [['still', still], ['changing', changing]])
          log('  busiest threads, ' + name + ': agent: ' + c.threads[0] + '; media: ' + c.threads[1]);
      }
      await endSession(stack, echo);
    }

    const all = (k) => sessions.flatMap((x) => x[k]);
    const captured = all('captured');
    const toReceived = all('toReceived');
    const decoding = all('decoding');
    const lost = sessions.reduce((n, x) => n + x.lost, 0);
    const seen = sessions.filter((x) => x.captured.length);
    if (seen.length < SESSIONS || !input.injected.length || !baseline.length) throw new Error('too few samples');
    // The worst session by its own p50, and by its own p99.
    const worst = (p) => Math.max(...seen.map((x) => percentile(x.captured, p)));
    const worstIndex = (p) => seen.findIndex((x) => percentile(x.captured, p) === worst(p)) + 1;
    log('capture to decoded over ' + SESSIONS + ' sessions of ' + REPAINTS + ' repaints: p50 ' + median(captured).toFixed(1) + ' ms, p99 ' + percentile(captured, 99).toFixed(1) + ' ms; the worst session\'s p50 ' + worst(50).toFixed(1) + ' ms (session ' + worstIndex(50) + '), the worst p99 ' + worst(99).toFixed(1) + ' ms (session ' + worstIndex(99) + '); ' + lost + ' never seen; room round trip p50 ' + median(baseline).toFixed(1) + ' ms, p99 ' + percentile(baseline, 99).toFixed(1) + ' ms');

    const row = (name, values, p) => ({
      name: 'BM_Session__' + name + '/p' + p,
      run_type: 'iteration',
      real_time: percentile(values, p),
      time_unit: 'ms',
      samples: values.length,
    });
    const firsts = sessions.map((x) => x.first);
    const report = {
      context: {
        date: new Date().toISOString(),
        note:
          'Session baseline: the local room\'s data-channel round trip (controller, room, echo participant, room, controller) in the same run' +
          '; capture_to_decoded over ' + SESSIONS + ' sessions of ' + REPAINTS + ' repaints each, all samples together, and worst_session: the largest of the sessions\' own p50 and p99' +
          '; SessionCpu: CPU of the agent and media roles over ' + CPU_MS / 1000 + ' s, still screen beside a changing one (X server: still ' + still.x.toFixed(2) + ' s, changing ' + changing.x.toFixed(2) + ' s)' +
          '; SessionFirstFrame: from the grant, p50 over ' + firsts.length + ' sessions' +
          (lost || input.missed ? '; left out, never seen within 3 s: ' + lost + ' repaints, ' + input.missed + ' moves' : ''),
        screen: WIDTH + 'x' + HEIGHT,
        decoded: size.width + 'x' + size.height,
        lost: { capture_to_decoded: lost, input_to_injected: input.missed },
        sessions: sessions.map((x) => ({ capture_to_decoded: x.captured, capture_to_received: x.toReceived, lost: x.lost, first_frame: x.first, inbound: x.stats, ...(TRACE ? { painted: x.painted, trace: x.trace, stats: x.sampleStats } : {}) })),
        values_ms: { decoding, input_to_injected: input.injected, baseline },
        cpu_seconds: { still, changing, over_ms: CPU_MS },
        medians: { capture_to_decoded: median(captured), input_to_injected: median(input.injected), baseline: median(baseline) },
      },
      benchmarks: [
        ...[50, 99].map((p) => row('baseline', baseline, p)),
        ...[50, 99].map((p) => row('capture_to_decoded', captured, p)),
        ...[50, 99].map((p) => ({ ...row('capture_to_decoded_worst_session', captured, p), real_time: worst(p), samples: REPAINTS })),
        ...(toReceived.length ? [50, 99].map((p) => row('capture_to_received', toReceived, p)) : []),
        ...(decoding.length ? [row('decoding', decoding, 50)] : []),
        ...[50, 99].map((p) => row('input_to_injected', input.injected, p)),
        ...['decoded', 'mac_joined', 'first_rtp', 'controller_joined', 'any_decoded'].map((k) => ({
          ...row('grant_to_' + k, firsts.map((f) => f[k]).filter((v) => !Number.isNaN(v)), 50),
          name: 'BM_SessionFirstFrame__grant_to_' + k + '/p50',
        })),
        { name: 'BM_SessionCpu__baseline', run_type: 'iteration', real_time: changing.both * 1000, time_unit: 'ms', samples: 1 },
        { name: 'BM_SessionCpu__still', run_type: 'iteration', real_time: still.both * 1000, time_unit: 'ms', samples: 1 },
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
