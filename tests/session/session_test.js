// A whole session on one machine: the account rings, the armed Mac answers
// with a signed hello, a passkey-signed grant is accepted, the screen goes
// out end-to-end encrypted and decodes only under the session's key, the
// controller's input moves the Mac's pointer and types a key (both read
// back from the display), the controller ends the session, the helper
// stops on SIGTERM leaving nothing behind and having warned of nothing (its
// interface finds the accessibility bus, as on a desktop), and the
// connections log tells it
// on an unbroken chain; the session banner shows in the decrypted frames
// where the interface puts it. An attended session (a supporter without a
// passkey) waits for the person at the machine, who allows it with their
// own pointer only after the guard, and ends when they click the banner's
// button or the screen is locked. A room that reports the
// screen track unencrypted ends the session before anything is shown. A
// controller that leaves the room and joins again, after the screen stood
// still for 5 s, gets the picture again. A crew member killed in a live
// session ends it with its own reason, and the helper goes on.
//
// scripts/test builds the helper for the local service and room
// (scripts/session-build) and ctest runs this as "session". By hand, as root:
//   KA_SESSION_EXE=$(scripts/session-build) tests/room/netns node --test tests/session/session_test.js
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { runSession, runAttended, runKilledCrew, openStack, connectSession, waitForFrames, closeStack } = require('./session');
const { token, waitFor } = require('../room/harness');

// The banner as the supporter sees it in a decrypted frame (bannerInFrame),
// where the interface puts it on a screen without a saved place: centred,
// 10 points below the top, a pill 34 points high in its blue, with the end
// button's white at its right end.
function assertBanner(b) {
  assert.ok(b, 'the banner is in the decrypted frame');
  const seen = JSON.stringify(b);
  assert.ok(Math.abs((b.left + b.right) / 2 - b.frameWidth / 2) <= 3, 'centred: ' + seen);
  assert.ok(Math.abs(b.top - 10) <= 2, '10 points below the top: ' + seen);
  assert.ok(Math.abs(b.bottom - b.top + 1 - 34) <= 3, '34 points high: ' + seen);
  assert.ok(b.right - b.left > 150, 'wide enough for its text and the end button: ' + seen);
  assert.ok(b.share > 0.5, 'mostly the pill\'s blue: ' + seen);
  assert.ok(b.endButton.every((c) => c > 200), 'the end button white: ' + seen);
}

test('a whole session, from ring to the log', { timeout: 240000 }, async () => {
  const r = await runSession({ log: (t) => console.log('# ' + t), wrongKeyToo: true });
  assert.equal(r.verdict.accepted, true, 'the grant was accepted');
  assert.ok(r.frames > 10, 'frames decoded: ' + r.frames);
  assert.ok(r.left[0] > 180 && r.left[2] < 80, 'left half red: ' + r.left);
  assert.ok(r.right[2] > 180 && r.right[0] < 80, 'right half blue: ' + r.right);
  assert.ok(r.corner[1] > 180 && r.corner[0] < 80, 'green corner: ' + r.corner);
  assertBanner(r.banner);
  assert.equal(r.strangerFrames, 0, 'nothing decodes under a wrong key');
  assert.deepEqual(r.pointer, [320, 540]);
  assert.deepEqual(r.keys, ['a'], 'the key pressed on the display');
  assert.ok(r.states > 3);
  assert.equal(r.ended, 'controller_end');
  assert.deepEqual(r.leftRunning, [], 'no process left running');
  assert.ok(r.logVerified, 'log chain: ' + r.logVerifyOutput);
  const events = r.log.map((l) => l.event);
  assert.deepEqual(events.slice(-2), ['accepted', 'ended']);
  assert.equal(r.log.at(-1).reason, 'controller_end');
  assert.doesNotMatch(r.helperErrors(), /-(WARNING|CRITICAL) \*\*/, 'the helper warned of nothing');
});

// An attended session the person at the machine allows with their own
// clicks after the guard, ended by them from the banner or by the screen's
// lock from the login manager.
for (const [endBy, reason] of [
  ['banner', 'local_end'],
  ['lock', 'screen_locked'],
]) {
  test('an attended session the person allows after the guard, ended by ' + (endBy === 'lock' ? 'locking the screen' : 'the person from the banner'), { timeout: 240000 }, async () => {
    const r = await runAttended({ log: (t) => console.log('# ' + t), endBy });
    if (r.ask.early.judged) assert.ok(r.ask.early.stayed, 'a click on Allow before the guard leaves the ask waiting');
    else console.log('# the machine was too busy to click surely before the guard');
    assert.equal(r.verdict.accepted, true, 'the verdict accepts');
    assert.equal(r.verdict.view_only, false, 'with control, as asked');
    assert.ok(r.frames > 10, 'frames decoded: ' + r.frames);
    assertBanner(r.banner);
    assert.equal(r.ended, reason);
    assert.deepEqual(r.leftRunning, [], 'no process left running');
    assert.ok(r.logVerified, 'log chain: ' + r.logVerifyOutput);
    const events = r.log.map((l) => l.event);
    assert.deepEqual(events.slice(-4), ['attended_asked', 'attended_accepted', 'supporter_remembered', 'ended']);
    assert.equal(r.log.at(-1).reason, reason);
    assert.doesNotMatch(r.helperErrors(), /-(WARNING|CRITICAL) \*\*/, 'the helper warned of nothing');
  });
}

test('a room that reports the screen unencrypted ends the session before a frame goes out', { timeout: 240000 }, async () => {
  const r = await runSession({ log: (t) => console.log('# ' + t), plainTracks: true });
  assert.equal(r.verdict.accepted, true, 'the grant was accepted');
  assert.equal(r.ended, 'join_failed');
  assert.equal(r.frames, 0, 'nothing decoded');
  assert.deepEqual(r.leftRunning, [], 'no process left running');
  assert.ok(r.logVerified, 'log chain: ' + r.logVerifyOutput);
  assert.deepEqual(r.log.map((l) => l.event).slice(-2), ['accepted', 'ended']);
});

test('a controller that leaves the room and joins again after 5 s of a still screen sees the screen again', { timeout: 240000 }, async () => {
  // The Mac's encoder sends a key frame when it starts and afterwards only
  // when asked: the rejoining controller's request has to reach it, and the
  // encoder needs a picture to answer with, which a still screen gives five
  // times a second.
  const stack = await openStack({ log: (t) => console.log('# ' + t) });
  try {
    const { url, room } = await connectSession(stack);
    await waitForFrames(stack);
    await stack.controller.leave();
    await new Promise((r) => setTimeout(r, 5000));
    const before = await stack.controller.frames();
    await stack.controller.join(url, await token('controller', room));
    await waitFor(async () => (await stack.controller.frames()) > before + 2, 15000, 'frames after joining again');
    const left = await stack.controller.pixel(100, 360);
    assert.ok(left.rgb[0] > 180 && left.rgb[2] < 80, 'left half red: ' + left.rgb);
  } finally {
    await closeStack(stack);
  }
});

// SIGKILL of a crew member in a live session. A lost agent ends the session
// "agent_gone" and the media role, its agent link lost, leaves the room by
// itself; a lost media role ends it "media_left". Either way the verifier
// stays up and answers the next ring, nothing is left running, the button
// the controller held is let go of, and the log's chain holds.
for (const [role, reason, leftBy] of [
  ['agent', 'agent_gone', 'leave'],
  ['media', 'media_left', 'socket closed'],
]) {
  test('SIGKILL of the ' + role + ' during a session ends it "' + reason + '" and the helper goes on', { timeout: 240000 }, async () => {
    const r = await runKilledCrew({ role, log: (t) => console.log('# ' + t) });
    assert.ok(['agent', 'media', 'ui'].every((c) => r.crewBefore.includes(c)), 'the crew: ' + r.crewBefore);
    assert.deepEqual(r.heldBefore.buttons, [1], 'the left button was held');
    assert.equal(r.ended, reason);
    assert.deepEqual(r.departures, [{ identity: 'mac', why: leftBy }], 'how the Mac left the room');
    assert.ok(r.crewGone, 'agent and media role gone');
    assert.deepEqual(r.heldAfter, { keys: [], buttons: [] }, 'nothing held on the display');
    assert.ok(r.helperAlive, 'the verifier stayed up');
    assert.ok(r.answeredRing, 'the next ring was answered');
    assert.deepEqual(r.leftRunning, [], 'no process left running');
    assert.ok(r.logVerified, 'log chain: ' + r.logVerifyOutput);
    const ended = r.log.filter((l) => l.event === 'ended');
    assert.equal(ended.length, 1);
    assert.equal(ended[0].reason, reason);
  });
}
