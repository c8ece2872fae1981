// The local room carries an end-to-end encrypted screen track and data
// packets between two browser participants: the frames decode only under
// the shared key, the room forwards them untouched, and data goes both ways
// by topic. The controller's sealed input and the Mac's sealed state cross
// it. Run inside tests/room/netns (ctest does).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { startRoom, token, waitFor } = require('./harness');
const { launch } = require('./browser');
const { Controller } = require('./controller');
const { envelope, macHello, macKeys } = require('./mac_side');

const KEY = 'q0Jm3Yb2hH8vV6k1o4w9sE7tR5uI2pA3sD6fG8hJ0kL=';

let room;
let browser;
test.before(async () => {
  room = await startRoom();
  browser = await launch();
});
test.after(async () => {
  if (browser) await browser.close();
  if (room) room.stop();
});

test('two participants: encrypted frames decode under the shared key, data both ways', async () => {
  const mac = await browser.page();
  const controller = await browser.page();
  await mac.evaluate(([u, tk, k]) => window.ka.join(u, tk, k), [room.url, await token('mac'), KEY]);
  await mac.evaluate(() => window.ka.publishPattern('screen'));
  await controller.evaluate(([u, tk, k]) => window.ka.join(u, tk, k), [room.url, await token('controller'), KEY]);

  await waitFor(async () => (await controller.evaluate(() => window.ka.state.frames)) > 15, 20000, 'frames decoded');
  const left = await controller.evaluate(() => window.ka.pixel(80, 120));
  const right = await controller.evaluate(() => window.ka.pixel(240, 120));
  assert.ok(left.rgb[0] > 200 && left.rgb[2] < 60, 'left half red: ' + JSON.stringify(left));
  assert.ok(right.rgb[2] > 200 && right.rgb[0] < 60, 'right half blue: ' + JSON.stringify(right));

  const state = await room.state();
  const screen = state.participants.find((p) => p.identity === 'mac').tracks[0];
  assert.equal(screen.name, 'screen');
  assert.equal(screen.encryption, 1, 'published as GCM-encrypted');

  // A subscriber that decodes is never the reason for a key frame request:
  // the room asks the publisher for one only while a subscriber waits.
  const asked = state.counters.keyFramesAsked;
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal((await room.state()).counters.keyFramesAsked, asked, 'key frames asked for with every subscriber decoding');

  await controller.evaluate(() => window.ka.send('ka.input', btoa('to the mac')));
  await mac.evaluate(() => window.ka.send('ka.state', btoa('to the controller')));
  await waitFor(async () => (await mac.evaluate(() => window.ka.state.data.length)) > 0, 10000, 'data at the mac');
  await waitFor(async () => (await controller.evaluate(() => window.ka.state.data.length)) > 0, 10000, 'data at the controller');
  const atMac = await mac.evaluate(() => window.ka.state.data[0]);
  const atController = await controller.evaluate(() => window.ka.state.data[0]);
  assert.deepEqual([atMac.topic, atMac.from, Buffer.from(atMac.b64, 'base64').toString()], ['ka.input', 'controller', 'to the mac']);
  assert.deepEqual(
    [atController.topic, atController.from, Buffer.from(atController.b64, 'base64').toString()],
    ['ka.state', 'mac', 'to the controller'],
  );

  // A third participant with the wrong key gets the packets but decodes no frame.
  const stranger = await browser.page();
  await stranger.evaluate(([u, tk]) => window.ka.join(u, tk, 'wrong-key-wrong-key-wrong-key-wrong-key-wro='), [
    room.url,
    await token('stranger'),
  ]);
  await waitFor(async () => (await room.state()).counters.rtp > 0, 5000, 'rtp flowing');
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal(await stranger.evaluate(() => window.ka.state.frames), 0, 'no frame decodes under the wrong key');
  assert.ok((await controller.evaluate(() => window.ka.state.frames)) > 15);

  await controller.evaluate(() => window.ka.leave());
  await waitFor(async () => (await room.state()).participants.every((p) => p.identity !== 'controller'), 5000, 'leave seen');
});

test('a controller session: the room key is the frame key, input sealed on "ka.input", state opened from "ka.state"', async () => {
  const h = macHello();
  const controller = await Controller.open(browser);
  const hello = await controller.acceptHello({ blob: h.blob, sig: h.sig, devicePub: h.devicePub });
  const keys = macKeys(h, hello.controller_ecdh_pub);
  assert.equal(Buffer.from(hello.frame_key, 'base64').toString('hex'), keys.frames);

  const mac = await browser.page();
  await mac.evaluate(([u, tk, k]) => window.ka.join(u, tk, k), [room.url, await token('mac-2'), hello.frame_key]);
  await mac.evaluate(() => window.ka.publishPattern('screen'));
  await controller.join(room.url, await token('controller-2'));
  await waitFor(async () => (await controller.frames()) > 5, 20000, 'frames under the frame key');

  assert.equal(await controller.sendIntents([{ t: 'move', x: 0.25, y: 0.75 }]), '1');
  assert.equal(await controller.sendIntents([{ t: 'key', k: 'a', mods: ['cmd'] }]), '2');
  await waitFor(async () => (await mac.evaluate(() => window.ka.state.data.filter((d) => d.topic === 'ka.input').length)) >= 2, 10000, 'input at the mac');
  const wires = await mac.evaluate(() => window.ka.state.data.filter((d) => d.topic === 'ka.input').map((d) => d.b64));
  const opened = envelope(wires.map((w) => ({ op: 'open', key: keys.input, wire: Buffer.from(w, 'base64').toString('hex') })));
  assert.deepEqual(
    opened.map((o) => [o.counter, Buffer.from(o.payload, 'hex').toString()]),
    [
      [1, '[{"t":"move","x":0.25,"y":0.75}]'],
      [2, '[{"t":"key","k":"a","mods":["cmd"]}]'],
    ],
  );

  const state = '[{"hard_left_ms":28000000,"left_ms":900000,"seen":2,"t":"state","view_only":false}]';
  const ended = '[{"reason":"controller_end","t":"ended"}]';
  const macWires = envelope([
    { op: 'seal', key: keys.state, counter: 1, payload: Buffer.from(state).toString('hex') },
    { op: 'seal', key: keys.state, counter: 2, payload: Buffer.from(ended).toString('hex') },
  ]).map((r) => Buffer.from(r.wire, 'hex').toString('base64'));
  for (const w of [macWires[0], macWires[0], macWires[1]]) await mac.evaluate((b) => window.ka.send('ka.state', b), w);
  assert.equal(await controller.ended(10000), 'controller_end');
  const got = await controller.stateMessages();
  assert.deepEqual(got.opened.map((o) => o.text), [state, ended]);
  assert.deepEqual(got.refused, [{ error: 'replayed' }]);
  assert.equal((await controller.waitMessage((m) => m.t === 'state', 1000)).seen, 2);
  await controller.leave();
  await controller.close();
});
