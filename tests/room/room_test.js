// The local room carries an end-to-end encrypted screen track and data
// packets between two browser participants: the frames decode only under
// the shared key, the room forwards them untouched, and data goes both ways
// by topic. Run inside tests/room/netns (ctest does).
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { startRoom, token, waitFor } = require('./harness');
const { launch } = require('./browser');

const KEY = 'q0Jm3Yb2hH8vV6k1o4w9sE7tR5uI2pA3sD6fG8hJ0kL=';

test('two participants: encrypted frames decode under the shared key, data both ways', async (t) => {
  const room = await startRoom();
  t.after(() => room.stop());
  const browser = await launch();
  t.after(() => browser.close());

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
