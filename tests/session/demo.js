// The demo: one whole session, each step printed as it happens with the
// time since the start, and two pictures written: a frame the controller
// decrypted and the session banner as the interface drew it when it showed
// it. Run by scripts/demo inside the test network namespace.
'use strict';

const fs = require('fs');
const path = require('path');
const { runSession, stopAll } = require('./session');

const out = process.argv[2] || path.join(process.cwd(), 'demo-output');
fs.mkdirSync(out, { recursive: true });
const start = Date.now();
const log = (text) => console.log('[' + ((Date.now() - start) / 1000).toFixed(1).padStart(5) + ' s] ' + text);

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    log('interrupted; stopping everything');
    await stopAll();
    process.exit(130);
  });
}

runSession({ log, pictures: out })
  .then((r) => {
    log('done: ' + r.frames + ' frames decrypted, pointer at ' + r.pointer.join(',') + ', session ended "' + r.ended + '"');
    const drawn = fs.readdirSync(out).filter((f) => f.endsWith('.png')).sort();
    log('pictures in ' + out + ': ' + drawn.join(', '));
    process.exit(0);
  })
  .catch(async (e) => {
    log('failed: ' + (e && e.message ? e.message : e));
    await stopAll();
    process.exit(1);
  });
